// Captures without promiscuous mode: every packet socket that receives a
// link's frames, in -a, -q, -j and -m of the real binary, on hosts built in
// throwaway namespaces with sockets from promisc_holder and real tcpdumps.
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// lo is 1, then vb and va: veth registers the peer first.
const std::string pair = "ip link add va type veth peer name vb\n";
// These are the -a lines of links with no promiscuous count. The cases join them in ifindex order,
// and a link's own socket lines follow its line, so an indented line after idle_va belongs to va.
// The wording stays the same for a link that is captured without promiscuous mode.
const std::string idle_lo = "lo : Not in promiscuous mode.\n";
const std::string idle_vb = "vb : Not in promiscuous mode.\n";
const std::string idle_va = "va : Not in promiscuous mode.\n";

// One host and what four runs of the binary must print about it. The expected strings are
// templates: @cap@ and @own@ are known once the host is up, so the test passes them through
// expand() before comparing.
struct capture_case {
	const char *what;
	std::string setup;
	std::string text;  // -a's whole output, @cap@ standing for the socket's inode
	std::string quiet; // -a -q's
	// An empty string skips the comparison, while "[]" asserts that va has no captures, as the
	// case of the socket of no protocol does.
	std::string captures = ""; // va's "captures" in -j, when given
	std::string series = "";   // a series -m must write, when given
};
// GoogleTest finds this by argument-dependent lookup and prints the case's description in failures
// instead of the struct's raw bytes.
void PrintTo(const capture_case &c, std::ostream *os) { *os << c.what; }

class Captures : public ProcessHostTest, public testing::WithParamInterface<capture_case> {};

// Builds the case's host once and runs the binary four times inside it, so that -q, -j, -m and the
// plain text are all compared for the same sockets and the same inodes.
TEST_P(Captures, ListsEverySocketUnderTheLinksItReceives)
{
	const capture_case &c = GetParam();
	std::string vars = scratch_path("vars");
	std::string quiet = scratch_path("quiet"), json_out = scratch_path("json"),
	            metrics = scratch_path("metrics");
	// "sh" fills $0, so the tool is $1 and the three files are $2 to $4. The && chain stops at the
	// first run that fails and passes its status on; the final exec makes the output and status of
	// -a those of the whole run. The "ns own" line records the namespace under the name that
	// series() refers to as @own@.
	tool_result run = run_with_processes(
		with_holders(vars, "ns own /proc/self/ns/net\n" + c.setup),
		{"/bin/sh", "-c",
		 "\"$1\" -a -q >\"$2\" && \"$1\" -j >\"$3\" && \"$1\" -m >\"$4\" && exec \"$1\" -a", "sh",
		 SNIFFWATCH_PATH, quiet, json_out, metrics});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.out, expand(c.text, vars));
	EXPECT_EQ(read_file(quiet), c.quiet);

	// With exceptions turned off, malformed JSON gives a discarded value, which is no object, so
	// the assertion below fails and shows the text instead of a parse exception.
	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	// The links from survey_links carry the namespace's every_link sockets among their captures:
	// the case bound to no link expects its socket under va here, whereas the EveryLink test reads
	// the document's own "links" and finds their captures empty.
	for (const json &link : survey_links(survey)) {
		// The same sockets as the text, and the counts as they were.
		unsigned long shares = 0;
		for (const json &holder : link.at("holders"))
			shares += holder.at("count").get<unsigned long>();
		// The holders' counts must add up to the link's promiscuity, so a capture that is not
		// promiscuous must not slip in as a holder. In the promiscuous tcpdump case va has one
		// holder; in the other cases both sides are 0.
		EXPECT_EQ(shares, link.at("promiscuity").get<unsigned long>()) << link.dump();
		if (link.at("ifname") == "va" && !c.captures.empty()) {
			// Comparing parsed values makes key order and spacing irrelevant, but the order of the
			// array's elements still counts.
			EXPECT_EQ(link.at("captures"), json::parse(expand(c.captures, vars))) << link.dump();
		}
	}
	if (!c.series.empty()) {
		// The newlines on both sides make this match a whole line: without the last one, an
		// expected value of 1 would also be found in a series that ends in 10.
		EXPECT_NE(read_file(metrics).find("\n" + expand(c.series, vars) + "\n"), std::string::npos)
			<< expand(c.series, vars) << "\n" << read_file(metrics);
	}
	for (const std::string &path : {vars, quiet, json_out, metrics})
		unlink(path.c_str());
}

