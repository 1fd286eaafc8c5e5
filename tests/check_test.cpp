// contrib/check_sniffwatch, the monitoring plugin, run against the real tool.
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

const char nothing_promiscuous[] = R"(ip link add va type veth peer name vb
ip addr add 10.0.0.1/24 dev va)";

// vb comes first in the kernel's list; va is listed twice.
const char two_promiscuous[] = R"(ip link add va type veth peer name vb
ip link set va promisc on
ip link set vb promisc on
ip addr add 10.0.0.1/24 dev va
ip addr add 10.0.0.2/24 dev va
ip addr add 10.0.1.1/24 dev vb)";

// A stand-in for the tool: sniffwatch with its kernel requests failing as
// injection says.
std::string failing_tool(const std::string &injection)
{
	std::string path = scratch_path("failing-sniffwatch");
	FILE *script = fopen(path.c_str(), "w");
	if (script == nullptr) {
		ADD_FAILURE() << "fopen " << path;
		return path;
	}
	fprintf(script, "#!/bin/sh\nexec env LD_PRELOAD='%s' '%s' '%s' \"$@\"\n", INJECT_LIBRARY_PATH,
	        injection.c_str(), SNIFFWATCH_PATH);
	fclose(script);
	chmod(path.c_str(), 0700);
	return path;
}

std::string tool_directory()
{
	std::string tool = SNIFFWATCH_PATH;
	return tool.substr(0, tool.rfind('/'));
}

// In command, the word @tool@ stands for the tool: sniffwatch itself, or with
// injection set, sniffwatch with that kernel failure.
struct check_case {
	const char *what;
	std::string setup;
	std::vector<std::string> command;
	std::string out;
	int status;
	std::string injection = "";
};
void PrintTo(const check_case &c, std::ostream *os) { *os << c.what; }

class MonitoringCheck : public NamespaceTest, public testing::WithParamInterface<check_case> {};

TEST_P(MonitoringCheck, PrintsOneLineAndThePluginStatus)
{
	const check_case &c = GetParam();
	std::string tool = c.injection.empty() ? SNIFFWATCH_PATH : failing_tool(c.injection);
	std::vector<std::string> command = c.command;
	for (std::string &word : command)
		if (word == "@tool@")
			word = tool;
	tool_result run = run_on_host(c.setup, command);
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, c.status);
	if (!c.injection.empty())
		unlink(tool.c_str());
}

std::vector<std::string> check(const std::vector<std::string> &args)
{
	std::vector<std::string> command{CHECK_SNIFFWATCH_PATH};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

const std::string usage = "Usage: check_sniffwatch [-p PATH] [-h]\n";

INSTANTIATE_TEST_SUITE_P(Plugin, MonitoringCheck, testing::Values(
	check_case{"ok", nothing_promiscuous, check({"-p", "@tool@"}),
	           "SNIFFWATCH OK - no interface in promiscuous mode | promiscuous=0;;1;0\n", 0},
	check_case{"ok on an empty host", "", check({"-p", "@tool@"}),
	           "SNIFFWATCH OK - no interface in promiscuous mode | promiscuous=0;;1;0\n", 0},
	check_case{"critical, each name once", two_promiscuous, check({"-p", "@tool@"}),
	           "SNIFFWATCH CRITICAL - promiscuous: vb va | promiscuous=2;;1;0\n", 2},
	check_case{"tool found on PATH", two_promiscuous,
	           {"env", "PATH=" + tool_directory() + ":/usr/bin:/bin", CHECK_SNIFFWATCH_PATH},
	           "SNIFFWATCH CRITICAL - promiscuous: vb va | promiscuous=2;;1;0\n", 2},
	check_case{"tool fails", two_promiscuous, check({"-p", "@tool@"}),
	           "SNIFFWATCH UNKNOWN - socket: Too many open files\n", 3, "INJECT_SOCKET=24"},
	// Lines written before the failure do not count as a result.
	check_case{"tool fails mid-scan", two_promiscuous, check({"-p", "@tool@"}),
	           "SNIFFWATCH UNKNOWN - ioctl : SIOCGIFFLAGS: No such device\n", 3,
	           "INJECT_SIOCGIFFLAGS=2:19"},
	check_case{"tool missing", nothing_promiscuous, check({"-p", "/nonexistent/sniffwatch"}),
	           "SNIFFWATCH UNKNOWN - /nonexistent/sniffwatch is not an executable file\n", 3},
	check_case{"tool not on PATH", nothing_promiscuous, check({"-p", "sniffwatch-not-installed"}),
	           "SNIFFWATCH UNKNOWN - sniffwatch-not-installed not found on PATH\n", 3},
	check_case{"help", "", check({"-h"}), usage, 3},
	check_case{"bad option", "", check({"-x"}), usage, 3},
	check_case{"operand", "", check({"eth0"}), usage, 3}),
	case_name<check_case>);

} // namespace
