// The survey's reports, in-process from model values: one table of hosts,
// each with its exact text, JSON and metrics.
#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/host.h"
#include "model_values.h"
#include "report/json_report.h"
#include "report/metrics_report.h"
#include "report/text_report.h"

namespace {

// Runs a report writer against an in-memory stream and returns its exact bytes. The writers take a
// FILE *, so open_memstream lets a test compare their output without a temporary file. The writer
// must leave the stream open, since it is closed here.
template <typename Write> std::string written(Write write)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	write(out);
	// Closing flushes the stream and brings text and size up to date. Until then they need not
	// describe what was written, so the string must not be built any earlier.
	fclose(out);
	// Built from pointer and size, so a NUL byte in a report would be kept and show up in the
	// comparison instead of cutting the text short.
	std::string result(text, size);
	// The stream's buffer comes from malloc and belongs to the caller after fclose. The result
	// already has its own copy.
	free(text);
	return result;
}

// va with the flag; vb held and captured by one socket of "cap\x1b" (pid 9).
host_survey flag_and_capture()
{
	net_link va = link(3, "va");
	va.flags = IFF_PROMISC;
	// The count agrees with the single holder of count 1 below; a change to one needs the same
	// change to the other if the flag is still to explain the whole count.
	va.promiscuity = 1;
	va.holders.push_back(link_holder{holder_kind::flag, 1, 0, -1, {}, {}, ""});
	net_link vb = link(2, "vb");
	vb.promiscuity = 1;
	vb.holders.push_back(link_holder{holder_kind::packet_socket, 1, 77, 0, {process(9, "cap\x1b", 0)}, {}, ""});
	link_capture capture;
	// The same inode as the holder above: one socket that appears twice, once as the reason for
	// the promiscuity and once as a receiver of frames. Both expected reports repeat the 77.
	capture.inode = 77;
	capture.uid = 0;
	// 3 is ETH_P_ALL, kept here in host byte order. The text spells it "all protocols", while the
	// JSON gives the bare number.
	capture.protocol = 3;
	capture.traffic = true;
	capture.promiscuous = true;
	capture.accepts = "any frame";
	capture.processes = {process(9, "cap\x1b", 0)};
	vb.captures.push_back(capture);
	host_survey host;
	network_namespace own;
	own.own = true;
	own.label = "net:[1]";
	// The expected reports list the links in this order, lo, vb, va, which is by ifindex and not
	// the order they are built in above.
	own.links = {link(1, "lo"), vb, va};
	host.namespaces.push_back(own);
	return host;
}

// pa a bridge's port, mirrored to pb by tc; a listener of every link.
host_survey port_mirror_and_listener()
{
	net_link pa = link(2, "pa");
	pa.promiscuity = 1;
	// Index 9 is the same as in the link_ref below, but no link 9 is among the namespace's links.
	// The expected "br0" can therefore come only from the name in that link_ref.
	pa.master = 9;
	pa.holders.push_back(link_holder{holder_kind::bridge_port, 1, 0, -1, {}, {link_ref{9, "br0", ""}}, ""});
	link_tap mirror;
	mirror.kind = tap_kind::tc_mirred;
	mirror.ifindex = 2;
	mirror.direction = "ingress";
	mirror.action = "mirror";
	mirror.target = "pb";
	// A tap has no socket behind it, so inode, uid and processes stay unset. The expected JSON
	// object has no such keys, and the metrics give it an empty comm.
	link_capture tapped;
	tapped.tap = mirror;
	tapped.traffic = true;
	pa.captures.push_back(tapped);
	link_capture listener;
	listener.inode = 5;
	listener.uid = 0;
	// Kept in the namespace's own list and not under a link. The text prints it ahead of the
	// links, and the metrics give it ifindex "0" and ifname "*".
	listener.every_link = true;
	// The text shows this as 0x88cc, and the JSON as the decimal 35020 (34816 + 204).
	listener.protocol = 0x88cc;
	listener.accepts = "only LLDP";
	listener.processes = {process(4, "lldpd", 0)};
	net_link pb = link(3, "pb");
	host_survey host;
	network_namespace own;
	own.own = true;
	own.label = "blue";
	own.links = {pa, pb};
	own.every_link = {listener};
	host.namespaces.push_back(own);
	return host;
}

