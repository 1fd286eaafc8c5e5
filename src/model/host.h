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
	// What its protocol and filter let through, in words: for a capture a
	// frame of ordinary traffic, or why it could not be judged; for a
	// listener "only " and its control protocols.
	std::string accepts;
	// Its promiscuous memberships: (ifindex, entries), each link once.
	std::vector<std::pair<int, unsigned long>> promiscuous;
	std::vector<socket_process> processes; // by pid
};

// An AF_XDP socket, to which an XDP program's XSKMAP can hand whole frames.
struct xdp_socket {
	unsigned long long inode = 0;
	int queue = -1; // the link's queue it is bound to, -1 when not known
	std::vector<socket_process> processes;

	bool operator==(const xdp_socket &) const = default;
};

// What copies a link's frames elsewhere in the kernel, with no packet socket
// on the link: a tc action, a BPF program, a netfilter rule; or hands its
// host's packets of a protocol to a raw IP socket; or a bridge that floods
// every frame to each of its ports.
enum class tap_kind {
	tc_mirred, tc_bpf, xdp, tcx, nft_dup, nft_fwd, nflog, nfqueue, xt_tee, raw_socket, bridge_flood
};

struct link_tap {
	tap_kind kind = tap_kind::tc_mirred;
	int ifindex = 0;       // the link copied from; 0 for a rule of the namespace tied to no link
	std::string direction; // tc_mirred, tc_bpf, tcx: "ingress" or "egress"
	std::string action;    // tc_mirred: "mirror" or "redirect"
	// tc_mirred, nft_dup, nft_fwd: where the copy goes, when known;
	// bridge_flood: the bridge
	std::optional<std::string> target;
	unsigned prog_id = 0;  // tc_bpf, xdp, tcx
	std::optional<std::string> prog_name;
	std::string mode;      // xdp: "generic", "native" or "offload"
	std::optional<std::vector<std::string>> map_types; // xdp, tcx, tc_bpf: none when unreadable
	std::string table, chain; // nft_dup, nft_fwd, nflog, nfqueue, xt_tee
	unsigned group = 0;       // nflog, nfqueue
	std::string gateway;      // xt_tee
	// nft_dup to an address: the address, and whether no device was given,
	// so that target is the link the host's route to it leaves by
	std::string address;
	bool routed = false;
	// nflog, nfqueue: the netlink sockets that receive the copies, and who
	// holds them (named by the /proc walk); raw_socket: the socket itself
	std::vector<unsigned long long> receiver_inodes;
	std::vector<socket_process> receivers;
	// nft_dup, nft_fwd, nflog, nfqueue, xt_tee: the family of the table (an
	// NFPROTO_ value), which with its name tells it from another of that name.
	// raw_socket: AF_INET or AF_INET6, the IP protocol it receives, and what
	// it is bound to, when it is: its local address, its device (ifindex
	// then its), or both as ADDRESS%DEVICE
	int family = 0;
	unsigned protocol = 0;
	std::optional<std::string> bound;
	long long uid = -1;
	// xdp with an XSKMAP: the AF_XDP sockets it can deliver to, bound to the
	// link; where the kernel cannot say which link a socket is bound to,
	// every AF_XDP socket the /proc walk finds, and the links not known
	std::vector<xdp_socket> xdp_sockets;
	bool xdp_socket_links_known = true;
	// bridge_flood: what sits behind the port and so receives the frames
	// flooded to it, "" for nothing seen: "capture" (a capture bound to it)
	// or else "link" (a peer, a lower or upper device, a tunnel, a tap
	// device that a process holds)
	std::string behind;
	// tc_mirred, nft_dup, nft_fwd to a tunnel: its kind (vxlan, geneve,
	// gretap, ip6gretap, erspan, ip6erspan) and its remote address, when it
	// has one, where the copy leaves the host for
	std::string tunnel;
	std::string remote;
	// Whether whole frames of ordinary traffic are handed on; for a
	// bridge_flood, whether something sits behind the port.
	bool traffic = true;

	bool operator==(const link_tap &) const = default;
};

// The name of a tap's kind, as JSON and metrics write it.
const char *tap_kind_name(tap_kind kind);

// A packet socket that receives a link's frames, or a tap that copies them:
// under that link, or, bound or tied to no link, once in its namespace's
// every_link.
struct link_capture {
	std::optional<link_tap> tap; // a tap, else a packet socket
	unsigned long long inode = 0;
	long long uid = -1;
	bool every_link = false; // bound to no link: it receives every link's frames
	unsigned protocol = 0;
	socket_filter filter = socket_filter::none;
	bool traffic = false;
	std::string accepts; // the packet socket's, as there
	// It also holds a promiscuous membership on the link; for one of every
	// link, on some link (the links' holders say which).
	bool promiscuous = false;
	std::vector<socket_process> processes;

