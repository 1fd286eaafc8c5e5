// The survey as Prometheus metrics (-m) of the real binary on real hosts, as
// promtool and a real node_exporter read it, and the textfile script and
// alert rules that come with it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

// Builds small network hosts from shell setups, runs the sniffwatch binary in them with -m, and
// compares what it prints with text put together here from family headers and series builders.
// Names such as @own@ in that text stand for values that a setup records in the vars file, and
// expand() fills them in after the run. The later tests take the output further: through promtool,
// through the textfile script into sniffwatch.prom, and from there through a running
// node_exporter. The script's tests make a good run first and then a failing one, to see which
// survey the file holds afterwards. The last tests hand the alert rules to promtool, as they stand
// and with the allowlist edited in.
extern char **environ;

namespace {

// The survey's setup helpers (see tool_run.h), and the tool's own
// namespace's inode as @own@.
std::string with_own(const std::string &vars, const std::string &setup)
{
	return with_holders(vars, "ns own /proc/self/ns/net\n" + setup);
}

// A promtool that cannot be started or that fails gives a nonzero status, and the tests that need
// it then stop at REQUIRE_CAPABILITY with the reason.
bool have_promtool()
{
	return run_on_host("", {"promtool", "--version"}).status == 0;
}

// The headers are compared byte for byte, so a change to the tool's HELP wording, TYPE or family
// order has to be made here as well.
const std::string link_family =
	"# HELP sniffwatch_link_promiscuous Whether the link is in promiscuous mode (1) or not (0).\n"
	"# TYPE sniffwatch_link_promiscuous gauge\n";
const std::string count_family =
	"# HELP sniffwatch_link_promiscuity The kernel's promiscuity count of the link.\n"
	"# TYPE sniffwatch_link_promiscuity gauge\n";
// link_series() ends with this header, so that a case can append its holder() rows straight to it.
// The header is expected even where no link has a holder.
const std::string holder_family =
	"# HELP sniffwatch_link_promiscuity_holders The share of the link's promiscuity count that a holder explains.\n"
	"# TYPE sniffwatch_link_promiscuity_holders gauge\n";
// No case here fills in captures, so this header is expected with no series below it.
const std::string capture_family =
	"# HELP sniffwatch_link_captures Packet sockets that receive the link's frames, ifname \"*\" for those "
	"bound to every link; traffic=\"true\" for captures of ordinary traffic.\n"
	"# TYPE sniffwatch_link_captures gauge\n";
// No host tap, and none could be read: these hosts are in user namespaces,
// whose root cannot read the host's BPF programs.
const std::string unsurveyed_host_families =
	"# HELP sniffwatch_host_taps BPF programs of the host that see packets, tied to no one link; "
	"traffic=\"true\" for those that can hand them on.\n"
	"# TYPE sniffwatch_host_taps gauge\n"
	"# HELP sniffwatch_bpf_programs_surveyed Whether the host's BPF programs were read (1), which takes "
	"real root, or not (0).\n"
	"# TYPE sniffwatch_bpf_programs_surveyed gauge\nsniffwatch_bpf_programs_surveyed 0\n";
// Everything read, as on every host here.
const std::string complete_families =
	"# HELP sniffwatch_survey_errors What the survey could not read: namespaces, processes, sockets, parts of a namespace.\n"
	"# TYPE sniffwatch_survey_errors gauge\nsniffwatch_survey_errors 0\n"
	"# HELP sniffwatch_survey_complete Whether the survey read everything (1) or not (0).\n"
	"# TYPE sniffwatch_survey_complete gauge\nsniffwatch_survey_complete 1\n";
// The duration differs from run to run, so this header is the last text that can be compared
// exactly. It also marks the place where the test cuts the output in two.
const std::string duration_family =
	"# HELP sniffwatch_scrape_duration_seconds How long the survey took, in seconds.\n"
	"# TYPE sniffwatch_scrape_duration_seconds gauge\n";

// One link: its name as the exposition writes it, its count, and whether the
// flag is on (the count alone does not say).
struct link_row {
	// Already escaped as in the expected output, since it is pasted between the quotes unchanged.
	std::string label;
	// Any count above 0 makes link_series() expect sniffwatch_link_promiscuous to be 1: vb,
	// counted once as a bridge port, gets 1 in both families.
	unsigned long promiscuity;
};

// links in ifindex order, lo first: each one's ifindex is its place.
std::string link_series(const std::vector<link_row> &links)
{
	// Places count from 0 and ifindexes from 1, so the first row, lo, gets ifindex 1. A link
	// missing from the list would shift the index of each one after it.
	auto labels = [](size_t at, const link_row &link) {
		return "{netns=\"net:[@own@]\",ifindex=\"" + std::to_string(at + 1) + "\",ifname=\"" + link.label +
		       "\"} ";
	};
	std::string out = link_family;
	// The links are walked once per family, because the exposition format wants the series of a
	// family together under its header, not the families mixed link by link.
	for (size_t i = 0; i < links.size(); i++)
		out += "sniffwatch_link_promiscuous" + labels(i, links[i]) + (links[i].promiscuity ? "1" : "0") + "\n";
	out += count_family;
	for (size_t i = 0; i < links.size(); i++)
		out += "sniffwatch_link_promiscuity" + labels(i, links[i]) + std::to_string(links[i].promiscuity) + "\n";
	return out + holder_family;
}

// ifname and comm go in unchanged, so callers pass them already escaped. The order of the labels
// is part of the comparison.
std::string holder(int ifindex, const std::string &ifname, const std::string &kind, const std::string &comm,
                   unsigned long share)
{
	return "sniffwatch_link_promiscuity_holders{netns=\"net:[@own@]\",ifindex=\"" + std::to_string(ifindex) +
	       "\",ifname=\"" + ifname + "\",kind=\"" + kind + "\",comm=\"" + comm + "\"} " +
	       std::to_string(share) + "\n";
}

// One host and what the tool must print for it. The fields with defaults are for cases that make
// requests fail or expect more than the promiscuity families.
struct metrics_case {
	const char *what;
	std::string setup;
	std::string out; // the promiscuity families, @VAR@ as in the survey's tests
	// INJECT_ settings for the preloaded library; when empty, the tool runs without it.
	std::vector<std::string> injection = {};
	// The whole of the expected stderr, so an unexpected warning fails the case.
	std::string err = "";
	std::string captures = ""; // the capture family's series
};
void PrintTo(const metrics_case &c, std::ostream *os) { *os << c.what; }

// Each case goes through both tests below, once for the exact text and once for promtool's opinion
// of it.
class Metrics : public ProcessHostTest, public testing::WithParamInterface<metrics_case> {
protected:
	// Sets vars to the path of the file in which the setup records its values. The caller needs it
	// for expand() and removes it afterwards.
	tool_result run_case(std::string &vars)
	{
		const metrics_case &c = GetParam();
		vars = scratch_path("vars");
		std::vector<std::string> command =
			c.injection.empty() ? sniffwatch({"-m"}) : injected(c.injection, {"-m"});
		return run_with_processes(with_own(vars, c.setup), command);
	}
};

TEST_P(Metrics, WritesEachSeriesOnceUnderItsFamily)
{
	const metrics_case &c = GetParam();
	std::string vars;
	tool_result run = run_case(vars);
	EXPECT_EQ(run.err, c.err);
	EXPECT_EQ(run.status, 0);
	// Without this header there is nowhere to cut, and substr() with npos would pass the whole
	// output on to the comparison.
	size_t last_family = run.out.find(duration_family);
	ASSERT_NE(last_family, std::string::npos) << run.out;
	EXPECT_EQ(run.out.substr(0, last_family), expand(c.out + capture_family + c.captures + unsurveyed_host_families + complete_families, vars));
	// The notice about unread BPF programs is checked by its own count, apart from run.err, which
	// the cases without injection expect to be empty.
	EXPECT_EQ(run.bpf_unsurveyed_said, 1);
	std::string duration = run.out.substr(last_family + duration_family.size());
	const std::string sample = "sniffwatch_scrape_duration_seconds ";
	ASSERT_EQ(duration.compare(0, sample.size(), sample), 0) << run.out;
	char *end;
	double seconds = strtod(duration.c_str() + sample.size(), &end);
	// strtod() leaves end at the first character that is not part of the number. Exactly one
	// newline may remain, which rules out a missing number, a timestamp and any series after this
	// one.
	EXPECT_EQ(std::string(end), "\n") << run.out;
	EXPECT_GE(seconds, 0.0);
	unlink(vars.c_str());
}

TEST_P(Metrics, PassesPromtoolCheckMetrics)
{
	REQUIRE_CAPABILITY(have_promtool(), "promtool is not installed (Debian's prometheus package)");
	std::string vars;
	tool_result run = run_case(vars);
	ASSERT_EQ(run.status, 0) << run.err;
	std::string exposition = scratch_path("metrics");
	FILE *file = fopen(exposition.c_str(), "w");
	ASSERT_NE(file, nullptr);
	fwrite(run.out.data(), 1, run.out.size(), file);
	fclose(file);
	// A shell is needed for the redirection, as promtool reads the metrics from its stdin. The
	// path goes in as $1, with "sh" as $0, so that the shell does not parse it as part of the
	// command.
	tool_result check = run_on_host("", {"/bin/sh", "-c", "promtool check metrics <\"$1\"", "sh", exposition});
	EXPECT_EQ(check.status, 0) << check.out << check.err << run.out;
	// promtool's remarks count as failures too, not just its exit status.
	EXPECT_EQ(check.out + check.err, "");
	unlink(exposition.c_str());
	unlink(vars.c_str());
}

// Interface indexes: lo is 1, then the links in the order they are made;
// veth registers the peer first.
const char every_kind_host[] = R"(ip link add br0 type bridge
ip link add va type veth peer name vb
ip link set vb master br0
ip link set va promisc on
hold shared -n 3 -p 100 -c helper cap va
hold one -p 200 tcpdump va
hold two -p 300 tcpdump va
ip link add l0 type veth peer name l1
ip link set l0 up
ip link add mv0 link l0 type macvlan mode bridge
ip link set mv0 up)";

