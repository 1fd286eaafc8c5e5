/*
 * Prints a finished survey as text or JSON, for one link table or for a list of namespaces. The
 * tables refer to one another by index: a link names a run of entries in holders, and a holder
 * leads on to a membership with its processes, to a master's ifindex or to a run of upper links.
 * The namespace reports reuse the link writers, passing the same holder table for each namespace,
 * so every first_holder must index that one table.
 */
#include "survey_report.h"

#include <cstdio>

#include "output_escape.h"

namespace {

// The kind comes from the first upper alone, so it describes the whole holder only when its uppers
// share one kind, and upper_count must be at least 1 for that index to be the holder's own.
const char *link_kind_of(const link_table &links, const holder_table &holders,
                         const link_holder &holder)
{
	const survey_link *upper = find_link(links, holders.upper_links[holder.first_upper]);
	return upper ? upper->kind : "";
}

// An ifindex the table lacks gives an empty string, so the result can be written without a null
// check.
const char *name_of(const link_table &links, int ifindex)
{
	const survey_link *link = find_link(links, ifindex);
	return link ? link->name : "";
}

// A negative uid means it is not known; write_holder_json writes null for the same case.
void write_uid(FILE *out, long long uid)
{
	if (uid < 0)
		fputs("unknown", out);
	else
		fprintf(out, "%lld", uid);
}

void write_holder_text(FILE *out, const link_table &links, const holder_table &holders,
                       const link_holder &holder)
{
	switch (holder.kind) {
	case holder_flag:
		fputs("\tflag: promisc set on the link\n", out);
		break;
	case holder_packet_socket: {
		const packet_membership &membership = holders.memberships[holder.membership];
		fputs("\tpacket socket: ", out);
		if (membership.process_count == 0)
			fputs("owner not visible", out);
		// The processes are a run in one shared table: first_process 4 with process_count 2 reads
		// entries 4 and 5, with a comma before the second.
		for (size_t i = 0; i < membership.process_count; i++) {
			const socket_process &process = holders.processes[membership.first_process + i];
			if (i > 0)
				fputs(", ", out);
			write_text_name(out, process.comm);
			fprintf(out, " (pid %d)", process.pid);
		}
		fputs(", uid ", out);
		write_uid(out, membership.uid);
		fprintf(out, ", inode %llu", membership.inode);
		// A count of 1 goes unsaid, while a count of 3 adds ", 3 memberships" to the line.
		if (holder.count > 1)
			fprintf(out, ", %lu memberships", holder.count);
		putc('\n', out);
		break;
	}
	case holder_bridge_port:
		fputs("\tbridge port: ", out);
		write_text_name(out, name_of(links, holder.master));
		putc('\n', out);
		break;
	case holder_upper:
		fputs("\tupper: ", out);
		write_text_name(out, link_kind_of(links, holders, holder));
		for (size_t i = 0; i < holder.upper_count; i++) {
			putc(' ', out);
			write_text_name(out, name_of(links, holders.upper_links[holder.first_upper + i]));
		}
		putc('\n', out);
		break;
	case holder_unattributed:
		fprintf(out, "\tunattributed: %lu\n", holder.count);
		break;
	}
}

// The object opens with kind and count, and each case adds only members that begin with a comma,
// so the closing brace fits after whichever case ran.
void write_holder_json(FILE *out, const link_table &links, const holder_table &holders,
                       const link_holder &holder)
{
	fprintf(out, "{\"kind\": \"%s\", \"count\": %lu", holder_kind_name(holder.kind), holder.count);
	switch (holder.kind) {
	case holder_packet_socket: {
		const packet_membership &membership = holders.memberships[holder.membership];
		fprintf(out, ", \"inode\": %llu, \"uid\": ", membership.inode);
		if (membership.uid < 0)
			fputs("null", out);
		else
			fprintf(out, "%lld", membership.uid);
		fputs(", \"processes\": [", out);
		for (size_t i = 0; i < membership.process_count; i++) {
			const socket_process &process = holders.processes[membership.first_process + i];
			fprintf(out, "%s{\"pid\": %d, \"comm\": ", i ? ", " : "", process.pid);
			write_json_string(out, process.comm);
			putc('}', out);
		}
		putc(']', out);
		break;
	}
	case holder_bridge_port:
		fputs(", \"master\": ", out);
		write_json_string(out, name_of(links, holder.master));
		break;
	case holder_upper:
		fputs(", \"link_kind\": ", out);
		write_json_string(out, link_kind_of(links, holders, holder));
		fputs(", \"ifnames\": [", out);
		for (size_t i = 0; i < holder.upper_count; i++) {
			if (i > 0)
				fputs(", ", out);
			write_json_string(out, name_of(links, holders.upper_links[holder.first_upper + i]));
		}
		putc(']', out);
		break;
	case holder_flag:
	case holder_unattributed:
		break;
	}
	putc('}', out);
}

} // namespace

