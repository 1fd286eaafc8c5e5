// Captures out of every surveyed namespace's sight, as root, on hosts built
// in throwaway mount, network and pid namespaces of their own: a packet
// socket whose namespace nothing else holds, and that the survey cannot
// reach, is itself reported, with its holder, and the check is CRITICAL; one
// whose kind cannot be told (an io_uring's) leaves it at WARNING.
#include <algorithm>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// The survey's setup helpers (see tool_run.h), with a /run of the host's
// own, the ring holder's path, and a namespace "hidden" with a veth pair
// that the setup's holder is to keep alone.
std::string with_hidden(const std::string &vars, const std::string &setup)
{
	return with_holders(vars, "ring_holder='" RING_HOLDER_PATH "'\n"
	                          "mount -t tmpfs tmpfs /run\nmkdir /run/netns\n"
	                          "ip netns add hidden\nip -n hidden link add ha type veth peer name hb\n"
	                          "ns hidden /run/netns/hidden\n" +
	                              setup + "ip netns delete hidden\n");
}

// Each run of the tool under test ("$@" and its options) as a section:
// "=== NAME STATUS", its output, "--- err", its standard error.
const char runs_script[] = R"sh(run() {
	name=$1; shift
	"$@" >/run/out 2>/run/err
	echo "=== $name $?"; cat /run/out; echo '--- err'; cat /run/err
}
run text "$@" -n
run json "$@" -n -j
run metrics "$@" -m -n
run check "$@" --check -n
run allowed "$@" --check -n -X "$comm"
)sh";

struct tool_section {
	int status = -1;
	std::string out, err;
};

std::vector<std::pair<std::string, tool_section>> tool_sections(const std::string &text)
{
	std::vector<std::pair<std::string, tool_section>> found;
	for (size_t at = text.find("=== "); at != std::string::npos;) {
		size_t name_end = text.find('\n', at);
		size_t next = text.find("\n=== ", name_end);
		std::string body = text.substr(name_end + 1, next == std::string::npos ? std::string::npos : next + 1 - name_end - 1);
		std::string head = text.substr(at + 4, name_end - at - 4);
		size_t blank = head.rfind(' ');
		size_t split = body.find("--- err\n");
		tool_section section;
		section.status = std::stoi(head.substr(blank + 1));
		section.out = body.substr(0, split);
		section.err = split == std::string::npos ? "" : body.substr(split + 8);
		found.emplace_back(head.substr(0, blank), std::move(section));
		at = next == std::string::npos ? next : next + 1;
	}
	return found;
}

struct unreachable_case {
	const char *what;
	std::string setup;               // records the socket as @ring@, its holder as @pid@ and its descriptor as @fd@
	std::vector<std::string> tracer; // what the tool runs under, if anything
	std::string comm;
	std::string line;   // its line under "unreachable:"
	std::string err;    // what standard error says of it
	const char *held_through;
	bool fd_known;
	bool netns_known;
	// A packet socket; else one of a kind not known, which only may capture.
	bool capture = true;
	// Another kind that only may capture, as JSON and metrics name it, and
	// in words.
	const char *kind = nullptr;
	const char *kind_words = "socket of a kind not known";
};
void PrintTo(const unreachable_case &c, std::ostream *os) { *os << c.what; }

class Unreachable : public RootHostTest, public testing::WithParamInterface<unreachable_case> {};

std::vector<std::string> traced(const std::string &inject)
{
	const char *asan_options = getenv("ASAN_OPTIONS");
	return {"env", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":detect_leaks=0",
	        "strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=" + inject};
}

const std::string hidden_holder = "echo pid=400 >>\"$vars\"\n"
                                  "echo ring=$(ip netns exec hidden \"$holder\" -e 3 -b /proc/1/ns/net -p 400 ghost ha) "
                                  ">>\"$vars\"\n"
                                  "echo fd=$(ls -l /proc/400/fd | sed -n 's/.* \\([0-9]*\\) -> socket:.*/\\1/p') "
                                  ">>\"$vars\"\n";