// The raw string needs the delimiter sh because the script itself contains )", which would end a
// plain one. The first name is q, a quote, a backslash, the byte 1 and x; the second ends in the
// byte 0xc3, which is not valid UTF-8 by itself. As the peers are registered first, the named
// links get the indexes 3 and 5.
const char hostile_host[] = R"sh(name=$(printf 'q"\\\001x')
ip link add "$name" type veth peer name w1
ip link set "$name" promisc on
hold evil -p 100 "$(printf 'ev\nil"\\')" "$name"
ip link add "$(printf 'n\303')" type veth peer name w2
ip link set "$(printf 'n\303')" promisc on)sh";

// In the second case va's count of 4 is its flag (1), the socket that cap and helper share (1) and
// the two tcpdump sockets added up (2). In the third, the name's backslash is expected as four and
// its byte 1 as \\x01: made printable first, then escaped again for the label. In the last, the
// socket diagnostics are refused, so of va's 2 the flag explains 1 and the other is unattributed,
// while the tool still exits with 0.
INSTANTIATE_TEST_SUITE_P(Hosts, Metrics, testing::Values(
	metrics_case{"nothing promiscuous", "", link_series({{"lo", 0}})},
	metrics_case{"every kind of holder, shares of one command added up", every_kind_host,
	             link_series({{"lo", 0}, {"br0", 0}, {"vb", 1}, {"va", 4}, {"l1", 0}, {"l0", 1}, {"mv0", 0}}) +
	                     holder(3, "vb", "bridge_port", "", 1) + holder(4, "va", "flag", "", 1) +
	                     holder(4, "va", "packet_socket", "cap,helper", 1) +
	                     holder(4, "va", "packet_socket", "tcpdump", 2) + holder(6, "l0", "upper", "", 1)},
	metrics_case{"hostile link and command names", hostile_host,
	             link_series({{"lo", 0}, {"w1", 0}, {"q\\\"\\\\\\\\\\\\x01x", 2}, {"w2", 0}, {"n\\\\xc3", 1}}) +
	                     holder(3, "q\\\"\\\\\\\\\\\\x01x", "flag", "", 1) +
	                     holder(3, "q\\\"\\\\\\\\\\\\x01x", "packet_socket", "ev\\nil\\\"\\\\\\\\", 1) +
	                     holder(5, "n\\\\xc3", "flag", "", 1)},
	metrics_case{"no packet socket diagnostics", "ip link add va type veth peer name vb\n"
	                                             "ip link set va promisc on\nhold cap -p 100 tcpdump va",
	             link_series({{"lo", 0}, {"vb", 0}, {"va", 2}}) + holder(3, "va", "flag", "", 1) +
	                     holder(3, "va", "unattributed", "", 1),
	             {"INJECT_NETLINK_ERROR=4:" + std::to_string(ENOENT)},
	             std::string("sniffwatch: packet-socket holders cannot be read (SOCK_DIAG_BY_FAMILY: ") +
	                     strerror(ENOENT) + "); their share is unattributed\n"}),
	case_name<metrics_case>);

