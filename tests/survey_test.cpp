// The survey (-a, -j) of the real binary against real kernels: each host is
// built in throwaway network and pid namespaces, with packet-socket holders
// from promisc_holder, and each run is compared whole.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// ip writes names as they are, control bytes and all, and they need not be
// UTF-8; only the counts are read from it here. Its JSON is on one line.
json parse_lenient(std::string text)
{
	// The parameter is a copy, so the caller's text stays whole for messages. The cast matters
	// where char is signed: 0x80 would be negative there and pass for a control byte. JSON allows
	// neither raw control bytes nor broken UTF-8 in a string, so one such link name would spoil
	// the whole document. Each bad byte becomes one '?', and the digits and punctuation are ASCII
	// and stay as they were.
	for (char &c : text)
		if (static_cast<unsigned char>(c) >= 0x80 || (static_cast<unsigned char>(c) < 0x20 && c != '\n'))
			c = '?';
	// With exceptions off, bad input gives a discarded value, which is no array, so
	// expect_agrees_with_kernel fails with its own message instead of a throw.
	return json::parse(text, nullptr, false);
}

// What one host gave for one case, filled by survey_host. Only the last command's output comes
// back as a tool_result; the other members are read from scratch files the shell wrote, so
// json_status is text with its newline, "0\n" for success.
struct survey_run {
	tool_result text;      // -a, or the given options
	std::string json_out;  // -j on the same host
	std::string json_err;
	std::string json_status;
	std::string ip_json;   // ip -d -j link show on the same host
};

// Runs the tool twice and ip once inside a single host, so that the text, the JSON and the
// kernel's own list describe the same links and holders. A second host would have other socket
// inodes. The caller gets the path of the vars file back and has to unlink it.
survey_run survey_host(const std::string &setup, const std::vector<std::string> &args,
                       std::string &vars)
{
	// Handed back through the reference because expand needs the file after the run, to put the
	// inodes in place of the @VAR@ marks.
	vars = scratch_path("vars");
	std::string j = scratch_path("json"), jerr = scratch_path("json-err"),
	            jstatus = scratch_path("json-status"), ip = scratch_path("ip");
	// The word after the script is $0, so the tool is $1 and the four scratch files are $2 to $5.
	// $? has to be written before ip runs, or it would be ip's status. The tool's path is saved
	// before the shift drops it, and exec makes the tool's exit status the status of the whole
	// command.
	std::vector<std::string> command{
		"/bin/sh", "-c",
		"\"$1\" -j >\"$2\" 2>\"$3\"; echo $? >\"$4\"; ip -d -j link show >\"$5\"; "
		"tool=$1; shift 5; exec \"$tool\" \"$@\"",
		"sh", SNIFFWATCH_PATH, j, jerr, jstatus, ip};
	// These follow the five fixed arguments, so they are exactly what "$@" holds after shift 5.
	command.insert(command.end(), args.begin(), args.end());
	survey_run run;
	run.text = run_with_processes(with_holders(vars, setup), command);
	run.json_out = read_file(j);
	// The -j run's errors went to a file, so they are filtered here before the test compares them
	// with an empty string.
	run.json_err = without_bpf_unsurveyed_line(read_file(jerr));
	run.json_status = read_file(jstatus);
	run.ip_json = read_file(ip);
	// vars is not among them: the caller still reads it.
	for (const std::string &path : {j, jerr, jstatus, ip})
		unlink(path.c_str());
	return run;
}

// Every link the kernel has, in ifindex order, with its count, and holders
// whose shares add up to it.
void expect_agrees_with_kernel(const json &survey, const json &kernel)
{
	// A failed ASSERT leaves only this function, not the test that called it, so the caller goes
	// on with its remaining checks.
	ASSERT_TRUE(survey.is_array());
	ASSERT_TRUE(kernel.is_array()) << "ip -d -j link show gave no JSON";
	// The map sorts by ifindex, so walking it gives the order the survey must have, whatever order
	// ip printed the links in.
	std::map<int, unsigned long> counts;
	for (const json &link : kernel)
		counts[link.at("ifindex").get<int>()] = link.at("promiscuity").get<unsigned long>();
	// This has to stop the function rather than only note the failure: the loop below moves one
	// step in counts for each surveyed link, and would run past the end if the survey had more.
	ASSERT_EQ(survey.size(), counts.size());
	// Moves in step with the survey, so a missing, extra or misplaced link shows up as a mismatch
	// of indexes.
	auto expected = counts.begin();
	for (const json &link : survey) {
		// Adds the whole link to any failure message in this pass, since the bare numbers would
		// not tell which link is wrong.
		SCOPED_TRACE(link.dump());
		EXPECT_EQ(link.at("ifindex").get<int>(), expected->first);
		unsigned long promiscuity = link.at("promiscuity").get<unsigned long>();
		EXPECT_EQ(promiscuity, expected->second);
		++expected;
		// The verdict must follow from the other two fields: a count above zero is enough, and so
		// is the administrative flag alone.
		EXPECT_EQ(link.at("promiscuous").get<bool>(),
		          promiscuity > 0 || link.at("admin_flag").get<bool>());
		// The holders have to account for the full count. With the flag and one socket, 1 + 1 must
		// equal a promiscuity of 2; one socket with two memberships is a single holder of count 2.
		unsigned long shares = 0;
		for (const json &holder : link.at("holders"))
			shares += holder.at("count").get<unsigned long>();
		EXPECT_EQ(shares, promiscuity);
	}
}

