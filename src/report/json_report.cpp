#include "report/json_report.h"

#include "output_escape.h"

namespace {

const char *boolean(bool value)
{
	return value ? "true" : "false";
}

void write_holder_json(FILE *out, const link_holder &holder)
{
	fprintf(out, "{\"kind\": \"%s\", \"count\": %lu", holder_kind_name(holder.kind), holder.count);
	switch (holder.kind) {
	case holder_kind::packet_socket: {
		fprintf(out, ", \"inode\": %llu, \"uid\": ", holder.inode);
		if (holder.uid < 0)
			fputs("null", out);
		else
			fprintf(out, "%lld", holder.uid);
		fputs(", \"processes\": [", out);
		bool first = true;
		for (const socket_process &process : holder.processes) {
			fprintf(out, "%s{\"pid\": %d, \"comm\": ", first ? "" : ", ", process.pid);
			first = false;
			write_json_string(out, process.comm);
			putc('}', out);
		}
		putc(']', out);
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
	fprintf(out, ", \"promiscuous\": %s, \"promiscuity\": %lu, \"admin_flag\": %s, \"holders\": [",
	        boolean(link.promiscuous()), link.promiscuity, boolean(link.admin_flag()));
	bool first = true;
	for (const link_holder &holder : link.holders) {
		if (!first)
			fputs(", ", out);
		first = false;
		write_holder_json(out, holder);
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
