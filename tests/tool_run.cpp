/*
 * Runs commands on throwaway hosts for the tests and puts what they print into a form that is easy
 * to compare. A run is one command line: the words that enter new namespaces, then a shell that
 * makes the host and replaces itself with the command. It is started and timed by spawn_and_wait,
 * and its output goes through scratch files into a tool_result. The way into a namespace is probed
 * once and kept; the fixtures check it in SetUp, and this must come before run_on_host or
 * run_with_processes, since with an empty entry a setup would not get a network namespace of its
 * own. The other helpers wrap commands, fill recorded values into texts, validate JSON and flatten
 * surveys into lists of links.
 */
#include "tool_run.h"

#include <cerrno>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A setup script that fails makes the run exit with this, its output in the log.
constexpr int setup_failed = 125;
// Must be a multiple of the 10 ms step in spawn_and_wait, which compares the time waited for
// equality.
constexpr int run_time_limit_ms = 60000;

// Returns the exit status, 128 plus the signal's number for a command killed by one, or -1 with a
// test failure recorded when it could not be started or waited for.
int spawn_and_wait(const std::vector<std::string> &command, posix_spawn_file_actions_t *actions)
{
	// The pointers lead into the strings of command, which outlive the call. The cast is needed
	// only for the type: the words are not written to.
	std::vector<char *> argv;
	for (const std::string &word : command)
		argv.push_back(const_cast<char *>(word.c_str()));
	argv.push_back(nullptr);

	pid_t pid;
	// The error is the return value, not errno. The program is looked up on PATH, so callers can
	// give bare names such as unshare.
	int error = posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), environ);
	if (error != 0) {
		ADD_FAILURE() << "posix_spawnp " << argv[0] << ": " << strerror(error);
		return -1;
	}
	// A run that hangs fails its test instead of stalling the suite.
	int wait_status;
	// Polls every 10 ms without blocking, so that the time limit can be checked between two looks.
	for (int waited_ms = 0;; waited_ms += 10) {
		pid_t done = waitpid(pid, &wait_status, WNOHANG);
		if (done < 0) {
			ADD_FAILURE() << "waitpid: " << strerror(errno);
			return -1;
		}
		if (done == pid)
			break;
		// Equality makes the kill happen once. The loop then goes on until waitpid has collected
		// the child, so no zombie is left, and the status returned is 137, 128 plus SIGKILL's 9.
		if (waited_ms == run_time_limit_ms) {
			ADD_FAILURE() << argv[0] << " still running after " << run_time_limit_ms << " ms; killed";
			kill(pid, SIGKILL);
		}
		usleep(10000);
	}
	// The shell's convention: a command ended by SIGSEGV, signal 11, gives 139.
	if (WIFSIGNALED(wait_status))
		return 128 + WTERMSIG(wait_status);
	return WEXITSTATUS(wait_status);
}

// For probes, where only the status counts. Opening read-write lets one call serve standard input
// and both outputs.
int quiet_spawn(const std::vector<std::string> &command)
{
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	for (int fd = 0; fd <= 2; fd++)
		posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
	int status = spawn_and_wait(command, &actions);
	posix_spawn_file_actions_destroy(&actions);
	return status;
}

// How to enter a new network namespace here: as an unprivileged user where user
// namespaces are allowed, else as root; empty where neither works.
const std::vector<std::string> &namespace_entry()
{
	// Worked out on first use and kept for the whole process, as each probe starts several
	// programs.
	static const std::vector<std::string> entry = [] {
		std::vector<std::string> as_user{"unshare", "--user", "--map-root-user", "--net"};
		std::vector<std::string> as_root{"unshare", "--net"};
		for (const auto &candidate : {as_user, as_root}) {
			std::vector<std::string> probe = candidate;
			// Making a veth pair tests more than unshare alone, which can succeed where ip is
			// missing or the kernel has no veth. The pair vanishes with the probe's namespace.
			probe.insert(probe.end(), {"ip", "link", "add", "probe0", "type", "veth",
			                           "peer", "name", "probe1"});
			if (quiet_spawn(probe) == 0)
				return candidate;
		}
		return std::vector<std::string>{};
	}();
	return entry;
}

