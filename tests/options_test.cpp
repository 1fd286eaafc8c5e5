// The command line of the real binary, on a host with one promiscuous
// interface (va) and one that is not (vb).
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

const char two_interfaces[] = R"(ip link add va type veth peer name vb
ip link set va promisc on
ip addr add 10.0.0.1/24 dev va
ip addr add 10.0.0.2/24 dev vb)";

const std::string usage = "Usage:\n\t-q Quiet mode ( only report interface name ).\n\n";
const std::string full_scan = "vb : Not in promiscuous mode.\nva : Promiscuous mode detected.\n";
const std::string quiet_scan = "va\n";

// getopt's own diagnostic names the program as it was run.
std::string invalid(const std::string &option)
{
	return std::string(SNIFFWATCH_PATH) + ": invalid option -- '" + option + "'\n";
}

struct option_case {
	const char *what;
	std::vector<std::string> args;
	std::string out;
	std::string err;
	int status;
};
void PrintTo(const option_case &c, std::ostream *os) { *os << c.what; }

class Options : public NamespaceTest, public testing::WithParamInterface<option_case> {};

TEST_P(Options, RunAsTheOptionTableSays)
{
	const option_case &c = GetParam();
	tool_result run = run_on_host(two_interfaces, sniffwatch(c.args));
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Options, testing::Values(
	option_case{"none", {}, full_scan, "", 0},
	option_case{"q", {"-q"}, quiet_scan, "", 0},
	option_case{"q twice", {"-q", "-q"}, quiet_scan, "", 0},
	option_case{"qq", {"-qq"}, quiet_scan, "", 0},
	option_case{"h", {"-h"}, "", usage, 0},
	option_case{"qh", {"-qh"}, "", usage, 0},
	option_case{"q then h", {"-q", "-h"}, "", usage, 0},
	option_case{"h then bad", {"-h", "-x"}, "", usage, 0},
	option_case{"bad", {"-x"}, "", invalid("x"), 1},
	option_case{"bad then h", {"-x", "-h"}, "", invalid("x"), 1},
	option_case{"qx", {"-qx"}, "", invalid("x"), 1},
	// Not a long option: glibc's getopt stops at the second dash.
	option_case{"long help", {"--help"}, "", invalid("-"), 1},
	option_case{"operand", {"vb"}, full_scan, "", 0},
	option_case{"operand then q", {"vb", "-q"}, quiet_scan, "", 0},
	option_case{"double dash ends options", {"--", "-q"}, full_scan, "", 0}),
	case_name<option_case>);

class EarlyExit : public NamespaceTest, public testing::WithParamInterface<option_case> {};

// The run ends inside the option reader: not even a socket is opened.
TEST_P(EarlyExit, OpensNoSocket)
{
	const option_case &c = GetParam();
	std::string log = scratch_path("requests");
	tool_result run = run_on_host(two_interfaces, injected({"INJECT_LOG=" + log}, c.args));
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
	EXPECT_EQ(read_file(log), "");
	unlink(log.c_str());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, EarlyExit, testing::Values(
	option_case{"h", {"-h"}, "", usage, 0},
	option_case{"bad", {"-x"}, "", invalid("x"), 1}),
	case_name<option_case>);

} // namespace
