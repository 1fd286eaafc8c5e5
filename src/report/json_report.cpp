#include "report/json_report.h"

#include "output_escape.h"

namespace {

const char *boolean(bool value)
{
	return value ? "true" : "false";
}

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
		if (process.uid < 0)
			fputs("null", out);
		else
			fprintf(out, "%lld", process.uid);
		putc('}', out);
	}
	putc(']', out);
}

void write_uid_json(FILE *out, long long uid)
{
	if (uid < 0)
		fputs("null", out);
	else
		fprintf(out, "%lld", uid);
}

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

void write_optional_string(FILE *out, const std::optional<std::string> &text)
{
	if (text)
		write_json_string(out, *text);
	else
		fputs("null", out);
}

void write_program_json(FILE *out, const link_tap &tap, bool maps)
{
	fprintf(out, ", \"prog_id\": %u, \"prog_name\": ", tap.prog_id);
	write_optional_string(out, tap.prog_name);
	if (!maps)
		return;
	fputs(", \"map_types\": ", out);
	if (!tap.map_types) {
		fputs("null", out);
		return;
	}
	putc('[', out);
	bool first = true;
	for (const std::string &type : *tap.map_types) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_json_string(out, type);
	}
	putc(']', out);
}

void write_rule_json(FILE *out, const link_tap &tap)
{
	fputs(", \"table\": ", out);
	write_json_string(out, tap.table);
	fputs(", \"chain\": ", out);
	write_json_string(out, tap.chain);
}

void write_tap_json(FILE *out, const link_tap &tap)
{
	fprintf(out, "{\"kind\": \"%s\", \"scope\": \"%s\"", tap_kind_name(tap.kind),
	        tap.ifindex == 0 ? "namespace" : "link");
	switch (tap.kind) {
	case tap_kind::tc_mirred:
		fprintf(out, ", \"direction\": \"%s\", \"action\": \"%s\", \"target\": ", tap.direction.c_str(),
		        tap.action.c_str());
		write_optional_string(out, tap.target);
		break;
	case tap_kind::tc_bpf:
		fprintf(out, ", \"direction\": \"%s\"", tap.direction.c_str());
		write_program_json(out, tap, false);
		break;
	case tap_kind::xdp:
		fprintf(out, ", \"mode\": \"%s\"", tap.mode.c_str());
		write_program_json(out, tap, true);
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
		break;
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
	}
	fprintf(out, ", \"traffic\": %s}", boolean(tap.traffic));
}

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

void write_links_array(FILE *out, const std::vector<net_link> &links)
{
	putc('[', out);
	bool first = true;
	for (const net_link &link : links) {
		fputs(first ? "{" : ", {", out);
		first = false;
		write_link_json_members(out, link);
		putc('}', out);
	}
	putc(']', out);
}

} // namespace

void write_link_json_members(FILE *out, const net_link &link)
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
	fputs("], \"captures\": [", out);
	first = true;
	for (const link_capture &capture : link.captures) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_capture_json(out, capture);
	}
	putc(']', out);
}

void write_links_json(FILE *out, const std::vector<net_link> &links)
{
	write_links_array(out, links);
	putc('\n', out);
}

void write_namespaces_json(FILE *out, const host_survey &host)
{
	putc('[', out);
	bool first = true;
	for (const network_namespace &netns : host.namespaces) {
		fputs(first ? "{\"netns\": " : ", {\"netns\": ", out);
		first = false;
		write_json_string(out, netns.label);
		fprintf(out, ", \"inode\": %llu, \"named\": %s, \"pid\": ", netns.inode,
		        boolean(netns.named));
		if (netns.pid > 0) {
			fprintf(out, "%d, \"comm\": ", netns.pid);
			write_json_string(out, netns.comm);
		} else {
			fputs("null, \"comm\": null", out);
		}
		fprintf(out, ", \"held_by_socket\": %s, \"links\": ", boolean(netns.held_by_socket));
		write_links_array(out, netns.links);
		putc('}', out);
	}
	fputs("]\n", out);
}