// One host with the three outputs it must produce. The strings are compared whole, so a changed
// space, label order or line ending in a writer fails the case.
struct report_case {
	const char *what;
	host_survey host;
	std::string text;
	std::string json;
	std::string metrics; // the link and host families, without the survey's last three
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// report_case. It keeps failure messages to the case's title instead of a dump of the struct.
void PrintTo(const report_case &c, std::ostream *os) { *os << c.what; }

class Reports : public testing::TestWithParam<report_case> {};

std::string link_families(const std::string &metrics)
{
	// If the marker is absent, find gives npos and substr returns the whole text, so the
	// comparison with the case's metrics fails and the tail is left empty.
	return metrics.substr(0, metrics.find("# HELP sniffwatch_survey_errors"));
}

TEST_P(Reports, AreTheModelWritten)
{
	const report_case &c = GetParam();
	// The text writer takes one namespace, the first, while the JSON and metrics writers take the
	// whole host. A case with a second namespace would not have its text checked here.
	EXPECT_EQ(written([&](FILE *out) { write_netns_text(out, c.host.namespaces.front(), false); }), c.text);
	EXPECT_EQ(written([&](FILE *out) { write_survey_json(out, c.host); }), c.json);
	// A fixed duration in place of a measured one makes the last sample predictable: 0.25 is
	// written as 0.250000.
	std::string metrics = written([&](FILE *out) { write_metrics(out, c.host, 0.25); });
	EXPECT_EQ(link_families(metrics), c.metrics);
	// The rest after the cut, so the two comparisons together cover every byte. It is the same for
	// both cases because neither model records an error. Completeness is 1 even though the BPF
	// programs count as not surveyed.
	std::string tail = metrics.substr(link_families(metrics).size());
	EXPECT_EQ(tail, "# HELP sniffwatch_survey_errors What the survey could not read: namespaces, processes, "
	                "sockets, parts of a namespace.\n# TYPE sniffwatch_survey_errors gauge\nsniffwatch_survey_errors "
	                "0\n# HELP sniffwatch_survey_complete Whether the survey read everything (1) or not (0).\n"
	                "# TYPE sniffwatch_survey_complete gauge\nsniffwatch_survey_complete 1\n"
	                "# HELP sniffwatch_scrape_duration_seconds How long the survey took, in seconds.\n"
	                "# TYPE sniffwatch_scrape_duration_seconds gauge\nsniffwatch_scrape_duration_seconds 0.250000\n");
}

// A std::string and not a literal, so that + can join it to the literals that follow in each case.
const std::string families_head = "# HELP sniffwatch_link_promiscuous Whether the link is in promiscuous mode (1) or not (0).\n"
                                  "# TYPE sniffwatch_link_promiscuous gauge\n";

// A family's HELP and TYPE lines are expected even when it has no sample, as with
// sniffwatch_host_taps. Links without holders or captures, such as lo, get no sample in those
// families but still appear in the first two. The JSON is split into adjacent raw strings that
// join into one line, with its final newline added as an ordinary literal.
INSTANTIATE_TEST_SUITE_P(Hosts, Reports, testing::Values(
	report_case{"a flag and a capture", flag_and_capture(),
	            "lo : Not in promiscuous mode.\n"
	            "vb : Promiscuous mode detected.\n"
	            "\tpacket socket: \"cap\\x1b\" (pid 9), uid 0, inode 77\n"
	            "\tcapture: \"cap\\x1b\" (pid 9), inode 77, all protocols, no filter, accepts any frame\n"
	            "va : Promiscuous mode detected.\n"
	            "\tflag: promisc set on the link\n",
	            R"({"schema": 2, "host_taps": [], "namespaces": [{"netns": "net:[1]", "inode": 0, "named": false, "pid": null, "comm": null, "held_by_socket": false, "every_link": [], "links": [)"
	            R"({"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": []}, )"
	            R"({"ifindex": 2, "ifname": "vb", "promiscuous": true, "promiscuity": 1, "admin_flag": false, "holders": [{"kind": "packet_socket", "count": 1, "inode": 77, "uid": 0, "processes": [{"pid": 9, "comm": "cap\u001b", "exe": null, "uid": 0}]}], )"
	            R"("captures": [{"kind": "packet_socket", "inode": 77, "uid": 0, "scope": "link", "protocol": 3, "filter": "none", "traffic": true, "accepts": "any frame", "promiscuous": true, "processes": [{"pid": 9, "comm": "cap\u001b", "exe": null, "uid": 0}]}]}, )"
	            R"({"ifindex": 3, "ifname": "va", "promiscuous": true, "promiscuity": 1, "admin_flag": true, "holders": [{"kind": "flag", "count": 1}], "captures": []}]}]})"
	            "\n",
	            families_head +
	            "sniffwatch_link_promiscuous{netns=\"net:[1]\",ifindex=\"1\",ifname=\"lo\"} 0\n"
	            "sniffwatch_link_promiscuous{netns=\"net:[1]\",ifindex=\"2\",ifname=\"vb\"} 1\n"
	            "sniffwatch_link_promiscuous{netns=\"net:[1]\",ifindex=\"3\",ifname=\"va\"} 1\n"
	            "# HELP sniffwatch_link_promiscuity The kernel's promiscuity count of the link.\n"
	            "# TYPE sniffwatch_link_promiscuity gauge\n"
	            "sniffwatch_link_promiscuity{netns=\"net:[1]\",ifindex=\"1\",ifname=\"lo\"} 0\n"
	            "sniffwatch_link_promiscuity{netns=\"net:[1]\",ifindex=\"2\",ifname=\"vb\"} 1\n"
	            "sniffwatch_link_promiscuity{netns=\"net:[1]\",ifindex=\"3\",ifname=\"va\"} 1\n"
	            "# HELP sniffwatch_link_promiscuity_holders The share of the link's promiscuity count that a holder explains.\n"
	            "# TYPE sniffwatch_link_promiscuity_holders gauge\n"
	            "sniffwatch_link_promiscuity_holders{netns=\"net:[1]\",ifindex=\"2\",ifname=\"vb\",kind=\"packet_socket\",comm=\"cap\\\\x1b\"} 1\n"
	            "sniffwatch_link_promiscuity_holders{netns=\"net:[1]\",ifindex=\"3\",ifname=\"va\",kind=\"flag\",comm=\"\"} 1\n"
	            "# HELP sniffwatch_link_captures Packet sockets that receive the link's frames, ifname \"*\" for those bound to every link; traffic=\"true\" for captures of ordinary traffic.\n"
	            "# TYPE sniffwatch_link_captures gauge\n"
	            "sniffwatch_link_captures{netns=\"net:[1]\",ifindex=\"2\",ifname=\"vb\",kind=\"packet_socket\",comm=\"cap\\\\x1b\",traffic=\"true\"} 1\n"
	            "# HELP sniffwatch_host_taps BPF programs of the host that see packets, tied to no one link; traffic=\"true\" for those that can hand them on.\n"
	            "# TYPE sniffwatch_host_taps gauge\n"
	            "# HELP sniffwatch_bpf_programs_surveyed Whether the host's BPF programs were read (1), which takes real root, or not (0).\n"
	            "# TYPE sniffwatch_bpf_programs_surveyed gauge\n"
	            "sniffwatch_bpf_programs_surveyed 0\n"},
	report_case{"a mirrored bridge port and a listener of every link", port_mirror_and_listener(),
	            "every link:\n"
	            "\tlistener: \"lldpd\" (pid 4), inode 5, 0x88cc, every link, no filter, accepts only LLDP\n"
	            "pa : Promiscuous mode detected.\n"
	            "\tbridge port: br0\n"
	            "\ttap: tc mirred mirror ingress to pb\n"
	            "pb : Not in promiscuous mode.\n",
	            R"({"schema": 2, "host_taps": [], "namespaces": [{"netns": "blue", "inode": 0, "named": false, "pid": null, "comm": null, "held_by_socket": false, )"
	            R"("every_link": [{"kind": "packet_socket", "inode": 5, "uid": 0, "scope": "every_link", "protocol": 35020, "filter": "none", "traffic": false, "accepts": "only LLDP", "promiscuous": false, "processes": [{"pid": 4, "comm": "lldpd", "exe": null, "uid": 0}]}], "links": [)"
	            R"({"ifindex": 2, "ifname": "pa", "promiscuous": true, "promiscuity": 1, "admin_flag": false, "holders": [{"kind": "bridge_port", "count": 1, "master": "br0"}], )"
	            R"("captures": [{"kind": "tc_mirred", "scope": "link", "direction": "ingress", "action": "mirror", "target": "pb", "tunnel": null, "remote": null, "traffic": true}]}, )"
	            R"({"ifindex": 3, "ifname": "pb", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": []}]}]})"
	            "\n",
	            families_head +
	            "sniffwatch_link_promiscuous{netns=\"blue\",ifindex=\"2\",ifname=\"pa\"} 1\n"
	            "sniffwatch_link_promiscuous{netns=\"blue\",ifindex=\"3\",ifname=\"pb\"} 0\n"
	            "# HELP sniffwatch_link_promiscuity The kernel's promiscuity count of the link.\n"
	            "# TYPE sniffwatch_link_promiscuity gauge\n"
	            "sniffwatch_link_promiscuity{netns=\"blue\",ifindex=\"2\",ifname=\"pa\"} 1\n"
	            "sniffwatch_link_promiscuity{netns=\"blue\",ifindex=\"3\",ifname=\"pb\"} 0\n"
	            "# HELP sniffwatch_link_promiscuity_holders The share of the link's promiscuity count that a holder explains.\n"
	            "# TYPE sniffwatch_link_promiscuity_holders gauge\n"
	            "sniffwatch_link_promiscuity_holders{netns=\"blue\",ifindex=\"2\",ifname=\"pa\",kind=\"bridge_port\",comm=\"\"} 1\n"
	            "# HELP sniffwatch_link_captures Packet sockets that receive the link's frames, ifname \"*\" for those bound to every link; traffic=\"true\" for captures of ordinary traffic.\n"
	            "# TYPE sniffwatch_link_captures gauge\n"
	            "sniffwatch_link_captures{netns=\"blue\",ifindex=\"2\",ifname=\"pa\",kind=\"tc_mirred\",comm=\"\",traffic=\"true\"} 1\n"
	            "sniffwatch_link_captures{netns=\"blue\",ifindex=\"0\",ifname=\"*\",kind=\"packet_socket\",comm=\"lldpd\",traffic=\"false\"} 1\n"
	            "# HELP sniffwatch_host_taps BPF programs of the host that see packets, tied to no one link; traffic=\"true\" for those that can hand them on.\n"
	            "# TYPE sniffwatch_host_taps gauge\n"
	            "# HELP sniffwatch_bpf_programs_surveyed Whether the host's BPF programs were read (1), which takes real root, or not (0).\n"
	            "# TYPE sniffwatch_bpf_programs_surveyed gauge\n"
	            "sniffwatch_bpf_programs_surveyed 0\n"}),
	[](const testing::TestParamInfo<report_case> &info) {
		// Test names may hold only letters, digits and underscores, so "a flag and a capture"
		// becomes a_flag_and_a_capture. Titles that differ only in punctuation would give the same
		// name, which GoogleTest rejects. The cast is needed because isalnum is undefined for
		// negative char values.
		std::string name;
		for (const char *c = info.param.what; *c; c++)
			name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
		return name;
	});

} // namespace
