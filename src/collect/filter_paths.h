#ifndef SNIFFWATCH_COLLECT_FILTER_PATHS_H
#define SNIFFWATCH_COLLECT_FILTER_PATHS_H

// Everything a packet socket can receive, judged from its classic filter's
// paths. Classic BPF only jumps forward, so a program is a finite set of
// paths; each puts constraints on the frame (its bytes, its length) and on
// the words the kernel keeps beside it (packet type, VLAN tag, mark, ...).
// A path whose constraints cannot all hold is no path. A socket is a
// listener when every frame its protocol and filter let through is a
// link-local control frame (ARP, LLDP, DHCP, neighbour discovery, frames to
// the 802.1 reserved addresses, ...), and a capture when any other frame gets
// through; for a capture one such frame, the witness, is built and run
// through the interpreter, which must keep it. A filter too large to decide
// within the budget, or one that cannot be seen, is a capture that says why.

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "collect/classic_bpf.h"

// A frame a filter keeps, with the words beside it that the filter reads.
struct filter_witness {
	std::vector<unsigned char> frame; // from its Ethernet header
	unsigned protocol = 0;            // what SKF_AD_PROTOCOL yields
	unsigned pkt_type = 0;
	int ifindex = 0; // the link it arrives on
	ancillary_values words;
	std::vector<uint32_t> random; // SKF_AD_RANDOM, load by load
};

struct filter_verdict {
	bool traffic = true; // a capture
	// In words: for a capture what the witness is ("IPv4 TCP to port 21",
	// "any IPv4 from 10.77.0.0/24"), or why it could not be judged; for a
	// listener "only " and the control protocols, or "nothing".
	std::string accepts;
	std::optional<filter_witness> witness; // for a capture, when judged
	// The witness as the interpreter runs it; false is a defect of the
	// analysis, and the socket stays a capture.
	bool witness_confirmed = false;
};

// The name of the link-local control protocol a frame (from its Ethernet
// header, as received untagged) belongs to, or null for ordinary traffic.
const char *control_protocol(std::span<const unsigned char> frame);

// Judges a packet socket of socket_type (SOCK_RAW, SOCK_DGRAM) bound to
// protocol (host order, ETH_P_ALL for every one) on link ifindex (0 for
// every link), with this classic filter, or none when program is null.
filter_verdict judge_classic_filter(const std::vector<sock_filter> *program, int socket_type,
                                    unsigned protocol, int ifindex);

// The input the interpreter takes for a witness on a socket of socket_type.
filter_input witness_input(const filter_witness &witness, int socket_type);

#endif
