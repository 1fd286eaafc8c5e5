// The real binary against real kernels: each case builds its host in a
// throwaway network namespace and compares the whole run.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// lo up with 127.0.0.1; va promiscuous with two addresses and an alias; vb not.
// The kernel lists devices in the order they were registered (veth registers
// the peer first) and puts a new primary address ahead of the secondaries.
const char mixed_host[] = R"(ip link set lo up
ip link add va type veth peer name vb
ip link set va promisc on
ip addr add 10.0.0.1/24 dev va
ip addr add 10.0.0.2/24 label va:1 dev va
ip addr add 10.1.0.1/24 dev va
ip addr add 10.2.0.1/24 dev vb)";

// Fifteen characters are the longest name a Linux interface can have: IFNAMSIZ is 16 and the
// terminating NUL takes the last byte. The peer gets the short name p0 and no address, so the list
// holds one record only.
const char long_name_host[] = R"(ip link add abcdefghijklmno type veth peer name p0
ip link set abcdefghijklmno promisc on
ip addr add 10.0.0.1/24 dev abcdefghijklmno)";

// Both lo and va have an address and so appear in the list, but neither is promiscuous. A quiet
// run therefore has records to go through and still prints nothing, which the full-device case
// further down depends on.
const char nothing_promiscuous[] = R"(ip link set lo up
ip link add va type veth peer name vb
ip addr add 10.0.0.1/24 dev va)";

// Expected names for a host whose records all carry one label, ready for quiet_host_lines.
std::vector<std::string> labels(int count, const std::string &name)
{
	// The parentheses matter: they choose the constructor that takes a count and a value. The
	// count must not be negative, since the cast would turn it into a huge size.
	return std::vector<std::string>(static_cast<size_t>(count), name);
}

