#ifndef SNIFFWATCH_COLLECT_CLASSIC_BPF_H
#define SNIFFWATCH_COLLECT_CLASSIC_BPF_H

// A packet socket with a filter attached sees only what the filter keeps, so
// a socket on a promiscuous link may hold the link open without capturing
// anything. This judges a classic filter as the kernel runs it on a packet
// socket of an Ethernet link: the checker SO_ATTACH_FILTER applies, then the
// program on one frame, with no guess where the answer depends on what is not
// modelled.

#include <cstddef>
#include <cstdint>
#include <linux/filter.h>
#include <optional>
#include <span>

// The words the kernel keeps beside a frame that no byte of it fixes: the
// VLAN tag taken off on receive, the mark, and those no sender can steer.
struct ancillary_values {
	uint32_t mark = 0;
	uint32_t queue = 0;
	uint32_t rxhash = 0;
	uint32_t cpu = 0;
	uint32_t vlan_tci = 0;
	uint32_t vlan_present = 0;
	uint32_t vlan_tpid = 0;
};

// What the filter runs on: frame holds the whole frame from its Ethernet
// header; data_offset is where the socket's view starts (0 for SOCK_RAW, 14
// for SOCK_DGRAM, whose filter sees from the network header); protocol is the
// frame's ethertype in host order (what SKF_AD_PROTOCOL yields), ifindex the
// receiving link. Without words the frame carries no VLAN tag and no mark,
// and the CPU, the hash and random are not judged; with them, random yields
// the values of random in turn (and is not judged past them).
struct filter_input {
	std::span<const unsigned char> frame;
	size_t data_offset;
	unsigned protocol;
	int ifindex;
	unsigned pkt_type;
	const ancillary_values *words = nullptr;
	std::span<const uint32_t> random = {};
};

// Whether SO_ATTACH_FILTER would take the program (it fails with EINVAL
// otherwise): the opcodes it knows, jumps inside the program, no division by
// a constant 0 or shift by a constant of 32 or more, scratch words in range
// and written before every read on every path, a RET last.
bool passes_kernel_check(std::span<const sock_filter> program);

// The filter's verdict with the kernel's semantics: the number of bytes it
// keeps (0 = drop), or nullopt when the program is one this interpreter cannot
// judge (an ancillary load it does not model, a shift by X >= 32, a program
// the kernel's checker would refuse, ...).
std::optional<uint32_t> run_classic_filter(std::span<const sock_filter> program,
                                           const filter_input &input);

#endif
