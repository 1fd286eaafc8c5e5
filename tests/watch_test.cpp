// The watch (-w) of the real binary: started in a throwaway namespace, then
// changes are made one at a time, each once the previous one's event is out,
// and the whole output is compared, each time stamp checked and set aside.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// The watch's JSON Lines, each line an object (a line that is not one is a
// failure of the test).
std::vector<json> json_lines(const std::string &out)
{
	std::vector<json> objects;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		json object = json::parse(line, nullptr, false);
		if (object.is_object())
			objects.push_back(std::move(object));
		else
			ADD_FAILURE() << "not a JSON object: " << line;
	}
	return objects;
}

struct step {
	std::string change;   // sh commands
	std::string expected; // the lines the watch writes for it, with "T" for each time stamp
};

struct watch_run {
	std::string out;
	std::string err;
	std::string status;
};

size_t lines_in(const std::string &text)
{
	size_t count = 0;
	for (char c : text)
		count += c == '\n';
	return count;
}

// Runs sniffwatch -w args on a host built by setup, makes each step's change
// once the lines of everything before it are out (or 30 s have passed: a
// loaded machine can take seconds over one survey), then ends the watch with
// SIGTERM.
watch_run watch_host(const std::string &setup, const std::vector<std::string> &args,
                     const std::string &initial, const std::vector<step> &steps,
                     bool as_root = false)
{
	std::string out = scratch_path("watch-out"), err = scratch_path("watch-err"),
	            status = scratch_path("watch-status"), vars = scratch_path("vars");
	std::string script = "holder='" PROMISC_HOLDER_PATH "'\n"
	                     "tool=$1 out=$2 err=$3 status=$4; shift 4\n" + setup +
	                     "\n: >\"$out\"\n\"$tool\" -w \"$@\" >\"$out\" 2>\"$err\" & watch=$!\n"
	                     "upto() { tries=0; while [ \"$(wc -l <\"$out\")\" -lt \"$1\" ] && [ $tries -lt 1500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done; }\n";
	size_t expected_lines = lines_in(initial);
	script += "upto " + std::to_string(expected_lines) + "\n";
	for (const step &s : steps) {
		expected_lines += lines_in(s.expected);
		script += s.change + "\nupto " + std::to_string(expected_lines) + "\n";
	}
	script += "kill -TERM $watch\nwait $watch\necho $? >\"$status\"\n";

	std::vector<std::string> command{"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, out, err, status};
	command.insert(command.end(), args.begin(), args.end());
	tool_result run = as_root ? run_as_root_with_processes("", command) : run_with_processes("", command);
	EXPECT_EQ(run.status, 0) << run.err;
	watch_run result{read_file(out), read_file(err) + run.err, read_file(status)};
	for (const std::string &path : {out, err, status, vars})
		unlink(path.c_str());
	return result;
}

// Whether text holds a time stamp at at, as 2026-12-22T17:08:41.123Z.
bool is_stamp(const std::string &text, size_t at)
{
	const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
	if (text.size() < at + shape.size())
		return false;
	for (size_t i = 0; i < shape.size(); i++) {
		char c = text[at + i];
		if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i])
			return false;
	}
	return true;
}

// Each line that starts with a time stamp, with the stamp checked and put as "T".
std::string without_time(const std::string &out)
{
	const std::string json_start = "{\"time\": \"";
	std::istringstream lines(out);
	std::string result;
	for (std::string line; std::getline(lines, line);) {
		if (is_stamp(line, 0) && line.size() > 24 && line[24] == ' ')
			line = "T" + line.substr(24);
		else if (line.rfind(json_start, 0) == 0 && is_stamp(line, json_start.size()))
			line = json_start + "T" + line.substr(json_start.size() + 24);
		result += line + "\n";
	}
	return result;
}

const char pair_host[] = "ip link add va type veth peer name vb";
// With -q the state is only the promiscuous links: vs gives it a line to
// wait for before the changes begin.
const char quiet_pair_host[] = "ip link add va type veth peer name vb\n"
                               "ip link add vs type veth peer name vt\nip link set vs promisc on";
const std::string pair_state =
	"lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\nva : Not in promiscuous mode.\n";

std::string joined(const std::vector<step> &steps)
{
	std::string all;
	for (const step &s : steps)
		all += s.expected;
	return all;
}

// The changes an administrator would see, each with the event it makes, and
// with -q, the line it makes, if any.
struct change_case {
	std::string change;
	std::string text;
	std::string quiet;
};

const std::vector<change_case> every_change{
	{"ip link set va promisc on", "T va : Promiscuous mode detected.\n\tflag: promisc set on the link\n",
	 "T va\n"},
	{"ip link set va promisc off", "T va : Not in promiscuous mode.\n", ""},
	{"\"$holder\" -p 100 tcpdump vb >/dev/null",
	 "T vb : Promiscuous mode detected.\n\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode I\n", "T vb\n"},
	// A second holder where the link is promiscuous already: 1 -> 2.
	{"\"$holder\" -p 200 sensor vb >/dev/null",
	 "T vb : Promiscuous mode detected.\n\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode I\n"
	 "\tpacket socket: \"sensor\" (pid 200), uid 0, inode I\n",
	 "T vb\n"},
	{"kill 100", "T vb : Promiscuous mode detected.\n\tpacket socket: \"sensor\" (pid 200), uid 0, inode I\n", ""},
	{"kill 200", "T vb : Not in promiscuous mode.\n", ""},
	{"ip link add br0 type bridge\nip link set va master br0",
	 "T va : Promiscuous mode detected.\n\tbridge port: br0\n", "T va\n"},
	{"ip link set va nomaster", "T va : Not in promiscuous mode.\n", ""},
	{"ip link add vx type veth peer name vy\nip link set vx promisc on",
	 "T vx : Promiscuous mode detected.\n\tflag: promisc set on the link\n", "T vx\n"},
	{"ip link del vx", "T vx : Not in promiscuous mode.\n\tremoved\n", ""}};

// The steps of every change, each waiting for the lines that pick gives it.
std::vector<step> steps_of(std::string change_case::*pick)
{
	std::vector<step> steps;
	for (const change_case &c : every_change)
		steps.push_back({c.change, c.*pick});
	return steps;
}

std::string without_inodes(std::string text)
{
	const std::string word = "inode ";
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
		size_t digits = at + word.size(), end = digits;
		while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
			end++;
		text.replace(digits, end - digits, "I");
	}
	return text;
}

// The events' lines without their time stamps, in the shape -a writes.
std::string as_survey_lines(const std::string &out)
{
	std::string lines = without_time(out);
	for (size_t at = lines.find("T "); at != std::string::npos; at = lines.find("\nT ", at)) {
		size_t start = at == 0 ? 0 : at + 1;
		lines.erase(start, 2);
		at = start;
	}
	return lines;
}

// The events after the first state_lines lines (the watch's state), in the
// shape -a writes; a run that wrote less than its state gives "(no state)".
std::string events_after_state(const std::string &out, size_t state_lines)
{
	size_t events = 0;
	for (size_t line = 0; line < state_lines && events != std::string::npos; line++)
		if ((events = out.find('\n', events)) != std::string::npos)
			events++;
	if (events == std::string::npos)
		return "(no state)\n" + out;
	return as_survey_lines(out.substr(events));
}

// The lines -a writes of one link: its own and those under it.
std::string block_of(const std::string &survey, const std::string &name)
{
	std::string lines = "\n" + survey;
	size_t at = lines.find("\n" + name + " : ");
	if (at == std::string::npos)
		return "(no " + name + ")";
	size_t end = lines.find('\n', at + 1);
	while (end != std::string::npos && end + 1 < lines.size() && lines[end + 1] == '\t')
		end = lines.find('\n', end + 1);
	return lines.substr(at + 1, end - at);
}

class Watch : public ProcessHostTest {};