// Plain storage, so that it still holds the name when the atexit handler runs.
char scratch_dir_name[4096];

// Makes the directory on first use. An empty name means it is not made yet, which holds at start
// since static storage is zeroed.
const char *scratch_dir()
{
	if (scratch_dir_name[0] == '\0') {
		const char *tmp = getenv("TMPDIR");
		// The six X's are the part mkdtemp overwrites in place, so the buffer is first the
		// template and then the name. An empty TMPDIR counts as unset.
		snprintf(scratch_dir_name, sizeof scratch_dir_name, "%s/sniffwatch-test.XXXXXX",
		         tmp && *tmp ? tmp : "/tmp");
		if (mkdtemp(scratch_dir_name) == nullptr) {
			perror("mkdtemp");
			abort();
		}
		// The tests remove their files when done, leaving it empty.
		atexit([] { rmdir(scratch_dir_name); });
	}
	return scratch_dir_name;
}

// Close-on-exec keeps the descriptor out of the child, which gets it only where a dup2 action puts
// it. Returns -1 with a test failure recorded if the file cannot be opened.
int open_scratch(const std::string &path)
{
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (fd < 0)
		ADD_FAILURE() << "open " << path << ": " << strerror(errno);
	return fd;
}

} // namespace

// Only the exact value "true" counts; "1" does not.
bool in_ci()
{
	const char *ci = getenv("CI");
	return ci != nullptr && strcmp(ci, "true") == 0;
}

void NamespaceTest::SetUp()
{
	// The first test to get here pays for the probing in namespace_entry(); later ones read the
	// kept answer.
	REQUIRE_CAPABILITY(!namespace_entry().empty(),
	                   "cannot make a network namespace with veth pairs here (needs unshare "
	                   "from util-linux, ip from iproute2, and user namespaces or root)");
}

// Gives a new path on each call, even for the same name, such as "1234.7.out" for the seventh call
// in process 1234. It creates no file, and whoever does must unlink it so that the directory can
// be removed at exit.
std::string scratch_path(const std::string &name)
{
	static int serial;
	return std::string(scratch_dir()) + "/" + std::to_string(getpid()) + "." + std::to_string(++serial) + "." + name;
}

// A file that cannot be opened reads as empty, just like an empty one. Callers who must tell them
// apart have to check for themselves.
std::string read_file(const std::string &path)
{
	std::string text;
	FILE *file = fopen(path.c_str(), "r");
	if (file == nullptr)
		return text;
	char chunk[4096];
	size_t got;
	while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
		text.append(chunk, got);
	fclose(file);
	return text;
}

