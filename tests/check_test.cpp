// contrib/check_sniffwatch, the monitoring plugin, run against the real tool
// on real hosts, and against stand-ins for a tool that fails or hangs.
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// Ahead of every setup: hold [promisc_holder's arguments] starts a holder.
std::string with_holders(const std::string &setup)
{
	// Adjacent literals join at compile time, so the holder's path sits inside single quotes in
	// the shell function. "$@" hands arguments on unsplit, which the cases with spaces, bars and
	// control bytes in a command name depend on. The function ends in a newline, so a setup, even
	// an empty one, starts on a line of its own.
	return "hold() { '" PROMISC_HOLDER_PATH "' \"$@\" >/dev/null; }\n" + setup;
}

// A stand-in for the tool: a script with this body.
std::string stand_in(const std::string &body)
{
	std::string path = scratch_path("stand-in-sniffwatch");
	FILE *script = fopen(path.c_str(), "w");
	// A failed open is recorded without stopping the test: the fatal ASSERT macros need a function
	// returning void, and this one returns the path.
	if (script == nullptr) {
		ADD_FAILURE() << "fopen " << path;
		return path;
	}
	// The body goes in through %s, so a percent sign in it stays as written. The first line lets
	// the script be executed directly by its path, and the tool's arguments arrive as "$@", which
	// the bodies used here pass on.
	fprintf(script, "#!/bin/sh\n%s\n", body.c_str());
	// Closing comes before any run: it flushes the buffered text, and Linux refuses to execute a
	// file that is still open for writing.
	fclose(script);
	// fopen creates files without execute permission, and the check answers "is not an executable
	// file" for a tool that it cannot execute.
	chmod(path.c_str(), 0700);
	return path;
}

// sniffwatch with its kernel requests failing as injection says.
std::string failing(const std::string &injection)
{
	// env takes the injection as one NAME=VALUE word beside LD_PRELOAD. For
	// "INJECT_NETLINK_SOCKET=0:24" the script becomes exec env LD_PRELOAD='library'
	// 'INJECT_NETLINK_SOCKET=0:24' 'sniffwatch' "$@". The exec leaves no shell between the check
	// and the tool, so the exit status is the tool's own.
	return "exec env LD_PRELOAD='" INJECT_LIBRARY_PATH "' '" + injection + "' '" SNIFFWATCH_PATH
	       "' \"$@\"";
}

// Serves as a PATH entry for finding the tool by name, and as the start of an allowlist path that
// must not match.
std::string tool_directory()
{
	std::string tool = SNIFFWATCH_PATH;
	// Cuts before the last slash, so "/b/sniffwatch" gives "/b". Without a slash rfind returns
	// npos and the whole name comes back.
	return tool.substr(0, tool.rfind('/'));
}

// In command and out, @tool@ stands for the tool: sniffwatch itself, or
// with a stand-in body, that script.
struct check_case {
	// Shown when a case fails, through PrintTo.
	const char *what;
	// Shell lines that prepare the host; they may call hold, which with_holders defines ahead of
	// them.
	std::string setup;
	std::vector<std::string> command;
	// The complete standard output, final newline included, as it is compared for equality.
	std::string out;
	// In the cases here 1 goes with a WARNING line, 2 with CRITICAL, and 3 with UNKNOWN, the
	// version and the help.
	int status;
	// The default lets a case leave this out. Empty selects the real sniffwatch, so an empty
	// script cannot be asked for.
	std::string stand_in_body = "";
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// check_case. Without it a failure would show the bytes of the struct.
void PrintTo(const check_case &c, std::ostream *os) { *os << c.what; }

// Carries the parameter for the TEST_P below and also serves a plain TEST_F, which has no
// parameter and so must not call GetParam.
class MonitoringCheck : public ProcessHostTest, public testing::WithParamInterface<check_case> {};

TEST_P(MonitoringCheck, PrintsOneLineAndThePluginStatus)
{
	// The parameter is shared and const, so the command and the expected output are copied below
	// before @tool@ is replaced in them.
	const check_case &c = GetParam();
	std::string tool = c.stand_in_body.empty() ? SNIFFWATCH_PATH : stand_in(c.stand_in_body);
	std::vector<std::string> command = c.command;
	// Matches a whole word: an argument that merely contains @tool@ stays as it is.
	for (std::string &word : command)
		if (word == "@tool@")
			word = tool;
	tool_result run = run_with_processes(with_holders(c.setup), command);
	std::string out = c.out;
	if (size_t at = out.find("@tool@"); at != std::string::npos)
		out.replace(at, 6, tool);
	// Comparing the full text, not a part of it, makes a second line of output fail the case. That
	// is what catches a command name whose newline got through.
	EXPECT_EQ(run.out, out);
	// A message from the shell or from the tool would land here, so a run that gives the right
	// line but complains on the side still fails.
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, c.status);
	if (!c.stand_in_body.empty())
		unlink(tool.c_str());
}

