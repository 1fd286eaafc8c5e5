/*
 * Serialises a host survey as one JSON object, printed piece by piece to a stdio stream with no
 * document built in memory. Control goes down from the whole survey to the namespaces, their
 * links, and each link's holders and captures, every level handing the same stream to a smaller
 * writer. Some writers emit a complete value, others a run of members inside an object their
 * caller has opened, so the commas and braces come out right only in the order of calls used here.
 * A value that is not known is mostly written as null, which keeps the key present for readers.
 */
#include "report/json_report.h"

#include <sys/socket.h>

#include "output_escape.h"

namespace {

const char *boolean(bool value)
{
	return value ? "true" : "false";
}

// An empty vector gives [], which is how a socket whose owner cannot be seen appears. The
// separator goes in front of every element but the first, so no trailing comma can arise.
void write_processes_json(FILE *out, const std::vector<socket_process> &processes)
{
	fputs("[", out);
	bool first = true;
	for (const socket_process &process : processes) {
		fprintf(out, "%s{\"pid\": %d, \"comm\": ", first ? "" : ", ", process.pid);
		first = false;
		write_json_string(out, process.comm);
		fputs(", \"exe\": ", out);
		if (process.exe)
			write_json_string(out, *process.exe);
		else
			fputs("null", out);
		fputs(", \"uid\": ", out);
		// Uid 0 is root, a real answer, so only a negative value stands for unknown.
		if (process.uid < 0)
			fputs("null", out);
		else
			fprintf(out, "%lld", process.uid);
		putc('}', out);
	}
	putc(']', out);
}

// Writes the value alone; the caller has already printed the key. For example -1 gives null and 0
// gives 0.
void write_uid_json(FILE *out, long long uid)
{
	if (uid < 0)
		fputs("null", out);
	else
		fprintf(out, "%lld", uid);
}

// With no default in the switch, a compiler can warn when an enumerator is added; a value not
// listed would come out as "none".
const char *filter_name(socket_filter filter)
{
	switch (filter) {
	case socket_filter::classic:
		return "classic";
	case socket_filter::unreadable:
		return "unreadable";
	case socket_filter::none:
		break;
	}
	return "none";
}

// Keeps an absent text apart from an empty one: the first is null, the second an empty JSON
// string.
void write_optional_string(FILE *out, const std::optional<std::string> &text)
{
	if (text)
		write_json_string(out, *text);
	else
		fputs("null", out);
}

// A BPF program's map types, null when they could not be read.
void write_map_types_json(FILE *out, const std::optional<std::vector<std::string>> &map_types)
{
	// The comma comes with the key, so this must follow another member of an object still open.
	fputs(", \"map_types\": ", out);
	if (!map_types) {
		fputs("null", out);
		return;
	}
	putc('[', out);
	bool first = true;
	for (const std::string &type : *map_types) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_json_string(out, type);
	}
	putc(']', out);
}

// With maps false the map_types key is left out altogether, since a null there would say that
// reading the types had failed. Only tc_bpf asks for that.
void write_program_json(FILE *out, const link_tap &tap, bool maps)
{
	fprintf(out, ", \"prog_id\": %u, \"prog_name\": ", tap.prog_id);
	write_optional_string(out, tap.prog_name);
	if (!maps)
		return;
	write_map_types_json(out, tap.map_types);
}

void write_rule_json(FILE *out, const link_tap &tap)
{
	fputs(", \"table\": ", out);
	write_json_string(out, tap.table);
	fputs(", \"chain\": ", out);
	write_json_string(out, tap.chain);
}

void write_xdp_sockets_json(FILE *out, const link_tap &tap)
{
	fputs(", \"xdp_sockets\": [", out);
	bool first = true;
	for (const xdp_socket &socket : tap.xdp_sockets) {
		fprintf(out, "%s{\"inode\": %llu, \"queue\": ", first ? "" : ", ", socket.inode);
		first = false;
		// Queue 0 is a valid queue, so the mark for no queue is a negative number.
		if (socket.queue < 0)
			fputs("null", out);
		else
			fprintf(out, "%d", socket.queue);
		fputs(", \"processes\": ", out);
		write_processes_json(out, socket.processes);
		putc('}', out);
	}
	// Ends the array but not the tap's object, whose brace write_tap_json closes after "traffic".
	fprintf(out, "], \"xdp_socket_links_known\": %s", boolean(tap.xdp_socket_links_known));
}