// The JSON of one holder process. comm goes in unescaped, so the caller passes it already escaped
// for JSON: the C++ literal "\\n" reaches the parser as \n and stands for a real newline in the
// name. The executable is the holder program's whatever name the process took.
std::string process(int pid, const std::string &comm)
{
	return R"({"pid": )" + std::to_string(pid) + R"(, "comm": ")" + comm +
	       R"(", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0})";
}

// A one-element array, as "captures" lists it. @cap@ stands unquoted because the inode is a
// number, so the result is not valid JSON until expand() has replaced it. For a socket of several
// processes, the caller joins the process() objects with ", ".
std::string socket_object(const std::string &scope, int protocol, const std::string &filter,
                          bool traffic, const std::string &accepts, bool promiscuous, const std::string &processes)
{
	return R"([{"kind": "packet_socket", "inode": @cap@, "uid": 0, "scope": ")" + scope +
	       R"(", "protocol": )" + std::to_string(protocol) + R"(, "filter": ")" + filter +
	       R"(", "traffic": )" + (traffic ? "true" : "false") + R"(, "accepts": ")" + accepts +
	       R"(", "promiscuous": )" +
	       (promiscuous ? "true" : "false") + R"(, "processes": [)" + processes + "]}]";
}

// The whole metrics line for one socket. A socket bound to no link is expected with ifindex 0 and
// ifname "*", not once per link; its value 1 counts sockets, not the links they reach.
std::string series(int ifindex, const std::string &ifname, const std::string &comm, bool traffic)
{
	return "sniffwatch_link_captures{netns=\"net:[@own@]\",ifindex=\"" + std::to_string(ifindex) +
	       "\",ifname=\"" + ifname +
	       "\",kind=\"packet_socket\",comm=\"" + comm + "\",traffic=\"" +
	       (traffic ? "true" : "false") + "\"} 1";
}

