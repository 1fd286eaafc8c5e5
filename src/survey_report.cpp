#include "survey_report.h"

#include <cstdio>

#include "output_escape.h"

namespace {

const char *link_kind_of(const link_table &links, const holder_table &holders,
                         const link_holder &holder)
{
	const survey_link *upper = find_link(links, holders.upper_links[holder.first_upper]);
	return upper ? upper->kind : "";
}

const char *name_of(const link_table &links, int ifindex)
{
	const survey_link *link = find_link(links, ifindex);
	return link ? link->name : "";
}

void write_uid(long long uid)
{
	if (uid < 0)
		fputs("unknown", stdout);
	else
		printf("%lld", uid);
}

void write_holder_text(const link_table &links, const holder_table &holders,
                       const link_holder &holder)
{
	switch (holder.kind) {
	case holder_flag:
		fputs("\tflag: promisc set on the link\n", stdout);
		break;
	case holder_packet_socket: {
		const packet_membership &membership = holders.memberships[holder.membership];
		fputs("\tpacket socket: ", stdout);
		if (membership.process_count == 0)
			fputs("owner not visible", stdout);
		for (size_t i = 0; i < membership.process_count; i++) {
			const socket_process &process = holders.processes[membership.first_process + i];
			if (i > 0)
				fputs(", ", stdout);
			write_text_name(stdout, process.comm);
			printf(" (pid %d)", process.pid);
		}
		fputs(", uid ", stdout);
		write_uid(membership.uid);
		printf(", inode %llu", membership.inode);
		if (holder.count > 1)
			printf(", %lu memberships", holder.count);
		putchar('\n');
		break;
	}
	case holder_bridge_port:
		fputs("\tbridge port: ", stdout);
		write_text_name(stdout, name_of(links, holder.master));
		putchar('\n');
		break;
	case holder_upper:
		fputs("\tupper: ", stdout);
		write_text_name(stdout, link_kind_of(links, holders, holder));
		for (size_t i = 0; i < holder.upper_count; i++) {
			putchar(' ');
			write_text_name(stdout, name_of(links, holders.upper_links[holder.first_upper + i]));
		}
		putchar('\n');
		break;
	case holder_unattributed:
		printf("\tunattributed: %lu\n", holder.count);
		break;
	}
}

const char *kind_key(holder_kind kind)
{
	switch (kind) {
	case holder_flag:
		return "flag";
	case holder_packet_socket:
		return "packet_socket";
	case holder_bridge_port:
		return "bridge_port";
	case holder_upper:
		return "upper";
	case holder_unattributed:
		break;
	}
	return "unattributed";
}

void write_holder_json(const link_table &links, const holder_table &holders,
                       const link_holder &holder)
{
	printf("{\"kind\": \"%s\", \"count\": %lu", kind_key(holder.kind), holder.count);
	switch (holder.kind) {
	case holder_packet_socket: {
		const packet_membership &membership = holders.memberships[holder.membership];
		printf(", \"inode\": %llu, \"uid\": ", membership.inode);
		if (membership.uid < 0)
			fputs("null", stdout);
		else
			printf("%lld", membership.uid);
		fputs(", \"processes\": [", stdout);
		for (size_t i = 0; i < membership.process_count; i++) {
			const socket_process &process = holders.processes[membership.first_process + i];
			printf("%s{\"pid\": %d, \"comm\": ", i ? ", " : "", process.pid);
			write_json_string(stdout, process.comm);
			putchar('}');
		}
		putchar(']');
		break;
	}
	case holder_bridge_port:
		fputs(", \"master\": ", stdout);
		write_json_string(stdout, name_of(links, holder.master));
		break;
	case holder_upper:
		fputs(", \"link_kind\": ", stdout);
		write_json_string(stdout, link_kind_of(links, holders, holder));
		fputs(", \"ifnames\": [", stdout);
		for (size_t i = 0; i < holder.upper_count; i++) {
			if (i > 0)
				fputs(", ", stdout);
			write_json_string(stdout, name_of(links, holders.upper_links[holder.first_upper + i]));
		}
		putchar(']');
		break;
	case holder_flag:
	case holder_unattributed:
		break;
	}
	putchar('}');
}

} // namespace

void report_survey_text(const link_table &links, const holder_table &holders, bool quiet,
                        const char *quiet_label)
{
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &link = links.links[i];
		bool promiscuous = link_is_promiscuous(link);
		if (quiet) {
			if (promiscuous) {
				if (quiet_label != nullptr) {
					write_text_name(stdout, quiet_label);
					putchar(' ');
				}
				write_text_name(stdout, link.name);
				putchar('\n');
			}
			continue;
		}
		write_text_name(stdout, link.name);
		fputs(promiscuous ? " : Promiscuous mode detected.\n" : " : Not in promiscuous mode.\n",
		      stdout);
		for (size_t h = 0; h < link.holder_count; h++)
			write_holder_text(links, holders, holders.holders[link.first_holder + h]);
	}
}

void write_links_json(const link_table &links, const holder_table &holders)
{
	putchar('[');
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &link = links.links[i];
		printf("%s{\"ifindex\": %d, \"ifname\": ", i ? ", " : "", link.ifindex);
		write_json_string(stdout, link.name);
		printf(", \"promiscuous\": %s, \"promiscuity\": %lu, \"admin_flag\": %s, \"holders\": [",
		       link_is_promiscuous(link) ? "true" : "false", link.promiscuity,
		       (link.flags & IFF_PROMISC) ? "true" : "false");
		for (size_t h = 0; h < link.holder_count; h++) {
			if (h > 0)
				fputs(", ", stdout);
			write_holder_json(links, holders, holders.holders[link.first_holder + h]);
		}
		fputs("]}", stdout);
	}
	putchar(']');
}

void report_survey_json(const link_table &links, const holder_table &holders)
{
	write_links_json(links, holders);
	putchar('\n');
}

void report_netns_text(const netns_entry *entries, size_t count, const holder_table &holders,
                       bool quiet)
{
	for (size_t i = 0; i < count; i++) {
		const netns_entry &netns = entries[i];
		if (!netns.surveyed)
			continue;
		if (quiet) {
			report_survey_text(netns.links, holders, true, netns.label);
			continue;
		}
		fputs("netns: ", stdout);
		write_text_name(stdout, netns.label);
		if (!netns.named && netns.pid > 0) {
			printf(" (%spid %d, ", netns.held_by_socket ? "held by a socket of " : "", netns.pid);
			write_text_name(stdout, netns.comm);
			putchar(')');
		}
		putchar('\n');
		report_survey_text(netns.links, holders, false, nullptr);
	}
}

void report_netns_json(const netns_entry *entries, size_t count, const holder_table &holders)
{
	putchar('[');
	bool first = true;
	for (size_t i = 0; i < count; i++) {
		const netns_entry &netns = entries[i];
		if (!netns.surveyed)
			continue;
		fputs(first ? "{\"netns\": " : ", {\"netns\": ", stdout);
		first = false;
		write_json_string(stdout, netns.label);
		printf(", \"inode\": %llu, \"named\": %s, \"pid\": ", netns.inode,
		       netns.named ? "true" : "false");
		if (netns.pid > 0) {
			printf("%d, \"comm\": ", netns.pid);
			write_json_string(stdout, netns.comm);
		} else {
			fputs("null, \"comm\": null", stdout);
		}
		printf(", \"held_by_socket\": %s, \"links\": ", netns.held_by_socket ? "true" : "false");
		write_links_json(netns.links, holders);
		putchar('}');
	}
	fputs("]\n", stdout);
}