namespace {

// The words enter the namespaces, and the setup and the command are added to them, so both see the
// same host.
tool_result run_entered(std::vector<std::string> words, const std::string &setup,
                        const std::vector<std::string> &command, stdout_to where)
{
	// Files rather than pipes: nobody reads while the command runs, and a full pipe would block it
	// until the time limit.
	std::string out_path = scratch_path("out"), err_path = scratch_path("err"),
	            log_path = scratch_path("setup");
	int out_fd = open_scratch(out_path), err_fd = open_scratch(err_path),
	    log_fd = open_scratch(log_path);

	// The setup writes to descriptor 3, the log, so nothing of it gets into the command's output.
	// That descriptor is closed before exec, and exec makes the run's status the command's own.
	// The last "sh" is the shell's $0, so the command starts at $1 and "$@" is all of it. The
	// setup stands on lines of its own, so a comment at its end does not swallow the closing
	// bracket.
	words.insert(words.end(), {"/bin/sh", "-c",
	                           // A subshell on the left of || would ignore its set -e.
	                           "(set -e\n" + setup + "\n) >&3 2>&3\n[ $? -eq 0 ] || exit " +
	                                   std::to_string(setup_failed) + "\nexec 3>&-\nexec \"$@\"\n",
	                           "sh"});
	words.insert(words.end(), command.begin(), command.end());

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	// Writes to /dev/full fail with ENOSPC, and those to a closed descriptor with EBADF. In both
	// cases the output file stays empty, and so does the result's out.
	switch (where) {
	case stdout_to::file:
		posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
		break;
	case stdout_to::dev_full:
		posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
		break;
	case stdout_to::closed:
		posix_spawn_file_actions_addclose(&actions, 1);
		break;
	}
	// Descriptor 3 last: the output's own descriptor may be 3.
	posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
	posix_spawn_file_actions_adddup2(&actions, log_fd, 3);
	int status = spawn_and_wait(words, &actions);
	posix_spawn_file_actions_destroy(&actions);
	close(out_fd);
	close(err_fd);
	close(log_fd);

	// A command that itself exits with 125 would be taken for a failed setup. The result is
	// returned all the same, so the caller's own checks run as well.
	if (status == setup_failed)
		ADD_FAILURE() << "host setup failed:\n" << setup << "\n" << read_file(log_path);
	tool_result result{read_file(out_path), read_file(err_path), status};
	for (const std::string &path : {out_path, err_path, log_path})
		unlink(path.c_str());
	return result;
}

// A pid namespace of its own as well, with its own /proc: the host's
// processes are the test's alone, and all of them end with the run, also
// with a run killed for hanging (the namespace's first process goes with
// unshare, and every other with it).
std::vector<std::string> with_own_processes(std::vector<std::string> entry)
{
	// --pid moves only the children of unshare into the new namespace, hence --fork. These are
	// options of unshare, so they must be added before the program it is to run.
	entry.insert(entry.end(), {"--pid", "--fork", "--kill-child", "--mount-proc"});
	return entry;
}

} // namespace

const char bpf_unsurveyed_line[] =
	"sniffwatch: BPF programs were not surveyed (BPF_PROG_GET_NEXT_ID: Operation not permitted)\n";

namespace {

// Every run of the tool in a user namespace says it once; the tests of what
// else it says see the rest, and those of this line the count.
tool_result without_bpf_unsurveyed(tool_result result)
{
	// The removed lines are counted in the result's own field, for tests that check how often it
	// was said.
	result.err = without_bpf_unsurveyed_line(std::move(result.err), &result.bpf_unsurveyed_said);
	return result;
}

} // namespace

// Adds to *said without resetting it; said may be null when the count is not wanted.
std::string without_bpf_unsurveyed_line(std::string err, int *said)
{
	// Only a user namespace makes this line expected. Where the entry is plain root, it stays in
	// the text and fails a test that expects none.
	if (namespace_entry().size() < 2 || namespace_entry()[1] != "--user")
		return err;
	const std::string line = bpf_unsurveyed_line;
	for (size_t at = 0; (at = err.find(line, at)) != std::string::npos;) {
		// Only whole lines are removed: a match in the middle of a line is stepped over by one
		// character.
		if (at != 0 && err[at - 1] != '\n') {
			at++;
			continue;
		}
		// The text behind moves up to at, which therefore stays where it is. Two such lines in a
		// row are both removed and counted as 2.
		err.erase(at, line.size());
		if (said != nullptr)
			(*said)++;
	}
	return err;
}

tool_result run_on_host(const std::string &setup, const std::vector<std::string> &command,
                        stdout_to where)
{
	return without_bpf_unsurveyed(run_entered(namespace_entry(), setup, command, where));
}

void ProcessHostTest::SetUp()
{
	NamespaceTest::SetUp();
	// The base's skip or failure ended only its own function, and without an entry the probe below
	// would start with an option instead of a program.
	if (IsSkipped() || HasFailure())
		return;
	std::vector<std::string> probe = with_own_processes(namespace_entry());
	probe.push_back("true");
	REQUIRE_CAPABILITY(quiet_spawn(probe) == 0,
	                   "cannot make a pid namespace with its own /proc here (unshare --pid "
	                   "--fork --mount-proc)");
}

// Does not use namespace_entry(), which prefers a user namespace: there root is only mapped. The
// uid is checked first, so no probe is started for an ordinary user.
void RootHostTest::SetUp()
{
	REQUIRE_CAPABILITY(geteuid() == 0 && quiet_spawn({"unshare", "--net", "--pid", "--fork",
	                                                  "--mount-proc", "true"}) == 0,
	                   "needs root, to run the tool as another user than the holders'");
}