// Points the check at the tool under test and leaves the path open: check({"-t", "1"}) gives the
// check's path, -p, @tool@, -t, 1, and the test body fills in @tool@. Used by a command that skips
// the substitution, the placeholder would be taken for a tool's name.
std::vector<std::string> check(const std::vector<std::string> &args)
{
	std::vector<std::string> command{CHECK_SNIFFWATCH_PATH, "-p", "@tool@"};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

// Adds no -p, for cases that bring their own or that end before a tool is needed, such as -V, -h
// and the bad command lines.
std::vector<std::string> check_alone(const std::vector<std::string> &args)
{
	std::vector<std::string> command{CHECK_SNIFFWATCH_PATH};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

// Where the coreutils are not: a PATH of only what the check needs besides
// timeout, made by the command and removed after it.
std::vector<std::string> check_without_timeout(const std::vector<std::string> &args)
{
	// After the script, "sh" becomes $0 and the words from the check's path on become "$@", so
	// args can be appended at the end. The new PATH is set through env for the check alone; the
	// script's own rm still resolves by the old one. The status is saved before the cleanup, as
	// otherwise the exit status would be that of rm. A tool the check comes to need must be added
	// to the loop's list.
	std::vector<std::string> command{
		"/bin/sh", "-c",
		"bin=$(mktemp -d) && for t in awk mktemp rm head sleep; do ln -s \"$(command -v $t)\" \"$bin\"; done\n"
		"env PATH=\"$bin\" \"$@\"; status=$?; rm -rf \"$bin\"; exit $status",
		"sh", CHECK_SNIFFWATCH_PATH, "-p", "@tool@"};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

// Compared whole for -h and as a prefix for --help, so a new option has to be added here as well
// as to the option list in the help test.
const std::string usage =
	"Usage: check_sniffwatch [-n] [-u] [-x [NETNS/]IFNAME]... [-X COMM]... [-t SECONDS] [-p PATH] [-V] [-h]\n";
// The check's runs here are in user namespaces, whose root cannot read the
// host's BPF programs: no capture seen is no all-clear then.
const std::string unsurveyed_none =
	"SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n";

// Ends in a newline so that a case can append more setup. It is a char array, and adding a literal
// to it would not compile, hence the std::string(pair) in the cases. Only va is set up; vb stays
// down.
const char pair[] = "ip link add va type veth peer name vb\nip link set va up\n";
// Attaching pa to the bridge makes the kernel put it in promiscuous mode. The cases expect that to
// count as structural and not as a capture.
const char bridge_port[] = "ip link add br0 type bridge\nip link add pa type veth peer name pb\n"
                           "ip link set pa master br0\n";
// A survey that never ends: its first rtnetlink request waits an hour. No
// env(1), which a PATH without the coreutils lacks.
const std::string stalled_survey = "INJECT_NETLINK_STALL=0:1 LD_PRELOAD='" INJECT_LIBRARY_PATH
                                   "' exec '" SNIFFWATCH_PATH "' \"$@\"";

// Performance data reads value;warn;crit;min, so promiscuous=1;;0;0 is past its critical limit of
// 0, while structural=1;;;0 has no limit and cannot alert. Links are counted, not holders: with pa
// a bridge port that tcpdump also holds, and va flagged and held twice, the line has promiscuous=2
// and structural=0, and names tcpdump once for va. An excused link moves from the first count to
// the second: -X sensor beside a bridge port gives 0 and 2.
INSTANTIATE_TEST_SUITE_P(Plugin, MonitoringCheck, testing::Values(
	check_case{"ok on an empty host", "", check({}), unsurveyed_none, 1},
	check_case{"ok with links, none promiscuous", std::string(pair) + "ip addr add 10.0.0.1/24 dev va",
	           check({}), unsurveyed_none, 1},
	check_case{"a bridge port only", bridge_port, check({}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; promiscuous: pa (bridge port) | promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0\n", 1},
	check_case{"a capture program", std::string(pair) + "hold -p 100 tcpdump va", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"the flag", std::string(pair) + "ip link set vb promisc on", check({}),
	           "SNIFFWATCH CRITICAL - capture: vb (flag); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"capture beside a bridge port, each link once",
	           std::string(bridge_port) + pair + "ip link set va promisc on\nhold -p 100 tcpdump va\n"
	                                             "hold -p 200 tcpdump va\nhold -p 300 tcpdump pa",
	           check({}),
	           "SNIFFWATCH CRITICAL - capture: pa (packet socket \"tcpdump\", bridge port), "
	           "va (flag, packet socket \"tcpdump\"); BPF programs not surveyed | promiscuous=2;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"an allowlisted sensor", std::string(bridge_port) + pair + "hold -p 100 sensor va",
	           check({"-X", "sensor"}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; promiscuous: pa (bridge port), va (allowed packet socket \"sensor\") "
	           "| promiscuous=0;;0;0 structural=2;;;0 captures=0;;0;0\n", 1},
	check_case{"a sensor allowlisted, another capture not",
	           std::string(pair) + "hold -p 100 sensor va\nhold -p 200 tcpdump vb",
	           check({"-X", "sensor", "-X", "ids"}),
	           "SNIFFWATCH CRITICAL - capture: vb (packet socket \"tcpdump\"); also: va (allowed packet socket \"sensor\"); BPF programs not surveyed "
	           "| promiscuous=1;;0;0 structural=1;;;0 captures=0;;0;0\n", 2},
	check_case{"one command of a shared socket allowlisted",
	           std::string(pair) + "hold -n 2 -p 100 -c tcpdump sensor va", check({"-X", "sensor"}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"sensor\",\"tcpdump\"); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"allowlisted links", std::string(pair) + "ip link set va promisc on\nhold -p 100 tcpdump vb",
	           check({"-x", "va", "-x", "vb"}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; promiscuous: vb (allowed packet socket \"tcpdump\"), va (allowed flag) "
	           "| promiscuous=0;;0;0 structural=2;;;0 captures=0;;0;0\n", 1},
	check_case{"500 aliases on one link counted once",
	           host_with_addresses(500) + "\nip link set va promisc on", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (flag); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"names cannot end the line or start the perfdata",
	           std::string(pair) + "hold -p 100 \"$(printf 'a|b\\nc\\033')\" va", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"a\\x7cb\\nc\\x1b\"); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"tool found on PATH", std::string(pair) + "ip link set va promisc on",
	           {"env", "PATH=" + tool_directory() + ":/usr/bin:/bin", CHECK_SNIFFWATCH_PATH},
	           "SNIFFWATCH CRITICAL - capture: va (flag); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"tool fails", pair, check({}),
	           "SNIFFWATCH UNKNOWN - netlink: RTM_GETLINK: Too many open files\n", 3,
	           failing("INJECT_NETLINK_SOCKET=0:24")},
	check_case{"survey times out", "", check({"-t", "1"}),
	           "SNIFFWATCH UNKNOWN - the survey timed out after 1 seconds\n", 3, stalled_survey},
	check_case{"survey times out where timeout is missing", "", check_without_timeout({"-t", "1"}),
	           "SNIFFWATCH UNKNOWN - the survey timed out after 1 seconds\n", 3, stalled_survey},
	check_case{"tool answers in time where timeout is missing", std::string(pair) + "ip link set va promisc on",
	           check_without_timeout({}),
	           "SNIFFWATCH CRITICAL - capture: va (flag); BPF programs not surveyed | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	check_case{"tool missing", "", check_alone({"-p", "/nonexistent/sniffwatch"}),
	           "SNIFFWATCH UNKNOWN - /nonexistent/sniffwatch is not an executable file\n", 3},
	check_case{"tool not on PATH", "", check_alone({"-p", "sniffwatch-not-installed"}),
	           "SNIFFWATCH UNKNOWN - sniffwatch-not-installed not found on PATH\n", 3},
	check_case{"version", "", check_alone({"-V"}), "check_sniffwatch 2.0.0\n", 3},
	check_case{"help", "", check_alone({"-h"}), usage, 3},
	check_case{"sniffwatch run by the name check_sniffwatch", "",
	           {"/bin/sh", "-c", "d=$(mktemp -d) && ln -s '" SNIFFWATCH_PATH "' \"$d/check_sniffwatch\" && "
	            "\"$d/check_sniffwatch\" -V; s=$?; rm -rf \"$d\"; exit $s"},
	           "check_sniffwatch 2.0.0\n", 3},
	check_case{"sniffwatch --check", "", {SNIFFWATCH_PATH, "--check", "-x"},
	           "SNIFFWATCH UNKNOWN - -x needs an argument\n", 3}),
	case_name<check_case>);

// The sleep that a holder's second process runs, by the path the kernel
// shows as its executable.
std::string sleep_executable()
{
	// /usr/bin is tried first. realpath returns null for a path that does not exist, which moves
	// on to the next candidate, and otherwise follows symbolic links: where /bin is a link to
	// /usr/bin, both candidates give /usr/bin/sleep.
	for (const char *candidate : {"/usr/bin/sleep", "/bin/sleep"})
		if (char *path = realpath(candidate, nullptr)) {
			// realpath allocated the buffer, so the path is copied into a string before the buffer
			// is freed.
			std::string found = path;
			free(path);
			return found;
		}
	// Reached when neither candidate resolves; the cases that start a sleep then fail on their own
	// output.
	return "/usr/bin/sleep";
}
// Worked out once at start-up and used both to start the sleep and as an -X argument, so the two
// paths agree.
const std::string sleeps = sleep_executable();
// A socket held by promisc_holder, named COMM, and by a sleep.
std::string shared_with_sleep(const std::string &comm)
{
	// The double quotes keep the second process's command line one argument, and the single quotes
	// inside protect the path when that line is read by a shell. Its exec puts sleep in the
	// shell's place, so the socket's other holder shows as "sleep". comm is appended unquoted and
	// must be one plain word.
	return std::string(pair) + "hold -n 2 -C \"exec '" + sleeps + "' 1000\" -e 3 -B va " + comm;
}

// A capture receives every protocol (-e 3) with no filter; a listener
// receives one protocol that is not IP, as LLDP (0x88cc) and EAPOL (0x888e)
// agents do.
const std::string no_alert = " | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n";
// A raw string, so that printf and not the compiler decodes the escapes. It needs the delimiter sh
// because the text itself contains )" and a plain raw string would end there. The name comes to 8
// bytes: q, a quote, a backslash, a tab, a newline, the byte 0x80, a bar and x. That is under the
// 15 a command name can hold, so nothing is cut off.
const std::string hostile_comm = R"sh(hold -e 3 -B va "$(printf 'q"\\\t\n\200|x')")sh";
// The command quoted as the survey's text quotes it (the quote, backslash,
// tab and newline escaped, the stray byte as \x80), and the bar, which
// would start the perfdata, as \x7c.
const std::string hostile_text = "\"q\\\"\\\\\\t\\n\\x80\\x7cx\"";

// captures counts sockets while the text names links: two tcpdump on va, one dumpcap on vb and one
// tshark on every link give captures=4 and three entries. A capture that also makes its link
// promiscuous counts in both figures but is named once. An allowlisted one leaves the count and
// stays in the text as "allowed". A shared socket is excused when both of its holders are, by
// executable or by command: "sensor" and "sleep" with just the first allowed is still CRITICAL.
INSTANTIATE_TEST_SUITE_P(Captures, MonitoringCheck, testing::Values(
	check_case{"a tap that mirrors a link", std::string(pair) + "tc qdisc add dev va clsact\n"
	           "tc filter add dev va ingress u32 match u32 0 0 action mirred egress mirror dev vb",
	           check({}),
	           "SNIFFWATCH CRITICAL - capture: va (tc mirred); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a tap on an allowlisted link", std::string(pair) + "tc qdisc add dev va clsact\n"
	           "tc filter add dev va ingress u32 match u32 0 0 action mirred egress mirror dev vb",
	           check({"-x", "va"}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed tc mirred)" + no_alert, 1},
	check_case{"a capture on a link", std::string(pair) + "hold -e 3 -B va tcpdump", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a cooked capture of every link", std::string(pair) + "hold -e 3 -d tcpdump", check({}),
	           "SNIFFWATCH CRITICAL - capture: * (packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"an IPv6 capture", std::string(pair) + "hold -e 0x86dd -B vb tcpdump", check({}),
	           "SNIFFWATCH CRITICAL - capture: vb (packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"listeners never alert",
	           std::string(pair) + "hold -e 0x88cc -B va lldpd\nhold -e 0x888e wpa_supplicant", check({}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed" + no_alert, 1},
	check_case{"a listener beside a capture",
	           std::string(pair) + "hold -e 0x88cc -B va lldpd\nhold -e 3 -B vb tcpdump", check({}),
	           "SNIFFWATCH CRITICAL - capture: vb (packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a promiscuous capture named once", std::string(pair) + "hold -e 3 -B va tcpdump va", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=1;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"captures counted by socket, links in the survey's order",
	           std::string(pair) + "hold -e 3 -B va tcpdump\nhold -e 3 -B va tcpdump\nhold -e 3 -B vb dumpcap\n"
	                               "hold -e 3 tshark",
	           check({}),
	           "SNIFFWATCH CRITICAL - capture: vb (packet socket \"dumpcap\"), va (packet socket \"tcpdump\"), "
	           "* (packet socket \"tshark\"); BPF programs not surveyed | promiscuous=0;;0;0 structural=0;;;0 captures=4;;0;0\n", 2},
	check_case{"a capture beside a bridge port", std::string(bridge_port) + pair + "hold -e 3 -B va tcpdump",
	           check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"tcpdump\"); also: pa (bridge port); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=1;;;0 captures=1;;0;0\n", 2},
	check_case{"a capture allowlisted by command", std::string(pair) + "hold -e 3 -B va sensor",
	           check({"-X", "sensor"}), "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket \"sensor\")" + no_alert, 1},
	check_case{"a capture allowlisted by executable", std::string(pair) + "hold -e 3 -B va sensor\nhold -e 3 ids",
	           check({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket \"sensor\"), * (allowed packet socket \"ids\")" +
	           no_alert, 1},
	check_case{"a promiscuous holder allowlisted by executable", std::string(pair) + "hold -p 100 sensor va",
	           check({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; promiscuous: va (allowed packet socket \"sensor\") "
	           "| promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0\n", 1},
	check_case{"an executable's path matches whole, not its directory or its name",
	           std::string(pair) + "hold -e 3 -B va promisc_holder",
	           check({"-X", tool_directory() + "/tests/", "-X", "/usr/sbin/promisc_holder"}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"promisc_holder\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a shared socket with one executable allowlisted", shared_with_sleep("sensor"),
	           check({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"sensor\",\"sleep\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a shared socket allowlisted by executable and command", shared_with_sleep("sensor"),
	           check({"-X", PROMISC_HOLDER_PATH, "-X", "sleep"}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket \"sensor\",\"sleep\")" + no_alert, 1},
	check_case{"a shared socket allowlisted by both executables", shared_with_sleep("sensor"),
	           check({"-X", sleeps, "-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket \"sensor\",\"sleep\")" + no_alert, 1},
	check_case{"a capture allowlisted by link, one of every link not",
	           std::string(pair) + "hold -e 3 -B va tcpdump\nhold -e 3 any", check({"-x", "va", "-x", "*"}),
	           "SNIFFWATCH CRITICAL - capture: * (packet socket \"any\"); also: va (allowed packet socket \"tcpdump\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"an allowlisted capture beside a bridge port",
	           std::string(bridge_port) + pair + "hold -e 3 -B va sensor", check({"-X", "sensor"}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; promiscuous: pa (bridge port); allowed: va (allowed packet socket \"sensor\") "
	           "| promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0\n", 1},
	check_case{"a hostile command cannot end the line", std::string(pair) + hostile_comm, check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket " + hostile_text +
	           "); BPF programs not surveyed | promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a hostile command allowlisted by its executable", std::string(pair) + hostile_comm,
	           check({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket " + hostile_text + ")" + no_alert, 1},
	check_case{"controls that reorder or start a sequence are escaped",
	           std::string(pair) + "hold -e 3 -B va \"$(printf 'a\\342\\200\\256b\\302\\233c')\"", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"a\\xe2\\x80\\xaeb\\xc2\\x9bc\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"a command cannot pose as the words around it",
	           std::string(pair) + "hold -e 3 -B va 'x); OK - no'", check({}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"x); OK - no\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	// Another file mounted over the allowlisted path in a mount namespace of
	// its own: the path it runs from reads the same, the file is not.
	check_case{"an executable allowlisted by its file, not its path",
	           std::string(pair) + "copy=$(mktemp) && cp '" PROMISC_HOLDER_PATH "' \"$copy\" && chmod 755 \"$copy\"\n"
	           "unshare --mount sh -c \"mount --bind $copy '" PROMISC_HOLDER_PATH "' && "
	           "'" PROMISC_HOLDER_PATH "' -e 3 -B va sensor >/dev/null\"\nrm -f \"$copy\"",
	           check({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH CRITICAL - capture: va (packet socket \"sensor\"); BPF programs not surveyed "
	           "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	check_case{"an executable allowlisted where timeout is missing", std::string(pair) + "hold -e 3 -B va sensor",
	           check_without_timeout({"-X", PROMISC_HOLDER_PATH}),
	           "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; allowed: va (allowed packet socket \"sensor\")" + no_alert, 1}),
	case_name<check_case>);

// --help: the usage line, then each of its options on a line of its own,
// status 3 as for -h; once a plugin line said it was an unknown option.
TEST_F(MonitoringCheck, HelpIsTheUsageAndEachOption)
{
	tool_result run = run_on_host("", check_alone({"--help"}));
	// In the plugin convention 3 is UNKNOWN, so a service set up by mistake to ask for help does
	// not look healthy.
	EXPECT_EQ(run.status, 3);
	EXPECT_EQ(run.err, "");
	// rfind with position 0 can match at the start alone, which makes this a prefix test. It is an
	// ASSERT because counting option lines in some other output would only add noise.
	ASSERT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
	// The trailing space ends the option's name, so a longer option that begins with the same
	// letters is not counted for it.
	for (const char *option : {"-n ", "-u ", "-x ", "-X ", "-t ", "-p ", "-V ", "-h ", "--help "}) {
		// Starts again from 0 for each option, as the count is compared with 1 after the scan.
		size_t lines = 0;
		// Looks at the text after each newline, which leaves out the usage line, where the options
		// also appear. An option counts when it follows exactly two spaces, or six where a long
		// option stands without a short one. For "-n " the first comparison covers 2 + 3 = 5
		// characters. After the final newline at + 1 equals the size, which compare accepts as an
		// empty rest.
		for (size_t at = run.out.find('\n'); at != std::string::npos; at = run.out.find('\n', at + 1))
			lines += run.out.compare(at + 1, 2 + strlen(option), std::string("  ") + option) == 0 ||
			         run.out.compare(at + 1, 6 + strlen(option), std::string("      ") + option) == 0;
		// Exactly one: 0 means that the option is undocumented, 2 that it is described twice.
		EXPECT_EQ(lines, 1u) << option << " in\n" << run.out;
	}
}

// A bad command line, each: the reason in one plugin line, status 3, and
// nothing run. The last arguments decide whether the rest was accepted: a
// tool that cannot be run is the first thing after the command line.
struct argument_case {
	// Names the case in a failure, as in check_case.
	const char *what;
	// Run as it stands: there is no @tool@ substitution here, so a placeholder would reach the
	// check literally.
	std::vector<std::string> command;
	// The text between "SNIFFWATCH UNKNOWN - " and the newline; the test adds both.
	std::string reason;
};
void PrintTo(const argument_case &c, std::ostream *os) { *os << c.what; }

// Its runs go through run_on_host with an empty setup, as a command line can be judged without
// links or holders.
class BadArguments : public NamespaceTest, public testing::WithParamInterface<argument_case> {};

TEST_P(BadArguments, AreOnePluginLineWithTheReason)
{
	const argument_case &c = GetParam();
	tool_result run = run_on_host("", c.command);
	// Equality over the full output also shows that the reason is given once and that no usage
	// text follows it.
	EXPECT_EQ(run.out, "SNIFFWATCH UNKNOWN - " + c.reason + "\n");
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 3);
}

// Ends in a space because a case appends the refused value in quotes. An empty value thus reads
// "not ''".
const std::string not_seconds = "-t takes a whole number of seconds above 0, not ";
// Linux keeps a command name in 16 bytes with the ending null, which leaves 15. "sensor-sixteen-b"
// has 16 and is refused, "sensor-fifteen-" has 15 and passes. The longer
// /usr/local/sbin/a-long-sensor-name passes too, as the limit is for command names and not for an
// executable's path.
const std::string never_matches = " can never match: a command name has at most 15 bytes";
// Seeing this reason proves that the options before it were accepted, since the check got as far
// as looking for the tool.
const std::string no_tool = "/nonexistent/sniffwatch is not an executable file";

// In a UTF-8 locale, where bash counts characters and the kernel bytes.
std::vector<std::string> check_in_bash_utf8(const std::vector<std::string> &args)
{
	// LC_ALL overrides the other locale settings, and naming bash runs the script under it
	// whatever its first line says. The case with eight two-byte letters needs both: a count of
	// characters gives 8 and would accept the name, a count of bytes gives 16 and refuses it.
	std::vector<std::string> command{"env", "LC_ALL=C.UTF-8", "bash", CHECK_SNIFFWATCH_PATH};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

// An option takes the next word as its value: in -x va -X, va belongs to -x and it is -X that
// lacks an argument. After -- the word -x is an operand, not an option. Values with a control byte
// are described and not repeated, since echoing them would put that byte into the plugin line.
INSTANTIATE_TEST_SUITE_P(Plugin, BadArguments, testing::Values(
	argument_case{"timeout zero", check_alone({"-t", "0"}), not_seconds + "'0'"},
	argument_case{"timeout a fraction", check_alone({"-t", "1.5"}), not_seconds + "'1.5'"},
	argument_case{"timeout with a unit", check_alone({"-t", "5s"}), not_seconds + "'5s'"},
	argument_case{"timeout with a leading zero", check_alone({"-t", "010"}), not_seconds + "'010'"},
	argument_case{"timeout negative", check_alone({"-t", "-1"}), not_seconds + "'-1'"},
	argument_case{"timeout empty", check_alone({"-t", ""}), not_seconds + "''"},
	argument_case{"timeout missing", check_alone({"-n", "-t"}), "-t needs an argument"},
	argument_case{"link missing", check_alone({"-x"}), "-x needs an argument"},
	argument_case{"command missing", check_alone({"-x", "va", "-X"}), "-X needs an argument"},
	argument_case{"tool missing", check_alone({"-p"}), "-p needs an argument"},
	argument_case{"tool empty", check_alone({"-p", ""}), "-p takes the tool's name or path, not an empty argument"},
	argument_case{"unknown option", check_alone({"-y"}), "unknown option -y"},
	argument_case{"unknown option after good ones", check_alone({"-n", "-x", "va", "-q"}), "unknown option -q"},
	argument_case{"unknown control byte option", check_alone({"-\033"}), "unknown option, a control byte"},
	argument_case{"operand", check_alone({"eth0"}), "no operands are taken, but 'eth0' was given"},
	argument_case{"operand after the options", check_alone({"-n", "--", "-x"}),
	              "no operands are taken, but '-x' was given"},
	argument_case{"operand with a control byte", check_alone({"a\033[2J"}),
	              "no operands are taken, but a value that is not printable was given"},
	argument_case{"link with a newline", check_alone({"-x", "va\nvb"}), "-x takes no newline"},
	argument_case{"link empty", check_alone({"-x", ""}), "-x takes a name, not an empty argument"},
	argument_case{"command with a newline", check_alone({"-X", "cap\nture"}), "-X takes no newline"},
	argument_case{"command of 16 bytes", check_alone({"-X", "sensor-sixteen-b"}),
	              "-X 'sensor-sixteen-b'" + never_matches},
	argument_case{"command of 8 characters and 16 bytes", check_in_bash_utf8({"-X", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}),
	              "-X '\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9'" + never_matches},
	argument_case{"command of 15 bytes accepted", check_alone({"-X", "sensor-fifteen-", "-p", "/nonexistent/sniffwatch"}),
	              no_tool},
	argument_case{"long executable path accepted",
	              check_alone({"-X", "/usr/local/sbin/a-long-sensor-name", "-p", "/nonexistent/sniffwatch"}), no_tool}),
	case_name<argument_case>);

// -n, as root in a mount namespace of its own with a private /run/netns.
class MonitoringCheckOfEveryNamespace : public RootHostTest {};

// One run of the check on a host with every namespace: its arguments, line
// and status.
struct check_run {
	// Just the arguments that follow -p and the tool; expect_runs puts those two in front.
	std::vector<std::string> args;
	std::string out;
	// Here 0 occurs too, as these runs can end in OK: their expected lines have no note of BPF
	// programs left unsurveyed.
	int status;
};

// Passes the host's setup along with each run, so a run does not depend on what an earlier one
// left behind and the list can be reordered.
void expect_runs(const std::string &host, const std::vector<check_run> &runs)
{
	for (const check_run &r : runs) {
		// No BPF program of the host: those are the machine's, which other runs load.
		std::string tool = sniffwatch_without_host_bpf();
		// Built inside the loop because the tool's path is new for each run and is deleted after
		// it.
		std::vector<std::string> command{CHECK_SNIFFWATCH_PATH, "-p", tool};
		command.insert(command.end(), r.args.begin(), r.args.end());
		tool_result run = run_as_root_with_processes(host, command);
		// Removed before the comparisons, so the file is gone whatever their outcome.
		unlink(tool.c_str());
		// The runs of a list share this source line, so the arguments are printed to tell which
		// one failed.
		EXPECT_EQ(run.out, r.out) << testing::PrintToString(r.args);
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, r.status);
	}
}

// Both namespaces have a link called va, and only the one in blue is promiscuous. A check that
// dropped the namespace from the name would report or excuse the wrong link.
TEST_F(MonitoringCheckOfEveryNamespace, NamesLinksByNamespaceAndAllowlistsOne)
{
	// The tmpfs covers /run in this mount namespace, so ip netns finds an empty /run/netns and the
	// names of the machine's own namespaces stay out of the result.
	const std::string host = "mount -t tmpfs tmpfs /run\nmkdir /run/netns\nip netns add blue\n"
	                         "ip -n blue link add va type veth peer name vb\n"
	                         "ip -n blue link set va promisc on\nip link add va type veth peer name vb\n";
	// Without -n the host's own va is quiet and the answer is OK. With -n blue/va turns it
	// CRITICAL; -x blue/va moves that link from promiscuous=1 to structural=1, while -x red/va
	// matches nothing and leaves the alert in place.
	const std::vector<check_run> runs = {
		{{}, "SNIFFWATCH OK - no link in promiscuous mode | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n", 0},
		{{"-n"}, "SNIFFWATCH CRITICAL - capture: blue/va (flag) | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
		{{"-n", "-x", "blue/va"},
		 "SNIFFWATCH OK - no capture; promiscuous: blue/va (allowed flag) | promiscuous=0;;0;0 structural=1;;;0 captures=0;;0;0\n", 0},
		{{"-n", "-x", "red/va"},
		 "SNIFFWATCH CRITICAL - capture: blue/va (flag) | promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	};
	expect_runs(host, runs);
}

// Captures in two named namespaces, each named NETNS/IFNAME, a capture on
// every link of one as NETNS/*, which no link allowlisted excuses; with an
// executable allowlisted, the JSON of every namespace is read.
TEST_F(MonitoringCheckOfEveryNamespace, NamesCapturesByNamespace)
{
	// The first argument is the namespace; shift drops it, so that "$@" holds just the holder's
	// arguments. The hold function cannot be used for this, as it starts its holder in the current
	// namespace.
	const std::string hold_in = "hold_in() { n=$1; shift; ip netns exec $n '" PROMISC_HOLDER_PATH "' \"$@\" >/dev/null; }\n";
	// The function comes first because later lines call it. blue gets a capture bound to no link,
	// red one bound to va and a listener for a single protocol, which is not expected in any of
	// the lines below.
	const std::string host = hold_in + "mount -t tmpfs tmpfs /run\nmkdir /run/netns\n"
	                                   "for n in blue red; do ip netns add $n\n"
	                                   "ip -n $n link add va type veth peer name vb; done\n"
	                                   "hold_in blue -e 3 any\nhold_in red -e 3 -B va tcpdump\n"
	                                   "hold_in red -e 0x88cc lldpd\n";
	const std::vector<check_run> runs = {
		{{}, "SNIFFWATCH OK - no link in promiscuous mode | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n", 0},
		{{"-n"},
		 "SNIFFWATCH CRITICAL - capture: blue/* (packet socket \"any\"), red/va (packet socket \"tcpdump\") "
		 "| promiscuous=0;;0;0 structural=0;;;0 captures=2;;0;0\n", 2},
		{{"-n", "-x", "red/va", "-x", "blue/*", "-x", "blue/va"},
		 "SNIFFWATCH CRITICAL - capture: blue/* (packet socket \"any\"); also: red/va (allowed packet socket \"tcpdump\") "
		 "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
		{{"-n", "-X", PROMISC_HOLDER_PATH},
		 "SNIFFWATCH OK - no capture; allowed: blue/* (allowed packet socket \"any\"), red/va (allowed packet socket \"tcpdump\") "
		 "| promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n", 0},
	};
	expect_runs(host, runs);
}

// A capture in a namespace that an unprivileged user made in a user
// namespace of their own, its veth pair inside it: that user's traffic
// alone, named with its owner, and CRITICAL only with -u; once a link of it
// leads to the host's namespace, CRITICAL.
TEST_F(MonitoringCheckOfEveryNamespace, NamesAUsersOwnNamespaceWithItsOwner)
{
	// Asked ahead of the setup, which uses setpriv to give up root; a failure there would
	// otherwise look like a wrong answer from the check.
	REQUIRE_CAPABILITY(run_on_host("", {"setpriv", "--version"}).status == 0, "setpriv is not installed");
	// setpriv switches to uid 65534 without extra groups, so the namespaces made next belong to an
	// ordinary user. Mapping that user to root inside is what permits creating links there. Such a
	// namespace has no name of its own: the loop looks for the process called tcpdump and attaches
	// its network namespace as "user", with ${pid#/proc/} cutting "/proc/123" down to "123".
	const std::string host =
		"mount -t tmpfs tmpfs /run\nmkdir /run/netns\n"
		"setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user --net "
		"sh -c \"ip link add va type veth peer name vb && ip link set va up && "
		"exec '" PROMISC_HOLDER_PATH "' -e 3 -B va tcpdump\" >/dev/null\n"
		"for pid in /proc/[0-9]*; do [ \"$(cat $pid/comm)\" = tcpdump ] && ip netns attach user ${pid#/proc/}; done\n";
	// The same capture twice: without -u it is named with its owner but not counted, so captures=0
	// and the status is 0. With -u it is counted, so captures=1 and the status is 2.
	expect_runs(host, {
		{{"-n"}, "SNIFFWATCH OK - no capture; in users' own namespaces: user/va (packet socket \"tcpdump\", owner uid "
		         "65534) | promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n", 0},
		{{"-n", "-u"}, "SNIFFWATCH CRITICAL - capture: user/va (packet socket \"tcpdump\", owner uid 65534) "
		               "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	});
	// h0 stays in the host's namespace and its peer h1 goes into user, so traffic from outside can
	// reach it. The expected line then has no owner and is CRITICAL without -u. The link has to
	// come after the setup above, which is what gives the namespace the name used here.
	expect_runs(host + "ip link add h0 type veth peer name h1 netns user\n", {
		{{"-n"}, "SNIFFWATCH CRITICAL - capture: user/va (packet socket \"tcpdump\") "
		         "| promiscuous=0;;0;0 structural=0;;;0 captures=1;;0;0\n", 2},
	});
}

} // namespace