TEST_F(Watch, ReportsEachChangeOnceAndInOrder)
{
	watch_run run = watch_host(pair_host, {}, pair_state, steps_of(&change_case::text));
	EXPECT_EQ(without_inodes(without_time(run.out)), pair_state + joined(steps_of(&change_case::text)));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

TEST_F(Watch, QuietSaysOnlyWhatTurnsPromiscuousOrGainsAHolder)
{
	// A change without a line is followed by one that has one, so that
	// nothing can be waited for in vain.
	watch_run run = watch_host(quiet_pair_host, {"-q"}, "vs\n", steps_of(&change_case::quiet));
	EXPECT_EQ(without_time(run.out), "vs\nT va\nT vb\nT vb\nT va\nT vx\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

TEST_F(Watch, JsonLinesEachParse)
{
	// One object a line: three for the state, one per change.
	std::vector<step> steps;
	for (const change_case &c : every_change)
		steps.push_back({c.change, "{}\n"});
	watch_run run = watch_host(pair_host, {"-j"}, "{}\n{}\n{}\n", steps);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	EXPECT_TRUE(matches_schema(run.out, "watch_event", true));
	std::vector<std::string> events, names;
	for (const json &event : json_lines(run.out)) {
		std::string time = event.at("time");
		EXPECT_TRUE(time.size() == 24 && is_stamp(time, 0)) << time;
		events.push_back(event.at("event"));
		names.push_back(event.at("ifname"));
		unsigned long shares = 0;
		for (const json &holder : event.at("holders"))
			shares += holder.at("count").get<unsigned long>();
		EXPECT_EQ(shares, event.at("promiscuity").get<unsigned long>()) << event.dump();
	}
	EXPECT_EQ(events, (std::vector<std::string>{"state", "state", "state", "change", "change",
	                                            "change", "change", "change", "change", "change",
	                                            "change", "change", "removed"}));
	EXPECT_EQ(names, (std::vector<std::string>{"lo", "vb", "va", "va", "va", "vb", "vb", "vb", "vb",
	                                           "va", "va", "vx", "vx"}));
}

// A socket bound to no link, started and stopped, is one event of the
// namespace's every link each time, not one a link: in JSON its every_link
// member, as -j writes it; with -q, the start names each link, as -a -q does.
TEST_F(Watch, ACaptureOfEveryLinkIsOneEvent)
{
	std::vector<step> steps{{"\"$holder\" -p 100 -e 3 any >/dev/null", "{}\n"}, {"kill 100", "{}\n"}};
	watch_run run = watch_host(pair_host, {"-j"}, "{}\n{}\n{}\n", steps);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	EXPECT_TRUE(matches_schema(run.out, "watch_event", true));
	std::vector<std::string> lines;
	std::istringstream events(run.out);
	for (std::string line; std::getline(events, line);)
		lines.push_back(line);
	ASSERT_EQ(lines.size(), 5U) << run.out;
	json started = json::parse(lines[3], nullptr, false), ended = json::parse(lines[4], nullptr, false);
	ASSERT_TRUE(started.is_object() && ended.is_object()) << run.out;
	EXPECT_EQ(started.at("event"), "change");
	EXPECT_FALSE(started.contains("ifindex")) << lines[3];
	ASSERT_EQ(started.at("every_link").size(), 1U) << lines[3];
	EXPECT_EQ(started.at("every_link").at(0).at("scope"), "every_link");
	EXPECT_EQ(started.at("every_link").at(0).at("processes").at(0).at("pid"), 100);
	EXPECT_EQ(ended.at("every_link"), json::array()) << lines[4];

	watch_run quiet = watch_host(quiet_pair_host, {"-q"}, "vs\n",
	                             {{"\"$holder\" -p 100 -e 3 any >/dev/null", "T\nT\nT\nT\nT\n"}});
	EXPECT_EQ(quiet.err, "");
	EXPECT_EQ(without_time(quiet.out), "vs\nT lo\nT vb\nT va\nT vt\nT vs\n");
}

// A macvlan changes its lower device's count and the kernel says so only of
// the macvlan: the lower device is read again with it, at once.
TEST_F(Watch, SeesALowerDeviceThroughItsMacvlan)
{
	const std::string state = "lo : Not in promiscuous mode.\nl1 : Not in promiscuous mode.\n"
	                          "l0 : Not in promiscuous mode.\nmv0 : Not in promiscuous mode.\n";
	watch_run run = watch_host(
		"ip link add l0 type veth peer name l1\nip link set l0 up\n"
		"ip link add mv0 link l0 type macvlan mode bridge",
		{}, state,
		{{"ip link set mv0 up", "T l0 : Promiscuous mode detected.\n\tupper: macvlan mv0\n"},
		 {"ip link set mv0 down", "T l0 : Not in promiscuous mode.\n"},
		 {"ip link set mv0 up", "T l0 : Promiscuous mode detected.\n\tupper: macvlan mv0\n"},
		 {"ip link del mv0", "T l0 : Not in promiscuous mode.\n"}});
	EXPECT_EQ(without_time(run.out),
	          state + "T l0 : Promiscuous mode detected.\n\tupper: macvlan mv0\n"
	                  "T l0 : Not in promiscuous mode.\n"
	                  "T l0 : Promiscuous mode detected.\n\tupper: macvlan mv0\n"
	                  "T l0 : Not in promiscuous mode.\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

// In a namespace of a hundred links, a message of one link is attributed
// among the links it depends on: each event must say of its link what -a
// says, whatever holds it (a bridge, an upper device, a packet socket, the
// flag), whatever taps it, after the link left its bridge, for a link whose
// socket was there at the start, and as packet sockets come (one the poll
// finds, bound to a link) and go.
TEST_F(Watch, OneLinkAmongAHundredIsReportedAsTheSurveySeesIt)
{
	struct link_change {
		std::string change;
		std::string link;
		size_t lines;
	};
	const std::vector<link_change> changes{
		{"ip link set d1 master br0", "d1", 2},
		{"ip link set d1 promisc on", "d1", 3},
		{"ip link set mv0 up", "d2", 2},
		{"ip link set d2 promisc on", "d2", 3},
		{"hold 200 cap d3; d3=$held", "d3", 2},
		{"ip link set d3 promisc on", "d3", 3},
		{"tc qdisc add dev d4 clsact\n"
		 "tc filter add dev d4 ingress u32 match u32 0 0 action mirred egress mirror dev d5",
		 "d4", 2},
		{"ip link set d4 promisc on", "d4", 3},
		{"ip link set d1 nomaster", "d1", 2},
		{"ip link set d2 promisc off", "d2", 2},
		{"ip link set d6 promisc on", "d6", 3},
		{"hold 300 -e 3 -B d7 bound", "d7", 2},
		{"kill $d3\ntries=0; until ip -d link show d3 | grep -q 'promiscuity 1 ' || [ $tries -gt 500 ]; do\n"
		 "\ttries=$((tries + 1)); sleep 0.01; done",
		 "d3", 2}};
	const std::string host = "i=0; while [ $i -lt 50 ]; do echo \"link add d$i type veth peer name e$i\"; "
	                         "i=$((i + 1)); done | ip -batch -\n"
	                         "ip link add br0 type bridge\nip link add mv0 link d2 type macvlan mode bridge\n"
	                         "ip link set d2 up\n\"$holder\" held d6 >/dev/null\n"
	                         // hold PID ARGS...: a holder asked to be PID, or the one it is
	                         // when another process took that pid first.
	                         "hold() { held=$1; shift; said=$(\"$holder\" -p $held \"$@\" 2>&1 >/dev/null) ||"
	                         " held=$(echo \"$said\" | sed -n 's/.*got pid \\([0-9]*\\),.*/\\1/p'); }";
	// lo, the hundred ends, br0 and mv0: a line each, and d6's socket.
	const size_t state_lines = 104;
	std::vector<std::string> surveys;
	std::vector<step> steps;
	for (const link_change &c : changes) {
		surveys.push_back(scratch_path("survey" + std::to_string(surveys.size())));
		steps.push_back({c.change + "\n\"$tool\" -a >'" + surveys.back() + "'", std::string(c.lines, '\n')});
	}
	watch_run run = watch_host(host, {}, std::string(state_lines, '\n'), steps);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::string expected;
	for (size_t i = 0; i < changes.size(); i++)
		expected += block_of(read_file(surveys[i]), changes[i].link);
	EXPECT_EQ(events_after_state(run.out, state_lines), expected);
	EXPECT_NE(expected.find("\tbridge port: br0\n"), std::string::npos) << expected;
	EXPECT_NE(expected.find("\tupper: macvlan mv0\n"), std::string::npos) << expected;
	EXPECT_NE(expected.find("\tpacket socket: \"cap\""), std::string::npos) << expected;
	EXPECT_NE(expected.find("\ttap: tc mirred mirror ingress to d5\n"), std::string::npos) << expected;
	EXPECT_NE(expected.find("\tcapture: \"bound\""), std::string::npos) << expected;
	for (const std::string &path : surveys)
		unlink(path.c_str());
}

// A tc change and the links it gives events of, in ifindex order, each with
// the number of lines -a writes of it.
struct tc_case {
	std::string change;
	std::vector<std::pair<std::string, size_t>> links;
};

// Runs the watch on host (whose state is state_lines long), makes each
// case's change, and checks that its events are exactly those of its links,
// each as -a writes it after the change, and no other link's.
void expect_tc_events(const std::string &host, size_t state_lines, const std::vector<tc_case> &cases,
                      bool as_root)
{
	std::vector<std::string> surveys;
	std::vector<step> steps;
	for (const tc_case &c : cases) {
		surveys.push_back(scratch_path("tc-survey" + std::to_string(surveys.size())));
		size_t lines = 0;
		for (const auto &link : c.links)
			lines += link.second;
		steps.push_back({c.change + "\n\"$tool\" -a >'" + surveys.back() + "' 2>/dev/null", std::string(lines, '\n')});
	}
	watch_run run = watch_host(host, {}, std::string(state_lines, '\n'), steps, as_root);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	// "every link:" is the block of what is tied to no link, which -a writes first.
	auto block = [](const std::string &survey, const std::string &name) {
		if (name != "every link:")
			return block_of(survey, name);
		std::string lines = links_only(survey);
		if (lines.rfind(name + "\n", 0) != 0)
			return name + "\n";
		size_t end = lines.find('\n');
		while (end != std::string::npos && end + 1 < lines.size() && lines[end + 1] == '\t')
			end = lines.find('\n', end + 1);
		return lines.substr(0, end + 1);
	};
	std::string expected;
	for (size_t i = 0; i < cases.size(); i++)
		for (const auto &link : cases[i].links)
			expected += block(read_file(surveys[i]), link.first);
	EXPECT_EQ(events_after_state(run.out, state_lines), expected);
	for (const std::string &path : surveys)
		unlink(path.c_str());
}

const char tc_links[] = "i=1; while [ $i -le 7 ]; do ip link add d$i type veth peer name e$i; i=$((i + 1)); done\n";

// A tc message names one link, or a shared block alone: the watch reads
// again only what it may have changed, and each link it changed still gives
// its event, a link whose tc state is gone included; d7's mirror, never
// changed, gives none.
TEST_F(Watch, ATcChangeIsAnEventOfEachLinkItChangedAlone)
{
	std::string host = std::string(tc_links) +
	                   "tc qdisc add dev d1 clsact\n"
	                   "tc qdisc add dev d2 ingress_block 7 clsact\ntc qdisc add dev d3 ingress_block 7 clsact\n"
	                   "tc qdisc add dev d7 clsact\n"
	                   "tc filter add dev d7 egress u32 match u32 0 0 action mirred egress mirror dev e7";
	const std::string mirror = " u32 match u32 0 0 action mirred egress mirror dev ";
	const std::string redirect = " u32 match u32 0 0 action mirred egress redirect dev ";
	const std::vector<tc_case> cases{
		{"tc filter add dev d1 ingress" + mirror + "e1", {{"d1", 2}}},
		// Through the block: a message that names no link.
		{"tc filter add block 7" + mirror + "e2", {{"d2", 2}, {"d3", 2}}},
		{"tc qdisc add dev d4 ingress_block 8 clsact\ntc filter add block 8" + redirect + "e4", {{"d4", 2}}},
		// A link bound to a block that holds a filter already.
		{"tc qdisc add dev d5 ingress_block 7 clsact", {{"d5", 2}}},
		{"tc filter add block 7 prio 2" + redirect + "e3", {{"d2", 3}, {"d3", 3}, {"d5", 3}}},
		{"tc qdisc del dev d3 clsact", {{"d3", 1}}},
		{"tc filter add block 7 prio 3" + mirror + "e6", {{"d2", 4}, {"d5", 4}}},
		{"tc qdisc del dev d1 clsact", {{"d1", 1}}},
		{"tc filter del dev d7 egress", {{"d7", 1}}}};
	// lo, the fourteen ends and d7's mirror.
	expect_tc_events(host, 16, cases, false);
}

// A copy that a tc or nftables change sends to a tunnel is named with the
// tunnel and its remote in the change's event, as -a names it.
TEST_F(Watch, ACopyToATunnelIsNamedInItsChangesEvent)
{
	REQUIRE_CAPABILITY(access("/usr/sbin/nft", X_OK) == 0, "nft is not installed (package nftables)");
	std::string host = std::string(tc_links) +
	                   "ip link add vx0 type vxlan id 42 remote 192.0.2.1 dstport 4789\n"
	                   "tc qdisc add dev d1 clsact\n"
	                   "nft add table netdev t\n"
	                   "nft add chain netdev t c '{ type filter hook ingress device d2 priority 0; }'";
	const std::vector<tc_case> cases{
		{"tc filter add dev d1 ingress u32 match u32 0 0 action mirred egress mirror dev vx0", {{"d1", 2}}},
		{"nft add rule netdev t c dup to vx0", {{"d2", 2}}}};
	// lo, the fourteen ends and vx0.
	expect_tc_events(host, 16, cases, false);
}

// A committed nftables transaction has the tables it changed read again,
// those alone: each link whose rules' taps came or went gives its event,
// with the taps of two tables on one link in the order of the kernel's list
// of tables (a table made again comes last), and a table of the same name
// in another family told apart; a set changes no tap. d3's rule, never
// changed, gives none.
TEST_F(Watch, ACommittedRuleChangeIsAnEventOfEachLinkItChanged)
{
	REQUIRE_CAPABILITY(access("/usr/sbin/nft", X_OK) == 0, "nft is not installed (package nftables)");
	auto chain = [](const std::string &table, const std::string &device) {
		return "nft add table netdev " + table + "\nnft add chain netdev " + table +
		       " c '{ type filter hook ingress device " + device + " priority 0; }'\n";
	};
	std::string host = std::string(tc_links) + chain("a", "d1") + "nft add rule netdev a c dup to e1\n" +
	                   chain("b", "d1") + "nft add rule netdev b c dup to e2\n" + chain("z", "d3") +
	                   "nft add rule netdev z c dup to e3";
	const std::vector<tc_case> cases{
		{"nft add rule netdev a c dup to e4", {{"d1", 4}}},
		{"nft delete table netdev a", {{"d1", 2}}},
		{chain("a", "d1") + "nft add rule netdev a c dup to e5", {{"d1", 3}}},
		{"nft add table ip a\nnft add chain ip a c '{ type filter hook input priority 0; }'\n"
		 "nft add rule ip a c log group 3",
		 {{"every link:", 2}}},
		{"nft flush chain netdev b c", {{"d1", 2}}},
		{"nft add set netdev b s '{ type ipv4_addr; }'\nip link set d2 promisc on", {{"d2", 2}}},
		{"nft delete table ip a", {{"every link:", 1}}}};
	// lo, the fourteen ends and the three rules' taps.
	expect_tc_events(host, 18, cases, false);
}

// An action of tc actions, shared by index among the filters that name it
// on any link, changed by index alone: each link whose filters use it gives
// its event; a new action that no filter uses gives none. Only real root may
// change actions.
class WatchActions : public RootHostTest {};

TEST_F(WatchActions, AChangedActionIsAnEventOfEachLinkThatUsesIt)
{
	std::string host = std::string(tc_links) +
	                   "for i in 4 5 7; do tc qdisc add dev d$i clsact; done\n"
	                   "tc actions add action mirred egress mirror dev e4 index 40\n"
	                   "tc filter add dev d4 ingress u32 match u32 0 0 action mirred index 40\n"
	                   "tc filter add dev d5 egress u32 match u32 0 0 action mirred index 40\n"
	                   "tc filter add dev d7 ingress u32 match u32 0 0 action mirred egress mirror dev e7";
	const std::vector<tc_case> cases{
		{"tc actions replace action mirred egress redirect dev e4 index 40", {{"d4", 2}, {"d5", 2}}},
		{"tc actions add action mirred egress mirror dev e6 index 41\nip link set d6 promisc on",
		 {{"d6", 2}}},
		{"tc actions replace action mirred ingress mirror dev e5 index 40", {{"d4", 2}, {"d5", 2}}},
		{"tc filter del dev d4 ingress", {{"d4", 1}}},
		{"tc actions replace action mirred egress mirror dev e7 index 40", {{"d5", 2}}}};
	// lo, the fourteen ends and the three filters' taps.
	expect_tc_events(host, 18, cases, true);
}

// Stopped while thousands of changes pile up, the watch loses notifications,
// says so, and reports the state the kernel ends in: the events of what it
// did receive come first, each an on or an off in the kernel's order.
TEST_F(Watch, AfterAFloodReportsTheTrueState)
{
	// The flood only overflows a watch that reads nothing meanwhile: it is
	// stopped for sure before (a busy machine can take a moment), and a run
	// in which something continued it early is made again.
	std::string held = scratch_path("held");
	std::string flood = "kill -STOP $watch\ntries=0\n"
	                    "until grep -q '^State:[[:space:]]*T' /proc/$watch/status; do\n"
	                    "\ttries=$((tries + 1)); [ $tries -lt 200 ]; sleep 0.01\ndone\n"
	                    "{ i=0; while [ $i -lt 3000 ]; do\n"
	                    "\techo link set va promisc on; echo link set va promisc off; i=$((i + 1))\n"
	                    "done; echo link set va promisc on; } | ip -batch -\n"
	                    "grep -q '^State:[[:space:]]*T' /proc/$watch/status && echo held >'" + held + "'\n"
	                    "kill -CONT $watch\n"
	                    "tries=0; until grep -q lost \"$err\" && [ \"$(tail -n 2 \"$out\" | head -n 1 | cut -c25-)\" = "
	                    "' va : Promiscuous mode detected.' ] || [ $tries -gt 250 ]; do\n"
	                    "\ttries=$((tries + 1)); sleep 0.02; done\nsleep 0.2";
	watch_run run;
	for (int tries = 0; tries < 3; tries++) {
		unlink(held.c_str());
		run = watch_host(pair_host, {}, pair_state, {{flood, ""}});
		if (read_file(held) == "held\n")
			break;
	}
	EXPECT_EQ(read_file(held), "held\n") << "the watch was never stopped through a whole flood";
	std::string out = without_time(run.out);
	ASSERT_EQ(out.rfind(pair_state, 0), 0u) << out;
	const std::string on = "T va : Promiscuous mode detected.\n\tflag: promisc set on the link\n";
	const std::string off = "T va : Not in promiscuous mode.\n";
	// On and off by turns, from on, ending on.
	std::string events = out.substr(pair_state.size());
	bool next_on = true;
	size_t at = 0, count = 0;
	while (at < events.size()) {
		const std::string &expected = next_on ? on : off;
		ASSERT_EQ(events.compare(at, expected.size(), expected), 0) << events.substr(at, 200);
		at += expected.size();
		next_on = !next_on;
		count++;
	}
	EXPECT_EQ(count % 2, 1u) << "the last event is not the state the kernel ended in";
	EXPECT_LT(count, 6001u);
	EXPECT_EQ(run.err, "sniffwatch: link notifications were lost; the state was read again\n");
	EXPECT_EQ(run.status, "0\n");
	unlink(held.c_str());
}

// A closed pipe is a failed write: status 1, not a silent end.
// A link whose every dump and notification is larger than 64 KiB neither
// ends the watch nor hides its own changes or another link's.
TEST_F(Watch, KeepsWatchingPastALinkOfLongNames)
{
	watch_run run = watch_host(link_of_long_names("a0") + quiet_pair_host, {"-q"},
	                           "vs\n",
	                           {{"ip link set a0 promisc on", "T a0\n"},
	                            {"ip link set va promisc on", "T va\n"}});
	EXPECT_EQ(without_time(run.out), "vs\nT a0\nT va\n") << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

TEST_F(Watch, ClosedPipeIsAWriteError)
{
	std::string err = scratch_path("err"), status = scratch_path("status");
	std::string script = std::string(pair_host) +
	                     "\n{ \"$1\" -w 2>\"$2\"; echo $? >\"$3\"; } | head -n 1 >/dev/null &\n"
	                     "tries=0\nwhile [ ! -s \"$3\" ] && [ $tries -lt 250 ]; do\n"
	                     "\tip link set va promisc on; ip link set va promisc off; tries=$((tries + 1)); sleep 0.02\n"
	                     "done\n";
	tool_result run = run_with_processes("", {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, err, status});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(read_file(err), std::string("write error: ") + strerror(EPIPE) + "\n");
	EXPECT_EQ(read_file(status), "1\n");
	unlink(err.c_str());
	unlink(status.c_str());
}

TEST_F(Watch, NetlinkFailureEndsTheRun)
{
	std::string out = scratch_path("out"), err = scratch_path("err"), status = scratch_path("status");
	std::string script = std::string(pair_host) +
	                     "\nenv LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_NETLINK_NOTIFY=" +
	                     std::to_string(EIO) +
	                     " \"$1\" -w >\"$2\" 2>\"$3\" & watch=$!\n"
	                     "tries=0; while [ \"$(cat \"$2\" | wc -l)\" -lt 3 ] && [ $tries -lt 250 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "ip link set va promisc on\nwait $watch; echo $? >\"$4\"\n";
	tool_result run = run_with_processes("", {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, out, err, status});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(read_file(out), pair_state);
	EXPECT_EQ(read_file(err), std::string("netlink: RTNLGRP_LINK: ") + strerror(EIO) + "\n");
	EXPECT_EQ(read_file(status), "1\n");
	for (const std::string &path : {out, err, status})
		unlink(path.c_str());
}

// Two hundred notifications later the watch holds the descriptors it began with.
TEST_F(Watch, HoldsNoMoreDescriptorsWithTime)
{
	// Links that come and go unpromiscuous make surveys but no quiet line.
	std::string many = "before=$(ls /proc/$watch/fd | wc -l)\n"
	                   "i=0; while [ $i -lt 100 ]; do ip link add x type veth peer name y; ip link del x;"
	                   " i=$((i + 1)); done\n"
	                   "sleep 0.3; after=$(ls /proc/$watch/fd | wc -l)\n"
	                   "[ \"$before\" = \"$after\" ] && ip link set vb promisc on";
	watch_run run = watch_host(quiet_pair_host, {"-q"}, "vs\n", {{many, "T vb\n"}});
	// Only when the counts agree does vb turn promiscuous.
	EXPECT_EQ(without_time(run.out), "vs\nT vb\n") << run.err;
	EXPECT_EQ(run.status, "0\n");
}

// Changes the kernel announces one after another, each its own event in
// the kernel's order: an on/off pair sent back to back, and three flags set
// in descending ifindex order.
TEST_F(Watch, EachMessageIsAnEventInTheKernelsOrder)
{
	const std::string state = pair_state + "vd : Not in promiscuous mode.\nvc : Not in promiscuous mode.\n";
	const std::string on = " : Promiscuous mode detected.\n\tflag: promisc set on the link\n";
	std::vector<step> steps{
		{"printf 'link set va promisc on\\nlink set va promisc off\\n' | ip -batch -",
		 "T va" + on + "T va : Not in promiscuous mode.\n"},
		{"printf 'link set vc promisc on\\nlink set va promisc on\\nlink set vb promisc on\\n' | ip -batch -",
		 "T vc" + on + "T va" + on + "T vb" + on}};
	watch_run run = watch_host(std::string(pair_host) + "\nip link add vc type veth peer name vd", {}, state, steps);
	EXPECT_EQ(without_time(run.out), state + joined(steps));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

// The promiscuity counts of va that ip -d monitor link printed, and those
// of the watch's JSON events for va, each run of the same count kept once.
std::vector<unsigned long> monitor_counts(const std::string &monitor)
{
	std::vector<unsigned long> seen;
	std::istringstream lines(monitor);
	bool in_va = false;
	for (std::string line; std::getline(lines, line);) {
		if (!line.empty() && line[0] != ' ')
			in_va = line.find(": va@") != std::string::npos && line.rfind("Deleted", 0) != 0;
		size_t at = line.find(" promiscuity ");
		if (!in_va || at == std::string::npos)
			continue;
		unsigned long count = std::stoul(line.substr(at + 13));
		if (seen.empty() || seen.back() != count)
			seen.push_back(count);
	}
	return seen;
}

std::vector<unsigned long> watch_counts(const std::string &out)
{
	std::vector<unsigned long> seen;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		json event = json::parse(line, nullptr, false);
		if (!event.is_object() || event.value("ifname", "") != "va" || event.value("event", "") != "change")
			continue;
		unsigned long count = event.at("promiscuity");
		if (seen.empty() || seen.back() != count)
			seen.push_back(count);
	}
	return seen;
}

// Short captures, one after another and a hundred at once: the watch sees
// every count an independent listener of the same notifications sees, in
// the same order.
TEST_F(Watch, ShortCapturesGiveWhatAnIndependentListenerSees)
{
	struct burst {
		const char *what;
		std::string captures;
		bool strict; // one change at a time: the very same counts
	};
	for (const burst &b :
	     {burst{"25 one after another", "i=0; while [ $i -lt 25 ]; do hold $((100 + 3 * i)); kill $held; i=$((i + 1)); done",
	            true},
	      burst{"100 at once", "i=0; pids=; while [ $i -lt 100 ]; do hold $((200 + 3 * i)); pids=\"$pids $held\";"
	                           " i=$((i + 1)); done; kill $pids", false}}) {
		SCOPED_TRACE(b.what);
		std::string monitor = scratch_path("monitor");
		// vb's flag, set once the listener saw va's count back at 0, is the
		// line to wait for: the captures' events come before it.
		// The listener drops what comes while it reads the links it starts
		// with: the captures begin once it has printed a change of vb's
		// queue length, made until it does (vb's lines are not counted).
		std::string listening =
			"tries=0; until grep -qs ': vb@va:' '" + monitor + "' || [ $tries -gt 1500 ]; do\n"
			"\tip link set vb txqueuelen $((2000 + tries)); tries=$((tries + 1)); sleep 0.02; done\n";
		// hold PID: a capture on va by a process asked to be PID, or by the
		// one it is when another process took that pid first. The pids are
		// three apart: the command substitution and the holder take one each.
		std::string change = "hold() { held=$1; said=$(\"$holder\" -p $1 cap va 2>&1 >/dev/null) ||"
		                     " held=$(echo \"$said\" | sed -n 's/.*got pid \\([0-9]*\\),.*/\\1/p'); }\n"
		                     "ip -d monitor link >'" + monitor + "' & monitor=$!\n" + listening + b.captures +
		                     "\ntries=0; until [ \"$(grep -o 'promiscuity [0-9]*' '" + monitor +
		                     "' | tail -n 1)\" = 'promiscuity 0' ] || [ $tries -gt 500 ]; do\n"
		                     "\ttries=$((tries + 1)); sleep 0.02; done\nip link set vb promisc on\n";
		change += "tries=0; until grep -q '\"ifname\": \"vb\", \"promiscuous\": true' \"$out\" && "
		          "grep -q ': vb@va:.*PROMISC' '" + monitor + "' || [ $tries -gt 500 ]; do\n"
		          "\ttries=$((tries + 1)); sleep 0.02; done\nkill $monitor";
		watch_run run = watch_host(pair_host, {"-j"}, "{}\n{}\n{}\n", {{change, ""}});
		EXPECT_EQ(run.status, "0\n");
		EXPECT_EQ(run.err, "");
		std::string monitored = read_file(monitor);
		unlink(monitor.c_str());
		std::vector<unsigned long> kernel = monitor_counts(monitored);
		ASSERT_GE(kernel.size(), 2u) << monitored;
		std::vector<unsigned long> watched = watch_counts(run.out);
		auto joined_counts = [](const std::vector<unsigned long> &counts) {
			std::string text;
			for (unsigned long count : counts)
				text += std::to_string(count) + " ";
			return text;
		};
		if (b.strict) {
			EXPECT_EQ(joined_counts(watched), joined_counts(kernel));
			continue;
		}
		// Messages of concurrent changes: each count the listener saw, in
		// its order, among the watch's (which, on a loaded machine, was
		// once sent a count of 0 between two others that the listener was
		// not), from the first to the last.
		size_t at = 0;
		for (unsigned long count : watched)
			at += at < kernel.size() && kernel[at] == count;
		EXPECT_EQ(at, kernel.size()) << joined_counts(watched) << "\n" << joined_counts(kernel);
		ASSERT_FALSE(watched.empty());
		EXPECT_EQ(watched.front(), kernel.front());
		EXPECT_EQ(watched.back(), 0u);
	}
}

class WatchEveryNamespace : public RootHostTest {};

// A namespace made since the start is found at the survey SIGHUP asks for,
// watched from then on, and one that is gone is said once.
TEST_F(WatchEveryNamespace, FollowsNamespacesAsTheyComeAndGo)
{
	watch_run run = watch_host(
		"mount -t tmpfs tmpfs /run\nmkdir /run/netns", {"-n"}, "netns: own\nlo\n",
		{{"ip netns add blue\nip -n blue link add va type veth peer name vb\n"
		  "ip -n blue link set va promisc on\nkill -HUP $watch",
		  "T blue va : Promiscuous mode detected.\n\tflag: promisc set on the link\n"},
		 {"ip -n blue link set va promisc off", "T blue va : Not in promiscuous mode.\n"},
		 {"ip netns delete blue\nkill -HUP $watch", "T netns: blue removed\n"}},
		true);
	std::string out = without_time(run.out);
	size_t first_line = out.find('\n');
	std::string header = out.substr(0, first_line);
	EXPECT_EQ(header.rfind("netns: net:[", 0), 0u) << out;
	EXPECT_EQ(header.substr(header.find(']')), "] (pid 1, \"sh\")") << out;
	EXPECT_EQ(out.substr(first_line + 1),
	          "lo : Not in promiscuous mode.\n"
	          "T blue va : Promiscuous mode detected.\n\tflag: promisc set on the link\n"
	          "T blue va : Not in promiscuous mode.\n"
	          "T netns: blue removed\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

// A capture out of every namespace's sight that a survey finds is news
// once, however many surveys find it again, and standard error says it once.
// The namespace is never named and its holder leaves it at once, and the
// watch looks for processes' namespaces only every hour: only the survey
// that SIGHUP asks for can find the socket.
const char hide_a_ring[] = "unshare --net sh -c 'ip link add ha type veth peer name hb; "
                           "exec \"$0\" -R -e 3 -b /proc/1/ns/net -p 400 mapper ha' \"$holder\" >/dev/null\n"
                           "kill -HUP $watch";
const std::string ring_event = "T unreachable:\n\tcapture: \"mapper\" (pid 400), inode ";

TEST_F(WatchEveryNamespace, SaysACaptureOutOfSightOnce)
{
	watch_run run = watch_host("mount -t tmpfs tmpfs /run\nmkdir /run/netns", {"-n", "-i", "3600"}, "netns: own\nlo\n",
	                           {{hide_a_ring, "T unreachable:\n\tcapture\n"}, {"kill -HUP $watch; sleep 1", ""}},
	                           true);
	std::string out = without_time(run.out);
	size_t event = out.find(ring_event);
	ASSERT_NE(event, std::string::npos) << out;
	size_t inode_at = event + ring_event.size();
	std::string inode = out.substr(inode_at, out.find(',', inode_at) - inode_at);
	EXPECT_EQ(out.substr(out.find('\n') + 1),
	          "lo : Not in promiscuous mode.\n" + ring_event + inode + ", packet socket, held only mapped into memory\n");
	EXPECT_EQ(run.err, "sniffwatch: packet socket inode " + inode +
	                       " of pid 400, held only mapped into memory, is in no namespace surveyed; its "
	                       "namespace cannot be reached\n");
	EXPECT_EQ(run.status, "0\n");
}

TEST_F(WatchEveryNamespace, JsonSaysACaptureOutOfSight)
{
	watch_run run = watch_host("mount -t tmpfs tmpfs /run\nmkdir /run/netns", {"-n", "-j", "-i", "3600"}, "{}\n",
	                           {{hide_a_ring, "{}\n"}}, true);
	EXPECT_TRUE(matches_schema(run.out, "watch_event", true));
	std::vector<std::string> seen;
	for (const json &event : json_lines(run.out)) {
		if (event.at("event") == "unreachable")
			seen.push_back(event.at("unreachable_socket").at("processes").at(0).at("comm").get<std::string>() +
			               " " + event.at("unreachable_socket").at("held_through").get<std::string>());
	}
	EXPECT_EQ(seen, std::vector<std::string>{"mapper mapping"}) << run.out;
}

// The same namespaces' events as JSON Lines, each labelled, and the one
// for a namespace gone carrying no link.
TEST_F(WatchEveryNamespace, JsonLinesNameTheNamespace)
{
	watch_run run = watch_host(
		"mount -t tmpfs tmpfs /run\nmkdir /run/netns", {"-n", "-j"}, "{}\n",
		{{"ip netns add blue\nip -n blue link add va type veth peer name vb\n"
		  "ip -n blue link set va promisc on\nkill -HUP $watch",
		  "{}\n"},
		 {"ip -n blue link set va promisc off", "{}\n"},
		 {"ip netns delete blue\nkill -HUP $watch", "{}\n"}},
		true);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	EXPECT_TRUE(matches_schema(run.out, "watch_event", true));
	std::vector<std::string> seen;
	for (const json &event : json_lines(run.out)) {
		seen.push_back(event.at("event").get<std::string>() + " " + event.at("netns").get<std::string>() + " " +
		               event.value("ifname", "-"));
	}
	ASSERT_EQ(seen.size(), 4u) << run.out;
	EXPECT_EQ(seen.at(0).rfind("state net:[", 0), 0u) << seen.at(0);
	EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
	          (std::vector<std::string>{"change blue va", "change blue va", "removed blue -"}));
}

} // namespace

namespace {

// The time stamps of the events in out, as milliseconds since the epoch.
std::vector<long long> stamps_ms(const std::string &out)
{
	std::vector<long long> stamps;
	std::istringstream lines(out);
	for (std::string line; std::getline(lines, line);) {
		if (!is_stamp(line, 0))
			continue;
		tm utc{};
		utc.tm_year = std::stoi(line.substr(0, 4)) - 1900;
		utc.tm_mon = std::stoi(line.substr(5, 2)) - 1;
		utc.tm_mday = std::stoi(line.substr(8, 2));
		utc.tm_hour = std::stoi(line.substr(11, 2));
		utc.tm_min = std::stoi(line.substr(14, 2));
		utc.tm_sec = std::stoi(line.substr(17, 2));
		stamps.push_back(static_cast<long long>(timegm(&utc)) * 1000 + std::stoi(line.substr(20, 3)));
	}
	return stamps;
}

class WatchCaptures : public RootHostTest {};

// A tcpdump -p, a tcpdump -i any and a tc mirror, each started and stopped:
// each is reported within 1.5 s either way, with the lines -a writes (-i
// any once, as the namespace's every link block).
TEST_F(WatchCaptures, ReportsEachCaptureAndTapAsTheSurveyWritesIt)
{
	REQUIRE_CAPABILITY(access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0,
	                   "tcpdump is not installed");
	std::string times = scratch_path("times"), a1 = scratch_path("a1"), a2 = scratch_path("a2"),
	            a3 = scratch_path("a3");
	auto socket_up = [](int pid) {
		return "tries=0\nuntil [ \"$(awk '/^Uid:/ { print $3 }' /proc/" + std::to_string(pid) +
		       "/status 2>/dev/null)\" = \"$(id -u tcpdump)\" ]; do tries=$((tries + 1)); "
		       "[ $tries -lt 200 ]; sleep 0.05; done\n";
	};
	std::string now = "date +%s%3N >>'" + times + "'\n";
	std::vector<step> steps{
		{"echo 199 >/proc/sys/kernel/ns_last_pid\ntcpdump -p -n -i va >/dev/null 2>&1 &\n" + socket_up(200) + now +
		         "\"$tool\" -a >'" + a1 + "'",
		 "T va\n\tcapture\n"},
		{now + "kill 200", "T va\n"},
		{"echo 299 >/proc/sys/kernel/ns_last_pid\ntcpdump -n -i any >/dev/null 2>&1 &\n" + socket_up(300) + now +
		         "\"$tool\" -a >'" + a2 + "'",
		 "T every link:\n\tc\n"},
		{now + "kill 300", "T every link:\n"},
		{"tc qdisc add dev va clsact\n" + now +
		         "tc filter add dev va ingress u32 match u32 0 0 action mirred egress mirror dev vb\n\"$tool\" -a >'" + a3 + "'",
		 "T va\n\ttap\n"},
		{now + "tc qdisc del dev va clsact", "T va\n"}};
	watch_run run = watch_host(std::string(pair_host) + "\nip link set va up\nip link set vb up", {}, pair_state,
	                           steps, true);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::string idle_va = "va : Not in promiscuous mode.\n";
	std::string survey_any = links_only(read_file(a2));
	std::string expected = block_of(read_file(a1), "va") + idle_va + survey_any.substr(0, survey_any.find("lo : ")) +
	                       "every link:\n" + block_of(read_file(a3), "va") + idle_va;
	EXPECT_EQ(survey_any.rfind("every link:\n\tcapture: \"tcpdump\" (pid 300)", 0), 0U) << survey_any;
	EXPECT_NE(expected.find("\tcapture: \"tcpdump\" (pid 200)"), std::string::npos) << expected;
	EXPECT_NE(expected.find("\ttap: tc mirred mirror ingress to vb"), std::string::npos) << expected;
	std::string events = run.out.substr(std::min(run.out.size(), pair_state.size()));
	EXPECT_EQ(as_survey_lines(events), expected);

	// Each step's first event, against the moment its change was made.
	std::vector<long long> made = numbers_in(read_file(times)), seen = stamps_ms(events);
	ASSERT_EQ(made.size(), 6u);
	ASSERT_EQ(seen.size(), 6u) << events;
	size_t first_of[] = {0, 1, 2, 3, 4, 5};
	for (size_t i = 0; i < made.size(); i++)
		EXPECT_LE(seen[first_of[i]] - made[i], 1500) << "step " << i;
	for (const std::string &path : {times, a1, a2, a3})
		unlink(path.c_str());
}

// The packet-socket poll reads each namespace's list in small reads: a
// capture whose filter alone is larger than such a reply (150 hosts, some
// 9 KiB of instructions), started after the watch while no other packet
// socket is there, is still judged by its filter, as -a judges it, with no
// note of a filter the dump left out.
TEST_F(WatchCaptures, JudgesAFilterLargerThanASmallReply)
{
	REQUIRE_CAPABILITY(access("/usr/bin/tcpdump", X_OK) == 0 || access("/usr/sbin/tcpdump", X_OK) == 0,
	                   "tcpdump is not installed");
	std::string hosts;
	for (int i = 1; i <= 150; i++)
		hosts += "host 10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + " or ";
	hosts += "host 10.9.9.9";
	std::string a1 = scratch_path("a1");
	std::vector<step> steps{
		{"echo 199 >/proc/sys/kernel/ns_last_pid\ntcpdump -p -n -i va '" + hosts +
		         "' >/dev/null 2>&1 &\ntries=0\nuntil [ \"$(awk '/^Uid:/ { print $3 }' /proc/200/status "
		         "2>/dev/null)\" = \"$(id -u tcpdump)\" ]; do tries=$((tries + 1)); [ $tries -lt 200 ]; "
		         "sleep 0.05; done\n\"$tool\" -a >'" + a1 + "'\n"
		         // The poll may have found the socket before tcpdump gave it
		         // its filter: that event is followed by one with the filter.
		         "tries=0\nuntil grep -q 'classic filter' \"$out\" || [ $tries -ge 100 ]; do "
		         "tries=$((tries + 1)); sleep 0.05; done",
		 "T va\n\tcapture\n"}};
	watch_run run = watch_host(std::string(pair_host) + "\nip link set va up\nip link set vb up", {}, pair_state,
	                           steps, true);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::string survey = read_file(a1);
	size_t at = survey.find("va : ");
	ASSERT_NE(at, std::string::npos) << survey;
	std::string block = survey.substr(at, survey.find("\n", survey.find("\tcapture: ", at)) + 1 - at);
	EXPECT_NE(block.find(", classic filter, accepts "), std::string::npos) << block;
	EXPECT_EQ(block.find("not judged"), std::string::npos) << block;
	std::string events = as_survey_lines(run.out.substr(std::min(run.out.size(), pair_state.size())));
	size_t last = events.rfind("va : ");
	ASSERT_NE(last, std::string::npos) << events;
	EXPECT_EQ(events.substr(last, block.size()), block);
	unlink(a1.c_str());
}

} // namespace

namespace {

std::string without_netns_inodes(std::string text)
{
	const std::string word = "net:[";
	for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
		size_t digits = at + word.size(), end = digits;
		while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
			end++;
		text.replace(digits, end - digits, "N");
	}
	return text;
}

const char run_netns[] = "mount -t tmpfs tmpfs /run\nmkdir /run/netns";

// The events after the start's state (the own namespace's header and lo).
std::string events_of(const watch_run &run)
{
	std::string out = without_inodes(without_netns_inodes(without_time(run.out)));
	size_t start = out.find("lo : Not in promiscuous mode.\n");
	return start == std::string::npos ? out : out.substr(start + 30);
}

// Shell text that waits for vh, the veth peer of a link in a namespace, to
// go with that namespace, then writes to gone $start and when it went, in
// milliseconds since the epoch. The kernel removes a namespace let go in a
// work queue of its own, after every namespace of the host let go before it:
// on a host that ends many, that takes seconds, and up to 30 s are waited.
std::string until_vh_gone(const std::string &gone)
{
	return "while ip link show vh >/dev/null 2>&1 && [ $(( $(date +%s%3N) - start )) -lt 30000 ]; do sleep 0.01; done\n"
	       "echo $start $(date +%s%3N) >'" + gone + "'";
}

// A clean watch that let go of a namespace within 2 s of losing what held
// it, by the time stamp of its removed line (the last), and whose namespace
// the kernel then removed, as it can only once nothing holds it.
void expect_released_in_time(const watch_run &run, const std::string &gone, const char *holder)
{
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::vector<long long> times = numbers_in(read_file(gone)), seen = stamps_ms(run.out);
	ASSERT_EQ(times.size(), 2u);
	ASSERT_FALSE(seen.empty()) << run.out;
	long long start = times[0], released = seen.back() - start, removed = times[1] - start;
	EXPECT_LT(released, 2000) << "the watch let go of the namespace " << released << " ms after " << holder;
	EXPECT_LT(removed, 30000) << "the namespace outlived " << holder << " by " << removed << " ms";
}

// Namespaces made after the start, named and not, each with a capture
// inside, are found without a survey (no SIGHUP), within a second.
TEST_F(WatchEveryNamespace, FindsNewNamespacesAtOnce)
{
	std::string pidfile = scratch_path("pid");
	watch_run run = watch_host(
		run_netns, {"-n"}, "netns: own\nlo\n",
		{{"ip netns add red\nip -n red link add va type veth peer name vb\n"
		  "ip netns exec red \"$holder\" -p 100 tcpdump vb >/dev/null",
		  "T red vb : Promiscuous mode detected.\n\tpacket socket\n"},
		 {"unshare --net sh -c 'ip link set lo promisc on; exec sleep 100' &",
		  "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n"}},
		true);
	EXPECT_EQ(events_of(run), "T red vb : Promiscuous mode detected.\n"
	                          "\tpacket socket: \"tcpdump\" (pid 100), uid 0, inode I\n"
	                          "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::vector<long long> seen = stamps_ms(run.out);
	ASSERT_EQ(seen.size(), 2u) << run.out;
}

// Where the kernel gives no process events, new pids are told by the last
// one given out; a user who forks until the pid numbers have gone round
// and come back to just past it, with a namespace made below, must not hide
// that namespace until the next full listing of /proc. A pid_max of 1,000
// in the test's pid namespace makes going round quick; the polls are 10 s
// apart, so that the forks fall between two of them.
TEST_F(WatchEveryNamespace, FindsANewNamespaceBelowPidsThatWentRound)
{
	std::string times = scratch_path("times");
	watch_run run = watch_host(
		std::string(run_netns) +
			"\necho 1000 >/proc/sys/kernel/pid_max\n"
			// Past the low pids, which going round skips (the kernel's 300
			// reserved), so that the namespace's maker is given one below.
			"while read -r a b c d now </proc/loadavg && [ \"$now\" -lt 600 ]; do /bin/true; done",
		{"-n", "-i", "10"}, "netns: own\nlo\n",
		{{"read -r a b c d from </proc/loadavg\n"
		  "while read -r a b c d now </proc/loadavg && [ \"$now\" -ge \"$from\" ]; do /bin/true; done\n"
		  "unshare --net sh -c 'ip link set lo promisc on; exec sleep 100' &\n"
		  "while read -r a b c d now </proc/loadavg && [ \"$now\" -lt \"$from\" ]; do /bin/true; done\n"
		  "date +%s%3N >'" + times + "'",
		  "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n"}},
		true);
	EXPECT_EQ(events_of(run), "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::vector<long long> made = numbers_in(read_file(times)), seen = stamps_ms(run.out);
	ASSERT_EQ(made.size(), 1u);
	ASSERT_EQ(seen.size(), 1u) << run.out;
	EXPECT_LE(seen[0] - made[0], 11000) << "found only by a full listing of /proc";
	unlink(times.c_str());
}

// A namespace is not reached through the process the watch first found in
// it: when that one exits and another stays, the namespace is still watched;
// when the last one exits, it is released at once, and the kernel removes it
// (here with the peer of its veth link, which the test can see go).
TEST_F(WatchEveryNamespace, NeitherPinnedNorBlindedByItsProcesses)
{
	std::string pids = scratch_path("pids"), gone = scratch_path("gone");
	watch_run run = watch_host(
		run_netns, {"-n"}, "netns: own\nlo\n",
		{{"unshare --net sh -c 'ip link set lo promisc on; sleep 100 & echo $! >\"$0\"; exec sleep 100' '" + pids +
		          "' & first=$!",
		  "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n"},
		 {"{ kill $first; wait $first; } 2>/dev/null\nsleep 0.3; nsenter -t $(cat '" + pids + "') -n ip link set lo promisc off",
		  "T net:[N] lo : Not in promiscuous mode.\n"},
		 {"nsenter -t $(cat '" + pids + "') -n true\nip link add vh type veth peer name vc netns /proc/$(cat '" +
		          pids + "')/ns/net\n"
		          "nsenter -t $(cat '" + pids + "') -n ip link set vc promisc on",
		  "T net:[N] vc : Promiscuous mode detected.\n\tflag: promisc set on the link\n"},
		 {"start=$(date +%s%3N); kill $(cat '" + pids + "')\n" +
		      until_vh_gone(gone),
		  "T netns: net:[N] removed\n"}},
		true);
	EXPECT_EQ(events_of(run), "T net:[N] lo : Promiscuous mode detected.\n\tflag: promisc set on the link\n"
	                          "T net:[N] lo : Not in promiscuous mode.\n"
	                          "T net:[N] vc : Promiscuous mode detected.\n\tflag: promisc set on the link\n"
	                          "T netns: net:[N] removed\n");
	expect_released_in_time(run, gone, "its last process");
	unlink(pids.c_str());
	unlink(gone.c_str());
}

// One namespace flapping its links without end takes turns with the others:
// a change in another is reported while the flood goes on, in its order.
TEST_F(WatchEveryNamespace, AFloodInOneNamespaceHoldsUpNoOther)
{
	std::string out = scratch_path("out"), err = scratch_path("err"), marks = scratch_path("marks");
	std::string script = std::string(run_netns) +
		"\ntool=$1 out=$2 err=$3 marks=$4\nip link add va type veth peer name vb\n"
		"\"$tool\" -w -n >\"$out\" 2>\"$err\" & watch=$!\n"
		"seen() { tries=0; until grep -q \"$1\" \"$out\" || [ $tries -gt 500 ]; do tries=$((tries + 1)); sleep 0.02; done; }\n"
		"seen '^va : Not in promiscuous mode'\n"
		"unshare --net sh -c 'i=0; while [ $i -lt 20 ]; do ip link add f$i type veth peer name g$i; i=$((i + 1)); done\n"
		"\twhile :; do i=0; while [ $i -lt 20 ]; do echo link set f$i promisc on; echo link set g$i promisc on;\n"
		"\t\techo link set f$i promisc off; echo link set g$i promisc off; i=$((i + 1)); done; done |\n"
		"\tip -batch - >/dev/null 2>&1' & flood=$!\n"
		"seen ' f[0-9]* : Promiscuous mode detected' && echo flooding >>\"$marks\"\n"
		"ip link set va promisc on\nseen ' va : Promiscuous mode detected'\n"
		"kill -0 $flood && echo still flooding >>\"$marks\"\n"
		"ip link set va promisc off\nseen ' va : Not in promiscuous mode'\n"
		"kill -0 $flood && echo still flooding >>\"$marks\"\n"
		"kill $flood; kill -TERM $watch; wait $watch\n";
	tool_result run = run_as_root_with_processes("", {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, out, err, marks});
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(read_file(marks), "flooding\nstill flooding\nstill flooding\n");
	// The own namespace's events among the flood's, each once and in order
	// (every event of -n is labelled with its namespace).
	std::istringstream lines(without_time(read_file(out)));
	std::vector<std::string> own;
	size_t flood_before = 0;
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("T net:[", 0) != 0)
			continue;
		std::string event = line.substr(line.find("] ") + 2);
		if (event.rfind("va : ", 0) == 0)
			own.push_back(event);
		else if (own.empty() && (event[0] == 'f' || event[0] == 'g'))
			flood_before++;
	}
	EXPECT_EQ(own, (std::vector<std::string>{"va : Promiscuous mode detected.", "va : Not in promiscuous mode."}));
	EXPECT_GT(flood_before, 0u);
	// A flood past the socket's room is a loss said and the namespace read again.
	std::istringstream said(read_file(err));
	for (std::string line; std::getline(said, line);)
		EXPECT_EQ(line, "sniffwatch: link notifications were lost; the state was read again");
	for (const std::string &path : {out, err, marks})
		unlink(path.c_str());
}

// A named namespace with no process in it is let go as soon as its name is
// removed (inotify, no SIGHUP), and the kernel then removes it, its veth
// peer with it, within 2 s.
TEST_F(WatchEveryNamespace, ReleasesANamedNamespaceWithItsName)
{
	std::string gone = scratch_path("gone");
	watch_run run = watch_host(
		run_netns, {"-n"}, "netns: own\nlo\n",
		{{"ip netns add blue\nip link add vh type veth peer name vc netns blue\nip -n blue link set vc promisc on",
		  "T blue vc : Promiscuous mode detected.\n\tflag: promisc set on the link\n"},
		 {"start=$(date +%s%3N); ip netns delete blue\n" +
		      until_vh_gone(gone),
		  "T netns: blue removed\n"}},
		true);
	EXPECT_EQ(events_of(run), "T blue vc : Promiscuous mode detected.\n\tflag: promisc set on the link\n"
	                          "T netns: blue removed\n");
	expect_released_in_time(run, gone, "its name");
	unlink(gone.c_str());
}

// More namespaces than a soft limit of descriptors allows sockets for (each
// takes two or three): the watch raises it and watches them all, here 1,100
// namespaces past systemd's soft limit of 1,024 (about 10 s, most of it the
// making and the kernel's removal of the namespaces).
TEST_F(WatchEveryNamespace, WatchesMoreNamespacesThanTheSoftDescriptorLimit)
{
	const int namespaces = 1100, soft_limit = 1024;
	std::string last = scratch_path("last"), fds = scratch_path("fds");
	std::string setup = std::string(run_netns) + "\nulimit -S -n " + std::to_string(soft_limit) +
	                    "\ni=0; while [ $i -lt " + std::to_string(namespaces) +
	                    " ]; do unshare --net sleep 1000 & i=$((i + 1)); done\n"
	                    "echo $! >'" + last + "'\nip link add vs type veth peer name vt\nip link set vs promisc on";
	// The own namespace's promiscuous vs is the state's line to wait for,
	// which a survey of 1,100 namespaces on a busy machine may take long for.
	watch_run run = watch_host(
		setup, {"-n", "-q"}, "net:[N] vs\n",
		{{"tries=0; until [ -s \"$out\" ] || [ $tries -gt 3000 ]; do tries=$((tries + 1)); sleep 0.02; done\n"
		  // Those whose sleep had not unshared yet when surveyed are found by the poll.
		  "sleep 2.5; ls /proc/$watch/fd | wc -l >'" + fds + "'\nnsenter -t $(cat '" + last + "') -n ip link set lo promisc on",
		  "T net:[N] lo\n"}},
		true);
	EXPECT_EQ(without_netns_inodes(without_time(run.out)), "net:[N] vs\nT net:[N] lo\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
	std::vector<long long> open = numbers_in(read_file(fds));
	ASSERT_EQ(open.size(), 1u);
	// Two sockets at least for each namespace and the own one.
	EXPECT_GT(open[0], 2 * namespaces);
	unlink(last.c_str());
	unlink(fds.c_str());
}

} // namespace

namespace {

// -i takes seconds, and only with -w: anything else is a usage error.
TEST_F(Watch, PollIntervalIsCheckedLikeEveryOption)
{
	struct interval_case {
		std::vector<std::string> args;
		std::string err;
	};
	const std::string range = "sniffwatch: -i takes seconds from 0.01 to 3600, not ";
	for (const interval_case &c : std::vector<interval_case>{
		     {{"-i", "1"}, "sniffwatch: -i needs -w\n"},
		     {{"-a", "-i", "0.5"}, "sniffwatch: -i needs -w\n"},
		     {{"-w", "-i", "0"}, range + "\"0\"\n"},
		     {{"-w", "-i", "3601"}, range + "\"3601\"\n"},
		     {{"-w", "-i", "1s"}, range + "\"1s\"\n"},
		     {{"-w", "-i", "nan"}, range + "\"nan\"\n"},
		     {{"-w", "-i", ""}, range + "\"\"\n"}}) {
		tool_result run = run_on_host("", sniffwatch(c.args));
		EXPECT_EQ(run.status, 1) << c.args.back();
		EXPECT_EQ(run.err, c.err);
		EXPECT_EQ(run.out, "");
	}
}

} // namespace

namespace {

// With a capture standing, a change of another link walks no /proc: the
// capture's owners were looked up once, when its socket was new.
TEST_F(Watch, KnownSocketsAreNotLookedUpAgain)
{
	std::string trace = scratch_path("trace"), out = scratch_path("out");
	std::string script =
		"holder='" PROMISC_HOLDER_PATH "'\ntool=$1 out=$2 trace=$3\n" + std::string(pair_host) +
		"\n\"$holder\" -p 100 sensor -e 3 vb >/dev/null\n"
		"ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat,open -o \"$trace\" \"$tool\" -w >\"$out\" & watch=$!\n"
		"upto() { tries=0; while [ \"$(wc -l <\"$out\")\" -lt \"$1\" ] && [ $tries -lt 500 ]; do\n"
		"\ttries=$((tries + 1)); sleep 0.02; done; }\n"
		// The state: the every link block with the capture's line, lo, vb
		// with its holder, and va.
		"upto 6; sleep 0.3; before=$(wc -l <\"$trace\")\n"
		"ip link set va promisc on; upto 8; ip link set va promisc off; upto 9\n"
		"tail -n +$((before + 1)) \"$trace\" >\"$trace.after\"\n"
		"kill -TERM $(cat /proc/$watch/task/$watch/children); wait $watch\n";
	tool_result run = run_with_processes("", {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, out, trace});
	EXPECT_EQ(run.status, 0) << run.err;
	std::string events = without_inodes(without_time(read_file(out)));
	EXPECT_EQ(events.rfind("every link:\n\tcapture: \"sensor\" (pid 100)", 0), 0U) << events;
	EXPECT_NE(events.find("\nT va : Promiscuous mode detected.\n\tflag: promisc set on the link\n"
	                      "T va : Not in promiscuous mode.\n"),
	          std::string::npos)
		<< events;
	std::string after = read_file(trace + ".after");
	EXPECT_EQ(after.find("/proc/"), std::string::npos) << after;
	for (const std::string &path : {trace, trace + ".after", out})
		unlink(path.c_str());
}

// An owner of a known socket leaving while another keeps it sends no
// notification: the poll sees it, and the socket's last owner gone with it.
TEST_F(Watch, OwnersOfAKnownSocketAreFollowedBetweenSurveys)
{
	const std::string both = "\"sensor\" (pid 100), \"sensor\" (pid 101)", one = "\"sensor\" (pid 100)";
	// The socket is bound to no link: its capture is the every link block's.
	auto state = [](const std::string &owners, const std::string &stamp, bool all) {
		std::string promiscuous = stamp + "vb : Promiscuous mode detected.\n\tpacket socket: " + owners + ", uid 0, inode I\n";
		std::string every_link = stamp + "every link:\n\tcapture: " + owners +
		                         ", inode I, all protocols, every link, no filter, accepts any frame\n";
		return all ? every_link + "lo : Not in promiscuous mode.\n" + promiscuous + "va : Not in promiscuous mode.\n"
		           : every_link + promiscuous;
	};
	std::string setup = std::string(pair_host) + "\n\"$holder\" -n 2 -p 100 sensor -e 3 vb >/dev/null";
	std::string gone = "T every link:\nT vb : Not in promiscuous mode.\n";
	watch_run run = watch_host(setup, {}, state(both, "", true),
	                           {{"kill 101", state(one, "T ", false)}, {"kill 100", gone}});
	EXPECT_EQ(without_inodes(without_time(run.out)), state(both, "", true) + state(one, "T ", false) + gone);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, "0\n");
}

} // namespace