// One host and what the tool must say of it. The text is always compared; the two JSON members go
// together and may be left out, in which case the -j output is still checked against the schema
// and the kernel's counts.
struct survey_case {
	const char *what;
	std::string setup;
	std::string text;        // -a's whole output, @VAR@ standing for a holder's inode
	std::string json_ifname = ""; // a link whose -j object is compared whole, or ""
	std::string json_object = "";
};
// GoogleTest finds this by argument-dependent lookup and prints the case's description; without it
// a failure would show the raw bytes of the struct.
void PrintTo(const survey_case &c, std::ostream *os) { *os << c.what; }

class Survey : public ProcessHostTest, public testing::WithParamInterface<survey_case> {};

// Checks one host in three ways: the text word for word, the JSON against its schema and against
// ip's counts, and, where the case names a link, that link's whole object. The count check runs
// for every case, so a new host needs no counts written by hand.
TEST_P(Survey, NamesEveryCauseAndAddsUpToTheKernelsCount)
{
	const survey_case &c = GetParam();
	std::string vars;
	survey_run run = survey_host(c.setup, {"-a"}, vars);
	// The expected text can be completed only after the run, since the inode numbers do not exist
	// until the holders have opened their sockets.
	EXPECT_EQ(run.text.out, expand(c.text, vars));
	EXPECT_EQ(run.text.err, "");
	EXPECT_EQ(run.text.status, 0);

	EXPECT_EQ(run.json_err, "");
	EXPECT_EQ(run.json_status, "0\n");
	// Parsed strictly, unlike ip's output: the tool's own JSON has to be valid even with a hostile
	// link name in it. The next line stops the test on a discarded value, because the steps after
	// it need a real document.
	json document = json::parse(run.json_out, nullptr, false);
	ASSERT_FALSE(document.is_discarded()) << "not JSON: " << run.json_out;
	EXPECT_TRUE(matches_schema(run.json_out, "survey"));
	json survey = survey_links(document);
	expect_agrees_with_kernel(survey, parse_lenient(run.ip_json));
	if (!c.json_ifname.empty()) {
		// The marks stand unquoted in the JSON, as numbers, so they must be expanded before
		// parsing. Comparing parsed values leaves spacing and key order free, while the order of
		// array elements, such as the holders, still counts.
		json expected = json::parse(expand(c.json_object, vars));
		// Without this a link absent from the survey would pass, as the loop would then compare
		// nothing.
		bool found = false;
		for (const json &link : survey) {
			if (link.at("ifname") == c.json_ifname) {
				EXPECT_EQ(link, expected);
				found = true;
			}
		}
		EXPECT_TRUE(found) << c.json_ifname << " missing from " << run.json_out;
	}
	unlink(vars.c_str());
}

// Interface indexes: lo is 1, then the links in the order they are made;
// veth registers the peer first.
const char pair[] = "ip link add va type veth peer name vb\n";
// In ifindex order for a host made from pair alone: lo 1, vb 2, va 3. Cases append va's lines to
// it, so it fits only where vb stays quiet and nothing is created before the pair.
const std::string lines_lo_vb = "lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n";
// Shared by the cases with "promisc on". It has to stay above the strings built from it at
// start-up, since objects of one file are initialised in the order they are defined.
const std::string flag_line = "\tflag: promisc set on the link\n";

// printf turns the first format into five bytes: q, a double quote, a backslash, byte 1 and x. The
// command name gets a newline and the escape sequence that clears a terminal, both of which the
// text output must show escaped. The raw string needs its sh delimiter because the script itself
// contains a parenthesis followed by a quote, which would end a plain one.
const char hostile_name_host[] = R"sh(name=$(printf 'q"\\\001x')
ip link add "$name" type veth peer name w1
ip link set "$name" promisc on
hold evil -p 100 "$(printf 'ev\nil\033[2J')" "$name")sh";

// l1 is registered before l0, so the indexes are l1 2, l0 3 and the macvlans 4 to 7. The string
// ends without a newline, so whatever is appended to it must begin with one.
const char macvlan_group_host[] = R"(ip link add l0 type veth peer name l1
ip link set l0 up
for mode in private vepa bridge source; do
	ip link add mv$mode link l0 type macvlan mode $mode
	ip link set mv$mode up
done)";
// Four macvlans are named on one line because together they add just 1 to l0's count; a line for
// each would make the shares 4 against a promiscuity of 1.
const std::string macvlan_group_lines =
	"lo : Not in promiscuous mode.\nl1 : Not in promiscuous mode.\n"
	"l0 : Promiscuous mode detected.\n\tupper: macvlan mvprivate mvvepa mvbridge mvsource\n"
	"mvprivate : Not in promiscuous mode.\nmvvepa : Not in promiscuous mode.\n"
	"mvbridge : Not in promiscuous mode.\nmvsource : Not in promiscuous mode.\n";