// The kind of the tunnel the copy goes to and its remote, each null for none.
void write_tunnel_json(FILE *out, const link_tap &tap)
{
	fputs(", \"tunnel\": ", out);
	if (tap.tunnel.empty())
		fputs("null", out);
	else
		write_json_string(out, tap.tunnel);
	fputs(", \"remote\": ", out);
	if (tap.remote.empty())
		fputs("null", out);
	else
		write_json_string(out, tap.remote);
}

// Unlike the other tap helpers this writes the whole object, both braces included, so its caller
// must add nothing after it.
void write_raw_socket_json(FILE *out, const link_tap &tap)
{
	// Interface indexes start at 1 on Linux, so ifindex 0 means the socket is tied to no link and
	// the scope is the namespace. Only the first receiver inode is written, or 0 when there is
	// none.
	fprintf(out, "{\"kind\": \"raw_socket\", \"scope\": \"%s\", \"inode\": %llu, \"uid\": ",
	        tap.ifindex == 0 ? "namespace" : "link",
	        tap.receiver_inodes.empty() ? 0ULL : tap.receiver_inodes.front());
	write_uid_json(out, tap.uid);
	fprintf(out, ", \"family\": \"%s\", \"protocol\": %u, \"bound\": ",
	        tap.family == AF_INET6 ? "ipv6" : "ipv4", tap.protocol);
	if (tap.bound)
		write_json_string(out, *tap.bound);
	else
		fputs("null", out);
	fputs(", \"processes\": ", out);
	write_processes_json(out, tap.receivers);
	fprintf(out, ", \"traffic\": %s}", boolean(tap.traffic));
}

void write_tap_json(FILE *out, const link_tap &tap)
{
	// Must come before the common opening is printed: the raw socket's writer opens and closes an
	// object of its own.
	if (tap.kind == tap_kind::raw_socket) {
		write_raw_socket_json(out, tap);
		return;
	}
	fprintf(out, "{\"kind\": \"%s\", \"scope\": \"%s\"", tap_kind_name(tap.kind),
	        tap.ifindex == 0 ? "namespace" : "link");
	switch (tap.kind) {
	case tap_kind::tc_mirred:
		fprintf(out, ", \"direction\": \"%s\", \"action\": \"%s\", \"target\": ", tap.direction.c_str(),
		        tap.action.c_str());
		write_optional_string(out, tap.target);
		write_tunnel_json(out, tap);
		break;
	case tap_kind::tc_bpf:
		fprintf(out, ", \"direction\": \"%s\"", tap.direction.c_str());
		write_program_json(out, tap, false);
		break;
	case tap_kind::xdp:
		fprintf(out, ", \"mode\": \"%s\"", tap.mode.c_str());
		write_program_json(out, tap, true);
		write_xdp_sockets_json(out, tap);
		break;
	case tap_kind::tcx:
		fprintf(out, ", \"direction\": \"%s\"", tap.direction.c_str());
		write_program_json(out, tap, true);
		break;
	case tap_kind::nft_dup:
	case tap_kind::nft_fwd:
		write_rule_json(out, tap);
		fputs(", \"target\": ", out);
		write_optional_string(out, tap.target);
		write_tunnel_json(out, tap);
		// A dup rule shares all the members above with a fwd rule and adds two more, so readers
		// should expect "address" and "routed" on nft_dup alone.
		if (tap.kind == tap_kind::nft_dup) {
			fputs(", \"address\": ", out);
			if (tap.address.empty())
				fputs("null", out);
			else
				write_json_string(out, tap.address);
			fprintf(out, ", \"routed\": %s", boolean(tap.routed));
		}
		break;
	// Both kinds put their number under the same key, "group".
	case tap_kind::nflog:
	case tap_kind::nfqueue:
		fprintf(out, ", \"group\": %u", tap.group);
		write_rule_json(out, tap);
		fputs(", \"receivers\": ", out);
		write_processes_json(out, tap.receivers);
		break;
	case tap_kind::xt_tee:
		write_rule_json(out, tap);
		fputs(", \"gateway\": ", out);
		write_json_string(out, tap.gateway);
		break;
	// Not reached, as raw sockets returned before the switch; the label keeps the list of kinds
	// complete for compiler warnings.
	case tap_kind::raw_socket:
		break;
	case tap_kind::bridge_flood:
		fputs(", \"bridge\": ", out);
		write_json_string(out, tap.target.value_or(""));
		fputs(", \"behind\": ", out);
		if (tap.behind.empty())
			fputs("null", out);
		else
			write_json_string(out, tap.behind);
		break;
	}
	fprintf(out, ", \"traffic\": %s}", boolean(tap.traffic));
}