// One host and the complete standard output expected from a run on it. An empty setup leaves the
// namespace as it was made.
struct host_case {
	const char *what;
	std::string setup;
	std::vector<std::string> args;
	std::string out;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it, the
// struct would be shown as a dump of its bytes.
void PrintTo(const host_case &c, std::ostream *os) { *os << c.what; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one of NamespaceTest.
class HostScan : public NamespaceTest, public testing::WithParamInterface<host_case> {};

// Output, errors and status are all compared, so a stray warning fails a case even when the lines
// are right.
TEST_P(HostScan, ReportsEveryRecordInKernelOrder)
{
	const host_case &c = GetParam();
	tool_result run = run_on_host(c.setup, sniffwatch(c.args));
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostScan, testing::Values(
	host_case{"empty list", "", {}, ""},
	host_case{"empty list, quiet", "", {"-q"}, ""},
	host_case{"mixed", mixed_host, {},
	          "lo : Not in promiscuous mode.\n"
	          "vb : Not in promiscuous mode.\n"
	          "va : Promiscuous mode detected.\n"
	          "va : Promiscuous mode detected.\n"
	          "va:1 : Promiscuous mode detected.\n"},
	host_case{"mixed, quiet", mixed_host, {"-q"}, "va\nva\nva:1\n"},
	host_case{"15-character name", long_name_host, {},
	          "abcdefghijklmno : Promiscuous mode detected.\n"},
	host_case{"15-character name, quiet", long_name_host, {"-q"}, "abcdefghijklmno\n"},
	host_case{"quiet, nothing promiscuous", nothing_promiscuous, {"-q"}, ""},
	host_case{"255 records fit the first buffer", host_with_addresses(255), {},
	          quiet_host_lines(labels(255, "va"))},
	host_case{"256 records fill it", host_with_addresses(256), {},
	          quiet_host_lines(labels(256, "va"))},
	host_case{"300 records", host_with_addresses(300), {}, quiet_host_lines(labels(300, "va"))},
	host_case{"3000 records", host_with_addresses(3000), {},
	          quiet_host_lines(labels(3000, "va"))}),
	case_name<host_case>);

class GrowingList : public NamespaceTest {};

// Addresses added between counting the list and fetching it: the fetch fills
// the buffer that was sized for it, so the list is counted and fetched again.
TEST_F(GrowingList, FetchesAgainUntilTheWholeListFits)
{
	// 300 records are more than the first buffer takes, which is what brings the run to the
	// counting and fetching that the injection disturbs.
	tool_result run = run_on_host(host_with_addresses(300),
	                              injected({"INJECT_SIZING_SHORT=2"}));
	// The complete list is expected once: a fetch that came out short must leave no lines of its
	// own in the output.
	EXPECT_EQ(run.out, quiet_host_lines(labels(300, "va")));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
}

class Memcheck : public NamespaceTest {};

TEST_F(Memcheck, LongListRunsCleanAndFreesItsBuffer)
{
#ifdef SNIFFWATCH_SANITIZED
	// GTEST_SKIP returns from the test body, so nothing below runs in a sanitized build, though it
	// is still compiled.
	GTEST_SKIP() << "valgrind cannot run a sanitized build; the sanitizers check it instead";
#endif
	// With -q valgrind writes only when it has something to report, which lets the test demand an
	// empty stderr. Counting all leak kinds as errors includes memory still reachable at exit, so
	// a buffer that is merely never freed fails too. Status 99 keeps valgrind's verdict apart from
	// the 0 and 1 that these tests expect of the tool.
	std::vector<std::string> memcheck{"valgrind", "-q", "--vgdb=no", "--leak-check=full",
	                                  "--show-leak-kinds=all", "--errors-for-leak-kinds=all",
	                                  "--error-exitcode=99"};
	std::vector<std::string> usage = memcheck;
	usage.push_back(SNIFFWATCH_PATH);
	usage.push_back("-h");
	// A trial run with -h on a bare host shows whether valgrind can start this binary at all,
	// before the real run is judged.
	tool_result probe = run_on_host("", usage);
	REQUIRE_CAPABILITY(probe.status == 0,
	                   "valgrind cannot run this build here (needs valgrind, and "
	                   "libc6-dbg:i386 for 32-bit programs): " + probe.err);

	// Built from memcheck again and not from usage, which already ends in -h.
	std::vector<std::string> command = memcheck;
	command.push_back(SNIFFWATCH_PATH);
	tool_result run = run_on_host(host_with_addresses(300), command);
	EXPECT_EQ(run.out, quiet_host_lines(labels(300, "va")));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
}

// The injection is one environment setting, VARIABLE=value. The out member holds what the run has
// already printed when the request fails.
struct failure_case {
	const char *what;
	std::string setup;
	std::string injection;
	std::string out;
	std::string err;
};
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.what; }

class KernelFailure : public NamespaceTest, public testing::WithParamInterface<failure_case> {};

TEST_P(KernelFailure, ReportsTheRequestAndExitsOne)
{
	const failure_case &c = GetParam();
	tool_result run = run_on_host(c.setup, injected({c.injection}));
	EXPECT_EQ(run.out, c.out);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, 1);
}

// For example, inject("INJECT_SIOCGIFFLAGS", 3, ENODEV) gives "INJECT_SIOCGIFFLAGS=3:19" on Linux,
// for the third such request. The socket case below has no ordinal and builds its setting by hand.
std::string inject(const char *variable, int nth, int error)
{
	return std::string(variable) + "=" + std::to_string(nth) + ":" + std::to_string(error);
}

// The format is that of perror. The prefix has to match to the byte: SIOCGIFFLAGS is reported with
// a space before the colon, SIOCGIFCONF without one.
std::string report(const char *prefix, int error)
{
	return std::string(prefix) + ": " + strerror(error) + "\n";
}

