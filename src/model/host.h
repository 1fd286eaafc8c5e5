#ifndef SNIFFWATCH_MODEL_HOST_H
#define SNIFFWATCH_MODEL_HOST_H

// What the kernel showed of a host, as plain values: its network namespaces,
// each with its links in ifindex order, each link with its promiscuity facts
// and the holders that explain its count. Collectors fill it, reports render
// it, the watch compares two of it; nothing here knows where a fact came from
// or how it is written.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <sys/types.h>
#include <vector>

// A process holding a descriptor of a socket.
struct socket_process {
	int pid = 0;
	std::string comm;               // as the kernel keeps it: at most 15 bytes, may be empty
	std::optional<std::string> exe; // /proc/PID/exe, when it can be read
	long long uid = -1;             // the process's effective uid, -1 when it cannot be read

	bool operator==(const socket_process &) const = default;
};

// What a packet socket's filter is, as far as the kernel shows it: to a
// caller without CAP_NET_ADMIN over its namespace, never.
enum class socket_filter { none, classic, unreadable };

// A packet socket of a namespace, as the packet-diag dump shows it.
struct packet_socket {
	unsigned long long inode = 0;
	long long uid = -1;    // the socket's, -1 when the kernel did not say
	int type = 0;          // SOCK_RAW, or SOCK_DGRAM (cooked: from the network header)
	unsigned protocol = 0; // the ethertype it receives, host order; ETH_P_ALL for every one
	int ifindex = 0;       // the link it is bound to, 0 for every link
	socket_filter filter = socket_filter::none;
	bool traffic = false;  // whether it receives ordinary traffic: a capture, not a listener
	// Its promiscuous memberships: (ifindex, entries), each link once.
	std::vector<std::pair<int, unsigned long>> promiscuous;
	std::vector<socket_process> processes; // by pid
};

// What copies a link's frames elsewhere in the kernel, with no packet socket
// on the link: a tc action, a BPF program, a netfilter rule.
enum class tap_kind { tc_mirred, tc_bpf, xdp, tcx, nft_dup, nft_fwd, nflog, nfqueue, xt_tee };

struct link_tap {
	tap_kind kind = tap_kind::tc_mirred;
	int ifindex = 0;       // the link copied from; 0 for a rule of the namespace tied to no link
	std::string direction; // tc_mirred, tc_bpf, tcx: "ingress" or "egress"
	std::string action;    // tc_mirred: "mirror" or "redirect"
	std::optional<std::string> target; // tc_mirred, nft_dup, nft_fwd: where the copy goes, when known
	unsigned prog_id = 0;  // tc_bpf, xdp, tcx
	std::optional<std::string> prog_name;
	std::string mode;      // xdp: "generic", "native" or "offload"
	std::optional<std::vector<std::string>> map_types; // xdp, tcx, tc_bpf: none when unreadable
	std::string table, chain; // nft_dup, nft_fwd, nflog, nfqueue, xt_tee
	unsigned group = 0;       // nflog, nfqueue
	std::string gateway;      // xt_tee
	// nflog, nfqueue: the netlink sockets that receive the copies, and who
	// holds them (named by the /proc walk)
	std::vector<unsigned long long> receiver_inodes;
	std::vector<socket_process> receivers;
	bool traffic = true; // whether whole frames of ordinary traffic are handed on

	bool operator==(const link_tap &) const = default;
};

// The name of a tap's kind, as JSON and metrics write it.
const char *tap_kind_name(tap_kind kind);

// A packet socket that receives a link's frames, or a tap that copies them,
// under that link.
struct link_capture {
	std::optional<link_tap> tap; // a tap, else a packet socket
	unsigned long long inode = 0;
	long long uid = -1;
	bool every_link = false; // bound to no link: it receives every link's frames
	unsigned protocol = 0;
	socket_filter filter = socket_filter::none;
	bool traffic = false;
	bool promiscuous = false; // it also holds a promiscuous membership on the link
	std::vector<socket_process> processes;