// The cases differ mainly in what the socket lets through. A socket that takes no ordinary traffic
// (the DHCP filter, the LLDP protocol) is expected as a "listener" with traffic false and an empty
// -q, yet still appears in -j; the DNS filter is classic too but makes a capture. va is ifindex 3,
// hence series(3, "va", ...). The last case puts a real newline and text resembling a pid field in
// the command name, and the text output must show the newline escaped, so that one socket stays on
// one line.
INSTANTIATE_TEST_SUITE_P(Hosts, Captures, testing::Values(
	capture_case{"raw socket of every protocol bound to the link", pair + "hold cap -p 100 -e 3 -B va sniff",
	             idle_lo + idle_vb + idle_va + "\tcapture: \"sniff\" (pid 100), inode @cap@, all protocols, no filter, accepts any frame\n",
	             "va\n", socket_object("link", 3, "none", true, "any frame", false, process(100, "sniff")),
	             series(3, "va", "sniff", true)},
	capture_case{"raw socket bound to no link", pair + "hold cap -p 100 -e 3 sniff",
	             "every link:\n"
	             "\tcapture: \"sniff\" (pid 100), inode @cap@, all protocols, every link, no filter, accepts any frame\n" +
	             idle_lo + idle_vb + idle_va,
	             "lo\nvb\nva\n", socket_object("every_link", 3, "none", true, "any frame", false, process(100, "sniff")),
	             series(0, "*", "sniff", true)},
	capture_case{"cooked IPv4 socket", pair + "hold cap -p 100 -e 0x0800 -d -B va cooked",
	             idle_lo + idle_vb + idle_va + "\tcapture: \"cooked\" (pid 100), inode @cap@, 0x0800, no filter, accepts any IPv4\n",
	             "va\n", socket_object("link", 0x0800, "none", true, "any IPv4", false, process(100, "cooked"))},
	capture_case{"a DHCP client's filter lets no ordinary traffic through",
	             pair + "hold cap -p 100 -e 0x0800 -B va -f dhcp dhclient",
	             idle_lo + idle_vb + idle_va + "\tlistener: \"dhclient\" (pid 100), inode @cap@, 0x0800, classic filter, accepts only DHCPv4\n",
	             "", socket_object("link", 0x0800, "classic", false, "only DHCPv4", false, process(100, "dhclient")),
	             series(3, "va", "dhclient", false)},
	capture_case{"the same kind of filter for DNS captures it", pair + "hold cap -p 100 -e 3 -B va -f dns dnscap",
	             idle_lo + idle_vb + idle_va + "\tcapture: \"dnscap\" (pid 100), inode @cap@, all protocols, classic filter, accepts IPv4 UDP to port 53\n",
	             "va\n", socket_object("link", 3, "classic", true, "IPv4 UDP to port 53", false, process(100, "dnscap"))},
	capture_case{"an LLDP agent's protocol", pair + "hold cap -p 100 -e 0x88cc -B va lldpd",
	             idle_lo + idle_vb + idle_va + "\tlistener: \"lldpd\" (pid 100), inode @cap@, 0x88cc, no filter, accepts only LLDP\n",
	             "", socket_object("link", 0x88cc, "none", false, "only LLDP", false, process(100, "lldpd"))},
	capture_case{"a socket of no protocol receives nothing", pair + "hold cap -p 100 idle",
	             idle_lo + idle_vb + idle_va, "", "[]"},
	capture_case{"a promiscuous capture holds the link and captures it",
	             pair + "ip link set va up\nhold cap -p 100 -e 3 -B va tcpdump va",
	             idle_lo + idle_vb + "va : Promiscuous mode detected.\n"
	             "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n"
	             "\tcapture: \"tcpdump\" (pid 100), inode @cap@, all protocols, no filter, accepts any frame\n",
	             "va\n", socket_object("link", 3, "none", true, "any frame", true, process(100, "tcpdump"))},
	capture_case{"one socket of two processes", pair + "hold cap -n 2 -p 100 -e 3 -B va shared",
	             idle_lo + idle_vb + idle_va +
	                     "\tcapture: \"shared\" (pid 100), \"shared\" (pid 101), inode @cap@, all protocols, no filter, accepts any frame\n",
	             "va\n",
	             socket_object("link", 3, "none", true, "any frame", false, process(100, "shared") + ", " + process(101, "shared"))},
	capture_case{"a command name that looks like fields", pair + "hold cap -p 100 -e 3 -B va \"$(printf 'x (pid 1),\\nino')\"",
	             idle_lo + idle_vb + idle_va +
	                     "\tcapture: \"x (pid 1),\\nino\" (pid 100), inode @cap@, all protocols, no filter, accepts any frame\n",
	             "va\n", socket_object("link", 3, "none", true, "any frame", false, process(100, "x (pid 1),\\nino"))}),
	case_name<capture_case>);

class EveryLink : public ProcessHostTest {};