// Creation order sets the numbers: with pair alone va is 3, but a bridge made first takes 2 and
// moves va to 4. Order of output follows it too. In the promiscuous macvlan case l0 has two upper
// lines, one for the shared claim of mv0 and mv1 and one for mv1's own, so its count is 2. The raw
// strings are broken off around PROMISC_HOLDER_PATH so that the compiler joins the macro's literal
// into the JSON.
INSTANTIATE_TEST_SUITE_P(Hosts, Survey, testing::Values(
	survey_case{"nothing promiscuous", pair, lines_lo_vb + "va : Not in promiscuous mode.\n",
	            "va", R"({"ifindex": 3, "ifname": "va", "promiscuous": false, "promiscuity": 0,
	                      "admin_flag": false, "holders": [], "captures": []})"},
	survey_case{"flag, on a link with no IPv4 address", std::string(pair) + "ip link set va promisc on",
	            lines_lo_vb + "va : Promiscuous mode detected.\n" + flag_line,
	            "va", R"({"ifindex": 3, "ifname": "va", "promiscuous": true, "promiscuity": 1,
	                      "admin_flag": true, "holders": [{"kind": "flag", "count": 1}], "captures": []})"},
	survey_case{"packet socket on an up link",
	            std::string(pair) + "ip link set va up\nhold cap -p 100 tcpdump va",
	            lines_lo_vb + "va : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n",
	            "va", R"({"ifindex": 3, "ifname": "va", "promiscuous": true, "promiscuity": 1,
	                      "admin_flag": false, "holders": [{"kind": "packet_socket", "count": 1,
	                      "inode": @cap@, "uid": 0, "processes": [{"pid": 100, "comm": "tcpdump", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0}]}], "captures": []})"},
	survey_case{"packet socket on a down link", std::string(pair) + "hold cap -p 100 sensor va",
	            lines_lo_vb + "va : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"sensor\" (pid 100), uid 0, inode @cap@\n"},
	survey_case{"two sockets on one link",
	            std::string(pair) + "hold one -p 100 first va\nhold two -p 200 second va",
	            lines_lo_vb + "va : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"first\" (pid 100), uid 0, inode @one@\n"
	                          "\tpacket socket: \"second\" (pid 200), uid 0, inode @two@\n"},
	survey_case{"one socket in two processes, on two links",
	            std::string(pair) + "hold shared -n 2 -p 100 shared va vb",
	            "lo : Not in promiscuous mode.\nvb : Promiscuous mode detected.\n"
	            "\tpacket socket: \"shared\" (pid 100), \"shared\" (pid 101), uid 0, inode @shared@\n"
	            "va : Promiscuous mode detected.\n"
	            "\tpacket socket: \"shared\" (pid 100), \"shared\" (pid 101), uid 0, inode @shared@\n"},
	survey_case{"one socket, two memberships on one link",
	            std::string(pair) + "hold twice -t -p 100 twice va",
	            lines_lo_vb + "va : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"twice\" (pid 100), uid 0, inode @twice@, 2 memberships\n",
	            "va", R"({"ifindex": 3, "ifname": "va", "promiscuous": true, "promiscuity": 2,
	                      "admin_flag": false, "holders": [{"kind": "packet_socket", "count": 2,
	                      "inode": @twice@, "uid": 0, "processes": [{"pid": 100, "comm": "twice", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0}]}], "captures": []})"},
	survey_case{"flag and a socket",
	            std::string(pair) + "ip link set va promisc on\nhold cap -p 100 tcpdump va",
	            lines_lo_vb + "va : Promiscuous mode detected.\n" + flag_line +
	                    "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n"},
	survey_case{"a socket, the flag set and cleared again",
	            std::string(pair) + "ip link set va promisc on\nhold cap -p 100 tcpdump va\n"
	                                "ip link set va promisc off",
	            lines_lo_vb + "va : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n"},
	survey_case{"port of a down bridge",
	            std::string("ip link add br0 type bridge\n") + pair + "ip link set va master br0",
	            "lo : Not in promiscuous mode.\nbr0 : Not in promiscuous mode.\n"
	            "vb : Not in promiscuous mode.\nva : Promiscuous mode detected.\n"
	            "\tbridge port: br0\n",
	            "va", R"({"ifindex": 4, "ifname": "va", "promiscuous": true, "promiscuity": 1,
	                      "admin_flag": false, "holders": [{"kind": "bridge_port", "count": 1,
	                      "master": "br0"}], "captures": []})"},
	survey_case{"bridge port with a socket too",
	            std::string("ip link add br0 type bridge\n") + pair +
	                    "ip link set va master br0\nhold cap -p 100 tcpdump va",
	            "lo : Not in promiscuous mode.\nbr0 : Not in promiscuous mode.\n"
	            "vb : Not in promiscuous mode.\nva : Promiscuous mode detected.\n"
	            "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n\tbridge port: br0\n"},
	survey_case{"macvlans that filter by address, counted once", macvlan_group_host,
	            macvlan_group_lines, "l0",
	            R"({"ifindex": 3, "ifname": "l0", "promiscuous": true, "promiscuity": 1,
	                "admin_flag": false, "holders": [{"kind": "upper", "count": 1, "link_kind": "macvlan",
	                "ifnames": ["mvprivate", "mvvepa", "mvbridge", "mvsource"],
	                "links": [{"ifname": "mvprivate", "netns": null}, {"ifname": "mvvepa", "netns": null},
	                          {"ifname": "mvbridge", "netns": null}, {"ifname": "mvsource", "netns": null}]}],
	                "captures": []})"},
	survey_case{"macvlans down", R"(ip link add l0 type veth peer name l1
ip link set l0 up
ip link add mv0 link l0 type macvlan mode bridge)",
	            "lo : Not in promiscuous mode.\nl1 : Not in promiscuous mode.\n"
	            "l0 : Not in promiscuous mode.\nmv0 : Not in promiscuous mode.\n"},
	survey_case{"a promiscuous macvlan adds its own", R"(ip link add l0 type veth peer name l1
ip link set l0 up
ip link add mv0 link l0 type macvlan mode bridge
ip link add mv1 link l0 type macvlan mode bridge
ip link set mv0 up
ip link set mv1 up
ip link set mv1 promisc on)",
	            "lo : Not in promiscuous mode.\nl1 : Not in promiscuous mode.\n"
	            "l0 : Promiscuous mode detected.\n\tupper: macvlan mv0 mv1\n\tupper: macvlan mv1\n"
	            "mv0 : Not in promiscuous mode.\nmv1 : Promiscuous mode detected.\n" + flag_line},
	survey_case{"passthru macvlans", R"(ip link add m0 type veth peer name m1
ip link add n0 type veth peer name n1
ip link set m0 up
ip link set n0 up
ip link add pt link m0 type macvlan mode passthru
ip link add ptn link n0 type macvlan mode passthru nopromisc
ip link set pt up
ip link set ptn up)",
	            "lo : Not in promiscuous mode.\nm1 : Not in promiscuous mode.\n"
	            "m0 : Promiscuous mode detected.\n\tupper: macvlan pt\n"
	            "n1 : Not in promiscuous mode.\nn0 : Not in promiscuous mode.\n"
	            "pt : Not in promiscuous mode.\nptn : Not in promiscuous mode.\n"},
	survey_case{"hostile link and command names", hostile_name_host,
	            "lo : Not in promiscuous mode.\nw1 : Not in promiscuous mode.\n"
	            "q\"\\\\\\x01x : Promiscuous mode detected.\n" + flag_line +
	                    "\tpacket socket: \"ev\\nil\\x1b[2J\" (pid 100), uid 0, inode @evil@\n",
	            "q\"\\\001x",
	            R"({"ifindex": 3, "ifname": "q\"\\\u0001x", "promiscuous": true, "promiscuity": 2,
	                "admin_flag": true, "holders": [{"kind": "flag", "count": 1},
	                {"kind": "packet_socket", "count": 1, "inode": @evil@, "uid": 0,
	                 "processes": [{"pid": 100, "comm": "ev\nil\u001b[2J", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0}]}], "captures": []})"}),
	case_name<survey_case>);

