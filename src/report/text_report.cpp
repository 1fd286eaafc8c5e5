/*
 * Writes the survey as text, in a full form and a quiet one. In the full form a heading names the
 * link, namespace or host, and tab-indented lines below it describe the holders, captures and
 * taps. The quiet form prints a short line for each link, host tap or unreachable socket that
 * passes its filter. Control runs from write_namespaces_text through write_netns_text and
 * write_links_text down to the writers of single entries, which end their own lines. The helpers
 * for a part of a line, such as write_processes and write_rule_place, add no newline, so their
 * callers have to.
 */
#include "report/text_report.h"

#include <algorithm>
#include <iterator>
#include <linux/if_ether.h>
#include <sys/socket.h>
#include <string_view>

#include "output_escape.h"

namespace {

// A negative uid means that it is not known. The wide type has room for that beside the full
// 32-bit range, so 4294967295 still prints as a number.
void write_uid(FILE *out, long long uid)
{
	if (uid < 0)
		fputs("unknown", out);
	else
		fprintf(out, "%lld", uid);
}

void write_processes(FILE *out, const std::vector<socket_process> &processes)
{
	// An empty list gets these words, and the loop below then adds nothing. Two processes read as
	// "a" (pid 10), "b" (pid 12).
	if (processes.empty())
		fputs("owner not visible", out);
	bool first = true;
	for (const socket_process &process : processes) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_text_quoted(out, process.comm);
		fprintf(out, " (pid %d)", process.pid);
	}
}

void write_holder_text(FILE *out, const link_holder &holder)
{
	// There is no default, so a compiler that checks switches over enums can point out a kind
	// added later; without a case of its own it would print nothing.
	switch (holder.kind) {
	case holder_kind::flag:
		fputs("\tflag: promisc set on the link\n", out);
		break;
	case holder_kind::packet_socket: {
		fputs("\tpacket socket: ", out);
		write_processes(out, holder.processes);
		fputs(", uid ", out);
		write_uid(out, holder.uid);
		fprintf(out, ", inode %llu", holder.inode);
		// One membership is the plain case and goes unsaid; a count of 3 adds ", 3 memberships".
		if (holder.count > 1)
			fprintf(out, ", %lu memberships", holder.count);
		putc('\n', out);
		break;
	}
	case holder_kind::bridge_port:
		fputs("\tbridge port: ", out);
		// front() requires that a bridge port holder comes with at least one link.
		write_text_name(out, holder.links.front().name);
		putc('\n', out);
		break;
	case holder_kind::upper:
		fputs("\tupper: ", out);
		write_text_name(out, holder.upper_kind);
		// An upper in another namespace is written with that namespace before it: the links up0 in
		// web and up1 with an empty netns read " web/up0 up1".
		for (const link_ref &upper : holder.links) {
			putc(' ', out);
			// No name of a link or a namespace holds a slash.
			if (!upper.netns.empty()) {
				write_text_name(out, upper.netns);
				putc('/', out);
			}
			write_text_name(out, upper.name);
		}
		putc('\n', out);
		break;
	case holder_kind::unattributed:
		fprintf(out, "\tunattributed: %lu\n", holder.count);
		break;
	}
}

void write_program(FILE *out, const link_tap &tap)
{
	fprintf(out, " program %u", tap.prog_id);
	if (tap.prog_name) {
		putc(' ', out);
		write_text_quoted(out, *tap.prog_name);
	}
}

void write_rule_place(FILE *out, const link_tap &tap)
{
	fputs(", table ", out);
	write_text_quoted(out, tap.table);
	fputs(" chain ", out);
	write_text_quoted(out, tap.chain);
}

// Returns null for a number outside the table, and the caller then prints the number itself. Zero
// is an entry like the others, not a mark for "none". The names are string literals, so the
// pointer stays valid after the return.
const char *ip_protocol_name(unsigned protocol)
{
	struct named {
		unsigned protocol;
		const char *name;
	};
	static constexpr named names[] = {{0, "hopopt"}, {1, "icmp"},  {2, "igmp"},     {4, "ipip"},
	                                  {6, "tcp"},    {17, "udp"},  {41, "ipv6"},    {46, "rsvp"},
	                                  {47, "gre"},   {50, "esp"},  {51, "ah"},      {58, "icmpv6"},
	                                  {89, "ospf"},  {103, "pim"}, {112, "vrrp"},   {132, "sctp"}};
	const named *found = std::find_if(std::begin(names), std::end(names),
	                                  [protocol](const named &one) { return one.protocol == protocol; });
	return found == std::end(names) ? nullptr : found->name;
}