// A list of 300 makes three SIOCGIFCONF requests: the first fetch, the count and the refetch,
// hence the ordinals 1 to 3. In the mixed host the third flags request is for the first va record,
// so the lines of lo and vb are already out. Request 280 lies beyond the first 256 records and
// leaves 279 lines.
INSTANTIATE_TEST_SUITE_P(Requests, KernelFailure, testing::Values(
	failure_case{"socket", mixed_host, "INJECT_SOCKET=" + std::to_string(EMFILE), "",
	             report("socket", EMFILE)},
	failure_case{"list", mixed_host, inject("INJECT_SIOCGIFCONF", 1, EINVAL), "",
	             report("ioctl: SIOCGIFCONF", EINVAL)},
	failure_case{"list count", host_with_addresses(300), inject("INJECT_SIOCGIFCONF", 2, EFAULT),
	             "", report("ioctl: SIOCGIFCONF", EFAULT)},
	failure_case{"list refetch", host_with_addresses(300),
	             inject("INJECT_SIOCGIFCONF", 3, ENOMEM), "", report("ioctl: SIOCGIFCONF", ENOMEM)},
	failure_case{"first flags", mixed_host, inject("INJECT_SIOCGIFFLAGS", 1, ENODEV), "",
	             report("ioctl : SIOCGIFFLAGS", ENODEV)},
	// An interface gone between the list and its flags request.
	failure_case{"third flags", mixed_host, inject("INJECT_SIOCGIFFLAGS", 3, ENODEV),
	             "lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n",
	             report("ioctl : SIOCGIFFLAGS", ENODEV)},
	failure_case{"flags past the first buffer", host_with_addresses(300),
	             inject("INJECT_SIOCGIFFLAGS", 280, ENXIO), quiet_host_lines(labels(279, "va")),
	             report("ioctl : SIOCGIFFLAGS", ENXIO)}),
	case_name<failure_case>);

// There is no expected output here, since stdout leads nowhere that could be read back. The status
// is part of the case because one of them succeeds.
struct output_case {
	const char *what;
	std::string setup;
	std::vector<std::string> args;
	stdout_to where;
	std::string err;
	int status;
};
void PrintTo(const output_case &c, std::ostream *os) { *os << c.what; }

class UnwritableOutput : public NamespaceTest, public testing::WithParamInterface<output_case> {};

TEST_P(UnwritableOutput, IsAFailedRun)
{
	const output_case &c = GetParam();
	tool_result run = run_on_host(c.setup, sniffwatch(c.args), c.where);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, c.status);
}

// Every write to /dev/full fails with ENOSPC, and one to a closed descriptor with EBADF. The last
// case prints nothing, so no write can fail and the run counts as a success.
INSTANTIATE_TEST_SUITE_P(Stdout, UnwritableOutput, testing::Values(
	output_case{"full", mixed_host, {}, stdout_to::dev_full,
	            report("write error", ENOSPC), 1},
	// More than one stdio buffer, so writes fail before the final flush too.
	output_case{"full, long list", host_with_addresses(3000), {}, stdout_to::dev_full,
	            report("write error", ENOSPC), 1},
	output_case{"closed", mixed_host, {}, stdout_to::closed, report("write error", EBADF), 1},
	output_case{"full, nothing to write", nothing_promiscuous, {"-q"}, stdout_to::dev_full, "",
	            0}),
	case_name<output_case>);

class HostSetup : public NamespaceTest {};

// A host that could not be built is no host to judge the tool by: a command
// of the setup that fails stops it there, also in its middle, and fails the
// test, the command never run.
TEST_F(HostSetup, ThatFailsPartWayIsAFailedTest)
{
	// The macro wants exactly one non-fatal failure containing this text. Had the command run
	// after all, its "ran" would fail the inner EXPECT_EQ and make a second failure. The command
	// after false would succeed, so judging the setup by its last status would miss the error.
	EXPECT_NONFATAL_FAILURE(
		{
			tool_result run = run_on_host("ip link add va type veth peer name vb\nfalse\nip link set va up",
			                              {"sh", "-c", "echo ran"});
			EXPECT_EQ(run.out, "");
		},
		"host setup failed");
	// The same setup without false, to show that the command does run once the host is built.
	tool_result run = run_on_host("ip link add va type veth peer name vb\nip link set va up", {"sh", "-c", "echo ran"});
	EXPECT_EQ(run.out, "ran\n");
}

} // namespace