// A command line and its whole standard output on options_host. There is no member for errors or
// status, because the test demands an empty stderr and status 0 of each case.
struct option_case {
	const char *what;
	std::vector<std::string> args;
	std::string out;
};
void PrintTo(const option_case &c, std::ostream *os) { *os << c.what; }

class SurveyOptions : public ProcessHostTest, public testing::WithParamInterface<option_case> {};

// va promiscuous through a socket, vb not, and the default run, which sees
// only the administrative flag of IPv4 address labels, none of them.
const char options_host[] = R"(ns own /proc/self/ns/net
ip link add va type veth peer name vb
ip addr add 10.0.0.1/24 dev va
hold cap -p 100 tcpdump va)";

// Runs each option list on the same host, so that differences in output come from the options
// alone. The marks @own@ and @cap@ are both filled in from the vars file after the run.
TEST_P(SurveyOptions, RunAsTheOptionsSay)
{
	const option_case &c = GetParam();
	std::string vars = scratch_path("vars");
	tool_result run = run_with_processes(with_holders(vars, options_host), sniffwatch(c.args));
	EXPECT_EQ(run.out, expand(c.out, vars));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	// Matches a whole argument only: a grouped form such as -aj would still have its output
	// compared, but would miss the schema check.
	if (std::find(c.args.begin(), c.args.end(), "-j") != c.args.end()) {
		EXPECT_TRUE(matches_schema(run.out, "survey"));
	}
	unlink(vars.c_str());
}

// The JSON case is compared as text, so here key order, spacing and the final newline count,
// unlike in the Survey cases. An operand beside -a does not narrow the survey: "va -a" still lists
// lo and vb. With -V first, a later -a has no effect.
INSTANTIATE_TEST_SUITE_P(CommandLine, SurveyOptions, testing::Values(
	option_case{"default run unchanged", {}, "va : Not in promiscuous mode.\n"},
	option_case{"a quiet", {"-a", "-q"}, "va\n"},
	option_case{"qa grouped", {"-qa"}, "va\n"},
	option_case{"a after an operand", {"va", "-a"},
	            "lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	            "va : Promiscuous mode detected.\n"
	            "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n"},
	option_case{"a and j", {"-a", "-j"},
	            R"({"schema": 2, "host_taps": [], "namespaces": [{"netns": "net:[@own@]", "inode": @own@, "named": false, )"
	            R"("pid": null, "comm": null, "held_by_socket": false, "every_link": [], "links": )"
	            R"([{"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": []}, )"
	            R"({"ifindex": 2, "ifname": "vb", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": []}, )"
	            R"({"ifindex": 3, "ifname": "va", "promiscuous": true, "promiscuity": 1, "admin_flag": false, "holders": [)"
	            R"({"kind": "packet_socket", "count": 1, "inode": @cap@, "uid": 0, "processes": [{"pid": 100, "comm": "tcpdump", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0}]}], "captures": []}]}]})"
	            "\n"},
	option_case{"version", {"-V"}, "sniffwatch " SNIFFWATCH_VERSION "\n"},
	option_case{"version ends the options", {"-V", "-a"}, "sniffwatch " SNIFFWATCH_VERSION "\n"}),
	case_name<option_case>);

// Needs only a network namespace with a veth pair, as no packet-socket holder takes part.
class SurveyUsageError : public NamespaceTest {};