	bool operator==(const link_capture &) const = default;
};

// Whether one of captures receives ordinary traffic.
bool captures_traffic(const std::vector<link_capture> &captures);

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

// Whether a holder of this kind may be capturing: all but a bridge's port
// and a device under upper devices, which are promiscuous by design.
bool can_see_traffic(holder_kind kind);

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
	// A bridge: its ageing time in hundredths of a second, 0 when it keeps
	// no address it learns and so floods every frame. A bridge's port: whether
	// it learns the addresses behind it, and whether unknown unicast is
	// flooded to it.
	std::optional<unsigned long> bridge_ageing;
	std::string port_of;      // IFLA_INFO_SLAVE_KIND: "bridge" for a bridge's port
	std::string tunnel_remote; // a tunnel's remote address, as text; empty for none
	bool port_learning = true;
	bool port_unicast_flood = true;

	bool promiscuous() const;
	// Whether one of its own captures receives ordinary traffic.
	bool captured() const;
	// Whether it is promiscuous through something that may be capturing:
	// the flag, a packet socket, or a count no holder explains; not when
	// only bridge ports and upper devices hold it.
	bool held_for_traffic() const;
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
	// The uid of the unprivileged user whose user namespace owns it, -1 for
	// none: a namespace of that user's making, which sees that user's traffic.
	long long unprivileged_owner = -1;
	std::vector<net_link> links;
	// What receives the frames of every link: the packet sockets bound to no
	// link, then the taps tied to none. Each is recorded here once, never
	// under each link, so that links and such sockets add up and do not
	// multiply.
	std::vector<link_capture> every_link;
	std::vector<foreign_upper> uppers_elsewhere;
	std::vector<link_tap> taps; // listed under their links, or in every_link, by the attribution
};

// A BPF program of the host that sees packets and is tied to no one link:
// its kind, where it is attached, and whether it can hand what it sees on.
enum class host_tap_kind { cgroup_skb, sk_skb, sk_msg, lwt, netfilter, tracing, socket_filter };

struct host_tap {
	host_tap_kind kind = host_tap_kind::tracing;
	unsigned prog_id = 0;
	std::string name;   // the program's own, as the kernel keeps it (15 bytes)
	std::string attach; // where, as text: "cgroup PATH ingress", "tracepoint net:netif_receive_skb"
	std::optional<std::vector<std::string>> map_types; // none when unreadable
	bool traffic = true; // whether it can hand packets or their bytes on

	bool operator==(const host_tap &) const = default;
};

// The kind's name, as the JSON and the metrics write it.
const char *host_tap_kind_name(host_tap_kind kind);

// A socket that can take copies of frames, or may (its kind not told),
// found in no namespace surveyed, so that whatever it captures is out of
// sight: one seen only mapped into a process's memory or among an io_uring's
// registered files, with no descriptor to take it by and ask its namespace;
// one whose taking failed or never ended; one in a namespace that could not
// be entered. A packet or AF_XDP socket is a capture; a netlink socket, or
// one whose kind is not known, may be.
enum class held_through { descriptor, mapping, io_uring };

struct unreachable_socket {
	unsigned long long inode = 0;
	// What sockfs names its protocol: "PACKET", "XDP", "NETLINK", "RAW",
	// "RAWv6"; empty
	// when it could not be asked.
	std::string kind;
	held_through through = held_through::descriptor;
	int fd = -1;                  // the descriptor it was found by
	unsigned long long netns = 0; // its namespace's inode, when it was taken
	std::string why;              // why its namespace was not surveyed, in words
	std::vector<socket_process> processes;
	int pid = 0; // the process it was found held by

	bool capture() const { return kind == "PACKET" || kind == "XDP"; }
	bool operator==(const unreachable_socket &) const = default;
};

// How it is held, as JSON and metrics write it: "descriptor", "mapping",
// "io_uring".
const char *held_through_name(held_through through);

struct host_survey {
	std::vector<network_namespace> namespaces; // the tool's own first
	// The host's BPF programs that see packets, by id; read only by real
	// root, bpf_surveyed false otherwise.
	std::vector<host_tap> host_taps;
	bool bpf_surveyed = false;
	// What could not be read, each said on standard error: a namespace, a
	// process, a socket, or a part of a namespace.
	unsigned long misses = 0;
	// With every namespace: the sockets out of every surveyed one's sight,
	// by inode.
	std::vector<unreachable_socket> unreachable;
};

// The kind's name, as the JSON and the metrics write it: "flag",
// "packet_socket", "bridge_port", "upper" or "unattributed".
const char *holder_kind_name(holder_kind kind);

#endif