// The AF_XDP sockets an XDP program can hand frames to, with their holders
// and queues.
void write_xdp_sockets(FILE *out, const link_tap &tap)
{
	// Each socket adds its own clause to the line already begun by write_program. A negative queue
	// means there is none to name.
	for (const xdp_socket &socket : tap.xdp_sockets) {
		fprintf(out, ", to AF_XDP socket inode %llu of ", socket.inode);
		write_processes(out, socket.processes);
		if (socket.queue >= 0)
			fprintf(out, " on queue %d", socket.queue);
	}
	// Written once after the list, with the wording chosen by its length: none, one or several.
	// When the links are known and the list is empty, nothing is added at all.
	if (!tap.xdp_socket_links_known)
		fputs(tap.xdp_sockets.empty()       ? ", no AF_XDP socket found"
		      : tap.xdp_sockets.size() == 1 ? ", its link not known"
		                                     : ", their links not known",
		      out);
}

// A copy sent to a tunnel, with where the tunnel sends it.
void write_tunnel(FILE *out, const link_tap &tap)
{
	// No tunnel, no text, so callers need not test first. The remote end is optional within the
	// parentheses.
	if (tap.tunnel.empty())
		return;
	fputs(" (", out);
	write_text_name(out, tap.tunnel);
	if (!tap.remote.empty()) {
		fputs(" to ", out);
		write_text_name(out, tap.remote);
	}
	putc(')', out);
}

void write_raw_socket_text(FILE *out, const link_tap &tap)
{
	fputs("\traw: ", out);
	write_processes(out, tap.receivers);
	// front() on an empty vector would be undefined, hence the 0 for a tap without a receiver
	// inode. The ULL suffix keeps both branches at the width that %llu expects.
	fprintf(out, ", inode %llu, %s ", tap.receiver_inodes.empty() ? 0ULL : tap.receiver_inodes.front(),
	        tap.family == AF_INET6 ? "IPv6" : "IPv4");
	// Protocol 1 reads "icmp", while 200, which is not in the table, reads "protocol 200".
	if (const char *name = ip_protocol_name(tap.protocol))
		fputs(name, out);
	else
		fprintf(out, "protocol %u", tap.protocol);
	if (tap.bound) {
		fputs(", bound to ", out);
		write_text_name(out, *tap.bound);
	}
	if (tap.ifindex == 0)
		fputs(", every link", out);
	if (!tap.traffic)
		fputs(", listener", out);
	putc('\n', out);
}

void write_nft_copy(FILE *out, const link_tap &tap)
{
	fputs(tap.kind == tap_kind::nft_dup ? "nft dup to " : "nft fwd to ", out);
	if (!tap.address.empty()) {
		write_text_name(out, tap.address);
		// With an address there are three endings: " (routed out of X)" for a routed copy whose
		// link is known, " (no route)" for a routed one without a link, and " (device X)" for one
		// that is not routed. The parenthesis is closed below for all of them.
		fputs(tap.routed ? (tap.target ? " (routed out of " : " (no route") : " (device ", out);
		if (tap.target)
			write_text_name(out, *tap.target);
		putc(')', out);
	} else if (tap.target) {
		write_text_name(out, *tap.target);
	} else {
		fputs("a link elsewhere", out);
	}
	write_tunnel(out, tap);
	write_rule_place(out, tap);
}

void write_bridge_flood(FILE *out, const link_tap &tap)
{
	// Ends its own line, unlike the other helpers that write_tap_text calls from its switch.
	fputs("bridge ", out);
	write_text_name(out, tap.target.value_or(""));
	fputs(" floods every frame to the port, ", out);
	// Any value of behind other than "link" and "capture" reads as nothing seen.
	fputs(tap.behind == "link"      ? "a further link behind it"
	      : tap.behind == "capture" ? "a capture behind it"
	                                : "nothing seen behind it",
	      out);
	putc('\n', out);
}