// Refused before any socket is opened.
TEST_F(SurveyUsageError, ConflictingFormatsOpenNoSocket)
{
	// Each message names its two options in a fixed order, whichever came first: -jq and "-q -j"
	// both give this one. An option between the two, as in "-j -a -q", changes nothing.
	const std::string quiet_json = "sniffwatch: -q and -j cannot be used together\n";
	const std::string quiet_metrics = "sniffwatch: -q and -m cannot be used together\n";
	const std::string json_metrics = "sniffwatch: -j and -m cannot be used together\n";
	const std::string metrics_watch = "sniffwatch: -m and -w cannot be used together\n";
	for (const auto &[args, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
	             {{"-q", "-j"}, quiet_json}, {{"-jq"}, quiet_json}, {{"-j", "-a", "-q"}, quiet_json},
	             {{"-q", "-m"}, quiet_metrics}, {{"-mq"}, quiet_metrics},
	             {{"-m", "-n", "-q"}, quiet_metrics}, {{"-j", "-m"}, json_metrics},
	             {{"-m", "-a", "-j"}, json_metrics}, {{"-w", "-m"}, metrics_watch},
	             {{"-mnw"}, metrics_watch}}) {
		// A new log for each command line, so that requests of one run cannot be taken for those
		// of another.
		std::string log = scratch_path("requests");
		tool_result run = run_on_host(pair, injected({"INJECT_LOG=" + log}, args));
		EXPECT_EQ(run.out, "");
		EXPECT_EQ(run.err, err);
		EXPECT_EQ(run.status, 1);
		// The error text alone would not show when the refusal came; an empty request log shows
		// that it came before any logged request.
		EXPECT_EQ(read_file(log), "");
		unlink(log.c_str());
	}
}

// Takes the wording from strerror instead of spelling it out, so the expectation follows the C
// library in use. With "write error" and ENOSPC it gives "write error: No space left on device"
// and a newline.
std::string report(const char *prefix, int error)
{
	return std::string(prefix) + ": " + strerror(error) + "\n";
}

// One injected fault and the complete result it must have. The injection is a setting of the form
// NAME=protocol:value. The value is an errno for the socket, send, receive and error faults; the
// INTR cases pass 1, after which the survey still succeeds, and 100, after which it fails with
// EINTR.
struct failure_case {
	const char *what;
	std::string injection;
	std::string out;
	std::string err;
	int status;
};
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.what; }

class SurveyFailure : public ProcessHostTest, public testing::WithParamInterface<failure_case> {};

// Gives va a promiscuity of 2, one from the flag and one from the socket, so a lost source of
// information leaves a visible remainder.
const char failure_host[] = R"(ip link add va type veth peer name vb
ip link set va promisc on
hold cap -p 100 tcpdump va)";
// The full answer, also expected when the link table changes once during the dump: a retry that
// works must leave no trace in the output or the status.
const std::string failure_host_lines =
	"lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	"va : Promiscuous mode detected.\n" + flag_line +
	"\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode @cap@\n";
// The same host when packet sockets cannot be listed. The count of 2 and the flag still come from
// the link data, so 2 - 1 = 1 stays without an owner and is reported as such instead of being
// dropped.
const std::string without_socket_diag =
	"lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	"va : Promiscuous mode detected.\n" + flag_line + "\tunattributed: 1\n";

// The warning for the errors that mean the kernel lacks the feature, here ENOENT and
// EPROTONOSUPPORT. The survey goes on and ends with status 0, whereas EMFILE, ENOBUFS or EACCES on
// the same protocol ends the run with status 1.
std::string no_socket_diag(int error)
{
	return std::string("sniffwatch: packet-socket holders cannot be read (SOCK_DIAG_BY_FAMILY: ") +
	       strerror(error) + "); their share is unattributed\n";
}

// For the fatal cases the expected output is empty, which is the point of the check: links already
// read must not be printed before a later request fails. The tolerated cases print every link and
// carry status 0.
TEST_P(SurveyFailure, ReportsTheRequestAndNeverAPartialSurvey)
{
	const failure_case &c = GetParam();
	std::string vars = scratch_path("vars");
	tool_result run = run_with_processes(with_holders(vars, failure_host),
	                                     injected({c.injection}, {"-a"}));
	EXPECT_EQ(run.out, expand(c.out, vars));
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
	unlink(vars.c_str());
}

// Protocol 0 is rtnetlink's, 4 sock_diag's.
INSTANTIATE_TEST_SUITE_P(Requests, SurveyFailure, testing::Values(
	failure_case{"link socket", "INJECT_NETLINK_SOCKET=0:" + std::to_string(EMFILE), "",
	             report("netlink: RTM_GETLINK", EMFILE), 1},
	failure_case{"link request", "INJECT_NETLINK_SEND=0:" + std::to_string(ENOBUFS), "",
	             report("netlink: RTM_GETLINK", ENOBUFS), 1},
	failure_case{"link replies", "INJECT_NETLINK_RECV=0:" + std::to_string(ENOBUFS), "",
	             report("netlink: RTM_GETLINK", ENOBUFS), 1},
	failure_case{"link request refused", "INJECT_NETLINK_ERROR=0:" + std::to_string(EPERM), "",
	             report("netlink: RTM_GETLINK", EPERM), 1},
	failure_case{"link table changing once", "INJECT_NETLINK_INTR=0:1", failure_host_lines, "", 0},
	failure_case{"link table never still", "INJECT_NETLINK_INTR=0:100", "",
	             report("netlink: RTM_GETLINK", EINTR), 1},
	failure_case{"socket diag socket", "INJECT_NETLINK_SOCKET=4:" + std::to_string(EMFILE), "",
	             report("netlink: SOCK_DIAG_BY_FAMILY", EMFILE), 1},
	failure_case{"socket diag replies", "INJECT_NETLINK_RECV=4:" + std::to_string(ENOBUFS), "",
	             report("netlink: SOCK_DIAG_BY_FAMILY", ENOBUFS), 1},
	failure_case{"socket diag refused", "INJECT_NETLINK_ERROR=4:" + std::to_string(EACCES), "",
	             report("netlink: SOCK_DIAG_BY_FAMILY", EACCES), 1},
	// What a kernel built without them answers.
	failure_case{"no packet socket diagnostics", "INJECT_NETLINK_ERROR=4:" + std::to_string(ENOENT),
	             without_socket_diag, no_socket_diag(ENOENT), 0},
	failure_case{"no sock_diag at all",
	             "INJECT_NETLINK_SOCKET=4:" + std::to_string(EPROTONOSUPPORT), without_socket_diag,
	             no_socket_diag(EPROTONOSUPPORT), 0}),
	case_name<failure_case>);