// When a tap is present it is the whole record: the capture's own inode, uid and processes are not
// written, only what the tap holds.
void write_capture_json(FILE *out, const link_capture &capture)
{
	if (capture.tap) {
		write_tap_json(out, *capture.tap);
		return;
	}
	fprintf(out, "{\"kind\": \"packet_socket\", \"inode\": %llu, \"uid\": ", capture.inode);
	write_uid_json(out, capture.uid);
	fprintf(out, ", \"scope\": \"%s\", \"protocol\": %u, \"filter\": \"%s\", \"traffic\": %s, \"accepts\": ",
	        capture.every_link ? "every_link" : "link", capture.protocol, filter_name(capture.filter),
	        boolean(capture.traffic));
	write_json_string(out, capture.accepts);
	fprintf(out, ", \"promiscuous\": %s, \"processes\": ", boolean(capture.promiscuous));
	write_processes_json(out, capture.processes);
	putc('}', out);
}

// The kind decides which other fields are read. A flag or unattributed holder has none, giving for
// example {"kind": "flag", "count": 1}.
void write_holder_json(FILE *out, const link_holder &holder)
{
	fprintf(out, "{\"kind\": \"%s\", \"count\": %lu", holder_kind_name(holder.kind), holder.count);
	switch (holder.kind) {
	case holder_kind::packet_socket: {
		fprintf(out, ", \"inode\": %llu, \"uid\": ", holder.inode);
		write_uid_json(out, holder.uid);
		fputs(", \"processes\": ", out);
		write_processes_json(out, holder.processes);
		break;
	}
	case holder_kind::bridge_port:
		fputs(", \"master\": ", out);
		// front() requires a bridge_port holder to carry at least one link, the bridge itself.
		write_json_string(out, holder.links.front().name);
		break;
	case holder_kind::upper: {
		fputs(", \"link_kind\": ", out);
		write_json_string(out, holder.upper_kind);
		fputs(", \"ifnames\": [", out);
		bool first = true;
		for (const link_ref &upper : holder.links) {
			if (!first)
				fputs(", ", out);
			first = false;
			write_json_string(out, upper.name);
		}
		fputs("], \"links\": [", out);
		// Has to be set again, or the second array would start with a comma. Both arrays walk the
		// same links in the same order, so their entries correspond by position.
		first = true;
		for (const link_ref &upper : holder.links) {
			fputs(first ? "{\"ifname\": " : ", {\"ifname\": ", out);
			first = false;
			write_json_string(out, upper.name);
			fputs(", \"netns\": ", out);
			if (upper.netns.empty())
				fputs("null", out);
			else
				write_json_string(out, upper.netns);
			putc('}', out);
		}
		putc(']', out);
		break;
	}
	case holder_kind::flag:
	case holder_kind::unattributed:
		break;
	}
	putc('}', out);
}

void write_captures_json(FILE *out, const std::vector<link_capture> &captures)
{
	putc('[', out);
	bool first = true;
	for (const link_capture &capture : captures) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_capture_json(out, capture);
	}
	putc(']', out);
}

// Writes members without the enclosing braces or a leading comma, so that a caller can place them
// in an object with members of its own.
void write_link_members(FILE *out, const net_link &link)
{
	fprintf(out, "\"ifindex\": %d, \"ifname\": ", link.ifindex);
	write_json_string(out, link.name);
	// Its bytes too, when its string could be another name's.
	if (!is_valid_utf8(link.name)) {
		fputs(", \"ifname_bytes\": \"", out);
		write_hex_bytes(out, link.name);
		putc('"', out);
	}
	fprintf(out, ", \"promiscuous\": %s, \"promiscuity\": %lu, \"admin_flag\": %s, \"holders\": [",
	        boolean(link.promiscuous()), link.promiscuity, boolean(link.admin_flag()));
	bool first = true;
	for (const link_holder &holder : link.holders) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_holder_json(out, holder);
	}
	fputs("], \"captures\": ", out);
	write_captures_json(out, link.captures);
}

