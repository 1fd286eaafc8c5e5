// The real binary on hosts that their other users made hostile: what an
// unprivileged user or a careless administrator can put in the tool's way,
// and that it must survey past, in throwaway namespaces.
#include <cctype>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

const std::string long_names = link_of_long_names("a0");

// Whether out has a line that starts with start, holds within and ends with end.
bool has_line(const std::string &out, const std::string &start, const std::string &within,
              const std::string &end)
{
	size_t at = 0;
	for (size_t line_end; (line_end = out.find('\n', at)) != std::string::npos; at = line_end + 1) {
		std::string line = out.substr(at, line_end - at);
		if (line.rfind(start, 0) == 0 && line.find(within) != std::string::npos &&
		    line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
			return true;
	}
	return false;
}

// Whether some object within document is link name, promiscuous or not as said.
bool has_link(const json &document, const std::string &name, bool promiscuous)
{
	if (document.is_object() && document.value("ifname", "") == name &&
	    document.value("promiscuous", !promiscuous) == promiscuous)
		return true;
	if (document.is_structured())
		for (const json &item : document)
			if (has_link(item, name, promiscuous))
				return true;
	return false;
}

enum class answer { text, json, metrics };

struct long_names_case {
	const char *what;
	std::vector<std::string> args;
	answer form;
	bool every_netns; // a0 in a namespace of its own, made by an unprivileged user
};
void PrintTo(const long_names_case &c, std::ostream *os) { *os << c.what; }

class LongNames : public ProcessHostTest, public testing::WithParamInterface<long_names_case> {};

// The link of long names does not hide va, promiscuous beside it or in
// another namespace; a0 itself is reported too. Made first, a0 shares the
// dump's first read with lo, more than 64 KiB in all.
TEST_P(LongNames, HideNoOtherLink)
{
	const long_names_case &c = GetParam();
	std::string setup = "ip link add va type veth peer name vb\nip link set va promisc on\n";
	tool_result run{};
	if (c.every_netns) {
		REQUIRE_CAPABILITY(geteuid() == 0, "needs root, to survey every namespace");
		// The user's namespace, kept by a sleeper once its links are made.
		setup = "mount -t tmpfs tmpfs /run\nip netns add blue\n"
		        "ip netns exec blue sh -c '" + setup + "'\n"
		        "cat >/run/names <<'EOF'\n" + long_names + "echo made\nexec sleep 1000\nEOF\n"
		        "setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user "
		        "--net sh /run/names >/run/made &\n"
		        "tries=0; until grep -q made /run/made || [ $tries -gt 500 ]; do\n"
		        "\ttries=$((tries + 1)); sleep 0.02; done\ngrep -q made /run/made\n";
		run = run_as_root_with_processes(setup, sniffwatch(c.args));
	} else {
		run = run_with_processes(long_names + setup, sniffwatch(c.args));
	}
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	switch (c.form) {
	case answer::text:
		EXPECT_NE(run.out.find("\nva : Promiscuous mode detected.\n"), std::string::npos) << run.out;
		EXPECT_NE(run.out.find("\na0 : Not in promiscuous mode.\n"), std::string::npos) << run.out;
		break;
	case answer::json: {
		json document = json::parse(run.out, nullptr, false);
		ASSERT_FALSE(document.is_discarded()) << run.out;
		EXPECT_TRUE(has_link(document, "va", true)) << run.out;
		EXPECT_TRUE(has_link(document, "a0", false)) << run.out;
		break;
	}
	case answer::metrics:
		EXPECT_TRUE(has_line(run.out, "sniffwatch_link_promiscuous{", "ifname=\"va\"", "} 1")) << run.out;
		EXPECT_TRUE(has_line(run.out, "sniffwatch_link_promiscuous{", "ifname=\"a0\"", "} 0")) << run.out;
		EXPECT_TRUE(has_line(run.out, "sniffwatch_scrape_duration_seconds ", "", "")) << run.out;
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(Surveys, LongNames, testing::Values(
	long_names_case{"every link", {"-a"}, answer::text, false},
	long_names_case{"json", {"-j"}, answer::json, false},
	long_names_case{"metrics", {"-m"}, answer::metrics, false},
	long_names_case{"every namespace", {"-n"}, answer::text, true},
	long_names_case{"every namespace as json", {"-n", "-j"}, answer::json, true},
	long_names_case{"every namespace as metrics", {"-m", "-n"}, answer::metrics, true}),
	case_name<long_names_case>);

// A capture whose descriptor its process closed once the socket's receive
// ring was mapped still has a holder: the process that maps it.
TEST_F(ProcessHostTest, ASocketHeldOnlyByItsMappedRingIsNamed)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_with_processes(
		with_holders(vars, "ip link add va type veth peer name vb\nhold ring -R -p 100 mapper va\n"),
		sniffwatch({"-a"}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	EXPECT_NE(run.out.find(expand("va : Promiscuous mode detected.\n"
	                              "\tpacket socket: \"mapper\" (pid 100), uid 0, inode @ring@\n",
	                              vars)),
	          std::string::npos)
		<< run.out;
	unlink(vars.c_str());
}

struct exited_leader_case {
	const char *what;
	const char *holder; // the holder's options before its command name
};
void PrintTo(const exited_leader_case &c, std::ostream *os) { *os << c.what; }

class ExitedLeader : public ProcessHostTest, public testing::WithParamInterface<exited_leader_case> {};

// A holder whose first thread has exited, a second living on: the leader's
// own descriptors and mappings read as none, and the thread, its table or
// its memory read in their stead, is named as the capture's holder.
TEST_P(ExitedLeader, HoldsASocketThatIsNamed)
{
	const exited_leader_case &c = GetParam();
	std::string vars = scratch_path("vars");
	tool_result run = run_with_processes(
		with_holders(vars, std::string("ip link add va type veth peer name vb\nhold ring ") + c.holder + " -p 100 mapper va\n"),
		sniffwatch({"-a"}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	EXPECT_NE(run.out.find(expand("va : Promiscuous mode detected.\n"
	                              "\tpacket socket: \"mapper\" (pid 101), uid 0, inode @ring@\n",
	                              vars)),
	          std::string::npos)
		<< run.out;
	unlink(vars.c_str());
}

INSTANTIATE_TEST_SUITE_P(Holders, ExitedLeader, testing::Values(
	exited_leader_case{"by a descriptor of its thread's table", "-Z"},
	exited_leader_case{"by a ring mapped, its descriptor closed", "-R -Z"}),
	case_name<exited_leader_case>);

struct reads_case {
	const char *what;
	bool long_names;
	size_t link_dumps; // how many times the link dump is sent
};
void PrintTo(const reads_case &c, std::ostream *os) { *os << c.what; }

class ReplyReads : public ProcessHostTest, public testing::WithParamInterface<reads_case> {};

// Every read takes a reply, none only peeks at its size; a reply larger than
// the reads were (a0's) is dropped and its dump asked for once more, with
// room for it, and nothing is lost.
TEST_P(ReplyReads, TakeEachReplyWithoutAPeek)
{
	const reads_case &c = GetParam();
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string trace = scratch_path("trace");
	std::string setup = std::string(c.long_names ? long_names : "") +
	                    "for i in $(seq 100); do echo \"link add x$i type veth peer name y$i\"; done | ip -b -\n"
	                    "ip link set x7 promisc on\n";
	tool_result run = run_with_processes(
		setup, as_child(under_strace(trace, {"-qq", "-e", "trace=sendto,recvmsg", "-e", "abbrev=none"}, {"-a"})));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_NE(run.out.find("\nx7 : Promiscuous mode detected.\n"), std::string::npos) << run.out;
	EXPECT_NE(run.out.find("\ny100 : Not in promiscuous mode.\n"), std::string::npos) << run.out;
	std::string calls = read_file(trace);
	size_t reads = 0, peeks = 0, link_dumps = 0;
	for (size_t at = 0, end; (end = calls.find('\n', at)) != std::string::npos; at = end + 1) {
		std::string line = calls.substr(at, end - at);
		if (line.rfind("recvmsg(", 0) == 0) {
			reads++;
			peeks += line.find("MSG_PEEK") != std::string::npos;
		}
		// strace names the type only once it knows the socket's protocol.
		link_dumps += line.rfind("sendto(", 0) == 0 && (line.find("nlmsg_type=RTM_GETLINK,") != std::string::npos ||
		                                                 line.find("nlmsg_type=0x12 ") != std::string::npos);
	}
	EXPECT_GT(reads, 0U) << calls;
	EXPECT_EQ(peeks, 0U) << calls;
	EXPECT_EQ(link_dumps, c.link_dumps) << calls;
	unlink(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, ReplyReads, testing::Values(
	reads_case{"links of ordinary names", false, 1},
	reads_case{"a link of long names among them", true, 2}),
	case_name<reads_case>);

} // namespace

namespace {

// What root, or a careless script, can leave under /run/netns, with the one
// line each makes: none of it is entered, blocks or hides blue.
struct named_file_case {
	const char *what;
	const char *make; // sh, in /run/netns
	const char *said;
};
void PrintTo(const named_file_case &c, std::ostream *os) { *os << c.what; }

const named_file_case named_files[] = {
	{"a FIFO", "mkfifo fifo", "netns fifo: not a network namespace\n"},
	{"a directory", "mkdir dir", "netns dir: not a network namespace\n"},
	{"a dangling link", "ln -s /nowhere dangling", "netns dangling: a symbolic link, not followed\n"},
	// blue is reported by its own name; another process's namespace by its process.
	{"a link to a namespace", "ln -s /run/netns/blue alias", "netns alias: a symbolic link, not followed\n"},
	{"a uts namespace", "touch uts && mount --bind /proc/self/ns/uts uts",
	 "netns uts: not a network namespace\n"}};

// The host of every run: blue, named, with va promiscuous, and the file.
std::string named_file_host(const named_file_case &c)
{
	return std::string("mount -t tmpfs tmpfs /run\nip netns add blue\n"
	                   "ip -n blue link add va type veth peer name vb\nip -n blue link set va promisc on\n"
	                   "(cd /run/netns && ") + c.make + ")\n";
}

// A run that would hang is ended, and says so in its status.
std::vector<std::string> bounded(const std::vector<std::string> &command)
{
	std::vector<std::string> words{"timeout", "-s", "KILL", "20"};
	words.insert(words.end(), command.begin(), command.end());
	return words;
}

class NamedFile : public RootHostTest, public testing::WithParamInterface<named_file_case> {};

TEST_P(NamedFile, IsOneLineAndTheRestIsSurveyed)
{
	const named_file_case &c = GetParam();
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-n"}, std::vector<std::string>{"-m", "-n"}}) {
		tool_result run = run_as_root_with_processes(named_file_host(c), bounded(sniffwatch(args)));
		EXPECT_EQ(run.err, c.said) << args.front();
		EXPECT_EQ(run.status, 1) << args.front();
		if (args.front() == "-n")
			EXPECT_NE(run.out.find("netns: blue\nlo : Not in promiscuous mode.\nvb : Not in promiscuous "
			                       "mode.\nva : Promiscuous mode detected.\n"),
			          std::string::npos)
				<< run.out;
		else
			EXPECT_TRUE(has_line(run.out, "sniffwatch_link_promiscuous{netns=\"blue\"", "ifname=\"va\"", "} 1"))
				<< run.out;
	}
}

// Traced: every file under /run/netns is first opened as a place only, not
// followed, whatever it turns out to be.
TEST_P(NamedFile, IsNeitherFollowedNorReadBeforeItIsKnown)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	const named_file_case &c = GetParam();
	std::string trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		named_file_host(c), bounded(under_strace(trace, {"-qq", "-e", "trace=open,openat"}, {"-n"})));
	EXPECT_EQ(run.status, 1) << run.err;
	std::string calls = read_file(trace);
	size_t opens = 0, at = 0;
	for (size_t line_end; (line_end = calls.find('\n', at)) != std::string::npos; at = line_end + 1) {
		std::string line = calls.substr(at, line_end - at);
		if (line.find("\"/run/netns/") == std::string::npos)
			continue;
		opens++;
		EXPECT_NE(line.find("O_PATH"), std::string::npos) << line;
		EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos) << line;
	}
	// blue's, found and entered, and the file's.
	EXPECT_GE(opens, 3u) << calls;
	unlink(trace.c_str());
}

// The watch says the same line, goes on watching blue, and ends at SIGTERM.
TEST_P(NamedFile, NeitherHoldsUpNorBlindsTheWatch)
{
	const named_file_case &c = GetParam();
	std::string out = scratch_path("watch-out"), status = scratch_path("watch-status");
	std::string script = "tool=$1 out=$2 status=$3\n"
	                     "\"$tool\" -w -n >\"$out\" 2>&1 & watch=$!\n"
	                     "tries=0; until grep -q '^va : Promiscuous' \"$out\" || [ $tries -gt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "ip -n blue link set va promisc off\n"
	                     "tries=0; until grep -q 'blue va : Not' \"$out\" || [ $tries -gt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "kill -TERM $watch\n"
	                     "tries=0; while kill -0 $watch 2>/dev/null && [ $tries -lt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "if kill -0 $watch 2>/dev/null; then kill -KILL $watch; echo hung >\"$status\"; "
	                     "else wait $watch; echo $? >\"$status\"; fi\n";
	tool_result run = run_as_root_with_processes(named_file_host(c),
	                                             {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, out, status});
	EXPECT_EQ(run.status, 0) << run.err;
	std::string said = read_file(out);
	EXPECT_EQ(read_file(status), "0\n") << said;
	EXPECT_NE(said.find(c.said), std::string::npos) << said;
	EXPECT_NE(said.find(" blue va : Not in promiscuous mode.\n"), std::string::npos) << said;
	unlink(out.c_str());
	unlink(status.c_str());
}

INSTANTIATE_TEST_SUITE_P(UnderRunNetns, NamedFile, testing::ValuesIn(named_files), case_name<named_file_case>);

// SIGTERM ends the watch while a survey is held up (here its socket dump,
// the second, that SIGHUP asks for): the survey holds nothing that the end
// of the run must wait for.
TEST(WatchEnding, ComesAtOnceInTheMiddleOfASurvey)
{
	REQUIRE_CAPABILITY(run_on_host("", {"true"}).status == 0, "cannot make a network namespace here");
	std::string log = scratch_path("log"), status = scratch_path("watch-status");
	std::string script = "log=$1 status=$2; shift 2\n"
	                     "\"$@\" -w >/dev/null 2>&1 & watch=$!\n"
	                     "tries=0; until grep -q socket \"$log\" || [ $tries -gt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "kill -HUP $watch\n"
	                     "tries=0; until grep -q stall \"$log\" || [ $tries -gt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "grep -q stall \"$log\" || echo 'no stall' >\"$status\"\n"
	                     "kill -TERM $watch\n"
	                     "tries=0; while kill -0 $watch 2>/dev/null && [ $tries -lt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "if kill -0 $watch 2>/dev/null; then kill -KILL $watch; echo hung >>\"$status\"; "
	                     "else wait $watch; echo $? >>\"$status\"; fi\n";
	std::vector<std::string> command{"/bin/sh", "-c", script, "sh", log, status};
	for (const std::string &word : injected({"INJECT_LOG=" + log, "INJECT_NETLINK_STALL=4:2"}))
		command.push_back(word);
	tool_result run = run_with_processes("", command);
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(read_file(status), "0\n");
	unlink(log.c_str());
	unlink(status.c_str());
}

} // namespace

namespace {

// A unit's setting, the words after KEY= on its line, or "" when it has none.
std::string unit_setting(const std::string &unit, const std::string &key)
{
	std::string text = "\n" + read_file(unit);
	size_t at = text.find("\n" + key + "=");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return text.substr(at, text.find('\n', at) - at);
}

// sh running sniffwatch -w -n under the words of a unit's sandbox until its
// output has a line matching pattern (or ten seconds pass), then ending it
// with SIGTERM: its output, its standard error and its status.
std::vector<std::string> watch_until(const std::string &pattern, const std::vector<std::string> &sandbox)
{
	std::string script = "\"$@\" -w -n >/run/out 2>/run/err & watch=$!\n"
	                     "tries=0; until grep -qs '" + pattern + "' /run/out || [ $tries -gt 500 ]; do\n"
	                     "\ttries=$((tries + 1)); sleep 0.02; done\n"
	                     "kill -TERM $watch; wait $watch; status=$?\ncat /run/out; cat /run/err >&2\n"
	                     "exit $status\n";
	std::vector<std::string> command{"/bin/sh", "-c", script, "sh"};
	command.insert(command.end(), sandbox.begin(), sandbox.end());
	command.emplace_back(SNIFFWATCH_PATH);
	return command;
}

// setpriv's words for the unit's sandbox of capabilities: its bounding set,
// the ambient ones it grants, and no new privileges if it says so.
std::vector<std::string> under_unit(const std::string &unit)
{
	std::string bounding = "-all", ambient = "-all";
	for (const auto &[key, list] : {std::pair<std::string, std::string *>{"CapabilityBoundingSet", &bounding},
	                                {"AmbientCapabilities", &ambient}}) {
		std::string words = unit_setting(unit, key) + " ";
		for (size_t at = 0, space; (space = words.find(' ', at)) != std::string::npos; at = space + 1) {
			std::string word = words.substr(at, space - at);
			if (word.rfind("CAP_", 0) != 0)
				continue;
			*list += ",+";
			for (char c : word.substr(4))
				*list += static_cast<char>(tolower(static_cast<unsigned char>(c)));
		}
	}
	std::vector<std::string> words{"setpriv", "--bounding-set=" + bounding, "--inh-caps=" + ambient,
	                               "--ambient-caps=" + ambient};
	if (unit_setting(unit, "NoNewPrivileges") == "yes")
		words.emplace_back("--no-new-privs");
	return words;
}

// A namespace that only a socket of pid 400 holds, its holder back in the
// tool's own, and in it ha held promiscuous.
const char socket_held_host[] = "mount -t tmpfs tmpfs /run\nip netns add hidden\n"
                                "ip -n hidden link add ha type veth peer name hb\n"
                                "ns hidden /run/netns/hidden\n"
                                "ip netns exec hidden \"$holder\" -b /proc/1/ns/net -p 400 ghost ha >/dev/null\n"
                                "ip netns delete hidden\n";

class UnitSandbox : public RootHostTest {};

// Each unit's command, run with exactly the capabilities its unit leaves it,
// surveys the namespace only a socket holds.
TEST_F(UnitSandbox, LeavesTheCommandEnoughToSurveyEveryNamespace)
{
	REQUIRE_CAPABILITY(run_on_host("", {"setpriv", "--version"}).status == 0,
	                   "setpriv is not installed (util-linux)");
	std::string vars = scratch_path("vars"), directory = scratch_path("textfiles");
	ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);

	std::vector<std::string> textfile = under_unit(TEXTFILE_UNIT_PATH);
	ASSERT_NE(textfile[1], "--bounding-set=-all") << "no CapabilityBoundingSet in " TEXTFILE_UNIT_PATH;
	textfile.insert(textfile.end(), {TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH, directory});
	tool_result survey = run_as_root_with_processes(with_holders(vars, socket_held_host), bounded(textfile));
	EXPECT_EQ(survey.status, 0) << survey.err;
	EXPECT_EQ(survey.err, "");
	std::string prom = read_file(directory + "/sniffwatch.prom");
	EXPECT_TRUE(has_line(prom, "sniffwatch_link_promiscuous{netns=\"net:[" + recorded(vars, "hidden") + "]\"",
	                     "ifname=\"ha\"", "} 1"))
		<< prom;
	unlink((directory + "/sniffwatch.prom").c_str());
	rmdir(directory.c_str());
	unlink(vars.c_str());

	std::vector<std::string> watch = under_unit(WATCH_UNIT_PATH);
	ASSERT_NE(watch[1], "--bounding-set=-all") << "no CapabilityBoundingSet in " WATCH_UNIT_PATH;
	std::vector<std::string> command = watch_until("^ha : Promiscuous", watch);
	tool_result watched = run_as_root_with_processes(with_holders(vars, socket_held_host), bounded(command));
	EXPECT_EQ(watched.status, 0) << watched.err;
	EXPECT_EQ(watched.err, "");
	EXPECT_NE(watched.out.find(expand("netns: net:[@hidden@] (held by a socket of pid 400, \"ghost\")\n", vars)),
	          std::string::npos)
		<< watched.out;
	EXPECT_NE(watched.out.find("\nha : Promiscuous mode detected.\n"), std::string::npos) << watched.out;
	unlink(vars.c_str());
}

// The system calls a unit's SystemCallFilter= lets through, written to path
// one a line: its groups expanded as this machine's systemd defines them,
// with @default, which systemd adds to every list of calls allowed.
void write_allowed_calls(const std::string &unit, const std::string &path)
{
	std::vector<std::string> command{
		"/bin/sh", "-c",
		"out=$1; shift\n"
		"expand() { for name; do case $name in\n"
		"  @*) expand $(systemd-analyze syscall-filter --no-pager \"$name\" | tail -n +2 | "
		"sed -e '/^ *#/d' -e 's/^ *//') ;;\n"
		"  *) echo \"$name\" ;;\n"
		"esac; done; }\n"
		"expand @default \"$@\" | sort -u >\"$out\"",
		"sh", path};
	std::string words = unit_setting(unit, "SystemCallFilter") + " ";
	for (size_t at = 0, space; (space = words.find(' ', at)) != std::string::npos; at = space + 1)
		if (space > at)
			command.push_back(words.substr(at, space - at));
	tool_result expanded = run_on_host("", command);
	ASSERT_EQ(expanded.status, 0) << expanded.err;
}

// The words that run a command under the unit's system-call filter. The
// leak checker stops the process's threads with ptrace(2), which no unit
// allows, so a sanitized build runs without it.
std::vector<std::string> under_filter(const std::string &unit, const std::string &allowed)
{
	std::vector<std::string> words;
#ifdef SNIFFWATCH_SANITIZED
	// LeakSanitizer stops the world through ptrace, which no unit allows.
	const char *asan_options = getenv("ASAN_OPTIONS");
	words = {"env", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":detect_leaks=0"};
#endif
	words.emplace_back(SECCOMP_RUN_PATH);
	std::string error = unit_setting(unit, "SystemCallErrorNumber");
	if (error == "EPERM")
		words.insert(words.end(), {"-e", "1"});
	else
		EXPECT_EQ(error, "") << "an error number this test does not know";
	words.push_back(allowed);
	return words;
}

// A tc BPF program that copies frames, one that hands none on (which only a
// program read through bpf(2) is known to do), and a capture of every link.
const char filtered_host[] = "ip link add va type veth peer name vb\nip link set va up\nip link set vb up\n"
                             "tc qdisc add dev va clsact\ntc qdisc add dev vb clsact\n"
                             "tc filter add dev va ingress bpf da obj \"$objects/tc_clone.o\" sec tc\n"
                             "tc filter add dev vb ingress bpf da obj \"$objects/tc_pass.o\" sec tc\n"
                             "hold cap -e 3 -p 300 tcpdump\n";

// Each unit's command, under its capabilities and its system-call filter as
// the unit applies it, still reads the BPF programs and finds the capture.
TEST_F(UnitSandbox, FilterLeavesTheSurveyItsSystemCalls)
{
	REQUIRE_CAPABILITY(run_on_host("", {"setpriv", "--version"}).status == 0,
	                   "setpriv is not installed (util-linux)");
	REQUIRE_CAPABILITY(run_on_host("", {"systemd-analyze", "--version"}).status == 0,
	                   "systemd-analyze is not installed (package systemd)");
	REQUIRE_CAPABILITY(std::string(SECCOMP_RUN_PATH) != "", "no kernel headers of x86-64's system calls");
	REQUIRE_CAPABILITY(access(BPF_PROGRAM_DIR "/tc_pass.o", R_OK) == 0,
	                   "the BPF programs were not built (needs clang)");
	std::string vars = scratch_path("vars"), allowed = scratch_path("allowed"),
	            directory = scratch_path("textfiles");
	std::string host = with_holders(vars, std::string("objects='" BPF_PROGRAM_DIR "'\n") + filtered_host);
	ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);

	write_allowed_calls(TEXTFILE_UNIT_PATH, allowed);
	std::vector<std::string> textfile = under_unit(TEXTFILE_UNIT_PATH);
	for (const std::string &word : under_filter(TEXTFILE_UNIT_PATH, allowed))
		textfile.push_back(word);
	textfile.insert(textfile.end(), {TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH, directory});
	tool_result survey = run_as_root_with_processes(host, bounded(textfile));
	EXPECT_EQ(survey.status, 0) << survey.err;
	EXPECT_EQ(survey.err, "");
	std::string prom = read_file(directory + "/sniffwatch.prom");
	EXPECT_TRUE(has_line(prom, "sniffwatch_link_captures{", "ifname=\"va\",kind=\"tc_bpf\"", "traffic=\"true\"} 1"))
		<< prom;
	EXPECT_TRUE(has_line(prom, "sniffwatch_link_captures{", "ifname=\"vb\",kind=\"tc_bpf\"", "traffic=\"false\"} 1"))
		<< prom;
	EXPECT_TRUE(has_line(prom, "sniffwatch_link_captures{", "ifname=\"*\",kind=\"packet_socket\",comm=\"tcpdump\"",
	                     "traffic=\"true\"} 1"))
		<< prom;
	unlink((directory + "/sniffwatch.prom").c_str());
	rmdir(directory.c_str());
	unlink(vars.c_str());

	write_allowed_calls(WATCH_UNIT_PATH, allowed);
	std::vector<std::string> watch = under_unit(WATCH_UNIT_PATH);
	for (const std::string &word : under_filter(WATCH_UNIT_PATH, allowed))
		watch.push_back(word);
	std::vector<std::string> command = watch_until("hands no frame on", watch);
	tool_result watched = run_as_root_with_processes("mount -t tmpfs tmpfs /run\n" + host, bounded(command));
	EXPECT_EQ(watched.status, 0) << watched.err;
	EXPECT_EQ(watched.err, "");
	for (const char *line : {"\ttap: tc bpf ingress program ", "\"tc_clone.o:[tc]\"\n",
	                         "\"tc_pass.o:[tc]\", hands no frame on\n", "\tcapture: \"tcpdump\" (pid 300)"})
		EXPECT_NE(watched.out.find(line), std::string::npos) << line << " in\n" << watched.out;
	for (const std::string &path : {vars, allowed})
		unlink(path.c_str());
}

// Two links whose names differ only in one being valid UTF-8 (U+00E9) and
// the other the lone byte 0xE9; a link whose name reorders a terminal's
// text (U+202E); a command that poses as the fields around it. No two names
// read alike, no name reorders or forges a line.
class HostileNames : public ProcessHostTest {};

const char hostile_names_host[] = R"sh(ip link add "$(printf 'u\303\251')" type veth peer name "$(printf 'u\351')"
ip link set "$(printf 'u\303\251')" promisc on
ip link set "$(printf 'u\351')" promisc on
ip link add "$(printf 'r\342\200\256x')" type veth peer name "$(printf 'c\302\233y')"
hold cap -p 100 "$(printf 'x (pid 1), uid')" "$(printf 'r\342\200\256x')")sh";

