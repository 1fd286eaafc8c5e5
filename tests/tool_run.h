#ifndef SNIFFWATCH_TESTS_TOOL_RUN_H
#define SNIFFWATCH_TESTS_TOOL_RUN_H

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

struct tool_result {
	std::string out;
	std::string err;
	int status; // the exit status, or 128 + the signal that ended the run
	// run_on_host and run_with_processes, in a user namespace of their own,
	// cannot read the host's BPF programs: the one line that says so is
	// taken out of err, and this counts the lines taken.
	int bpf_unsurveyed_said = 0;
};

// The line a run that cannot read the host's BPF programs writes.
extern const char bpf_unsurveyed_line[];
// What a run in a user namespace wrote to standard error beside that line,
// for the tests that keep a run's standard error themselves; said counts
// the lines taken out.
std::string without_bpf_unsurveyed_line(std::string err, int *said = nullptr);

enum class stdout_to { file, dev_full, closed };

// Skips a test that this machine cannot run, with the reason; under CI=true,
// where every test must run, fails it instead.
bool in_ci();
#define REQUIRE_CAPABILITY(available, why)             \
	do {                                           \
		if (!(available)) {                    \
			if (in_ci())                   \
				FAIL() << why;         \
			GTEST_SKIP() << why;           \
		}                                      \
	} while (0)

// A test whose runs need a throwaway network namespace; skipped, with the
// reason, where this machine cannot make one.
class NamespaceTest : public testing::Test {
protected:
	void SetUp() override;
};

// Runs command (its first word looked up on PATH) in a new network namespace,
// after the sh script setup has built the host there with ip.
tool_result run_on_host(const std::string &setup, const std::vector<std::string> &command,
                        stdout_to where = stdout_to::file);

// The same in a pid namespace of its own too, so that processes the setup
// leaves running are the only ones in /proc and end with the run.
class ProcessHostTest : public NamespaceTest {
protected:
	void SetUp() override;
};
tool_result run_with_processes(const std::string &setup, const std::vector<std::string> &command,
                               stdout_to where = stdout_to::file);

// Entered as real root, not as a user namespace's, so that the command can
// drop to another user (skipped where the tests do not run as root).
class RootHostTest : public testing::Test {
protected:
	void SetUp() override;
};
tool_result run_as_root_with_processes(const std::string &setup,
                                       const std::vector<std::string> &command);

// The command line of the sniffwatch under test, plainly or with kernel
// requests failing as env says (see inject.c).
std::vector<std::string> sniffwatch(const std::vector<std::string> &args = {});
std::vector<std::string> injected(const std::vector<std::string> &env,
                                  const std::vector<std::string> &args = {});

// The tool with args under strace with options, its trace written to trace,
// and LeakSanitizer off, as it cannot run under a tracer.
std::vector<std::string> under_strace(const std::string &trace, const std::vector<std::string> &options,
                                      const std::vector<std::string> &args);
// command run by a shell, so that it is not the namespace's first process
// (which would also wait for every process the setup left running).
std::vector<std::string> as_child(const std::vector<std::string> &command);

// A path in a fresh directory of this test run's, for a file a run may write;
// the test removes the file when done with it.
std::string scratch_path(const std::string &name);
std::string read_file(const std::string &path);

// "NAME : Not in promiscuous mode.\n" for each name, the way a scan of a host
// with those address labels and no promiscuous interface reads.
std::string quiet_host_lines(const std::vector<std::string> &names);

// A host with count addresses on interface va, for lists longer than the
// first buffer; the kernel keeps them in the order they were added.
std::string host_with_addresses(int count);

// A setup that makes veth link NAME (its peer NAME-peer) with as many
// alternative names of 120 bytes as the kernel allows (it caps the list below
// 64 KiB of the longest names), so that its one RTM_NEWLINK is larger than
// 64 KiB; any user can, in a user namespace of its own.
std::string link_of_long_names(const std::string &name);

// Ahead of a setup script, with vars a scratch file of the test's:
//   hold VAR [promisc_holder's arguments]  starts a packet-socket holder and
//                                          records its socket's inode as VAR
//   ns VAR FILE                            records the inode of namespace FILE
std::string with_holders(const std::string &vars, const std::string &setup);
// The value recorded as key, and text with each @KEY@ put as its value; a key
// never recorded fails the test.
std::string recorded(const std::string &vars, const std::string &key);
std::string expand(std::string text, const std::string &vars);

// Whether Debian's python3-jsonschema can validate here.
bool schema_validator_available();
// Whether text is what the definition def under the JSON Schema's $defs
// says: one document, or with lines, one a line. Where the validator is
// missing it says so and lets the text pass, but under CI=true fails.
testing::AssertionResult matches_schema(const std::string &text, const std::string &def,
                                        bool lines = false);

// The links of namespace netns of a -j survey (its schema 2 object), each
// with its own captures and then the namespace's every_link ones, all that
// receives its frames; a link that lists one of every link itself, or a
// survey of another shape, fails the test and gives none.
nlohmann::json survey_links(const nlohmann::json &survey, size_t netns = 0);
// The namespaces of a -n -j survey, each with its links as survey_links has them.
nlohmann::json survey_namespaces(const nlohmann::json &survey);

// The whole numbers of a text, in order (a file of times or descriptors a
// test's script wrote).
std::vector<long long> numbers_in(const std::string &text);

// -a's text without its host: block, the host's programs tied to no one
// link: those are the whole machine's, which other programs load and unload
// while a test runs (HostTaps has its own).
std::string links_only(const std::string &text);

// A script that runs the sniffwatch under test seeing no BPF program of the
// host (the inject library's INJECT_BPF_NONE), for the check's -p in a run
// as root that compares the whole line; the caller removes it.
std::string sniffwatch_without_host_bpf();

// Names a parameterized case after its "what" text.
template <class Case> std::string case_name(const testing::TestParamInfo<Case> &info)
{
	std::string name;
	for (const char *p = info.param.what; *p; p++)
		name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
	return name;
}

#endif