TEST_P(Unreachable, IsReportedWithItsHolder)
{
	const unreachable_case &c = GetParam();
	if (std::find(c.tracer.begin(), c.tracer.end(), "strace") != c.tracer.end())
		REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars");
	// The host's BPF programs are the machine's, which other runs load and
	// the check would alert on: its lists are emptied, in the tool alone (a
	// tracer of another build's word size could not take the library).
	std::vector<std::string> command{"/bin/sh", "-c", "comm='" + c.comm + "'\n" + runs_script, "sh"};
	const char *empty_lists[] = {"LD_PRELOAD=" INJECT_LIBRARY_PATH, "INJECT_BPF_NONE=1"};
	const bool strace = std::find(c.tracer.begin(), c.tracer.end(), "strace") != c.tracer.end();
	if (c.tracer.empty())
		command.push_back("env");
	command.insert(command.end(), c.tracer.begin(), c.tracer.end());
	for (const char *variable : empty_lists) {
		if (strace)
			command.push_back("-E");
		command.push_back(variable);
	}
	command.push_back(SNIFFWATCH_PATH);
	tool_result run = run_as_root_with_processes(with_hidden(vars, c.setup), command);
	ASSERT_EQ(run.status, 0) << run.err;
	std::string line = expand(c.line, vars), err = expand(c.err, vars);
	std::string ring = recorded(vars, "ring"), pid = recorded(vars, "pid");
	size_t sections = 0;
	for (const auto &[name, section] : tool_sections(run.out)) {
		sections++;
		SCOPED_TRACE(name + ", status " + std::to_string(section.status) + ":\n" + section.out + section.err);
		// The check says all in its one line.
		EXPECT_EQ(section.err, name == "check" || name == "allowed" ? "" : err);
		if (name == "text") {
			EXPECT_EQ(section.status, 1);
			std::string block = "unreachable:\n" + line;
			EXPECT_TRUE(section.out.size() > block.size() &&
			            section.out.compare(section.out.size() - block.size(), block.size(), block) == 0);
			// Its namespace is not made up: no survey of it is written.
			EXPECT_EQ(section.out.find("ha :"), std::string::npos);
		} else if (name == "json") {
			EXPECT_EQ(section.status, 1);
			EXPECT_TRUE(matches_schema(section.out, "netns_survey"));
			json survey = json::parse(section.out, nullptr, false);
			ASSERT_TRUE(survey.contains("unreachable_sockets"));
			ASSERT_EQ(survey["unreachable_sockets"].size(), 1U);
			const json &socket = survey["unreachable_sockets"][0];
			EXPECT_EQ(socket["inode"].dump(), ring);
			EXPECT_EQ(socket["kind"], c.kind != nullptr ? json(c.kind) : c.capture ? json("packet") : json(nullptr));
			EXPECT_EQ(socket["capture"], c.capture);
			EXPECT_EQ(socket["held_through"], c.held_through);
			EXPECT_EQ(socket["fd"].is_null(), !c.fd_known);
			if (c.fd_known) {
				EXPECT_EQ(socket["fd"].dump(), recorded(vars, "fd"));
			}
			EXPECT_EQ(socket["netns_inode"].is_null(), !c.netns_known);
			if (c.netns_known) {
				EXPECT_EQ(socket["netns_inode"].dump(), recorded(vars, "hidden"));
			}
			ASSERT_EQ(socket["processes"].size(), 1U);
			EXPECT_EQ(socket["processes"][0]["pid"].dump(), pid);
			EXPECT_EQ(socket["processes"][0]["comm"], c.comm);
		} else if (name == "metrics") {
			EXPECT_EQ(section.status, 1);
			EXPECT_NE(section.out.find("sniffwatch_unreachable_sockets{inode=\"" + ring + "\",kind=\"" +
			                           (c.kind != nullptr ? c.kind : c.capture ? "packet" : "unknown") +
			                           "\",held_through=\"" + c.held_through +
			                           "\",comm=\"" + c.comm + "\",capture=\"" + (c.capture ? "true" : "false") +
			                           "\"} 1\n"),
			          std::string::npos);
		} else if (!c.capture) {
			// Allowlisted or not, it may capture: the survey is incomplete.
			EXPECT_EQ(section.status, 1);
			EXPECT_EQ(section.out.rfind("SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: ", 0), 0U);
			EXPECT_NE(section.out.find("; also: unreachable (may be " + std::string(c.kind_words) + " \"" + c.comm + "\")"),
			          std::string::npos);
		} else if (name == "check") {
			EXPECT_EQ(section.status, 2);
			EXPECT_EQ(section.out.rfind("SNIFFWATCH CRITICAL - capture: unreachable (packet socket \"" + c.comm +
			                            "\"); incomplete: ",
			                            0),
			          0U);
			EXPECT_NE(section.out.find(" captures=1;;0;0\n"), std::string::npos);
		} else {
			// Allowlisted by its command, as a capture of every link would be;
			// the survey is incomplete all the same.
			EXPECT_EQ(section.status, 1);
			EXPECT_EQ(section.out.rfind("SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: ", 0), 0U);
			EXPECT_NE(section.out.find("; also: unreachable (allowed packet socket \"" + c.comm + "\")"),
			          std::string::npos);
			EXPECT_NE(section.out.find(" captures=0;;0;0\n"), std::string::npos);
		}
	}
	EXPECT_EQ(sections, 5U) << run.out;
	unlink(vars.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, Unreachable, testing::Values(
	unreachable_case{"a ring mapped, its descriptor closed, in a namespace only it holds",
	                 "echo pid=400 >>\"$vars\"\n"
	                 "echo ring=$(ip netns exec hidden \"$holder\" -R -e 3 -b /proc/1/ns/net -p 400 mapper ha) "
	                 ">>\"$vars\"\n",
	                 {}, "mapper",
	                 "\tcapture: \"mapper\" (pid 400), inode @ring@, packet socket, held only mapped into memory\n",
	                 "sniffwatch: packet socket inode @ring@ of pid 400, held only mapped into memory, is in no "
	                 "namespace surveyed; its namespace cannot be reached\n",
	                 "mapping", false, false},
	unreachable_case{"a ring mapped by a thread's own namespace, by a user of its own user namespace",
	                 "set -- $(setpriv --reuid 65534 --regid 65534 --clear-groups \"$ring_holder\" -u nobodys)\n"
	                 "echo ring=$1 >>\"$vars\"; echo pid=$2 >>\"$vars\"\n",
	                 {}, "nobodys",
	                 "\tcapture: \"nobodys\" (pid @pid@), inode @ring@, packet socket, held only mapped into memory\n",
	                 "sniffwatch: packet socket inode @ring@ of pid @pid@, held only mapped into memory, is in no "
	                 "namespace surveyed; its namespace cannot be reached\n",
	                 "mapping", false, false},
	// Its leader's /proc/PID/maps shows no memory: the threads' is read.
	unreachable_case{"a ring mapped by the threads of a leader that has exited",
	                 "echo pid=401 >>\"$vars\"\n"
	                 "echo ring=$(ip netns exec hidden \"$holder\" -R -Z -e 3 -b /proc/1/ns/net -p 400 zombie ha) "
	                 ">>\"$vars\"\n",
	                 {}, "zombie",
	                 "\tcapture: \"zombie\" (pid 401), inode @ring@, packet socket, held only mapped into memory\n",
	                 "sniffwatch: packet socket inode @ring@ of pid 401, held only mapped into memory, is in no "
	                 "namespace surveyed; its namespace cannot be reached\n",
	                 "mapping", false, false},
	// The same where the kernel cannot be asked mapping by mapping.
	unreachable_case{"a ring mapped by the threads of a leader that has exited, its maps read as text",
	                 "echo pid=401 >>\"$vars\"\n"
	                 "echo ring=$(ip netns exec hidden \"$holder\" -R -Z -e 3 -b /proc/1/ns/net -p 400 zombie ha) "
	                 ">>\"$vars\"\n",
	                 {"env", "INJECT_MAPS_QUERY_ERROR=" + std::to_string(ENOTTY)},
	                 "zombie",
	                 "\tcapture: \"zombie\" (pid 401), inode @ring@, packet socket, held only mapped into memory\n",
	                 "sniffwatch: packet socket inode @ring@ of pid 401, held only mapped into memory, is in no "
	                 "namespace surveyed; its namespace cannot be reached\n",
	                 "mapping", false, false},
	unreachable_case{"a ring mapped by the threads of a leader that has exited, by a user of its own user namespace",
	                 "set -- $(setpriv --reuid 65534 --regid 65534 --clear-groups \"$ring_holder\" -u -z zombies)\n"
	                 "echo ring=$1 >>\"$vars\"; echo pid=$2 >>\"$vars\"\n",
	                 {}, "zombies",
	                 "\tcapture: \"zombies\" (pid @pid@), inode @ring@, packet socket, held only mapped into memory\n",
	                 "sniffwatch: packet socket inode @ring@ of pid @pid@, held only mapped into memory, is in no "
	                 "namespace surveyed; its namespace cannot be reached\n",
	                 "mapping", false, false},
	unreachable_case{"an io_uring's registered file, its descriptor closed, in a namespace only it holds",
	                 "set -- $(\"$ring_holder\" -i uringer)\necho ring=$1 >>\"$vars\"; echo pid=$2 >>\"$vars\"\n",
	                 {}, "uringer",
	                 "\tsocket: \"uringer\" (pid @pid@), inode @ring@, kind not known, held only as an io_uring's "
	                 "registered file\n",
	                 "sniffwatch: socket of a kind not known inode @ring@ of pid @pid@, held only as an io_uring's "
	                 "registered file, is in no namespace surveyed; its namespace cannot be reached\n",
	                 "io_uring", false, false, false},
	unreachable_case{"a descriptor that cannot be taken", hidden_holder, traced("pidfd_getfd:error=EPERM"),
	                 "ghost",
	                 "\tcapture: \"ghost\" (pid 400), inode @ring@, packet socket, descriptor @fd@, not taken: "
	                 "Operation not permitted\n",
	                 "pidfd_getfd pid 400 fd @fd@: Operation not permitted\n", "descriptor", true, false},
	unreachable_case{"a namespace that cannot be entered", hidden_holder, traced("setns:error=EPERM:when=1"),
	                 "ghost",
	                 "\tcapture: \"ghost\" (pid 400), inode @ring@, packet socket, descriptor @fd@, in "
	                 "net:[@hidden@], its namespace not entered: setns: Operation not permitted\n",
	                 "setns net:[@hidden@]: Operation not permitted\n", "descriptor", true, true},
	// Its protocol is not told without the namespace: it may capture.
	unreachable_case{"a raw socket's namespace that cannot be entered",
	                 "echo pid=400 >>\"$vars\"\n"
	                 "echo ring=$(ip netns exec hidden '" RAW_HOLDER_PATH "' -b /proc/1/ns/net -p 400 rawgrab 4:6) "
	                 ">>\"$vars\"\n"
	                 "echo fd=$(ls -l /proc/400/fd | sed -n 's/.* \\([0-9]*\\) -> socket:.*/\\1/p') >>\"$vars\"\n",
	                 traced("setns:error=EPERM:when=1"), "rawgrab",
	                 "\tsocket: \"rawgrab\" (pid 400), inode @ring@, raw IP socket, descriptor @fd@, in "
	                 "net:[@hidden@], its namespace not entered: setns: Operation not permitted\n",
	                 "setns net:[@hidden@]: Operation not permitted\n", "descriptor", true, true, false, "raw",
	                 "raw IP socket"}),
	case_name<unreachable_case>);

} // namespace