TEST_F(HostileNames, NeitherCollideNorForge)
{
	std::string vars = scratch_path("vars"), json_out = scratch_path("json"), metrics = scratch_path("metrics");
	tool_result text = run_with_processes(
		with_holders(vars, hostile_names_host),
		{"/bin/sh", "-c", "\"$1\" -j >\"$2\" && \"$1\" -m >\"$3\" && exec \"$1\" -a", "sh", SNIFFWATCH_PATH,
		 json_out, metrics});
	ASSERT_EQ(text.status, 0) << text.err;
	// Text: the stray byte, the override and the C1 control as their bytes;
	// the command inside its quotes.
	EXPECT_NE(text.out.find("\nu\xc3\xa9 : Promiscuous mode detected.\n"), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("\nu\\xe9 : Promiscuous mode detected.\n"), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("\nr\\xe2\\x80\\xaex : Promiscuous mode detected.\n"
	                        "\tpacket socket: \"x (pid 1), uid\" (pid 100), uid 0, inode "),
	          std::string::npos) << text.out;
	EXPECT_NE(text.out.find("\nc\\xc2\\x9by : Not in promiscuous mode.\n"), std::string::npos) << text.out;
	EXPECT_EQ(text.out.find("\xe2\x80\xae"), std::string::npos) << "an override reached the terminal";

	// JSON: the two links have their own strings only with their bytes (the
	// peer, the stray byte's, comes first).
	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	std::vector<std::pair<std::string, std::string>> names;
	for (const json &link : survey_links(survey))
		if (link.at("ifname").get<std::string>().rfind("u", 0) == 0)
			names.emplace_back(link.at("ifname"), link.value("ifname_bytes", ""));
	EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{{"u\xc3\xa9", "75e9"}, {"u\xc3\xa9", ""}}));

	// Metrics: two series, each an image of its own name, that promtool takes.
	std::string exposition = read_file(metrics);
	EXPECT_NE(exposition.find(",ifname=\"u\xc3\xa9\"} 1\n"), std::string::npos) << exposition;
	EXPECT_NE(exposition.find(",ifname=\"u\\\\xe9\"} 1\n"), std::string::npos) << exposition;
	if (run_on_host("", {"promtool", "--version"}).status == 0) {
		tool_result check = run_on_host("", {"/bin/sh", "-c", "promtool check metrics <\"$1\"", "sh", metrics});
		EXPECT_EQ(check.status, 0) << check.out << check.err;
	} else {
		REQUIRE_CAPABILITY(false, "promtool is not installed (Debian's prometheus package)");
	}

	// The check: allowlisting the character leaves the stray byte's link alone.
	tool_result allowed = run_with_processes(
		with_holders(vars, hostile_names_host),
		{CHECK_SNIFFWATCH_PATH, "-p", SNIFFWATCH_PATH, "-x", "u\xc3\xa9", "-x", "r\xe2\x80\xaex"});
	EXPECT_EQ(allowed.status, 2) << allowed.out;
	EXPECT_EQ(allowed.out.rfind("SNIFFWATCH CRITICAL - capture: u\\xe9 (flag); also: ", 0), 0u) << allowed.out;
	for (const std::string &path : {vars, json_out, metrics})
		unlink(path.c_str());
}

// A name holding a backslash is allowlisted by itself, byte for byte.
TEST_F(HostileNames, BackslashesAreMatchedAsThemselves)
{
	std::string vars = scratch_path("vars");
	std::string host = "ip link add 'a\\b' type veth peer name w0\nip link set 'a\\b' promisc on\n";
	tool_result exact = run_with_processes(host, {CHECK_SNIFFWATCH_PATH, "-p", SNIFFWATCH_PATH, "-x", "a\\b"});
	// Allowed, and so no capture seen, but not all-clear: a user
	// namespace's root reads no BPF program of the host.
	EXPECT_EQ(exact.out.rfind("SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed; "
	                          "promiscuous: a\\\\b (allowed flag) | ", 0), 0u) << exact.out;
	EXPECT_EQ(exact.status, 1) << exact.out;
	tool_result other = run_with_processes(host, {CHECK_SNIFFWATCH_PATH, "-p", SNIFFWATCH_PATH, "-x", "a\\\\b"});
	EXPECT_EQ(other.status, 2) << other.out;
}

} // namespace