void write_tap_text(FILE *out, const link_tap &tap)
{
	// Has to come before the "tap: " prefix is written, as these lines start with "raw: " and end
	// themselves.
	if (tap.kind == tap_kind::raw_socket) {
		write_raw_socket_text(out, tap);
		return;
	}
	fputs("\ttap: ", out);
	switch (tap.kind) {
	case tap_kind::tc_mirred:
		fprintf(out, "tc mirred %s %s to ", tap.action.c_str(), tap.direction.c_str());
		if (tap.target)
			write_text_name(out, *tap.target);
		else
			fputs("a link elsewhere", out);
		write_tunnel(out, tap);
		break;
	case tap_kind::tc_bpf:
		fprintf(out, "tc bpf %s", tap.direction.c_str());
		write_program(out, tap);
		break;
	case tap_kind::xdp:
		fprintf(out, "xdp %s", tap.mode.c_str());
		write_program(out, tap);
		write_xdp_sockets(out, tap);
		break;
	case tap_kind::tcx:
		fprintf(out, "tcx %s", tap.direction.c_str());
		write_program(out, tap);
		break;
	case tap_kind::nft_dup:
	case tap_kind::nft_fwd:
		write_nft_copy(out, tap);
		break;
	case tap_kind::nflog:
	case tap_kind::nfqueue:
		fprintf(out, "%s group %u", tap.kind == tap_kind::nflog ? "nflog" : "nfqueue", tap.group);
		write_rule_place(out, tap);
		fputs(", to ", out);
		// The inodes decide, not the processes: a receiver whose owner cannot be seen has an inode
		// but no process, and must read "owner not visible" rather than "no receiver".
		if (tap.receiver_inodes.empty())
			fputs("no receiver", out);
		else
			write_processes(out, tap.receivers);
		break;
	case tap_kind::xt_tee:
		fputs("xt TEE gateway ", out);
		write_text_name(out, tap.gateway);
		write_rule_place(out, tap);
		break;
	// Not reached, since raw sockets returned above; the case keeps the switch complete over the
	// kinds.
	case tap_kind::raw_socket:
		break;
	case tap_kind::bridge_flood:
		write_bridge_flood(out, tap);
		// Returns instead of breaking, because the line is already ended and the endings below
		// would land on a line of their own.
		return;
	}
	// Index 0 stands for a tap that is tied to no single link.
	if (tap.ifindex == 0)
		fputs(", every link", out);
	if (!tap.traffic)
		fputs(", hands no frame on", out);
	putc('\n', out);
}

void write_capture_text(FILE *out, const link_capture &capture)
{
	// A capture that carries a tap is described from the tap alone; the socket fields below are
	// for packet sockets.
	if (capture.tap) {
		write_tap_text(out, *capture.tap);
		return;
	}
	fputs(capture.traffic ? "\tcapture: " : "\tlistener: ", out);
	write_processes(out, capture.processes);
	fprintf(out, ", inode %llu, ", capture.inode);
	// ETH_P_ALL is in host byte order, so protocol has to be as well. Other values get four hex
	// digits, as in 0x0800 for IPv4.
	if (capture.protocol == ETH_P_ALL)
		fputs("all protocols", out);
	else
		fprintf(out, "0x%04x", capture.protocol);
	if (capture.every_link)
		fputs(", every link", out);
	switch (capture.filter) {
	case socket_filter::none:
		fputs(", no filter", out);
		break;
	case socket_filter::classic:
		fputs(", classic filter", out);
		break;
	case socket_filter::unreadable:
		fputs(", filter not readable", out);
		break;
	}
	fputs(", accepts ", out);
	write_text_name(out, capture.accepts);
	putc('\n', out);
}

void write_host_tap_text(FILE *out, const host_tap &tap)
{
	fprintf(out, "\ttap: %s program %u ", host_tap_kind_name(tap.kind), tap.prog_id);
	write_text_quoted(out, tap.name);
	fputs(", at ", out);
	write_text_quoted(out, tap.attach);
	if (!tap.traffic)
		fputs(", hands no frame on", out);
	putc('\n', out);
}

// What -q names: what the check alerts on, before its allowlists.
bool is_watched_for(const net_link &link)
{
	return link.held_for_traffic() || link.captured();
}

// A capture of every link names each link, as the check alerts on it.
void write_quiet_links(FILE *out, const std::vector<net_link> &links, bool every_link_captured,
                       const std::string *label)
{
	// With every_link_captured set, the filter is off and all links are named. A null label gives
	// the bare name, otherwise the line reads "label name".
	for (const net_link &link : links) {
		if (!every_link_captured && !is_watched_for(link))
			continue;
		if (label != nullptr) {
			write_text_name(out, *label);
			putc(' ', out);
		}
		write_text_name(out, link.name);
		putc('\n', out);
	}
}

const char *unreachable_kind_text(const unreachable_socket &socket)
{
	if (socket.kind == "PACKET")
		return "packet socket";
	if (socket.kind == "XDP")
		return "AF_XDP socket";
	if (socket.kind == "NETLINK")
		return "netlink socket";
	if (socket.kind == "RAW" || socket.kind == "RAWv6")
		return "raw IP socket";
	return "kind not known";
}

} // namespace

