// The command line of the real binary, on a host with one promiscuous
// interface (va) and one that is not (vb).
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// Runs the real binary against a two-interface host laid out by a short ip script and compares
// what it prints and how it exits with tables of expected results. One kind of case feeds two
// suites: Options compares both output streams and the status, while EarlyExit checks that a run
// ending in option reading logs no request. Help has no fixed text to compare with: it sets each
// run against a plain --help, then cuts the text into blocks and checks their layout.
const char two_interfaces[] = R"(ip link add va type veth peer name vb
ip link set va promisc on
ip addr add 10.0.0.1/24 dev va
ip addr add 10.0.0.2/24 dev vb)";

const std::string usage = "Usage:\n\t-q Quiet mode ( only report interface name ).\n\n";
// Output is compared as one exact string, so the order counts too: vb comes before va.
const std::string full_scan = "vb : Not in promiscuous mode.\nva : Promiscuous mode detected.\n";
const std::string quiet_scan = "va\n";

// getopt's own diagnostic names the program as it was run.
std::string invalid(const std::string &option)
{
	return std::string(SNIFFWATCH_PATH) + ": invalid option -- '" + option + "'\n";
}

// getopt_long's words for what is wrong with a long option.
std::string long_option_error(const std::string &what)
{
	return std::string(SNIFFWATCH_PATH) + ": " + what + "\n";
}

const std::string version = "sniffwatch " SNIFFWATCH_VERSION "\n";

// One command line and its expected result; what only labels the case.
struct option_case {
	const char *what;
	std::vector<std::string> args;
	std::string out;
	std::string err;
	int status;
};
// googletest finds this by argument-dependent lookup and prints the label in place of a dump of
// the struct's bytes.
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

// The first option that ends the run decides: -h -x prints the usage with status 0, -x -h fails
// with 1. Options are still read after an operand, so vb -q is quiet, but after -- the -q is
// itself an operand and the scan is full. With a single dash, -help is read letter by letter and
// stops at h, giving the short usage on standard error rather than the long help.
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
	option_case{"long version", {"--version"}, version, "", 0},
	option_case{"long version abbreviated", {"--vers"}, version, "", 0},
	option_case{"q then long version", {"-q", "--version", "-x"}, version, "", 0},
	option_case{"unknown long option", {"--quiet"}, "", long_option_error("unrecognized option '--quiet'"), 1},
	option_case{"bad then long help", {"-x", "--help"}, "", invalid("x"), 1},
	option_case{"long help with an argument", {"--help=all"}, "",
	            long_option_error("option '--help' doesn't allow an argument"), 1},
	option_case{"single dash help", {"-help"}, "", usage, 0},
	option_case{"operand", {"vb"}, full_scan, "", 0},
	option_case{"operand then q", {"vb", "-q"}, quiet_scan, "", 0},
	option_case{"double dash ends options", {"--", "-q"}, full_scan, "", 0},
	option_case{"check after other options", {"-a", "--check"}, "",
	            "sniffwatch: --check comes first, before the check's own options\n", 1}),
	case_name<option_case>);

class EarlyExit : public NamespaceTest, public testing::WithParamInterface<option_case> {};

// The run ends inside the option reader: not even a socket is opened.
TEST_P(EarlyExit, OpensNoSocket)
{
	const option_case &c = GetParam();
	std::string log = scratch_path("requests");
	// The injected run is told through INJECT_LOG where to record its requests, so the log staying
	// empty is the proof.
	tool_result run = run_on_host(two_interfaces, injected({"INJECT_LOG=" + log}, c.args));
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
	EXPECT_EQ(read_file(log), "");
	unlink(log.c_str());
}

// This suite never compares out, so it is left empty even for --version, which does print.
INSTANTIATE_TEST_SUITE_P(CommandLine, EarlyExit, testing::Values(
	option_case{"h", {"-h"}, "", usage, 0},
	option_case{"bad", {"-x"}, "", invalid("x"), 1},
	option_case{"long help", {"--help"}, "", "", 0},
	option_case{"long version", {"--version"}, "", "", 0}),
	case_name<option_case>);

// The lines of text from the one after the line first up to the next empty one.
std::vector<std::string> block_after(const std::string &text, const std::string &first)
{
	std::istringstream lines(text);
	std::vector<std::string> block;
	bool in_block = false;
	for (std::string line; std::getline(lines, line);) {
		if (in_block && line.empty())
			break;
		if (in_block)
			block.push_back(line);
		// Set only after the push above, so the heading itself stays out of the block. A heading
		// that never occurs, or has an empty line right after it, gives an empty block.
		in_block = in_block || line == first;
	}
	return block;
}

class Help : public NamespaceTest, public testing::WithParamInterface<std::vector<std::string>> {};

// --help wherever it comes among valid options: the whole usage on standard
// output, at once, whatever follows it.
TEST_P(Help, WritesTheWholeUsageOnStandardOutput)
{
	tool_result run = run_on_host(two_interfaces, sniffwatch(GetParam()));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	// Run with no interfaces set up, so the help must depend neither on the host nor on the
	// options before it.
	tool_result plain = run_on_host("", sniffwatch({"--help"}));
	EXPECT_EQ(run.out, plain.out);

	std::vector<std::string> synopsis = block_after(run.out, "Usage:");
	// A lower bound, so that the synopsis can grow; the count of option lines below is exact.
	EXPECT_GE(synopsis.size(), 8u) << run.out;
	for (const std::string &line : synopsis)
		EXPECT_EQ(line.rfind("  sniffwatch", 0), 0u) << line;
	// Each option in one line of its own, where it is told.
	std::vector<std::string> options = block_after(run.out, "Options:");
	// The trailing space or comma keeps a short option from matching inside a long one: a bare -h
	// would also be found in --help.
	for (const char *option : {"-q ", "-a ", "-j ", "-m ", "-n ", "-w ", "-i ", "--check ", "-h ", "--help ", "-V,", "--version "}) {
		int lines = 0;
		for (const std::string &line : options)
			lines += line.find(option) != std::string::npos;
		// Exactly one catches both an option left out and one told twice.
		EXPECT_EQ(lines, 1) << option << " in\n" << run.out;
	}
	// Twelve spellings fit on eleven lines because some share one. A new option line changes this
	// number as well as the list above.
	EXPECT_EQ(options.size(), 11u) << run.out;
}

// --he relies on getopt_long taking an unambiguous abbreviation. The -x and -V after --help must
// have no effect, as reading stops there.
INSTANTIATE_TEST_SUITE_P(CommandLine, Help, testing::Values(
	std::vector<std::string>{"--help"}, std::vector<std::string>{"--he"},
	std::vector<std::string>{"-q", "--help"}, std::vector<std::string>{"-qa", "--help", "-j"},
	std::vector<std::string>{"--help", "-x"}, std::vector<std::string>{"--help", "-V"},
	std::vector<std::string>{"-q", "-j", "--help"}));

} // namespace
