/*
 * Prints the survey as gauge families in the Prometheus text format on standard output. Both
 * report functions reduce their input to a list of labelled link tables, which write_metrics walks
 * once for each link family so that the samples of a family stay together under its header.
 * Holders are merged by kind and command label before they are printed. The list only borrows
 * labels and tables, so the caller's data must stay in place until the report returns.
 */
#include "metrics_report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_escape.h"

namespace {

struct namespace_links {
	const char *label;
	const link_table *links;
};

[[noreturn]] void out_of_memory()
{
	perror("sniffwatch");
	exit(1);
}

void *allocate(size_t size)
{
	// malloc(0) may return null, which would be taken for exhausted memory; asking for one byte
	// avoids that.
	void *memory = malloc(size ? size : 1);
	if (memory == nullptr)
		out_of_memory();
	return memory;
}

// The comm label of a holder, in memory of its own. A socket shared by
// several commands names them all, so that allowlisting one of them does
// not let the others through.
char *comm_label(const holder_table &holders, const link_holder &holder)
{
	// Other kinds get an empty label, and their membership index is not looked at.
	if (holder.kind != holder_packet_socket)
		return static_cast<char *>(memset(allocate(1), 0, 1));
	const packet_membership &membership = holders.memberships[holder.membership];
	const socket_process *processes = holders.processes + membership.first_process;
	// A name without its terminator, plus a comma, fits in the size of one comm field, and the
	// extra byte holds the final terminator. Processes named a, b and a give "a,b".
	char *label = static_cast<char *>(allocate(membership.process_count * sizeof processes->comm + 1));
	size_t length = 0;
	for (size_t i = 0; i < membership.process_count; i++) {
		bool seen = false;
		for (size_t j = 0; j < i && !seen; j++)
			seen = strcmp(processes[j].comm, processes[i].comm) == 0;
		if (seen)
			continue;
		if (length > 0)
			label[length++] = ',';
		size_t comm_length = strlen(processes[i].comm);
		memcpy(label + length, processes[i].comm, comm_length);
		length += comm_length;
	}
	label[length] = '\0';
	return label;
}

void write_link_labels(const char *netns, const survey_link &link)
{
	// The brace is left open so that callers can add labels; they write the closing one with the
	// value.
	fputs("{netns=", stdout);
	write_label_value(stdout, netns);
	fputs(",ifname=", stdout);
	write_label_value(stdout, link.name);
}

void write_family(const char *name, const char *help)
{
	printf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

void write_holder_series(const char *netns, const survey_link &link, const holder_table &holders)
{
	const link_holder *own = holders.holders + link.first_holder;
	// Labels are built once up front because the loops below compare them pairwise.
	auto **comms = static_cast<char **>(allocate(link.holder_count * sizeof(char *)));
	for (size_t h = 0; h < link.holder_count; h++)
		comms[h] = comm_label(holders, own[h]);
	for (size_t h = 0; h < link.holder_count; h++) {
		auto same_series = [&](size_t other) {
			return own[other].kind == own[h].kind && strcmp(comms[other], comms[h]) == 0;
		};
		bool written = false;
		// Two samples with identical labels would be the same series twice, so a holder matching
		// an earlier one is skipped; its count is already in that one's sum.
		for (size_t earlier = 0; earlier < h && !written; earlier++)
			written = same_series(earlier);
		if (written)
			continue;
		unsigned long share = 0;
		// No match can lie before h, so the sum starts there. Counts 1, 2 and 1, where the first
		// and third share kind and label, give two samples of 2 each.
		for (size_t later = h; later < link.holder_count; later++)
			if (same_series(later))
				share += own[later].count;
		fputs("sniffwatch_link_promiscuity_holders", stdout);
		write_link_labels(netns, link);
		printf(",kind=\"%s\",comm=", holder_kind_name(own[h].kind));
		write_label_value(stdout, comms[h]);
		printf("} %lu\n", share);
	}
	for (size_t h = 0; h < link.holder_count; h++)
		free(comms[h]);
	free(comms);
}

void write_metrics(const namespace_links *spaces, size_t count, const holder_table &holders,
                   double seconds)
{
	write_family("sniffwatch_link_promiscuous",
	             "Whether the link is in promiscuous mode (1) or not (0).");
	for (size_t s = 0; s < count; s++)
		for (size_t i = 0; i < spaces[s].links->count; i++) {
			const survey_link &link = spaces[s].links->links[i];
			fputs("sniffwatch_link_promiscuous", stdout);
			write_link_labels(spaces[s].label, link);
			printf("} %d\n", link_is_promiscuous(link) ? 1 : 0);
		}
	write_family("sniffwatch_link_promiscuity",
	             "The kernel's promiscuity count of the link.");
	for (size_t s = 0; s < count; s++)
		for (size_t i = 0; i < spaces[s].links->count; i++) {
			const survey_link &link = spaces[s].links->links[i];
			fputs("sniffwatch_link_promiscuity", stdout);
			write_link_labels(spaces[s].label, link);
			printf("} %lu\n", link.promiscuity);
		}
	write_family("sniffwatch_link_promiscuity_holders",
	             "The share of the link's promiscuity count that a holder explains.");
	for (size_t s = 0; s < count; s++)
		for (size_t i = 0; i < spaces[s].links->count; i++)
			write_holder_series(spaces[s].label, spaces[s].links->links[i], holders);
	write_family("sniffwatch_scrape_duration_seconds",
	             "How long the survey took, in seconds.");
	printf("sniffwatch_scrape_duration_seconds %.6f\n", seconds);
}

} // namespace

double seconds_since(const timespec &start)
{
	timespec now;
	// The start must come from the same clock, or the difference means nothing.
	clock_gettime(CLOCK_MONOTONIC, &now);
	// The nanosecond part may be negative and still add up: from 10.9 s to 12.1 s is 2 - 0.8 =
	// 1.2.
	return static_cast<double>(now.tv_sec - start.tv_sec) +
	       static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void report_survey_metrics(const link_table &links, const holder_table &holders,
                           const char *netns_label, double seconds)
{
	namespace_links own{netns_label, &links};
	write_metrics(&own, 1, holders, seconds);
}

void report_netns_metrics(const netns_entry *entries, size_t count, const holder_table &holders,
                          double seconds)
{
	auto *spaces = static_cast<namespace_links *>(allocate(count * sizeof(namespace_links)));
	size_t surveyed = 0;
	// Namespaces that were not surveyed are left out entirely instead of appearing with zeros, so
	// surveyed may end up smaller than count.
	for (size_t i = 0; i < count; i++)
		if (entries[i].surveyed)
			spaces[surveyed++] = namespace_links{entries[i].label, &entries[i].links};
	write_metrics(spaces, surveyed, holders, seconds);
	free(spaces);
}