// A program the test starts and ends, whatever the test's outcome.
struct started_program {
	// Stays -1 until a program is started.
	pid_t pid = -1;
	~started_program()
	{
		// kill() with -1 would signal every process the test may signal, and with 0 its own
		// process group, so only a real pid may get there.
		if (pid > 0) {
			kill(pid, SIGTERM);
			// Waits until the program has ended, so that it neither outlives the test nor stays
			// behind as a zombie.
			waitpid(pid, nullptr, 0);
		}
	}
};

int free_loopback_port()
{
	int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t size = sizeof address;
	// The port is still 0 here, which makes the kernel choose a free one; getsockname() then tells
	// which. Any failure gives -1.
	if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&address), size) < 0 ||
	    getsockname(sock, reinterpret_cast<sockaddr *>(&address), &size) < 0) {
		if (sock >= 0)
			close(sock);
		return -1;
	}
	// The exporter has to bind the port itself, so it must be released first. Nothing reserves it
	// from here on.
	close(sock);
	return ntohs(address.sin_port);
}

// GET path from 127.0.0.1:port, the whole answer, or "" while nothing listens.
std::string http_get(int port, const std::string &path)
{
	int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(static_cast<uint16_t>(port));
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	std::string answer;
	// The connection is refused until the exporter listens, and the empty answer tells the caller
	// to try again.
	if (sock >= 0 && connect(sock, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
		// With HTTP/1.0 and no keep-alive the server closes the connection after its answer, so
		// the end of the stream marks the end of the answer and no length has to be parsed.
		std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
		if (write(sock, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
			char chunk[4096];
			ssize_t got;
			while ((got = read(sock, chunk, sizeof chunk)) > 0)
				answer.append(chunk, static_cast<size_t>(got));
		}
	}
	if (sock >= 0)
		close(sock);
	return answer;
}

// Tries Debian's name for the program before the upstream one; an empty string means that neither
// can be executed.
std::string node_exporter_path()
{
	for (const char *path : {"/usr/bin/prometheus-node-exporter", "/usr/bin/node_exporter"})
		if (access(path, X_OK) == 0)
			return path;
	return "";
}

// The textfile script runs as the unit runs it: as root, surveying every
// namespace; each run's /run is its own, so the host's named namespaces are
// out of sight.
const char capture_host[] = "mount -t tmpfs tmpfs /run\n"
                            "echo own=$(stat -L -c %i /proc/self/ns/net) >>\"$vars\"\n"
                            "ip link add va type veth peer name vb\nip link set va up\n"
                            "'" PROMISC_HOLDER_PATH "' -p 100 capture va >/dev/null\n";

std::string make_directory()
{
	std::string directory = scratch_path("textfile");
	// ASSERT_ macros return without a value and cannot be used in a function that returns a
	// string. The failure is recorded here and the caller carries on with the path.
	if (mkdir(directory.c_str(), 0755) < 0)
		ADD_FAILURE() << "mkdir " << directory << ": " << strerror(errno);
	return directory;
}

class NodeExporter : public RootHostTest {};

TEST_F(NodeExporter, ServesTheSurveyTheTextfileScriptWrote)
{
	std::string exporter = node_exporter_path();
	REQUIRE_CAPABILITY(!exporter.empty(), "node_exporter is not installed (prometheus-node-exporter)");
	std::string vars = scratch_path("vars"), directory = make_directory();
	tool_result run = run_as_root_with_processes(
		"vars='" + vars + "'\n" + capture_host,
		{TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH, directory});
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");

	int port = free_loopback_port();
	ASSERT_GT(port, 0);
	std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port);
	std::string textfiles = "--collector.textfile.directory=" + directory;
	std::vector<char *> argv;
	// argv points into these strings, so they must stay alive and unchanged until posix_spawn()
	// has returned.
	std::vector<std::string> words{exporter, listen, "--collector.disable-defaults",
	                               "--collector.textfile", textfiles};
	for (std::string &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	// Keeps the exporter's log out of the test's output, and the exporter from holding the test's
	// own stdin, stdout and stderr.
	for (int fd = 0; fd <= 2; fd++)
		posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
	// Declared before the spawn so that an ASSERT_ that leaves the test early still stops the
	// exporter.
	started_program node_exporter;
	// posix_spawn() returns the error number instead of setting errno.
	int error = posix_spawn(&node_exporter.pid, argv[0], &actions, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	ASSERT_EQ(error, 0) << strerror(error);

	std::string metrics;
	// 200 tries with 50 ms between them give the exporter about 10 seconds to start listening.
	for (int tries = 0; metrics.empty() && tries < 200; tries++) {
		metrics = http_get(port, "/metrics");
		if (metrics.empty())
			usleep(50000);
	}
	ASSERT_NE(metrics, "") << "node_exporter did not answer on port " << port;
	std::string netns = "net:[" + recorded(vars, "own") + "]";
	// node_exporter writes the labels in alphabetical order, unlike the tool, so link_series() and
	// holder() cannot build these lines. The newline put before each one ties the match to the
	// start of a line. The mtime entry stops before its value, which changes with each run.
	for (const std::string &series :
	     {"sniffwatch_link_promiscuity_holders{comm=\"capture\",ifindex=\"3\",ifname=\"va\",kind=\"packet_socket\",netns=\"" + netns + "\"} 1\n",
	      "sniffwatch_link_promiscuous{ifindex=\"3\",ifname=\"va\",netns=\"" + netns + "\"} 1\n",
	      "sniffwatch_link_promiscuous{ifindex=\"2\",ifname=\"vb\",netns=\"" + netns + "\"} 0\n",
	      "sniffwatch_link_promiscuity{ifindex=\"3\",ifname=\"va\",netns=\"" + netns + "\"} 1\n",
	      std::string("node_textfile_scrape_error 0\n"),
	      "node_textfile_mtime_seconds{file=\"" + directory + "/sniffwatch.prom\"} "})
		EXPECT_NE(metrics.find("\n" + series), std::string::npos) << series << " not in\n" << metrics;
	EXPECT_NE(metrics.find("\nsniffwatch_scrape_duration_seconds "), std::string::npos) << metrics;

	// rmdir() removes only an empty directory, so the file goes first.
	unlink((directory + "/sniffwatch.prom").c_str());
	rmdir(directory.c_str());
	unlink(vars.c_str());
}

class TextfileScript : public RootHostTest {};

// The collector reads either the last whole survey or none: a failed run
// leaves the file as it was and no partial file beside it.
TEST_F(TextfileScript, AFailedRunLeavesTheLastSurvey)
{
	std::string vars = scratch_path("vars"), directory = make_directory();
	std::string file = directory + "/sniffwatch.prom";
	std::string setup = "vars='" + vars + "'\n" + capture_host;
	tool_result first = run_as_root_with_processes(setup, {TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH, directory});
	ASSERT_EQ(first.status, 0) << first.err;
	std::string survey = read_file(file);
	EXPECT_NE(survey.find("sniffwatch_link_promiscuity_holders{netns=\"net:[" + recorded(vars, "own") +
	                      "]\",ifindex=\"3\",ifname=\"va\",kind=\"packet_socket\",comm=\"capture\"} 1\n"),
	          std::string::npos) << survey;
	struct stat about;
	ASSERT_EQ(stat(file.c_str(), &about), 0);
	// The collector may run as another user than the script, so the file has to be readable by
	// all. The mask removes the file type from st_mode.
	EXPECT_EQ(about.st_mode & 07777, 0644u);

	for (const std::vector<std::string> &failing :
	     {std::vector<std::string>{"-p", "/bin/false", directory},
	      // Succeeds without writing a survey.
	      std::vector<std::string>{"-p", "/bin/sh", directory}}) {
		std::vector<std::string> command{TEXTFILE_SCRIPT_PATH};
		command.insert(command.end(), failing.begin(), failing.end());
		tool_result run = run_as_root_with_processes(setup, command);
		EXPECT_EQ(run.status, 1) << failing[1];
		EXPECT_EQ(read_file(file), survey);
		// -A also lists names that begin with a dot, so a hidden temporary file left behind would
		// show up.
		tool_result listing = run_on_host("", {"ls", "-A", directory});
		EXPECT_EQ(listing.out, "sniffwatch.prom\n");
	}
	// A target directory that does not exist must be reported on stderr as well as by the status.
	tool_result missing = run_as_root_with_processes(setup, {TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH,
	                                                         directory + "/missing"});
	EXPECT_EQ(missing.status, 1);
	EXPECT_NE(missing.err, "");

	unlink(file.c_str());
	rmdir(directory.c_str());
	unlink(vars.c_str());
}

// A survey that missed something but was written whole is the one to
// serve, since it shows the rest; one written half is not. Either way the
// script says that the run failed.
struct textfile_case {
	const char *what;
	std::string more_setup; // after capture_host, for the second run
	bool through_failing_writes; // its output cut after the first write
	// Whether sniffwatch.prom holds the second survey afterwards; if not, it must equal the first.
	// The script exits with 1 in both cases.
	bool installed;
};
void PrintTo(const textfile_case &c, std::ostream *os) { *os << c.what; }

class TextfileInstall : public RootHostTest, public testing::WithParamInterface<textfile_case> {};

TEST_P(TextfileInstall, TakesTheSurveyOnlyWhenItIsWhole)
{
	const textfile_case &c = GetParam();
	// Only the case that cuts the output needs strace, so the other one runs without it.
	if (c.through_failing_writes)
		REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars"), directory = make_directory();
	std::string file = directory + "/sniffwatch.prom", wrapper = scratch_path("cut-survey");
	std::string setup = "vars='" + vars + "'\n" + capture_host;
	tool_result first = run_as_root_with_processes(setup, {TEXTFILE_SCRIPT_PATH, "-p", SNIFFWATCH_PATH, directory});
	ASSERT_EQ(first.status, 0) << first.err;
	std::string old_survey = read_file(file);

	std::string tool = SNIFFWATCH_PATH;
	if (c.through_failing_writes) {
		FILE *script = fopen(wrapper.c_str(), "w");
		ASSERT_NE(script, nullptr);
		// when=2+ lets the first write through and fails each later one with ENOSPC, as on a disk
		// that fills up midway. strace's own output goes to /dev/null to keep it off stderr. Leak
		// detection is switched off because LeakSanitizer does not work under ptrace; the caller's
		// other ASAN_OPTIONS are kept.
		fprintf(script, "#!/bin/sh\nexec strace -qq -o /dev/null -e trace=write -e inject=write:error=ENOSPC:when=2+ "
		                "env ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" '%s' \"$@\"\n",
		        SNIFFWATCH_PATH);
		fclose(script);
		// fopen() creates the file without execute permission, and the script has to run it as a
		// program.
		chmod(wrapper.c_str(), 0755);
		tool = wrapper;
	}
	// The setup is repeated because the second run builds its host anew. capture_host ends in a
	// newline, so more_setup starts a command of its own.
	tool_result run = run_as_root_with_processes(setup + c.more_setup, {TEXTFILE_SCRIPT_PATH, "-p", tool, directory});
	EXPECT_EQ(run.status, 1) << run.err;
	std::string now = read_file(file);
	if (c.installed) {
		// vz exists only in the second run's host, so its name shows that the new survey replaced
		// the old one.
		EXPECT_NE(now.find("ifname=\"vz\""), std::string::npos) << now;
		// The search starts at the last character but one, to pass over the final newline: in
		// "a\nb\n" it finds the newline at 1 and leaves "b\n". The duration is the last series the
		// tool writes, so a file that ends with it was not cut short.
		EXPECT_EQ(now.substr(now.rfind('\n', now.size() - 2) + 1).rfind("sniffwatch_scrape_duration_seconds ", 0),
		          0u) << now;
	} else {
		EXPECT_EQ(now, old_survey);
	}
	tool_result listing = run_on_host("", {"ls", "-A", directory});
	EXPECT_EQ(listing.out, "sniffwatch.prom\n");
	unlink(file.c_str());
	unlink(wrapper.c_str());
	rmdir(directory.c_str());
	unlink(vars.c_str());
}

// 40 links more make the survey longer than one write of the C library's.
const std::string more_links = "ip link add vz type veth peer name vy\n"
                               "i=0; while [ $i -lt 40 ]; do ip link add w$i type veth peer name x$i; i=$((i + 1)); done\n";

// The FIFO in /run/netns stands where a namespace file is expected, so the survey misses something
// and is still written whole. more_links adds 41 veth pairs, 82 links, which in the second case
// pushes the survey past its first write.
INSTANTIATE_TEST_SUITE_P(Runs, TextfileInstall, testing::Values(
	textfile_case{"a namespace missed", "mkdir -p /run/netns && mkfifo /run/netns/fifo\n" + more_links, false, true},
	textfile_case{"written half", more_links, true, false}),
	case_name<textfile_case>);

// SniffwatchCapture fires for a capture and not for a bridge, and
// SniffwatchStale for a file left unrefreshed, as the rules' own tests say.
TEST(AlertRules, PassTheirPromtoolTests)
{
	REQUIRE_CAPABILITY(have_promtool(), "promtool is not installed (Debian's prometheus package)");
	// The rules are checked for validity first, and then their own test file is run.
	for (const std::vector<std::string> &command :
	     {std::vector<std::string>{"promtool", "check", "rules", RULES_PATH},
	      std::vector<std::string>{"promtool", "test", "rules", RULES_TEST_PATH}}) {
		tool_result run = run_on_host("", command);
		EXPECT_EQ(run.status, 0) << command[1] << ":\n" << run.out << run.err;
	}
}

// The allowlist that the rules' comment shows, put into each selector as it
// says, lets the sensor and the link it names through, and nothing else.
TEST(AlertRules, TakeTheAllowlistTheirCommentShows)
{
	REQUIRE_CAPABILITY(have_promtool(), "promtool is not installed (Debian's prometheus package)");
	std::string rules = read_file(RULES_PATH);
	// Has to match the wording and line break of the rules' comment exactly; what follows it, up
	// to the end of the line, is taken as the matchers.
	const std::string lead = "add to each selector\n#   ";
	size_t at = rules.find(lead);
	ASSERT_NE(at, std::string::npos) << "no allowlist example in " << RULES_PATH;
	at += lead.size();
	std::string matchers = rules.substr(at, rules.find('\n', at) - at);
	int selectors = 0;
	const std::string selector_end = "\"} > 0\n";
	// The matchers go in after the closing quote, so that x="a"} > 0 becomes x="a", M} > 0. The
	// next search starts behind the whole edited selector: should the matchers end in a quote, a
	// search from an earlier place would find the same selector again without end.
	for (size_t end = rules.find(selector_end); end != std::string::npos;
	     end = rules.find(selector_end, end + 2 + matchers.size() + selector_end.size())) {
		rules.insert(end + 1, ", " + matchers);
		selectors++;
	}
	// Goes with the number of selectors in the rules that end this way. It also catches a change
	// in their spelling that the search would otherwise pass over in silence.
	EXPECT_EQ(selectors, 4);

	std::string directory = scratch_path("rules");
	ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
	// promtool resolves relative rule file names from the directory of the test file, so the
	// edited rules are put beside the test.
	std::string edited = directory + "/sniffwatch.rules.yml", tests = directory + "/allowlisted.rules.test.yml";
	for (const auto &[path, text] : {std::pair{edited, rules},
	                                 std::pair{tests, read_file(ALLOWLISTED_RULES_TEST_PATH)}}) {
		FILE *file = fopen(path.c_str(), "w");
		ASSERT_NE(file, nullptr) << path;
		fputs(text.c_str(), file);
		fclose(file);
	}
	tool_result run = run_on_host("", {"promtool", "test", "rules", tests});
	EXPECT_EQ(run.status, 0) << matchers << ":\n" << run.out << run.err;
	unlink(edited.c_str());
	unlink(tests.c_str());
	rmdir(directory.c_str());
}

} // namespace