// Two sockets bound to no link, an ARP listener and a capture, on a host of
// five links: each written once, in the namespace's every link block and
// every_link list and in the "*" series, under no link; the check alerts on
// the capture as "*", and its command allowlisted excuses it.
TEST_F(EveryLink, SocketsOfEveryLinkAreWrittenOnce)
{
	std::string vars = scratch_path("vars"), json_out = scratch_path("json"), metrics = scratch_path("metrics"),
	            quiet = scratch_path("quiet"), check = scratch_path("check");
	// The two checks are separated by semicolons inside braces because they exit nonzero when they
	// have something to report; with && the chain would end there. Each echo $? writes the status
	// after its verdict, so the file holds both verdicts and both statuses in order.
	tool_result run = run_with_processes(
		with_holders(vars, "ns own /proc/self/ns/net\n" + pair + "ip link add vd type veth peer name vc\n"
		                   "hold arp -p 100 -e 0x0806 arpd\nhold cap -p 200 -e 3 sniff\n"),
		{"/bin/sh", "-c",
		 "\"$1\" -j >\"$2\" && \"$1\" -m >\"$3\" && \"$1\" -a -q >\"$4\" &&"
		 " { \"$1\" --check; echo $?; \"$1\" --check -X sniff; echo $?; } >\"$5\"; exec \"$1\" -a",
		 "sh", SNIFFWATCH_PATH, json_out, metrics, quiet, check});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	const std::string listener =
		"\tlistener: \"arpd\" (pid 100), inode @arp@, 0x0806, every link, no filter, accepts only ARP\n";
	const std::string capture =
		"\tcapture: \"sniff\" (pid 200), inode @cap@, all protocols, every link, no filter, accepts any frame\n";
	EXPECT_EQ(run.out, expand("every link:\n" + listener + capture + idle_lo + idle_vb + idle_va +
	                                  "vc : Not in promiscuous mode.\nvd : Not in promiscuous mode.\n",
	                          vars));
	// A capture of every link captures each link.
	EXPECT_EQ(read_file(quiet), "lo\nvb\nva\nvc\nvd\n");

	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	const json &netns = survey.at("namespaces").at(0);
	// The protocol is decimal in JSON: 2054 is the 0x0806 that the text output shows for the ARP
	// socket. The array comparison also fixes the order, arpd before sniff.
	json every_link = json::parse(expand(
		R"([{"kind": "packet_socket", "inode": @arp@, "uid": 0, "scope": "every_link", "protocol": 2054, "filter": "none", "traffic": false, "accepts": "only ARP", "promiscuous": false, "processes": [)" +
			process(100, "arpd") +
			R"(]}, {"kind": "packet_socket", "inode": @cap@, "uid": 0, "scope": "every_link", "protocol": 3, "filter": "none", "traffic": true, "accepts": "any frame", "promiscuous": false, "processes": [)" +
			process(200, "sniff") + "]}]",
		vars));
	EXPECT_EQ(netns.at("every_link"), every_link);
	ASSERT_EQ(netns.at("links").size(), 5U);
	for (const json &link : netns.at("links"))
		EXPECT_EQ(link.at("captures"), json::array()) << link.dump();

	std::string series_text = read_file(metrics);
	for (const std::string &one : {series(0, "*", "arpd", false), series(0, "*", "sniff", true)})
		EXPECT_NE(series_text.find("\n" + expand(one, vars) + "\n"), std::string::npos) << one << "\n" << series_text;
	// A socket of every link that were also written under va would be counted twice by anyone who
	// sums the series.
	EXPECT_EQ(series_text.find("ifname=\"va\",kind=\"packet_socket\""), std::string::npos) << series_text;

	// The first check is critical (2) with captures=1: the ARP listener is not counted. With sniff
	// allowed, captures falls to 0, but the result is still a warning (1) rather than OK, because
	// BPF programs that were not surveyed could hide a capture. After the bar comes
	// monitoring-plugin performance data, value;warning;critical;minimum, so promiscuous=0;;0;0
	// has no warning level and is critical above 0.
	EXPECT_EQ(read_file(check),
	          "SNIFFWATCH CRITICAL - capture: * (packet socket \"sniff\"); BPF programs not surveyed "
	          "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n2\n"
	          "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: * (allowed packet "
	          "socket \"sniff\") | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n1\n");
	for (const std::string &path : {vars, json_out, metrics, quiet, check})
		unlink(path.c_str());
}

class CapturesAsRoot : public RootHostTest {};

bool have_tcpdump()
{
	return access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0;
}

// Waits until tcpdump pid is set up: it has dropped to its own user, which
// it does once its socket receives every protocol (it opens it for none).
std::string socket_up(int pid)
{
	// The third field of the Uid: line is the effective user id. Until the process exists, awk
	// prints nothing and the loop goes on. 200 tries of 0.05 seconds allow about 10 seconds; the
	// limit is a bare test, so it takes effect only in a shell that stops on a failing command
	// (set -e).
	return "tries=0\nuntil [ \"$(awk '/^Uid:/ { print $3 }' /proc/" + std::to_string(pid) +
	       "/status 2>/dev/null)\" = \"$(id -u tcpdump)\" ]; do tries=$((tries + 1)); "
	       "[ $tries -lt 200 ]; sleep 0.05; done\n";
}

