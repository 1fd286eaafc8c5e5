// The check's verdict, the -q names and the diagnostics sink, in-process
// from model values: hosts made by hand in, the exact line and status out.
#include <cstdio>
#include <cstdlib>
#include <net/if.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "model/host.h"
#include "model_values.h"
#include "report/check_verdict.h"
#include "report/text_report.h"

namespace {

// Flag, count and holder are changed together, so that the holders still add up to the promiscuity
// count. A count with no holder beside it is a case of its own, which the verdict words as
// unattributed. The link is taken by value, so the caller's stays as it was.
net_link with_flag(net_link l)
{
	l.flags |= IFF_PROMISC;
	// Added to and not set to 1, so that the helpers stack: with_flag(held_by(...)) on a link that
	// starts at 0 gives a count of 2 with two holders.
	l.promiscuity += 1;
	link_holder flag;
	flag.kind = holder_kind::flag;
	flag.count = 1;
	l.holders.push_back(flag);
	return l;
}

// One more promiscuous reference and the one holder that accounts for it; IFF_PROMISC is left
// alone, unlike in with_flag. With no processes given, a packet socket's holder is expected to
// read "owner not visible", and no allowlisted command then excuses it.
net_link held_by(net_link l, holder_kind kind, std::vector<socket_process> processes = {})
{
	l.promiscuity += 1;
	link_holder holder;
	holder.kind = kind;
	holder.count = 1;
	holder.processes = std::move(processes);
	// A port's holder also refers to its bridge. The name br0 appears in no expected line, which
	// says just "bridge port".
	if (kind == holder_kind::bridge_port)
		holder.links.push_back(link_ref{99, "br0", ""});
	l.holders.push_back(holder);
	return l;
}

// A packet socket that receives the link's traffic, or every link's.
net_link captured_by(net_link l, std::vector<socket_process> processes, bool every_link = false)
{
	// Neither the flags nor the promiscuity count changes, so such a link raises captures= in the
	// verdict and leaves promiscuous= at 0. No tap is set either, and the expected lines call a
	// capture like this a packet socket.
	link_capture capture;
	capture.traffic = true;
	capture.every_link = every_link;
	capture.processes = std::move(processes);
	l.captures.push_back(capture);
	return l;
}

// A link with a capture made by a tap and not by a socket. The traffic flag goes into both the tap
// and its capture, so that the two agree; with false the link is expected to read as quiet.
net_link tapped(net_link l, tap_kind kind, bool traffic = true)
{
	link_tap tap;
	tap.kind = kind;
	tap.ifindex = l.ifindex;
	tap.traffic = traffic;
	link_capture capture;
	capture.tap = tap;
	capture.traffic = traffic;
	l.captures.push_back(capture);
	return l;
}

// The captures of every link that links list, each under each of them, as
// the attribution records them: once, the namespace's.
network_namespace with_every_link_once(network_namespace netns)
{
	// Works link by link, copying before erasing, as the first link's own list is emptied of these
	// captures too.
	for (net_link &l : netns.links) {
		// The copy is taken from the first link alone, found by its address, so a capture listed
		// under lo and va ends up in every_link once. A test must therefore list such a capture on
		// the first link; one found just on a later link is erased without having been copied.
		for (const link_capture &capture : l.captures)
			if (capture.every_link && &l == &netns.links.front())
				netns.every_link.push_back(capture);
		std::erase_if(l.captures, [](const link_capture &capture) { return capture.every_link; });
	}
	return netns;
}

// A host with the single namespace the tool itself runs in. Tests that need more push further
// namespaces onto the result, and those do not pass through with_every_link_once unless the test
// calls it.
host_survey host_of(std::vector<net_link> links, std::string label = "")
{
	host_survey host;
	// Set so that the ordinary cases can expect a plain OK; with false the verdict becomes a
	// WARNING, or a CRITICAL that adds "BPF programs not surveyed".
	host.bpf_surveyed = true;
	network_namespace own;
	own.own = true;
	own.label = std::move(label);
	own.links = std::move(links);
	host.namespaces.push_back(with_every_link_once(std::move(own)));
	return host;
}

// Stands in the allowlist's third field, as the test of a process by its executable. A process
// whose executable is not known does not match: p.exe is checked before it is read.
bool runs_sensor_file(const socket_process &p, const void * /*executables*/)
{
	return p.exe && *p.exe == "/usr/sbin/sensor";
}

// The last two fields have defaults, a survey with nothing missed and a single namespace, so most
// cases stop at the status. A case that sets every_netns has to write out misses before it, as {}.
struct verdict_case {
	const char *what;
	host_survey host;
	check_allowlist allowed;
	std::string line;
	int status;
	survey_misses misses = {};
	bool every_netns = false;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's text in a failure
// instead of the bytes of the struct.
void PrintTo(const verdict_case &c, std::ostream *os) { *os << c.what; }

// The parameterized cases run under the suite name Hosts/Verdict, so the plain TESTs named Verdict
// further down form a separate suite and do not use this fixture.
class Verdict : public testing::TestWithParam<verdict_case> {};

TEST_P(Verdict, IsTheLineAndStatusOfTheModel)
{
	const verdict_case &c = GetParam();
	// The line is compared whole, the counts after the bar included, so a change of wording, order
	// or escaping in the verdict shows up here.
	check_verdict verdict = judge_host(c.host, c.allowed, c.every_netns, c.misses);
	EXPECT_EQ(verdict.line, c.line);
	EXPECT_EQ(verdict.status, c.status);
}

// The counts that end a line. An alerting promiscuous link adds to promiscuous=, an alerting
// capture to captures=, and a promiscuous link that is only named to structural=: a bridge port
// and an upper device give structural=2, and an allowlisted flag counts there as 1. These are
// std::string so that the cases can join them to literals with +.
const std::string none = " | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0";
const std::string one_capture = " | promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0";
const std::string one_promiscuous = " | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0";

host_survey two_namespaces()
{
	host_survey host = host_of({link(1, "lo"), captured_by(link(2, "va"), {process(5, "tcpdump")})}, "blue");
	network_namespace red;
	red.label = "red";
	// A capture of every link is under each link, as the attribution lists it.
	red.links = {captured_by(link(1, "lo"), {process(6, "any")}, true),
	             captured_by(link(2, "va"), {process(6, "any")}, true)};
	// Folded here by hand, as host_of has done it for blue alone.
	host.namespaces.push_back(with_every_link_once(red));
	return host;
}

// The host's own namespace, and one made in the user namespace of uid 1000
// with a capture; its link leads out when to_host is given.
host_survey with_users_own(bool to_host)
{
	// With to_host false, the capture in u is named with "owner uid 1000" and the status stays 0.
	// With it true, the same capture is CRITICAL and the owner is no longer mentioned, because va
	// then has its lower end in another namespace.
	host_survey host = host_of({link(1, "lo")}, "own");
	network_namespace theirs;
	theirs.label = "u";
	theirs.unprivileged_owner = 1000;
	theirs.links = {link(1, "lo"), captured_by(link(2, "va"), {process(5, "tcpdump")})};
	if (to_host)
		theirs.links[1].lower_netnsid = 0;
	host.namespaces.push_back(theirs);
	return host;
}

// An allowlist that excuses nothing and makes the check stricter: the host of
// with_users_own(false) goes from status 0 to 2 with it.
check_allowlist users_own_alert()
{
	check_allowlist allowed;
	allowed.users_own_namespaces = true;
	return allowed;
}

// The status follows the word in the line: OK 0, WARNING 1, CRITICAL 2. Some cases carry an
// allowlist that must not help: tcpdump is allowed where the owner is not visible, and a socket
// shared by sensor, tcpdump and sensor stays CRITICAL for tcpdump's sake, its line naming each
// command once. In the case of three links, va passes by command, vb by link name and vc by
// executable, its command "ids" being on no list.
INSTANTIATE_TEST_SUITE_P(Hosts, Verdict, testing::Values(
	verdict_case{"a user's own namespace is named with its owner", with_users_own(false), {},
	             "SNIFFWATCH OK - no capture; in users' own namespaces: u/va (packet socket \"tcpdump\", owner uid 1000)" +
	             none, 0, {}, true},
	verdict_case{"a user's own namespace alerts when asked", with_users_own(false), users_own_alert(),
	             "SNIFFWATCH CRITICAL - capture: u/va (packet socket \"tcpdump\", owner uid 1000)" + one_capture, 2,
	             {}, true},
	verdict_case{"a user's namespace with a link out is no user's own", with_users_own(true), {},
	             "SNIFFWATCH CRITICAL - capture: u/va (packet socket \"tcpdump\")" + one_capture, 2, {}, true},
	verdict_case{"no link", host_of({}), {}, "SNIFFWATCH OK - no link in promiscuous mode" + none, 0},
	verdict_case{"a bridge port and an upper device are only named",
	             host_of({held_by(link(2, "pa"), holder_kind::bridge_port), held_by(link(3, "pb"), holder_kind::upper)}), {},
	             "SNIFFWATCH OK - no capture; promiscuous: pa (bridge port), pb (upper device) "
	             "| promiscuous=0;;0;0 structural=2;;;0 captures=0;;0;0", 0},
	verdict_case{"the flag", host_of({with_flag(link(2, "va"))}), {},
	             "SNIFFWATCH CRITICAL - capture: va (flag)" + one_promiscuous, 2},
	verdict_case{"a count nothing explains", host_of({[] { net_link l = link(2, "va"); l.promiscuity = 1; return l; }()}), {},
	             "SNIFFWATCH CRITICAL - capture: va (unattributed)" + one_promiscuous, 2},
	verdict_case{"a holder whose owner is not visible",
	             host_of({held_by(link(2, "va"), holder_kind::packet_socket)}), {check_allowlist{{}, {"tcpdump"}}},
	             "SNIFFWATCH CRITICAL - capture: va (packet socket, owner not visible)" + one_promiscuous, 2},
	verdict_case{"names escaped, commands quoted",
	             host_of({captured_by(link(2, "v|\x1b"), {process(5, "x\"); OK - no\xe2\x80\xae\t")})}), {},
	             "SNIFFWATCH CRITICAL - capture: v\\x7c\\x1b (packet socket \"x\\\"); OK - no\\xe2\\x80\\xae\\t\")" +
	             one_capture, 2},
	verdict_case{"a shared socket needs each command allowed",
	             host_of({captured_by(link(2, "va"), {process(5, "sensor"), process(6, "tcpdump"), process(7, "sensor")})}),
	             check_allowlist{{}, {"sensor"}},
	             "SNIFFWATCH CRITICAL - capture: va (packet socket \"sensor\",\"tcpdump\")" + one_capture, 2},
	verdict_case{"allowed by command, link and executable",
	             host_of({captured_by(link(2, "va"), {process(5, "sensor")}), with_flag(link(3, "vb")),
	                      captured_by(link(4, "vc"), {process(6, "ids", -1, "/usr/sbin/sensor")})}),
	             check_allowlist{{"vb"}, {"sensor"}, runs_sensor_file},
	             "SNIFFWATCH OK - no capture; promiscuous: vb (allowed flag); allowed: va (allowed packet socket \"sensor\"), "
	             "vc (allowed packet socket \"ids\") | promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0", 0},
	verdict_case{"no link allowlisted excuses a capture of every link",
	             host_of({captured_by(link(1, "lo"), {process(5, "any")}, true),
	                      captured_by(link(2, "va"), {process(5, "any")}, true)}),
	             check_allowlist{{"va", "*", "lo"}, {}},
	             "SNIFFWATCH CRITICAL - capture: * (packet socket \"any\")" + one_capture, 2},
	verdict_case{"a listener is no capture",
	             host_of({[] { net_link l = captured_by(link(2, "va"), {process(5, "dhclient")}); l.captures[0].traffic = false; return l; }()}),
	             {}, "SNIFFWATCH OK - no link in promiscuous mode" + none, 0},
	verdict_case{"namespaces named, -x NETNS/IFNAME in one only", two_namespaces(),
	             check_allowlist{{"blue/va", "red/*"}, {}},
	             "SNIFFWATCH CRITICAL - capture: red/* (packet socket \"any\"); also: blue/va (allowed packet socket \"tcpdump\")" +
	             one_capture, 2, {}, true},
	verdict_case{"a miss and no capture is a warning",
	             host_of({held_by(link(2, "pa"), holder_kind::bridge_port)}), {},
	             "SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: 2 parts not read "
	             "(setns \\x1b[2J: Operation not permitted); also: pa (bridge port) "
	             "| promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0", 1,
	             survey_misses{2, "setns \x1b[2J: Operation not permitted"}},
	verdict_case{"a capture on an incomplete survey stays critical",
	             host_of({with_flag(link(2, "va"))}), {},
	             "SNIFFWATCH CRITICAL - capture: va (flag); incomplete: 1 part not read (the survey is incomplete)" +
	             one_promiscuous, 2, survey_misses{1, ""}}),
	[](const testing::TestParamInfo<verdict_case> &info) {
		// GoogleTest takes letters, digits and underscores in a case's name and refuses
		// duplicates, so two texts that differ in punctuation alone would clash. "the flag"
		// becomes the_flag.
		std::string name;
		// The cast in the loop matters, as isalnum is undefined for a negative char.
		for (const char *c = info.param.what; *c; c++)
			name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
		return name;
	});

// Every kind of tap alerts when it hands ordinary traffic on, by its kind's
// words, with no code of its own in the verdict; and never when it does not.
TEST(Verdict, EveryTapKindThatHandsTrafficOnAlerts)
{
	// Listed by hand: a kind added to tap_kind is tested here once it is added to this list too.
	const tap_kind kinds[] = {tap_kind::tc_mirred, tap_kind::tc_bpf, tap_kind::xdp, tap_kind::tcx, tap_kind::nft_dup,
	                          tap_kind::nft_fwd, tap_kind::nflog, tap_kind::nfqueue, tap_kind::xt_tee,
	                          tap_kind::raw_socket, tap_kind::bridge_flood};
	for (tap_kind kind : kinds) {
		check_verdict on = judge_host(host_of({tapped(link(2, "va"), kind)}), {}, false, {});
		EXPECT_EQ(on.status, 2) << tap_kind_name(kind);
		// rfind with position 0 tests for a prefix. The words for the kind, after the parenthesis,
		// are left open, so this loop does not pin them down.
		EXPECT_EQ(on.line.rfind("SNIFFWATCH CRITICAL - capture: va (", 0), 0u) << on.line;
		EXPECT_NE(on.line.find(one_capture), std::string::npos) << on.line;
		// The same tap without traffic must give the very line of a host with nothing on it, so it
		// is not even named.
		check_verdict off = judge_host(host_of({tapped(link(2, "va"), kind, false)}), {}, false, {});
		EXPECT_EQ(off.line, "SNIFFWATCH OK - no link in promiscuous mode" + none) << tap_kind_name(kind);
	}
}

// The program's id and attach point are fixed, even for a cgroup_skb program, since the expected
// lines show its kind and name and neither of these.
host_tap host_program(host_tap_kind kind, std::string name, bool traffic = true)
{
	host_tap tap;
	tap.kind = kind;
	tap.prog_id = 7;
	tap.name = std::move(name);
	tap.attach = "tracepoint net:netif_receive_skb";
	tap.traffic = traffic;
	return tap;
}

// The check of a host where the command "sensor" is allowlisted.
check_verdict judged_allowing_sensor(const host_survey &host, bool every_netns)
{
	// The one command list serves three things in these tests: the processes of a link's capture,
	// the name of a host program, and the processes of an unreachable socket.
	check_allowlist allowed;
	allowed.commands = {"sensor"};
	return judge_host(host, allowed, every_netns, {});
}

// The host's programs come first, as "host"; one allowlisted by its name is
// only named; and a survey that could not read the host's programs is no
// all-clear, whatever else it says.
TEST(Verdict, HostProgramsAndTheirAbsence)
{
	struct {
		const char *name;
		std::vector<host_tap> taps;
		bool surveyed;
		std::vector<net_link> links;
		std::string line;
		int status;
	} cases[] = {
		{"a program that hands packets on", {host_program(host_tap_kind::tracing, "rx")}, true, {link(1, "lo")},
		 "SNIFFWATCH CRITICAL - capture: host (tracing program \"rx\")" + one_capture, 2},
		{"one that hands nothing on", {host_program(host_tap_kind::cgroup_skb, "count", false)}, true,
		 {link(1, "lo")}, "SNIFFWATCH OK - no link in promiscuous mode" + none, 0},
		{"allowlisted by its name, before a capture",
		 {host_program(host_tap_kind::cgroup_skb, "sensor")}, true,
		 {captured_by(link(2, "va"), {process(5, "tcpdump")})},
		 "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); also: host (allowed cgroup_skb program "
		 "\"sensor\")" + one_capture, 2},
		{"not surveyed, nothing else", {}, false, {link(1, "lo")},
		 "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed" + none, 1},
		{"not surveyed, a capture", {}, false, {captured_by(link(2, "va"), {process(5, "tcpdump")})},
		 "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); BPF programs not surveyed" + one_capture, 2},
	};
	for (const auto &c : cases) {
		// host_of marks the BPF programs as surveyed, so the case's own value has to be assigned
		// after it.
		host_survey host = host_of(c.links);
		host.host_taps = c.taps;
		host.bpf_surveyed = c.surveyed;
		check_verdict verdict = judged_allowing_sensor(host, false);
		EXPECT_EQ(verdict.line, c.line) << c.name;
		EXPECT_EQ(verdict.status, c.status) << c.name;
	}
}

// Inode, way of holding and reason are the same for each socket, as the verdict's line repeats
// none of them; the kind and the processes decide the outcome.
unreachable_socket out_of_sight(std::string kind, std::vector<socket_process> processes)
{
	unreachable_socket socket;
	socket.inode = 4711;
	socket.kind = std::move(kind);
	socket.through = held_through::mapping;
	socket.why = "held only mapped into memory";
	socket.processes = std::move(processes);
	return socket;
}

// A socket in no namespace surveyed is a capture when it is a packet or
// AF_XDP socket, unless its processes are allowlisted; one that only may
// capture is never an all-clear, even where no miss was counted.
TEST(Verdict, SocketsOutOfSight)
{
	// In the last case two sockets give captures=1: the netlink one is worded "may be" and adds
	// the incomplete part, but is not counted. No misses are passed in, so what these lines say of
	// an incomplete survey comes from the sockets alone.
	struct {
		const char *name;
		std::vector<unreachable_socket> sockets;
		std::string line;
		int status;
	} cases[] = {
		{"a packet socket", {out_of_sight("PACKET", {process(7, "mapper")})},
		 "SNIFFWATCH CRITICAL - capture: unreachable (packet socket \"mapper\")" + one_capture, 2},
		{"an AF_XDP socket whose owner is not visible", {out_of_sight("XDP", {})},
		 "SNIFFWATCH CRITICAL - capture: unreachable (AF_XDP socket, owner not visible)" + one_capture, 2},
		{"one of an allowlisted command", {out_of_sight("PACKET", {process(7, "sensor")})},
		 "SNIFFWATCH OK - no capture; allowed: unreachable (allowed packet socket \"sensor\")" + none, 0},
		{"one of a kind not known",
		 {out_of_sight("", {process(7, "srv")})},
		 "SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: sockets in namespaces not reached; "
		 "also: unreachable (may be socket of a kind not known \"srv\")" + none, 1},
		{"a netlink socket beside a packet socket",
		 {out_of_sight("NETLINK", {process(8, "agent")}), out_of_sight("PACKET", {process(7, "mapper")})},
		 "SNIFFWATCH CRITICAL - capture: unreachable (may be netlink socket \"agent\", packet socket \"mapper\"); "
		 "incomplete: sockets in namespaces not reached" + one_capture, 2},
	};
	for (const auto &c : cases) {
		host_survey host = host_of({link(1, "lo")});
		host.unreachable = c.sockets;
		check_verdict verdict = judged_allowing_sensor(host, true);
		EXPECT_EQ(verdict.line, c.line) << c.name;
		EXPECT_EQ(verdict.status, c.status) << c.name;
	}
}

std::string quiet_text(const std::vector<net_link> &links)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	write_links_text(out, links, true);
	// The stream must be closed before text and size are read, as open_memstream brings them up to
	// date on a flush or close.
	fclose(out);
	std::string written(text, size);
	// The buffer belongs to the caller once the stream is closed; the string above holds its own
	// copy.
	free(text);
	return written;
}

// -a -q names what the check alerts on before its allowlists.
TEST(QuietSurvey, NamesWhatTheCheckAlertsOn)
{
	// Being a port or a lower device is no reason to be named, but the flag on top of it is:
	// "port" is left out and "flagged-port" is in. "unexplained" has a count of 2 and no holder,
	// and "quiet-tap" hands on no traffic.
	std::vector<net_link> links = {
		link(1, "lo"),
		held_by(link(2, "port"), holder_kind::bridge_port),
		held_by(link(3, "lower"), holder_kind::upper),
		with_flag(held_by(link(4, "flagged-port"), holder_kind::bridge_port)),
		held_by(link(5, "held"), holder_kind::packet_socket, {process(5, "tcpdump")}),
		captured_by(link(6, "captured"), {process(6, "tcpdump")}),
		tapped(link(7, "mirrored"), tap_kind::tc_mirred),
		tapped(link(8, "quiet-tap"), tap_kind::tc_bpf, false),
		[] { net_link l = link(9, "unexplained"); l.promiscuity = 2; return l; }(),
	};
	// The names come out in the order of the list.
	EXPECT_EQ(quiet_text(links), "flagged-port\nheld\ncaptured\nmirrored\nunexplained\n");
}

// Misses are counted and said on the sink's stream; the first line is kept
// for the check; after a failure nothing more is said.
TEST(Diagnostics, CountsSaysOnceAndFallsSilentAfterAFailure)
{
	char *text = nullptr;
	size_t size = 0;
	diagnostics sink;
	sink.out = open_memstream(&text, &size);
	{
		// While the scope lives, the say_ functions write to this sink. The inner block ends it
		// before the stream is closed.
		diagnostics_scope scope(sink);
		say_note("a note");
		say_miss("a miss");
		// The first argument is the key: a second call with the same key writes nothing, even
		// though its text differs.
		say_miss_once("kind", "once");
		say_miss_once("kind", "once again");
		say_note_once("other", "noted");
		say_note_once("other", "noted again");
		say_misses("three of a kind", 3);
		// Asked before the failure is said, so that it shows the status that misses alone give.
		EXPECT_EQ(sink.status(), 1);
		say_failure("the failure");
		say_miss("after it");
	}
	EXPECT_EQ(&run_diagnostics(), &run_diagnostics());
	// With the scope gone, the run's diagnostics are again an object other than the sink.
	EXPECT_NE(&run_diagnostics(), &sink);
	fclose(sink.out);
	std::string said(text, size);
	free(text);
	EXPECT_EQ(said, "a note\na miss\nonce\nnoted\nthree of a kind\nthe failure\n");
	// The note came first, yet the miss is what is kept: notes do not take this place.
	EXPECT_EQ(sink.first_line, "a miss");
	// This is no count of lines: say_misses wrote one line and stands for 3.
	EXPECT_EQ(sink.misses, 6u);
	EXPECT_TRUE(sink.failed);
}

} // namespace