void write_host_tap_json(FILE *out, const host_tap &tap)
{
	fprintf(out, "{\"kind\": \"%s\", \"name\": ", host_tap_kind_name(tap.kind));
	write_json_string(out, tap.name);
	fprintf(out, ", \"id\": %u, \"attach\": ", tap.prog_id);
	write_json_string(out, tap.attach);
	write_map_types_json(out, tap.map_types);
	fprintf(out, ", \"traffic\": %s}", boolean(tap.traffic));
}

// The quotes are part of the returned text, so that a kind not listed can be a bare null through
// the same %s.
const char *unreachable_kind_name(const std::string &kind)
{
	if (kind == "PACKET")
		return "\"packet\"";
	if (kind == "XDP")
		return "\"xdp\"";
	if (kind == "NETLINK")
		return "\"netlink\"";
	if (kind == "RAW" || kind == "RAWv6")
		return "\"raw\"";
	return "null";
}

} // namespace

void write_unreachable_socket_json(FILE *out, const unreachable_socket &socket)
{
	fprintf(out, "{\"inode\": %llu, \"kind\": %s, \"capture\": %s, \"held_through\": \"%s\", \"fd\": ",
	        socket.inode, unreachable_kind_name(socket.kind), boolean(socket.capture()),
	        held_through_name(socket.through));
	// Descriptor 0 is valid, so only a negative fd means none; for the namespace inode below, 0 is
	// the mark.
	if (socket.fd >= 0)
		fprintf(out, "%d", socket.fd);
	else
		fputs("null", out);
	fputs(", \"netns_inode\": ", out);
	if (socket.netns != 0)
		fprintf(out, "%llu", socket.netns);
	else
		fputs("null", out);
	fputs(", \"why\": ", out);
	write_json_string(out, socket.why);
	fputs(", \"processes\": ", out);
	write_processes_json(out, socket.processes);
	putc('}', out);
}

namespace {

void write_netns_json(FILE *out, const network_namespace &netns)
{
	fputs("{\"netns\": ", out);
	write_json_string(out, netns.label);
	fprintf(out, ", \"inode\": %llu, \"named\": %s, \"pid\": ", netns.inode, boolean(netns.named));
	// The key "pid" is already printed, so each branch must supply its value and the whole "comm"
	// member too.
	if (netns.pid > 0) {
		fprintf(out, "%d, \"comm\": ", netns.pid);
		write_json_string(out, netns.comm);
	} else {
		fputs("null, \"comm\": null", out);
	}
	// The trailing comma and space are needed here because the every_link writer starts directly
	// with its key.
	fprintf(out, ", \"held_by_socket\": %s, ", boolean(netns.held_by_socket));
	write_every_link_json_member(out, netns.every_link);
	fputs(", \"links\": [", out);
	bool first = true;
	for (const net_link &link : netns.links) {
		fputs(first ? "{" : ", {", out);
		first = false;
		write_link_members(out, link);
		putc('}', out);
	}
	fputs("]}", out);
}

} // namespace

void write_link_json_members(FILE *out, const net_link &link)
{
	write_link_members(out, link);
}

void write_every_link_json_member(FILE *out, const std::vector<link_capture> &every_link)
{
	fputs("\"every_link\": ", out);
	write_captures_json(out, every_link);
}

// The newline after the closing brace ends the record. A survey with nothing in it gives
// {"schema": 2, "host_taps": [], "namespaces": []}, so those two arrays can be relied on even when
// empty.
void write_survey_json(FILE *out, const host_survey &host)
{
	fputs("{\"schema\": 2, \"host_taps\": [", out);
	bool first = true;
	for (const host_tap &tap : host.host_taps) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_host_tap_json(out, tap);
	}
	fputs("], \"namespaces\": [", out);
	first = true;
	for (const network_namespace &netns : host.namespaces) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_netns_json(out, netns);
	}
	fputs("]", out);
	// Only a survey of every namespace can meet one; a host that has none
	// writes the object as before.
	if (!host.unreachable.empty()) {
		fputs(", \"unreachable_sockets\": [", out);
		first = true;
		for (const unreachable_socket &socket : host.unreachable) {
			if (!first)
				fputs(", ", out);
			first = false;
			write_unreachable_socket_json(out, socket);
		}
		putc(']', out);
	}
	fputs("}\n", out);
}