// The real capture program, with -p (no promiscuous mode) on one link and on
// every link at once; each socket is a capture, and its process is named
// with the executable and the user it dropped to.
TEST_F(CapturesAsRoot, TcpdumpWithoutPromiscuousMode)
{
	REQUIRE_CAPABILITY(have_tcpdump(), "tcpdump is not installed");
	const passwd *user = getpwnam("tcpdump");
	ASSERT_NE(user, nullptr) << "no tcpdump user";
	char exe[PATH_MAX];
	// The survey is expected to name the executable with symbolic links resolved, so the path is
	// resolved here too; otherwise the comparison would fail where one of the two directories is a
	// link to the other.
	ASSERT_NE(realpath(access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump", exe),
	          nullptr);
	// Writing 199 to ns_last_pid makes the next process 200, which gives the first tcpdump a pid
	// the test can name. echo is a shell builtin, so nothing forks in between. The waiting loop
	// then uses up pids of its own, so the counter is set again, to 299, before the second
	// tcpdump.
	tool_result run = run_as_root_with_processes(
		pair + "ip link set va up\nip link set vb up\n"
		       "echo 199 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -p -n -i va >/dev/null 2>&1 &\n" + socket_up(200) +
		       "echo 299 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -n -i any >/dev/null 2>&1 &\n" + socket_up(300),
		{SNIFFWATCH_PATH, "-j"});
	ASSERT_EQ(run.status, 0) << run.err;
	json survey = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(survey.is_object()) << run.out;
	EXPECT_TRUE(matches_schema(run.out, "survey"));
	for (const json &link : survey_links(survey)) {
		SCOPED_TRACE(link.dump());
		// This holds although the second tcpdump runs without -p: tcpdump does not use promiscuous
		// mode on the "any" device.
		EXPECT_EQ(link.at("promiscuity"), 0);
		std::vector<int> pids;
		for (const json &capture : link.at("captures")) {
			EXPECT_EQ(capture.at("traffic"), true);
			EXPECT_EQ(capture.at("promiscuous"), false);
			EXPECT_EQ(capture.at("protocol"), 3);
			// The socket keeps the user that opened it, root, while the process's uid below is the
			// one tcpdump dropped to afterwards. The two therefore differ for the same capture.
			EXPECT_EQ(capture.at("uid"), 0);
			ASSERT_EQ(capture.at("processes").size(), 1u);
			const json &process = capture.at("processes").at(0);
			EXPECT_EQ(process.at("comm"), "tcpdump");
			EXPECT_EQ(process.at("exe"), exe);
			EXPECT_EQ(process.at("uid"), user->pw_uid);
			int pid = process.at("pid");
			pids.push_back(pid);
			EXPECT_EQ(capture.at("scope"), pid == 200 ? "link" : "every_link");
		}
		// -i any is on every link, -i va on va alone.
		std::vector<int> expected = link.at("ifname") == "va" ? std::vector<int>{200, 300} : std::vector<int>{300};
		// On va the link's own socket must come before the one of every link, as the vectors are
		// compared in order.
		EXPECT_EQ(pids, expected);
	}
}

// tcpdump's filters as an administrator would write them: a port of a
// plain-text protocol on one link and a network on every link are
// captures, in the text, the JSON, the metrics and the check.
TEST_F(CapturesAsRoot, APortOrNetworkFilterIsACapture)
{
	REQUIRE_CAPABILITY(have_tcpdump(), "tcpdump is not installed");
	std::string json_out = scratch_path("json"), metrics = scratch_path("metrics"), check = scratch_path("check");
	// No BPF program of the host: those are the machine's, which other runs load.
	std::string tool = sniffwatch_without_host_bpf();
	// Semicolons, not &&, since the check exits with 2 here. Its status is appended to the same
	// file as its verdict, and the last exec leaves the status of -a -q as the run's.
	tool_result run = run_as_root_with_processes(
		pair + "ip link set va up\nip link set vb up\n"
		       "echo 199 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -p -n -i va tcp port 21 >/dev/null 2>&1 &\n" + socket_up(200) +
		       "echo 299 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -n -i any net 10.77.0.0/24 >/dev/null 2>&1 &\n" + socket_up(300),
		{"/bin/sh", "-c",
		 "\"$1\" -j >\"$2\"; \"$1\" -m >\"$3\"; \"$4\" -p \"$1\" >\"$5\"; echo $? >>\"$5\"; exec \"$1\" -a -q",
		 "sh", tool, json_out, metrics, CHECK_SNIFFWATCH_PATH, check});
	// The tool here is a file made for this test, so it is removed before the first assertion that
	// could return early.
	unlink(tool.c_str());
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "lo\nvb\nva\n");
	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	const json &netns = survey.at("namespaces").at(0);
	// Gathers the document's own lists, not those of survey_links, so the size tests that nothing
	// is repeated: one socket on va and one for the namespace make 2, whereas listing the second
	// under lo, vb and va would make 4.
	std::vector<json> captures(netns.at("every_link").begin(), netns.at("every_link").end());
	for (const json &link : netns.at("links"))
		captures.insert(captures.end(), link.at("captures").begin(), link.at("captures").end());
	EXPECT_EQ(captures.size(), 2U) << read_file(json_out);
	for (const json &capture : captures) {
		SCOPED_TRACE(capture.dump());
		EXPECT_EQ(capture.at("filter"), "classic");
		EXPECT_EQ(capture.at("traffic"), true);
		int pid = capture.at("processes").at(0).at("pid");
		EXPECT_EQ(capture.at("accepts"), pid == 200 ? "IPv4 TCP to port 21" : "any IPv4 to 10.77.0.0/24");
	}
	const std::string text = read_file(metrics);
	// The match starts at ifname because the labels before it include the namespace's number,
	// which this test does not record.
	EXPECT_NE(text.find("ifname=\"va\",kind=\"packet_socket\",comm=\"tcpdump\",traffic=\"true\"} 1"),
	          std::string::npos) << text;
	EXPECT_NE(text.find("ifname=\"*\",kind=\"packet_socket\",comm=\"tcpdump\",traffic=\"true\"} 1"),
	          std::string::npos) << text;
	const std::string verdict = read_file(check);
	// rfind with position 0 tests for a prefix without searching the rest of the text.
	EXPECT_EQ(verdict.rfind("SNIFFWATCH CRITICAL - capture: ", 0), 0U) << verdict;
	EXPECT_EQ(verdict.substr(verdict.size() - 3), "\n2\n") << verdict;
	for (const std::string &path : {json_out, metrics, check})
		unlink(path.c_str());
}