	bool operator==(const link_capture &) const = default;
};

enum class holder_kind { flag, packet_socket, bridge_port, upper, unattributed };

// A link a holder names, with the name it had in the same survey, and the
// label of its namespace when that is not the holder's link's own.
struct link_ref {
	int ifindex = 0;
	std::string name;
	std::string netns;

	bool operator==(const link_ref &) const = default;
};

// A share of a link's promiscuity count and what holds it.
struct link_holder {
	holder_kind kind = holder_kind::unattributed;
	unsigned long count = 0;
	// packet_socket
	unsigned long long inode = 0;
	long long uid = -1;
	std::vector<socket_process> processes;
	// bridge_port: the bridge; upper: the upper devices counted together
	std::vector<link_ref> links;
	std::string upper_kind; // upper: the kind of the first of them

	bool operator==(const link_holder &) const = default;
};

// Whether two holders are the same holder, whatever their share or their
// owners' names: a socket by its inode, a bridge by its ifindex, upper
// devices by theirs and their namespaces'.
bool same_holder(const link_holder &a, const link_holder &b);

struct net_link {
	int ifindex = 0;
	std::string name;       // at most 15 bytes
	unsigned flags = 0;     // ifi_flags: IFF_PROMISC here is the administrative flag
	unsigned long promiscuity = 0;
	int master = 0;         // ifindex of the master, 0 if none
	int lower = 0;          // IFLA_LINK in this namespace, 0 if none or elsewhere
	int lower_netnsid = -1; // the id of the lower device's namespace, when elsewhere
	int foreign_lower = 0;  // and its ifindex there
	std::string kind;       // IFLA_INFO_KIND, empty if none
	unsigned macvlan_mode = 0;
	unsigned macvlan_flags = 0;
	std::vector<link_holder> holders; // only a promiscuous link has any
	std::vector<link_capture> captures;
	unsigned xdp_prog_id = 0; // IFLA_XDP: the program attached, 0 for none
	std::string xdp_mode;     // "generic", "native" or "offload"

	bool promiscuous() const;
	// Whether one of its captures receives ordinary traffic.
	bool captured() const;
	bool admin_flag() const;
};

// What a report of a link's promiscuity shows: its state, count and holders.
bool same_report(const net_link &a, const net_link &b);
// All that a survey reports of a link: its name, state, count, holders,
// captures (with their verdicts) and taps.
bool same_link_report(const net_link &a, const net_link &b);

// The link with this ifindex in links sorted by ifindex, or null.
const net_link *find_link(const std::vector<net_link> &links, int ifindex);
net_link *find_link(std::vector<net_link> &links, int ifindex);

// An upper device of another namespace over a link of this one.
struct foreign_upper {
	int lower = 0;     // the link here
	std::string netns; // the upper's namespace's label
	net_link upper;
};

struct network_namespace {
	dev_t dev = 0;
	unsigned long long inode = 0;
	std::string label; // its first name under /run/netns, else net:[INODE]
	bool named = false;
	bool own = false;            // the tool's own
	bool held_by_socket = false; // no process lives in it: found through a socket
	int pid = 0;                 // the lowest pid living in it, else the socket's holder, else 0
	std::string comm;
	bool surveyed = false;
	std::vector<net_link> links;
	std::vector<foreign_upper> uppers_elsewhere;
	std::vector<link_tap> taps; // listed under their links by the attribution
};

struct host_survey {
	std::vector<network_namespace> namespaces; // the tool's own first
	// What could not be read, each said on standard error: a namespace, a
	// process, a socket, or a part of a namespace.
	unsigned long misses = 0;
};

// The kind's name, as the JSON and the metrics write it: "flag",
// "packet_socket", "bridge_port", "upper" or "unattributed".
const char *holder_kind_name(holder_kind kind);

#endif