void write_link_holders_text(FILE *out, const link_table &links, const holder_table &holders,
                             const survey_link &link)
{
	for (size_t h = 0; h < link.holder_count; h++)
		write_holder_text(out, links, holders, holders.holders[link.first_holder + h]);
}

void write_link_json_members(FILE *out, const link_table &links, const holder_table &holders,
                             const survey_link &link)
{
	fprintf(out, "\"ifindex\": %d, \"ifname\": ", link.ifindex);
	write_json_string(out, link.name);
	// admin_flag tests the IFF_PROMISC bit alone, while promiscuous follows link_is_promiscuous,
	// the same test the text report uses.
	fprintf(out, ", \"promiscuous\": %s, \"promiscuity\": %lu, \"admin_flag\": %s, \"holders\": [",
	        link_is_promiscuous(link) ? "true" : "false", link.promiscuity,
	        (link.flags & IFF_PROMISC) ? "true" : "false");
	for (size_t h = 0; h < link.holder_count; h++) {
		if (h > 0)
			fputs(", ", out);
		write_holder_json(out, links, holders, holders.holders[link.first_holder + h]);
	}
	putc(']', out);
}

void report_survey_text(const link_table &links, const holder_table &holders, bool quiet,
                        const char *quiet_label)
{
	FILE *out = stdout;
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &link = links.links[i];
		bool promiscuous = link_is_promiscuous(link);
		if (quiet) {
			if (promiscuous) {
				if (quiet_label != nullptr) {
					write_text_name(out, quiet_label);
					putc(' ', out);
				}
				write_text_name(out, link.name);
				putc('\n', out);
			}
			continue;
		}
		write_text_name(out, link.name);
		fputs(promiscuous ? " : Promiscuous mode detected.\n" : " : Not in promiscuous mode.\n",
		      out);
		// Reached for links in either state, so one that is not promiscuous goes without holder
		// lines only when its holder_count is 0.
		write_link_holders_text(out, links, holders, link);
	}
}

namespace {

// Ends without a newline because report_netns_json nests this array in an object; an empty table
// gives "[]".
void write_links_json(FILE *out, const link_table &links, const holder_table &holders)
{
	putc('[', out);
	for (size_t i = 0; i < links.count; i++) {
		fputs(i ? ", {" : "{", out);
		write_link_json_members(out, links, holders, links.links[i]);
		putc('}', out);
	}
	putc(']', out);
}

} // namespace

void report_survey_json(const link_table &links, const holder_table &holders)
{
	write_links_json(stdout, links, holders);
	putc('\n', stdout);
}

void report_netns_text(const netns_entry *entries, size_t count, const holder_table &holders,
                       bool quiet)
{
	FILE *out = stdout;
	for (size_t i = 0; i < count; i++) {
		const netns_entry &netns = entries[i];
		if (!netns.surveyed)
			continue;
		// The label goes on each promiscuous link's own line in place of a header, so a namespace
		// without such links prints nothing.
		if (quiet) {
			report_survey_text(netns.links, holders, true, netns.label);
			continue;
		}
		fputs("netns: ", out);
		write_text_name(out, netns.label);
		if (!netns.named && netns.pid > 0) {
			fprintf(out, " (%spid %d, ", netns.held_by_socket ? "held by a socket of " : "", netns.pid);
			write_text_name(out, netns.comm);
			putc(')', out);
		}
		putc('\n', out);
		report_survey_text(netns.links, holders, false, nullptr);
	}
}

void report_netns_json(const netns_entry *entries, size_t count, const holder_table &holders)
{
	FILE *out = stdout;
	putc('[', out);
	// Kept apart from i because skipped entries advance i too: with entry 0 not surveyed, testing
	// i would put a comma right after the opening bracket.
	bool first = true;
	for (size_t i = 0; i < count; i++) {
		const netns_entry &netns = entries[i];
		if (!netns.surveyed)
			continue;
		fputs(first ? "{\"netns\": " : ", {\"netns\": ", out);
		first = false;
		write_json_string(out, netns.label);
		fprintf(out, ", \"inode\": %llu, \"named\": %s, \"pid\": ", netns.inode,
		        netns.named ? "true" : "false");
		// Both keys are present either way, as null without a pid. Unlike the text header, this
		// gives the pid of a named namespace too.
		if (netns.pid > 0) {
			fprintf(out, "%d, \"comm\": ", netns.pid);
			write_json_string(out, netns.comm);
		} else {
			fputs("null, \"comm\": null", out);
		}
		fprintf(out, ", \"held_by_socket\": %s, \"links\": ", netns.held_by_socket ? "true" : "false");
		write_links_json(out, netns.links, holders);
		putc('}', out);
	}
	fputs("]\n", out);
}
