// What a run asks of the kernel and loads, traced on the real binary.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// The tool's own system calls, from its first socket on, one word each; the
// output's calls on descriptor 1 and the C library's memory calls are left out
// (getrandom among them: glibc's malloc seeds its cache key on first use).
std::vector<std::string> kernel_requests(const std::string &trace, bool &before_socket_clean)
{
	std::vector<std::string> requests;
	std::istringstream lines(trace);
	std::string line;
	bool started = false;
	before_socket_clean = true;
	while (std::getline(lines, line)) {
		// A line that is no call, such as a signal, stands whole as the call.
		size_t open_paren = line.find('(');
		std::string call = line.substr(0, open_paren);
		std::string args = open_paren == std::string::npos ? "" : line.substr(open_paren + 1);
		if (!started && call != "socket") {
			if (call == "ioctl")
				before_socket_clean = false;
			continue;
		}
		started = true;
		if (args.rfind("1,", 0) == 0 || call == "brk" || call.rfind("mmap", 0) == 0 ||
		    call == "munmap" || call == "mremap" || call == "getrandom" ||
		    call == "exit_group")
			continue;
#ifdef SNIFFWATCH_SANITIZED
		// AddressSanitizer takes down its signal stack at exit, and marks
		// each region its allocator maps (even one first needed at exit).
		if (call == "sigaltstack" || call == "madvise")
			continue;
#endif
		if (call == "ioctl" && line.find("SIOCGIFCONF") != std::string::npos)
			call += line.find("ifc_buf=NULL") != std::string::npos ? " count" : " list";
		else if (call == "ioctl" && line.find("SIOCGIFFLAGS") != std::string::npos)
			call += " flags";
		requests.push_back(call);
	}
	return requests;
}

struct budget_case {
	const char *what;
	int records;
	bool refetched;
};
void PrintTo(const budget_case &c, std::ostream *os) { *os << c.what; }

class RequestBudget : public NamespaceTest, public testing::WithParamInterface<budget_case> {
protected:
	void SetUp() override
	{
		NamespaceTest::SetUp();
		if (!IsSkipped() && !HasFailure())
			REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0,
			                   "strace is not installed");
	}
};

TEST_P(RequestBudget, OneSocketOneListAFlagsRequestPerRecordOneClose)
{
	const budget_case &c = GetParam();
	std::string trace_path = scratch_path("trace");
	// LeakSanitizer cannot run under a tracer; everything else still checks.
	const char *asan_options = getenv("ASAN_OPTIONS");
	std::vector<std::string> command{
		"env", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":detect_leaks=0",
		"strace", "-qq", "-o", trace_path};
	for (const std::string &word : sniffwatch())
		command.push_back(word);
	tool_result run = run_on_host(host_with_addresses(c.records), command);
	ASSERT_EQ(run.status, 0) << run.err;

	std::vector<std::string> expected{"socket", "ioctl list"};
	if (c.refetched)
		expected.insert(expected.end(), {"ioctl count", "ioctl list"});
	expected.insert(expected.end(), static_cast<size_t>(c.records), "ioctl flags");
	expected.push_back("close");

	bool before_socket_clean;
	EXPECT_EQ(kernel_requests(read_file(trace_path), before_socket_clean), expected);
	EXPECT_TRUE(before_socket_clean) << "an ioctl before the socket";
	unlink(trace_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, RequestBudget, testing::Values(
	budget_case{"3 records", 3, false},
	budget_case{"255 records", 255, false},
	budget_case{"256 records fill the first buffer", 256, true},
	budget_case{"1000 records", 1000, true}),
	case_name<budget_case>);

std::vector<std::string> needed_libraries(const std::string &binary)
{
	std::vector<std::string> libraries;
	FILE *dynamic = popen(("readelf -d '" + binary + "'").c_str(), "r");
	if (dynamic == nullptr)
		return libraries;
	char line[512];
	while (fgets(line, sizeof line, dynamic) != nullptr) {
		std::string text = line;
		size_t open = text.find("(NEEDED)");
		size_t start = text.find('[');
		if (open != std::string::npos && start != std::string::npos)
			libraries.push_back(text.substr(start + 1, text.find(']') - start - 1));
	}
	EXPECT_EQ(pclose(dynamic), 0) << "readelf -d " << binary;
	return libraries;
}

// Loading the C++ runtime would cost about as much again as a whole scan.
TEST(StartUp, LoadsOnlyTheCLibrary)
{
#ifdef SNIFFWATCH_SANITIZED
	GTEST_SKIP() << "a sanitized build loads its runtime libraries";
#endif
	EXPECT_EQ(needed_libraries(SNIFFWATCH_PATH), std::vector<std::string>{"libc.so.6"});
}

} // namespace