// Has no expected output, since nothing can be read back from a full or closed stdout; only the
// error line and the failing status can be checked.
struct output_case {
	const char *what;
	std::vector<std::string> args;
	// Writes to /dev/full fail with ENOSPC, writes to a closed descriptor with EBADF, which is why
	// the expected error differs between the two.
	stdout_to where;
	std::string err;
};
void PrintTo(const output_case &c, std::ostream *os) { *os << c.what; }

class SurveyOutput : public ProcessHostTest, public testing::WithParamInterface<output_case> {};

// A caller that trusts the exit status must not take lost output for a finished survey, so status
// 1 is required whatever the mode. The host has a flag and a socket, which gives the survey modes
// something to write.
TEST_P(SurveyOutput, UnwritableIsAFailedRun)
{
	const output_case &c = GetParam();
	std::string vars = scratch_path("vars");
	tool_result run = run_with_processes(with_holders(vars, failure_host), sniffwatch(c.args), c.where);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, 1);
	unlink(vars.c_str());
}

// The version and help texts are here as well as the surveys: they read nothing from the host, but
// their output can be lost in the same way.
INSTANTIATE_TEST_SUITE_P(Stdout, SurveyOutput, testing::Values(
	output_case{"text full", {"-a"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"json full", {"-j"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"metrics full", {"-m"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"metrics closed", {"-m"}, stdout_to::closed, report("write error", EBADF)},
	output_case{"quiet full", {"-a", "-q"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"version full", {"-V"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"help full", {"--help"}, stdout_to::dev_full, report("write error", ENOSPC)},
	output_case{"help closed", {"--help"}, stdout_to::closed, report("write error", EBADF)},
	output_case{"text closed", {"-a"}, stdout_to::closed, report("write error", EBADF)}),
	case_name<output_case>);

// A host, and whether surveying it may read /proc beyond the two raw-socket files. The netlink
// requests have no member here because they must be the same for each case.
struct cost_case {
	const char *what;
	std::string setup;
	bool walks_proc;
};
void PrintTo(const cost_case &c, std::ostream *os) { *os << c.what; }

class SurveyCost : public ProcessHostTest, public testing::WithParamInterface<cost_case> {};

// An ordinary host pays five requests: the links, the packet sockets (the
// list, then their filters and memberships), the qdiscs (which show no qdisc
// that can hold a filter) and the netfilter rules, over one socket of each
// protocol; then the two /proc files of the raw sockets, which list none, so
// that no raw diag dump is asked for. /proc is read otherwise only to name
// the holders of a promiscuous packet socket.
TEST_P(SurveyCost, FourDumpsAndProcOnlyForASocket)
{
	const cost_case &c = GetParam();
	// Tried inside a host, where the traced run will take place, so that a missing strace is told
	// apart from a tool that behaves wrongly.
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	// Only the three traced calls reach the file: socket and sendto show the netlink traffic,
	// openat the files read. The trace has a file of its own and so does not mix with the tool's
	// stderr.
	tool_result run = run_with_processes(
		with_holders(vars, c.setup),
		as_child(under_strace(trace, {"-qq", "-e", "trace=socket,sendto,openat"}, {"-a"})));
	// A run that failed early would leave a short trace, and the comparisons below would then
	// blame the wrong thing.
	ASSERT_EQ(run.status, 0) << run.err;

	std::vector<std::string> requests;
	std::vector<std::string> raw_files;
	bool read_proc = false;
	std::istringstream lines(read_file(trace));
	// Sorts each traced call into one of the lists. The raw-socket files must be tested for before
	// /proc in general, as their paths match both and would otherwise set read_proc. Other opened
	// files, shared libraries for example, fall through and are ignored.
	for (std::string line; std::getline(lines, line);) {
		// rfind with position 0 tests for a prefix without searching the rest of the line. Cutting
		// at the closing parenthesis drops the result, so "socket(...) = 3" and "socket(...) = 4"
		// compare equal. For the raw files, the text between the first two quotes is kept, which
		// is the bare path.
		if (line.rfind("socket(", 0) == 0)
			requests.push_back(line.substr(0, line.find(')') + 1));
		else if (line.rfind("sendto(", 0) == 0)
			requests.push_back("sendto");
		else if (line.find("\"/proc/thread-self/net/raw") != std::string::npos)
			raw_files.push_back(line.substr(line.find('"') + 1, line.find('"', line.find('"') + 1) -
			                                                        line.find('"') - 1));
		else if (line.find("\"/proc") != std::string::npos)
			read_proc = true;
	}
	// Order matters as well as number. A sendto is noted without its descriptor, so the list does
	// not tell which socket carried it: of the three after the NETLINK_SOCK_DIAG socket, the qdisc
	// request goes over the route socket opened at the start, and a second NETLINK_ROUTE socket
	// would fail the test.
	std::vector<std::string> expected{
		"socket(AF_NETLINK, SOCK_RAW|SOCK_CLOEXEC, NETLINK_ROUTE)", "sendto",
		"socket(AF_NETLINK, SOCK_RAW|SOCK_CLOEXEC, NETLINK_SOCK_DIAG)", "sendto", "sendto",
		"sendto",
		"socket(AF_NETLINK, SOCK_RAW|SOCK_CLOEXEC, NETLINK_NETFILTER)", "sendto"};
	EXPECT_EQ(raw_files, (std::vector<std::string>{"/proc/thread-self/net/raw", "/proc/thread-self/net/raw6"}));
	EXPECT_EQ(requests, expected);
	// Checked in both directions: a needless walk of /proc fails the first case, and a missing one
	// fails the second.
	EXPECT_EQ(read_proc, c.walks_proc);
	unlink(vars.c_str());
	unlink(trace.c_str());
}

// In the first host both links are promiscuous, yet the flag and the bridge port are known without
// looking at any process. The second has the flag and a socket on one link, and only the socket
// calls for the walk.
INSTANTIATE_TEST_SUITE_P(Hosts, SurveyCost, testing::Values(
	cost_case{"flag and bridge port", "ip link add br0 type bridge\n" + std::string(pair) +
	                                          "ip link set va master br0\nip link set vb promisc on", false},
	cost_case{"a promiscuous packet socket", std::string(pair) +
	                                          "ip link set va up\nhold cap -p 100 tcpdump va\n"
	                                          "ip link set va promisc on\n", true}),
	case_name<cost_case>);

class SurveyMemcheck : public ProcessHostTest {};

// Valgrind's 32-bit x86 port has no bpf(2) and says so, in five lines, for
// the tool's first request of the host's BPF programs, which the kernel then
// never sees, and the tool says in its own line that they were not
// surveyed: valgrind's gap, not the tool's fault. Every other line stays.
std::string without_unhandled_bpf(const std::string &err)
{
	// Goes through the text line by line with two pieces of state: how many lines are still to be
	// dropped, and whether valgrind's warning has been seen at all.
	std::istringstream lines(err);
	std::string kept;
	int skip = 0;
	// Never reset, so the tool's own line is dropped wherever it comes after the warning. Without
	// the warning it is kept and makes the test fail, since the gap would then not be valgrind's.
	bool unhandled = false;
	for (std::string line; std::getline(lines, line);) {
		if (line.find("WARNING: unhandled x86-linux syscall: 357") != std::string::npos) {
			// Counts the warning itself: the check below takes it down to 4 in this same pass, so
			// the warning and the four lines after it go.
			skip = 5;
			unhandled = true;
		}
		if (skip > 0) {
			skip--;
			continue;
		}
		if (unhandled &&
		    line == "sniffwatch: BPF programs were not surveyed (BPF_PROG_GET_NEXT_ID: Function not implemented)")
			continue;
		// getline removed the newline, so it is put back. Empty input gives an empty string, which
		// is what the test expects of a clean run.
		kept += line + "\n";
	}
	return kept;
}

TEST_F(SurveyMemcheck, RunsCleanAndFreesEverything)
{
#ifdef SNIFFWATCH_SANITIZED
	// Returns from the test at once, so nothing after it runs in a sanitized build.
	GTEST_SKIP() << "valgrind cannot run a sanitized build; the sanitizers check it instead";
#endif
	// No gdbserver pipes: their names in /tmp hold the pid, which runs in
	// pid namespaces of their own share.
	std::vector<std::string> command{"/bin/sh", "-c", "\"$@\"; exit $?", "sh", "valgrind", "-q", "--vgdb=no",
	                                 "--leak-check=full", "--show-leak-kinds=all",
	                                 "--errors-for-leak-kinds=all", "--error-exitcode=99",
	                                 SNIFFWATCH_PATH};
	// A copy, so that command stays without a mode for the loop below. The probe uses the very
	// same valgrind options as the real runs, and -V asks for nothing from the host, so a failure
	// here points to valgrind and not to the survey.
	std::vector<std::string> usage = command;
	usage.push_back("-V");
	REQUIRE_CAPABILITY(run_on_host("", usage).status == 0,
	                   "valgrind cannot run this build here (needs valgrind, and libc6-dbg:i386 "
	                   "for 32-bit programs)");
	std::string vars = scratch_path("vars");
	// Each mode gets a freshly built host, and vars is written anew for it. The host joins several
	// causes at once: macvlans over l0, l1 as a bridge port, and one socket shared by two
	// processes on both links, so that the memory of each kind of holder is checked.
	for (const char *mode : {"-a", "-j", "-m"}) {
		std::vector<std::string> survey = command;
		survey.push_back(mode);
		tool_result run = run_with_processes(with_holders(vars, macvlan_group_host + std::string(R"(
ip link add br0 type bridge
ip link set l1 master br0
hold cap -n 2 -p 100 tcpdump l0 l1)")), survey);
		// With -q valgrind is silent unless it finds something, so any remaining line is either
		// its complaint or the tool's.
		EXPECT_EQ(without_unhandled_bpf(run.err), "") << mode;
		// Memory errors and leaks turn the status into 99, so this catches them even if their text
		// were lost.
		EXPECT_EQ(run.status, 0) << mode;
		// Shows that the survey got as far as naming the holder; an output without it would have
		// left much of the code unchecked.
		EXPECT_NE(run.out.find("tcpdump"), std::string::npos) << run.out;
		// Made a string because comparing two char pointers with == would compare addresses, not
		// text.
		if (std::string(mode) == "-j") {
			EXPECT_TRUE(matches_schema(run.out, "survey"));
		}
	}
	unlink(vars.c_str());
}

class SurveyAsAnotherUser : public RootHostTest {};

// Another user's processes are out of sight: the socket is still counted and
// named by uid and inode.
TEST_F(SurveyAsAnotherUser, SeesTheSocketButNotItsOwner)
{
	std::string vars = scratch_path("vars");
	// The host is built and the socket opened as root; only the tool itself runs under the other
	// uid, with its supplementary groups cleared so that none of root's are left to it.
	tool_result run = run_as_root_with_processes(
		with_holders(vars, failure_host),
		{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SNIFFWATCH_PATH, "-a"});
	// uid 0 belongs to the socket and comes with the socket data, so it is known even though no
	// process can be named. The holder still has its share, hence no unattributed line.
	EXPECT_EQ(run.out, expand("lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	                          "va : Promiscuous mode detected.\n" + flag_line +
	                          "\tpacket socket: owner not visible, uid 0, inode @cap@\n", vars));
	// Nor the namespace's netfilter rules, which is said.
	EXPECT_EQ(run.err, bpf_unsurveyed_line + std::string("sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n"));
	// Both things that could not be read are told on stderr, but the survey of links is complete,
	// so the run counts as a success.
	EXPECT_EQ(run.status, 0);
	unlink(vars.c_str());
}

class SurveyOfTcpdump : public RootHostTest {};

// The real capture program, which drops to its own user once the socket is open.
TEST_F(SurveyOfTcpdump, NamesItAsTheHolder)
{
	// Looked for in both directories, as systems differ in where they install it.
	REQUIRE_CAPABILITY(access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0,
	                   "tcpdump is not installed");
	// Writing 199 to ns_last_pid makes the next process in this pid namespace 200, which is
	// tcpdump, as echo is built into the shell. The loop and the expected JSON rely on that
	// number. The loop waits for both the promiscuity and the change of user, the third field of
	// the Uid line being the effective uid; at 0.05 seconds a try, 200 tries come to about 10
	// seconds.
	tool_result run = run_as_root_with_processes(
		R"sh(ip link add va type veth peer name vb
ip link set va up
echo 199 >/proc/sys/kernel/ns_last_pid
tcpdump -n -i va >/dev/null 2>&1 &
# Set up once it has dropped to its own user: its socket then receives
# every protocol, not the none it was opened for.
tries=0
until ip -d link show va | grep -q 'promiscuity 1' &&
	[ "$(awk '/^Uid:/ { print $3 }' /proc/200/status 2>/dev/null)" = "$(id -u tcpdump)" ]; do
	tries=$((tries + 1)); [ $tries -lt 200 ]; sleep 0.05
done)sh",
		{SNIFFWATCH_PATH, "-j"});
	ASSERT_EQ(run.status, 0) << run.err;
	json document = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(document.is_object()) << run.out;
	EXPECT_TRUE(matches_schema(run.out, "survey"));
	json survey = survey_links(document);
	// Guards the next line: back() on an empty array is undefined.
	ASSERT_FALSE(survey.empty()) << run.out;
	// The last link made has the highest index, and the peer vb is registered before va, so va
	// comes last.
	json va = survey.back();
	EXPECT_EQ(va.at("ifname"), "va");
	// Stops here on any other number, as the checks below look only at the first holder.
	ASSERT_EQ(va.at("holders").size(), 1u) << va.dump();
	json holder = va.at("holders").at(0);
	EXPECT_EQ(holder.at("kind"), "packet_socket");
	EXPECT_EQ(holder.at("count"), 1);
	EXPECT_EQ(holder.at("uid"), 0);
	// The socket is root's; the process has dropped to tcpdump's own user.
	const passwd *user = getpwnam("tcpdump");
	// Checked before pw_uid is read below, since getpwnam gives null for an unknown user. The uid
	// is looked up because it differs between systems.
	ASSERT_NE(user, nullptr) << "no tcpdump user";
	// realpath writes into the caller's buffer without being told its size, and PATH_MAX is the
	// size it requires.
	char exe[PATH_MAX];
	// Resolves symbolic links, so the expected path is the real one even where one of the two
	// directories is a link to the other.
	ASSERT_NE(realpath(access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump", exe),
	          nullptr);
	// A list of pairs that each start with a string becomes a JSON object. It is used twice below,
	// so that the holder and the capture must name the process in the same way.
	json process = {{"pid", 200}, {"comm", "tcpdump"}, {"exe", exe}, {"uid", user->pw_uid}};
	// json::array makes the list explicit; the comparison then also fails if a second process is
	// named.
	EXPECT_EQ(holder.at("processes"), json::array({process}));
	// Its socket is a capture of the link too, and the one that holds it.
	ASSERT_EQ(va.at("captures").size(), 1u) << va.dump();
	json capture = va.at("captures").at(0);
	// The inode ties the two views together: the capture and the promiscuous holder have to be the
	// same socket, not two that look alike.
	EXPECT_EQ(capture.at("inode"), holder.at("inode"));
	EXPECT_EQ(capture.at("scope"), "link");
	// 3 is ETH_P_ALL. The setup waits for tcpdump to change user because the socket has another
	// protocol before that, and a survey taken too early would fail here.
	EXPECT_EQ(capture.at("protocol"), 3);
	EXPECT_EQ(capture.at("traffic"), true);
	EXPECT_EQ(capture.at("promiscuous"), true);
	EXPECT_EQ(capture.at("processes"), json::array({process}));
}

} // namespace