tool_result run_with_processes(const std::string &setup, const std::vector<std::string> &command,
                               stdout_to where)
{
	return without_bpf_unsurveyed(run_entered(with_own_processes(namespace_entry()), setup, command, where));
}

// Enters as real root, and leaves stderr as it is: a test whose tool gives up root has to expect
// bpf_unsurveyed_line itself.
tool_result run_as_root_with_processes(const std::string &setup,
                                       const std::vector<std::string> &command)
{
	return run_entered(with_own_processes({"unshare", "--net"}), setup, command, stdout_to::file);
}

std::vector<std::string> sniffwatch(const std::vector<std::string> &args)
{
	std::vector<std::string> command{SNIFFWATCH_PATH};
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

std::vector<std::string> under_strace(const std::string &trace, const std::vector<std::string> &options,
                                      const std::vector<std::string> &args)
{
	// LeakSanitizer does not work under ptrace, which strace uses. The caller's options are kept
	// and detect_leaks=0 is put last, so that it wins over an earlier setting.
	const char *asan_options = getenv("ASAN_OPTIONS");
	std::vector<std::string> command{
		"env", std::string("ASAN_OPTIONS=") + (asan_options ? asan_options : "") + ":detect_leaks=0", "strace"};
	command.insert(command.end(), options.begin(), options.end());
	command.insert(command.end(), {"-o", trace, SNIFFWATCH_PATH});
	command.insert(command.end(), args.begin(), args.end());
	return command;
}

// Without the "exit $?" some shells exec their last command in place. With it the command stays a
// child of the shell, and its status is still passed on.
std::vector<std::string> as_child(const std::vector<std::string> &command)
{
	std::vector<std::string> wrapped{"/bin/sh", "-c", "\"$@\"; exit $?", "sh"};
	wrapped.insert(wrapped.end(), command.begin(), command.end());
	return wrapped;
}

// Each word of env has the form NAME=value. They go before the tool, because env takes the first
// word without an equals sign as the program.
std::vector<std::string> injected(const std::vector<std::string> &env,
                                  const std::vector<std::string> &args)
{
	std::vector<std::string> command{"env", "LD_PRELOAD=" INJECT_LIBRARY_PATH};
	command.insert(command.end(), env.begin(), env.end());
	std::vector<std::string> tool = sniffwatch(args);
	command.insert(command.end(), tool.begin(), tool.end());
	return command;
}

// Puts two shell functions before the setup. "hold a ..." runs the holder with the remaining
// arguments and records what it prints as "a=..."; "ns a PATH" records the inode behind PATH,
// following links. Both append to the file vars, which recorded() and expand() read afterwards.
std::string with_holders(const std::string &vars, const std::string &setup)
{
	return "holder='" PROMISC_HOLDER_PATH "' vars='" + vars + "'\n"
	       "hold() { var=$1; shift; inode=$(\"$holder\" \"$@\"); echo \"$var=$inode\" >>\"$vars\"; }\n"
	       "ns() { echo \"$1=$(stat -L -c %i \"$2\")\" >>\"$vars\"; }\n" +
	       setup;
}

// Looks up one key in the file the setup wrote; the first record of a key counts.
std::string recorded(const std::string &vars, const std::string &key)
{
	// The newline put before both texts ties the key to the start of a line, so "a" is not found
	// in "ba=5". With "a=12" and "b=34" in the file, key b gives "34".
	std::string lines = "\n" + read_file(vars), wanted = "\n" + key + "=";
	size_t at = lines.find(wanted);
	if (at == std::string::npos) {
		ADD_FAILURE() << key << " was not recorded by the setup";
		return "";
	}
	at += wanted.size();
	return lines.substr(at, lines.find('\n', at) - at);
}

// Replaces each @key@ by its recorded value: where a is 12, "socket @a@" becomes "socket 12". The
// search starts again from the front each time, so recorded values must not contain an @. A single
// @ without a partner ends it and stays.
std::string expand(std::string text, const std::string &vars)
{
	for (size_t open; (open = text.find('@')) != std::string::npos;) {
		size_t close = text.find('@', open + 1);
		if (close == std::string::npos)
			break;
		text.replace(open, close - open + 1, recorded(vars, text.substr(open + 1, close - open - 1)));
	}
	return text;
}

namespace {

// Debian's, which python3-jsonschema is installed for, whatever is first on PATH.
const char python[] = "/usr/bin/python3";

// Both outputs share one open file and so one offset, which keeps them from overwriting each
// other. Returns the status as spawn_and_wait gives it, with the validator's words in said.
int validate(const std::vector<std::string> &args, std::string &said)
{
	std::string out_path = scratch_path("validator");
	int out_fd = open_scratch(out_path);
	std::vector<std::string> command{python, JSON_VALIDATOR_PATH, SCHEMA_PATH};
	command.insert(command.end(), args.begin(), args.end());
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
	posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
	int status = spawn_and_wait(command, &actions);
	posix_spawn_file_actions_destroy(&actions);
	close(out_fd);
	said = read_file(out_path);
	unlink(out_path.c_str());
	return status;
}

} // namespace

bool schema_validator_available()
{
	static const bool available = [] {
		std::string said;
		// Only 77 from the probe means unavailable. Any other status counts as available, so a
		// validator that breaks in some other way fails the tests instead of being passed over.
		return access(python, X_OK) == 0 && validate({"--probe"}, said) != 77;
	}();
	return available;
}

// Success does not prove the text valid: outside CI a missing validator is only mentioned on
// stderr. In CI it is a failure, so that validation cannot drop out unnoticed.
testing::AssertionResult matches_schema(const std::string &text, const std::string &def, bool lines)
{
	if (!schema_validator_available()) {
		const char why[] = "python3-jsonschema is not installed (or /usr/bin/python3): JSON not validated";
		if (in_ci())
			return testing::AssertionFailure() << why;
		fprintf(stderr, "%s\n", why);
		return testing::AssertionSuccess();
	}
	std::string path = scratch_path("document.json");
	FILE *file = fopen(path.c_str(), "w");
	if (file == nullptr)
		return testing::AssertionFailure() << "fopen " << path << ": " << strerror(errno);
	fwrite(text.data(), 1, text.size(), file);
	// Closing flushes the text to the file, which must happen before the validator reads it.
	fclose(file);
	std::vector<std::string> args{def, path};
	if (lines)
		args.emplace_back("--lines");
	std::string said;
	int status = validate(args, said);
	unlink(path.c_str());
	if (status != 0)
		return testing::AssertionFailure() << "not a " << def << " as the schema has it (status " << status
		                                   << "):\n" << said << "in\n" << text;
	return testing::AssertionSuccess();
}

std::string quiet_host_lines(const std::vector<std::string> &names)
{
	std::string lines;
	for (const std::string &name : names)
		lines += name + " : Not in promiscuous mode.\n";
	return lines;
}

std::string host_with_addresses(int count)
{
	// ip -batch keeps a few hundred additions well under a second.
	std::string setup = "ip link add va type veth peer name vb\n{\n";
	for (int i = 0; i < count; i++)
		setup += "echo addr add 10.9." + std::to_string(i / 250) + "." +
		         std::to_string(i % 250 + 1) + "/16 dev va\n";
	return setup + "} | ip -batch -";
}

// Gives the link 496 further names of 120 digits, 59520 bytes in all, distinct by the number at
// their end. Interface names have at most 15 characters, so name can have 10 before "-peer" makes
// the peer's too long.
std::string link_of_long_names(const std::string &name)
{
	return "ip link add " + name + " type veth peer name " + name + "-peer\n"
	       "i=0; while [ $i -lt 496 ]; do\n"
	       "\tprintf 'link property add dev " + name + " altname %0120d\\n' $i; i=$((i + 1)); done |\n"
	       "\tip -batch -\n";
}

namespace {

// Gives each link its own captures followed by those of every_link, so that tests can read a
// link's captures in one place. Anything of the wrong shape records a failure and gives an empty
// array.
nlohmann::json namespace_links(const nlohmann::json &netns)
{
	nlohmann::json links = nlohmann::json::array();
	if (!netns.is_object() || !netns.contains("links") || !netns.contains("every_link")) {
		ADD_FAILURE() << "not a namespace of schema 2: " << netns.dump();
		return links;
	}
	const nlohmann::json &every_link = netns.at("every_link");
	// Each link is a copy, so the caller's document is not changed by the captures added below.
	for (nlohmann::json link : netns.at("links")) {
		for (const nlohmann::json &capture : link.at("captures")) {
			const nlohmann::json &scope = capture.at("scope");
			// Such a capture would appear twice under the link once every_link is added.
			EXPECT_TRUE(scope != "every_link" && scope != "namespace")
				<< "a capture of every link repeated under " << link.at("ifname") << ": " << capture.dump();
		}
		for (const nlohmann::json &capture : every_link)
			link.at("captures").push_back(capture);
		links.push_back(std::move(link));
	}
	return links;
}

bool of_schema_2(const nlohmann::json &survey)
{
	// The order matters: value() throws on anything but an object, and at() on a missing key, so
	// each test guards the ones after it.
	bool shaped = survey.is_object() && survey.value("schema", 0) == 2 && survey.contains("host_taps") &&
	              survey.contains("namespaces") && survey.at("namespaces").is_array();
	if (!shaped)
		ADD_FAILURE() << "not a survey of schema 2: " << survey.dump().substr(0, 400);
	return shaped;
}

} // namespace

nlohmann::json survey_links(const nlohmann::json &survey, size_t netns)
{
	// The shape is checked first, since reading the size needs "namespaces" to be there. An index
	// past the end is a recorded failure, not an exception.
	if (!of_schema_2(survey) || survey.at("namespaces").size() <= netns) {
		ADD_FAILURE() << "no namespace " << netns;
		return nlohmann::json::array();
	}
	return namespace_links(survey.at("namespaces").at(netns));
}

// Like survey_links for all namespaces at once, but each keeps its other keys, and only "links" is
// replaced.
nlohmann::json survey_namespaces(const nlohmann::json &survey)
{
	nlohmann::json namespaces = nlohmann::json::array();
	if (!of_schema_2(survey))
		return namespaces;
	for (nlohmann::json netns : survey.at("namespaces")) {
		netns["links"] = namespace_links(netns);
		namespaces.push_back(std::move(netns));
	}
	return namespaces;
}

// Stops at the first word that is not a number: "3 4 x 5" gives 3 and 4.
std::vector<long long> numbers_in(const std::string &text)
{
	std::vector<long long> numbers;
	std::istringstream words(text);
	for (long long n; words >> n;)
		numbers.push_back(n);
	return numbers;
}

// Drops the leading "host:" line and the tab-indented lines under it. Text that does not begin
// with that line is returned as it is.
std::string links_only(const std::string &text)
{
	if (text.rfind("host:\n", 0) != 0)
		return text;
	// 6 is the length of "host:" with its newline. The taps of links are indented by a tab too,
	// but they stand after a link's own line, where the loop has already stopped.
	size_t at = 6;
	while (at < text.size() && text[at] == '\t') {
		size_t end = text.find('\n', at);
		at = end == std::string::npos ? text.size() : end + 1;
	}
	return text.substr(at);
}

// Writes a script that can be used as a path wherever the tool's own is expected. It passes its
// arguments on and runs the tool with the injection library and INJECT_BPF_NONE=1. The caller has
// to unlink it.
std::string sniffwatch_without_host_bpf()
{
	std::string path = scratch_path("no-host-bpf");
	FILE *script = fopen(path.c_str(), "w");
	if (script == nullptr) {
		ADD_FAILURE() << path << ": " << strerror(errno);
		return path;
	}
	fprintf(script, "#!/bin/sh\nexec env LD_PRELOAD=%s INJECT_BPF_NONE=1 %s \"$@\"\n", INJECT_LIBRARY_PATH,
	        SNIFFWATCH_PATH);
	fclose(script);
	// fopen creates files without execute permission, so the script could not be started without
	// this.
	chmod(path.c_str(), 0755);
	return path;
}
