#include "report/text_report.h"

#include <linux/if_ether.h>
#include <string_view>

#include "output_escape.h"

namespace {

void write_uid(FILE *out, long long uid)
{
	if (uid < 0)
		fputs("unknown", out);
	else
		fprintf(out, "%lld", uid);
}

void write_processes(FILE *out, const std::vector<socket_process> &processes)
{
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
		if (holder.count > 1)
			fprintf(out, ", %lu memberships", holder.count);
		putc('\n', out);
		break;
	}
	case holder_kind::bridge_port:
		fputs("\tbridge port: ", out);
		write_text_name(out, holder.links.front().name);
		putc('\n', out);
		break;
	case holder_kind::upper:
		fputs("\tupper: ", out);
		write_text_name(out, holder.upper_kind);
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

void write_tap_text(FILE *out, const link_tap &tap)
{
	fputs("\ttap: ", out);
	switch (tap.kind) {
	case tap_kind::tc_mirred:
		fprintf(out, "tc mirred %s %s to ", tap.action.c_str(), tap.direction.c_str());
		if (tap.target)
			write_text_name(out, *tap.target);
		else
			fputs("a link elsewhere", out);
		break;
	case tap_kind::tc_bpf:
		fprintf(out, "tc bpf %s", tap.direction.c_str());
		write_program(out, tap);
		break;
	case tap_kind::xdp:
		fprintf(out, "xdp %s", tap.mode.c_str());
		write_program(out, tap);
		break;
	case tap_kind::tcx:
		fprintf(out, "tcx %s", tap.direction.c_str());
		write_program(out, tap);
		break;
	case tap_kind::nft_dup:
	case tap_kind::nft_fwd:
		fputs(tap.kind == tap_kind::nft_dup ? "nft dup to " : "nft fwd to ", out);
		if (tap.target)
			write_text_name(out, *tap.target);
		else
			fputs("a link elsewhere", out);
		write_rule_place(out, tap);
		break;
	case tap_kind::nflog:
	case tap_kind::nfqueue:
		fprintf(out, "%s group %u", tap.kind == tap_kind::nflog ? "nflog" : "nfqueue", tap.group);
		write_rule_place(out, tap);
		fputs(", to ", out);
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
	}
	if (tap.ifindex == 0)
		fputs(", every link", out);
	if (!tap.traffic)
		fputs(", hands no frame on", out);
	putc('\n', out);
}

void write_capture_text(FILE *out, const link_capture &capture)
{
	if (capture.tap) {
		write_tap_text(out, *capture.tap);
		return;
	}
	fputs(capture.traffic ? "\tcapture: " : "\tlistener: ", out);
	write_processes(out, capture.processes);
	fprintf(out, ", inode %llu, ", capture.inode);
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

// What -q names: a link that is promiscuous or captured.
bool is_watched_for(const net_link &link)
{
	return link.promiscuous() || link.captured();
}

void write_quiet_links(FILE *out, const std::vector<net_link> &links, const std::string *label)
{
	for (const net_link &link : links) {
		if (!is_watched_for(link))
			continue;
		if (label != nullptr) {
			write_text_name(out, *label);
			putc(' ', out);
		}
		write_text_name(out, link.name);
		putc('\n', out);
	}
}

} // namespace

void write_link_holders_text(FILE *out, const net_link &link)
{
	for (const link_holder &holder : link.holders)
		write_holder_text(out, holder);
}

void write_link_captures_text(FILE *out, const net_link &link)
{
	for (const link_capture &capture : link.captures)
		write_capture_text(out, capture);
}

void write_links_text(FILE *out, const std::vector<net_link> &links, bool quiet)
{
	if (quiet) {
		write_quiet_links(out, links, nullptr);
		return;
	}
	for (const net_link &link : links) {
		write_text_name(out, link.name);
		fputs(link.promiscuous() ? " : Promiscuous mode detected.\n"
		                         : " : Not in promiscuous mode.\n",
		      out);
		write_link_holders_text(out, link);
		write_link_captures_text(out, link);
	}
}

void write_namespaces_text(FILE *out, const host_survey &host, bool quiet)
{
	for (const network_namespace &netns : host.namespaces) {
		if (quiet) {
			write_quiet_links(out, netns.links, &netns.label);
			continue;
		}
		fputs("netns: ", out);
		write_text_name(out, netns.label);
		if (!netns.named && netns.pid > 0) {
			fprintf(out, " (%spid %d, ", netns.held_by_socket ? "held by a socket of " : "",
			        netns.pid);
			write_text_quoted(out, netns.comm);
			putc(')', out);
		}
		putc('\n', out);
		write_links_text(out, netns.links, false);
	}
}