void write_unreachable_socket_text(FILE *out, const unreachable_socket &socket)
{
	fputs(socket.capture() ? "\tcapture: " : "\tsocket: ", out);
	write_processes(out, socket.processes);
	fprintf(out, ", inode %llu, %s, ", socket.inode, unreachable_kind_text(socket));
	// The descriptor number means something only for a socket held through one, so it is left out
	// for the other ways.
	if (socket.through == held_through::descriptor)
		fprintf(out, "descriptor %d, ", socket.fd);
	// Zero means the namespace's inode is not known. The net:[...] form is the one the kernel
	// shows in /proc, so it can be compared with the links there.
	if (socket.netns != 0)
		fprintf(out, "in net:[%llu], ", socket.netns);
	// Written with fputs and not as a format, so a percent sign in the reason does no harm.
	fputs(socket.why.c_str(), out);
	putc('\n', out);
}

void write_unreachable_text(FILE *out, const host_survey &host, bool quiet)
{
	// Quiet mode names captures only; other unreachable sockets show up just in the full form. The
	// inode serves as the name here.
	if (quiet) {
		for (const unreachable_socket &socket : host.unreachable)
			if (socket.capture())
				fprintf(out, "unreachable: inode %llu\n", socket.inode);
		return;
	}
	if (host.unreachable.empty())
		return;
	fputs("unreachable:\n", out);
	for (const unreachable_socket &socket : host.unreachable)
		write_unreachable_socket_text(out, socket);
}

void write_link_holders_text(FILE *out, const net_link &link)
{
	for (const link_holder &holder : link.holders)
		write_holder_text(out, holder);
}

void write_captures_text(FILE *out, const std::vector<link_capture> &captures)
{
	for (const link_capture &capture : captures)
		write_capture_text(out, capture);
}

void write_every_link_text(FILE *out, const std::vector<link_capture> &every_link)
{
	// An empty list writes no heading either, so a namespace without such captures starts straight
	// with its links.
	if (every_link.empty())
		return;
	fputs("every link:\n", out);
	write_captures_text(out, every_link);
}

void write_host_taps_text(FILE *out, const host_survey &host, bool quiet)
{
	if (quiet) {
		// No link's name holds a colon or a blank, so none reads as this.
		for (const host_tap &tap : host.host_taps) {
			if (!tap.traffic)
				continue;
			fputs("host: ", out);
			write_text_name(out, tap.name);
			putc('\n', out);
		}
		return;
	}
	if (host.host_taps.empty())
		return;
	fputs("host:\n", out);
	for (const host_tap &tap : host.host_taps)
		write_host_tap_text(out, tap);
}

void write_links_text(FILE *out, const std::vector<net_link> &links, bool quiet)
{
	if (quiet) {
		// Passes false because the links alone do not tell whether something captures every link.
		// A caller that has the whole namespace gets that taken into account through
		// write_netns_text.
		write_quiet_links(out, links, false, nullptr);
		return;
	}
	for (const net_link &link : links) {
		write_text_name(out, link.name);
		fputs(link.promiscuous() ? " : Promiscuous mode detected.\n"
		                         : " : Not in promiscuous mode.\n",
		      out);
		write_link_holders_text(out, link);
		write_captures_text(out, link.captures);
	}
}

void write_netns_text(FILE *out, const network_namespace &netns, bool quiet)
{
	if (quiet) {
		// A single capture of traffic on every link makes all the namespace's links count as
		// watched; listeners there do not.
		write_quiet_links(out, netns.links, captures_traffic(netns.every_link), nullptr);
		return;
	}
	write_every_link_text(out, netns.every_link);
	write_links_text(out, netns.links, false);
}

void write_namespaces_text(FILE *out, const host_survey &host, bool quiet)
{
	for (const network_namespace &netns : host.namespaces) {
		if (quiet) {
			// The label goes on each line, since links in different namespaces may share a name
			// such as eth0.
			write_quiet_links(out, netns.links, captures_traffic(netns.every_link), &netns.label);
			continue;
		}
		fputs("netns: ", out);
		write_text_name(out, netns.label);
		// A namespace without a name is identified by a process, if one is known: (pid 812, "a"),
		// or (held by a socket of pid 812, "a") when only a socket keeps it.
		if (!netns.named && netns.pid > 0) {
			fprintf(out, " (%spid %d, ", netns.held_by_socket ? "held by a socket of " : "",
			        netns.pid);
			write_text_quoted(out, netns.comm);
			putc(')', out);
		}
		putc('\n', out);
		write_netns_text(out, netns, false);
	}
	// Comes after the loop because these sockets belong to the host and to none of the namespaces
	// above. The call is made in both modes, and write_unreachable_text does its own filtering.
	write_unreachable_text(out, host, quiet);
}