// A filter of any size: 150 host terms of tcpdump, which the kernel's
// first dump message cannot hold, and one too large for any dump message,
// which the dump with filters leaves out. Every socket is still listed, and
// judged by its filter where the kernel shows it.
TEST_F(CapturesAsRoot, NoFilterSizeHidesASocket)
{
	REQUIRE_CAPABILITY(have_tcpdump(), "tcpdump is not installed");
	REQUIRE_CAPABILITY(run_on_host("", {"python3", "-c", "import ctypes"}).status == 0, "python3 is not installed");
	std::string hosts;
	for (int i = 1; i <= 150; i++)
		hosts += "host 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " or ";
	hosts += "host 10.9.9.9";
	// The Python program creates this file after its filter is attached, so the survey cannot
	// start while the socket is still bare; if attaching fails, the file does not appear and the
	// wait runs out.
	std::string ready = scratch_path("ready");
	// ld #0 4094 times, then ret #-1: a socket of every protocol on va.
	const std::string largest =
		"import ctypes, os, signal, socket, struct, sys\n"
		"s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))\n"
		"s.bind(('va', 3))\n"
		"code = struct.pack('HBBI', 0, 0, 0, 0) * 4094 + struct.pack('HBBI', 6, 0, 0, 0xffffffff)\n"
		"program = ctypes.create_string_buffer(code)\n"
		"class fprog(ctypes.Structure): _fields_ = [('len', ctypes.c_ushort), ('filter', ctypes.c_void_p)]\n"
		"f = fprog(4095, ctypes.addressof(program))\n"
		"libc = ctypes.CDLL(None, use_errno=True)\n"
		"if libc.setsockopt(s.fileno(), 1, 26, ctypes.byref(f), ctypes.sizeof(f)) != 0: sys.exit(1)\n"
		"open(sys.argv[1], 'w').close()\n"
		"signal.pause()\n";
	// The third socket's filter has 4,095 instructions of 8 bytes, 32,760 bytes in all. The quoted
	// 'EOF' keeps the shell from expanding anything in the Python text. The shell forks for the &
	// before it runs the $(cat ...), so Python itself gets pid 400 and cat a later one.
	tool_result run = run_as_root_with_processes(
		pair + "ip link set va up\nip link set vb up\n"
		       "echo 199 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -p -n -i va '" + hosts + "' >/dev/null 2>&1 &\n" + socket_up(200) +
		       "echo 299 >/proc/sys/kernel/ns_last_pid\n"
		       "tcpdump -n -i any tcp port 21 >/dev/null 2>&1 &\n" + socket_up(300) +
		       "echo 399 >/proc/sys/kernel/ns_last_pid\n"
		       "python3 -c \"$(cat <<'EOF'\n" + largest + "EOF\n)\" " + ready + " &\n"
		       "tries=0\nuntil [ -e " + ready + " ]; do tries=$((tries + 1)); [ $tries -lt 200 ]; sleep 0.05; done\n",
		{SNIFFWATCH_PATH, "-j"});
	unlink(ready.c_str());
	ASSERT_EQ(run.status, 0) << run.err;
	// The three sockets are those of pids 200, 300 and 400; the one left out is 400's. The loss is
	// reported on standard error while the run still ends with status 0.
	EXPECT_EQ(run.err, "sniffwatch: the packet-socket dump with filters left out 1 of the 3 sockets the "
	                   "list shows (a filter too large for the kernel's dump message); each counts as "
	                   "capturing\n");
	json survey = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(survey.is_object()) << run.out;
	const json &netns = survey.at("namespaces").at(0);
	// The capture of every link, listed once for the namespace.
	ASSERT_EQ(netns.at("every_link").size(), 1U) << run.out;
	EXPECT_EQ(netns.at("every_link").at(0).at("processes").at(0).at("pid"), 300);
	EXPECT_EQ(netns.at("every_link").at(0).at("accepts"), "IPv4 TCP to port 21");
	for (const json &link : netns.at("links")) {
		if (link.at("ifname") != "va")
			continue;
		std::vector<int> pids;
		for (const json &capture : link.at("captures")) {
			SCOPED_TRACE(capture.dump());
			EXPECT_EQ(capture.at("traffic"), true);
			int pid = capture.at("processes").at(0).at("pid");
			// A socket whose filter is unknown still has traffic true: it is reported as capturing
			// rather than passed over.
			EXPECT_EQ(capture.at("accepts"), pid == 200   ? "any IPv4 to 10.9.9.9"
			                                 : pid == 300 ? "IPv4 TCP to port 21"
			                                              : "frames not judged: its filter did not fit the kernel's dump");
			pids.push_back(pid);
		}
		// An exact list, so a missing socket, a repeated one, or 300 appearing here as well as in
		// every_link would fail.
		EXPECT_EQ(pids, (std::vector<int>{200, 400}));
	}
}

// A caller without CAP_NET_ADMIN over the namespace is shown no filter at
// all: the socket counts as a capture, and says why.
TEST_F(CapturesAsRoot, AFilterThatCannotBeReadCountsAsCapturing)
{
	std::string vars = scratch_path("vars");
	// The holder starts as root and setpriv lowers the tool alone, which is why the owner is not
	// visible either. The socket has the DHCP filter that makes it a mere listener in the Hosts
	// cases; here, with the filter unreadable, the same socket must be called a capture.
	tool_result run = run_as_root_with_processes(
		with_holders(vars, pair + "hold cap -e 0x0800 -B va -f dhcp dhclient"),
		{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SNIFFWATCH_PATH, "-a"});
	EXPECT_EQ(run.err, bpf_unsurveyed_line + std::string("sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n"));
	// What could not be read is a matter for standard error, not a failure: the survey still
	// completes with status 0.
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.out, expand(idle_lo + idle_vb + idle_va +
	                                  "\tcapture: owner not visible, inode @cap@, 0x0800, filter not readable, accepts frames not judged: the filter cannot be read\n",
	                          vars));
	unlink(vars.c_str());
}

} // namespace
