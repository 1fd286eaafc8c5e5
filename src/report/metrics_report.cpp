/*
 * Writes one finished survey to the stream as gauge families. write_metrics fixes the order of the
 * families and walks the namespaces anew for each per-link family, because the samples of a family
 * have to stand together under its HELP and TYPE lines. Holders and captures that would end up
 * with equal labels are first merged in a vector of series and printed after that, since a label
 * set may appear just once. The label writers leave the brace open, so that callers can append
 * labels of their own and then close it with the value.
 */
#include "report/metrics_report.h"

#include <algorithm>
#include <string>
#include <vector>

#include "output_escape.h"

namespace {

// A socket shared by several commands names them all, so that allowlisting
// one of them does not let the others through.
std::string comm_label(const std::vector<socket_process> &processes)
{
	// Names keep the order of their first appearance: processes with the commands a, b, a give
	// "a,b". With no processes the label stays empty.
	std::string label;
	// Points into the caller's vector to spare copies, which holds as long as processes is not
	// changed during the loop. The comparison is of the strings, not of the addresses.
	std::vector<const std::string *> seen;
	for (const socket_process &process : processes) {
		if (std::any_of(seen.begin(), seen.end(),
		                [&](const std::string *comm) { return *comm == process.comm; }))
			continue;
		seen.push_back(&process.comm);
		if (!label.empty())
			label += ',';
		label += process.comm;
	}
	return label;
}

// The ifindex too, so that a link's series stay its own under any name.
void write_link_labels(FILE *out, const std::string &netns, int ifindex, const std::string &ifname)
{
	// The closing brace is left to the caller, who may add ",kind=" and the like first. The format
	// puts no quotes around the two names, so write_label_value has to supply them.
	fputs("{netns=", out);
	write_label_value(out, netns);
	fprintf(out, ",ifindex=\"%d\",ifname=", ifindex);
	write_label_value(out, ifname);
}

void write_link_labels(FILE *out, const std::string &netns, const net_link &link)
{
	write_link_labels(out, netns, link.ifindex, link.name);
}

// Call it once per family, ahead of the family's samples. The help text is written as it stands,
// so it must hold no line feed or backslash; double quotes are allowed in HELP.
void write_family(FILE *out, const char *name, const char *help)
{
	fprintf(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// One sample in the making: kind and comm are the key it is merged by, share is the sum so far.
struct holder_series {
	holder_kind kind;
	std::string comm;
	unsigned long share;
};

void write_holder_series(FILE *out, const std::string &netns, const net_link &link)
{
	std::vector<holder_series> series;
	for (const link_holder &holder : link.holders) {
		// Only packet sockets have commands to tell them apart. The other kinds get "", so that
		// holders of one such kind fold into a single series of the link.
		std::string comm = holder.kind == holder_kind::packet_socket ? comm_label(holder.processes)
		                                                            : std::string();
		// Two packet sockets of the same command with counts 1 and 2 become one series of 3. The
		// linear search keeps the series in the order in which they were first met.
		auto same = std::find_if(series.begin(), series.end(), [&](const holder_series &s) {
			return s.kind == holder.kind && s.comm == comm;
		});
		// comm is moved away only when no series matched, and the lambda that refers to it has
		// finished by then.
		if (same != series.end())
			same->share += holder.count;
		else
			series.push_back(holder_series{holder.kind, std::move(comm), holder.count});
	}
	for (const holder_series &one : series) {
		fputs("sniffwatch_link_promiscuity_holders", out);
		write_link_labels(out, netns, link);
		fprintf(out, ",kind=\"%s\",comm=", holder_kind_name(one.kind));
		write_label_value(out, one.comm);
		fprintf(out, "} %lu\n", one.share);
	}
}

// Here the key is kind, comm and traffic together, and count is the number of captures that share
// it.
struct capture_series {
	const char *kind;
	std::string comm;
	bool traffic;
	unsigned long count;
};

// The captures of one link, or the namespace's of every link, counted by
// comm and traffic.
void write_capture_series(FILE *out, const std::string &netns, int ifindex,
                          const std::string &ifname, const std::vector<link_capture> &captures)
{
	std::vector<capture_series> series;
	for (const link_capture &capture : captures) {
		std::string comm = comm_label(capture.processes);
		const char *kind = capture.tap ? tap_kind_name(capture.tap->kind) : "packet_socket";
		// kind is compared as a pointer, not by its characters. That merges equal kinds as long as
		// tap_kind_name returns the same address for the same kind; a version that builds its
		// strings anew would split them into duplicate series.
		auto same = std::find_if(series.begin(), series.end(), [&](const capture_series &s) {
			return s.kind == kind && s.traffic == capture.traffic && s.comm == comm;
		});
		// Two captures and one listener of the same command give two series: traffic="true" with 2
		// and traffic="false" with 1.
		if (same != series.end())
			same->count++;
		else
			series.push_back(capture_series{kind, std::move(comm), capture.traffic, 1});
	}
	for (const capture_series &one : series) {
		fputs("sniffwatch_link_captures", out);
		write_link_labels(out, netns, ifindex, ifname);
		fprintf(out, ",kind=\"%s\",comm=", one.kind);
		write_label_value(out, one.comm);
		fprintf(out, ",traffic=\"%s\"} %lu\n", one.traffic ? "true" : "false", one.count);
	}
}

// Only a survey of every namespace can meet one; a host that has none is
// written as before.
void write_unreachable_series(FILE *out, const host_survey &host)
{
	// Leaves out the HELP and TYPE lines as well, unlike the other families, which are announced
	// even without samples.
	if (host.unreachable.empty())
		return;
	write_family(out, "sniffwatch_unreachable_sockets",
	             "Sockets that can take copies of frames, or may, in a network namespace no survey "
	             "reached; capture=\"true\" for packet and AF_XDP sockets.");
	for (const unreachable_socket &socket : host.unreachable) {
		const char *kind = socket.kind == "PACKET"    ? "packet"
		                   : socket.kind == "XDP"     ? "xdp"
		                   : socket.kind == "NETLINK" ? "netlink"
		                   : socket.kind == "RAW" || socket.kind == "RAWv6" ? "raw"
		                                              : "unknown";
		// Nothing is merged here, as the inode keeps one socket's series apart from another's. The
		// value is a constant 1 and the labels carry the finding.
		fprintf(out, "sniffwatch_unreachable_sockets{inode=\"%llu\",kind=\"%s\",held_through=\"%s\",comm=",
		        socket.inode, kind, held_through_name(socket.through));
		write_label_value(out, comm_label(socket.processes));
		fprintf(out, ",capture=\"%s\"} 1\n", socket.capture() ? "true" : "false");
	}
}

} // namespace

void write_metrics(FILE *out, const host_survey &host, double seconds)
{
	write_family(out, "sniffwatch_link_promiscuous",
	             "Whether the link is in promiscuous mode (1) or not (0).");
	for (const network_namespace &netns : host.namespaces)
		for (const net_link &link : netns.links) {
			fputs("sniffwatch_link_promiscuous", out);
			write_link_labels(out, netns.label, link);
			fprintf(out, "} %d\n", link.promiscuous() ? 1 : 0);
		}
	write_family(out, "sniffwatch_link_promiscuity", "The kernel's promiscuity count of the link.");
	for (const network_namespace &netns : host.namespaces)
		for (const net_link &link : netns.links) {
			fputs("sniffwatch_link_promiscuity", out);
			write_link_labels(out, netns.label, link);
			fprintf(out, "} %lu\n", link.promiscuity);
		}
	write_family(out, "sniffwatch_link_promiscuity_holders",
	             "The share of the link's promiscuity count that a holder explains.");
	for (const network_namespace &netns : host.namespaces)
		for (const net_link &link : netns.links)
			write_holder_series(out, netns.label, link);
	write_family(out, "sniffwatch_link_captures",
	             "Packet sockets that receive the link's frames, ifname \"*\" for those bound to "
	             "every link; traffic=\"true\" for captures of ordinary traffic.");
	// Captures bound to every link are written once per namespace instead of under each link, so a
	// sum over the links does not count them repeatedly. Index 0 is free for them, because the
	// kernel numbers links from 1.
	for (const network_namespace &netns : host.namespaces) {
		for (const net_link &link : netns.links)
			write_capture_series(out, netns.label, link.ifindex, link.name, link.captures);
		// In a namespace without links the captures of every link are left out of this family.
		if (!netns.links.empty())
			write_capture_series(out, netns.label, 0, "*", netns.every_link);
	}
	write_family(out, "sniffwatch_host_taps",
	             "BPF programs of the host that see packets, tied to no one link; traffic=\"true\" for "
	             "those that can hand them on.");
	for (const host_tap &tap : host.host_taps) {
		fprintf(out, "sniffwatch_host_taps{kind=\"%s\",name=", host_tap_kind_name(tap.kind));
		write_label_value(out, tap.name);
		fprintf(out, ",id=\"%u\",attach=", tap.prog_id);
		write_label_value(out, tap.attach);
		fprintf(out, ",traffic=\"%s\"} 1\n", tap.traffic ? "true" : "false");
	}
	write_unreachable_series(out, host);
	write_family(out, "sniffwatch_bpf_programs_surveyed",
	             "Whether the host's BPF programs were read (1), which takes real root, or not (0).");
	// Lets a reader tell a host without taps from one whose programs could not be read; both leave
	// the sniffwatch_host_taps family without samples.
	fprintf(out, "sniffwatch_bpf_programs_surveyed %d\n", host.bpf_surveyed ? 1 : 0);
	write_family(out, "sniffwatch_survey_errors",
	             "What the survey could not read: namespaces, processes, sockets, parts of a namespace.");
	fprintf(out, "sniffwatch_survey_errors %lu\n", host.misses);
	write_family(out, "sniffwatch_survey_complete", "Whether the survey read everything (1) or not (0).");
	// Follows from the same counter as the line above: 3 misses give 3 errors and complete 0, no
	// misses give 0 and 1.
	fprintf(out, "sniffwatch_survey_complete %d\n", host.misses == 0 ? 1 : 0);
	write_family(out, "sniffwatch_scrape_duration_seconds", "How long the survey took, in seconds.");
	fprintf(out, "sniffwatch_scrape_duration_seconds %.6f\n", seconds);
}
