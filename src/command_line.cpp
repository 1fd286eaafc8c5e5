#include "command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <unistd.h>

#include "output_escape.h"

int quiet_mode;

namespace {

// Outside the range of any short option's character.
enum long_only { help_option = 0x100, check_option };

// The usage lines are the same, word for word, as the manual's SYNOPSIS and
// the README's usage block; a test compares the three.
const char help_text[] =
	"Usage:\n"
	"  sniffwatch [-q]\n"
	"  sniffwatch -a [-q]\n"
	"  sniffwatch -j\n"
	"  sniffwatch -m\n"
	"  sniffwatch -n [-q | -j | -m]\n"
	"  sniffwatch -w [-n] [-q | -j] [-i SECONDS]\n"
	"  sniffwatch --check [CHECK OPTION]...\n"
	"  sniffwatch -h | --help\n"
	"  sniffwatch -V | --version\n"
	"\n"
	"Whether anyone may be capturing traffic: run sniffwatch -a. The default run\n"
	"reads only the promiscuous flag of interfaces with an IPv4 address, which\n"
	"packet capture does not set.\n"
	"\n"
	"Options:\n"
	"  -q             only the names of the promiscuous interfaces (links, with -a)\n"
	"  -a             survey every link: the kernel's promiscuity count and its holders\n"
	"  -j             write the survey as JSON (implies -a)\n"
	"  -m             write the survey as Prometheus metrics (implies -a)\n"
	"  -n             survey every network namespace, as root (implies -a)\n"
	"  -w             watch: the state, then every change as it happens (implies -a)\n"
	"  -i SECONDS     with -w, read the packet sockets every SECONDS (default 1)\n"
	"      --check    first, then the options of check_sniffwatch: the monitoring check\n"
	"  -h             write the short usage text to standard error and exit\n"
	"      --help     write this text and exit\n"
	"  -V, --version  write the version and exit\n"
	"\n"
	"See sniffwatch(8).\n";

const struct option long_options[] = {
	{"help", no_argument, nullptr, help_option},
	{"version", no_argument, nullptr, 'V'},
	{"check", no_argument, nullptr, check_option},
	{nullptr, 0, nullptr, 0},
};

// Standard output's errors show only once it is flushed.
int status_after_output(int status)
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		return 1;
	}
	return status;
}

command_line ends(int status)
{
	command_line line;
	line.exit_status = status;
	return line;
}

// The check's statuses, as the plugin conventions have them.
constexpr int check_unknown = 3;
// Kept apart from the tool's: the check's output is a contract of its own.
const char check_version[] = "2.0.0";

const char check_usage[] =
	"Usage: check_sniffwatch [-n] [-u] [-x [NETNS/]IFNAME]... [-X COMM]... [-t SECONDS] [-p PATH] [-V] [-h]\n";

const char check_help_text[] =
	"\n"
	"Monitoring plugin: CRITICAL while something may be capturing traffic on the host\n"
	"(the promiscuous flag, a packet socket holding a link promiscuous, a count\n"
	"nothing explains, a capture of ordinary traffic, a tap that copies frames);\n"
	"WARNING when none was seen but part of the host could not be read; UNKNOWN\n"
	"when the survey failed or took too long. Bridge ports and upper devices are\n"
	"only named.\n"
	"\n"
	"Options:\n"
	"  -n             survey every network namespace (as root); links as NETNS/IFNAME\n"
	"  -u             alert on what is in an unprivileged user's own namespaces too\n"
	"  -x [NETNS/]IFNAME  allowlist a link (repeatable)\n"
	"  -X COMM|PATH   allowlist a capture program by command name, or by executable\n"
	"                 (the file PATH names, by device and inode) (repeatable)\n"
	"  -t SECONDS     UNKNOWN when the survey takes longer (10)\n"
	"  -p PATH        the sniffwatch that runs the check\n"
	"  -V             write the version and exit 3\n"
	"  -h             write the usage line and exit 3\n"
	"      --help     write this text and exit 3\n"
	"\n"
	"See check_sniffwatch(8).\n";

// An argument as a reason may quote it: only when it cannot break the line
// or the terminal.
std::string quoted(std::string_view value)
{
	bool controls = std::any_of(value.begin(), value.end(), [](char c) {
		return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
	});
	if (controls || !is_valid_utf8(value))
		return "a value that is not printable";
	std::string text(1, '\'');
	text.append(value).push_back('\'');
	return text;
}

// Allowlist entries are compared whole; an empty one or one with a newline
// is a mistake of the caller's.
std::optional<std::string> entry_problem(char option, std::string_view value)
{
	std::string reason = {'-', option};
	if (value.find('\n') != std::string_view::npos)
		return reason.append(" takes no newline");
	if (value.empty())
		return reason.append(" takes a name, not an empty argument");
	return std::nullopt;
}

// A whole number of seconds above 0, written without a leading zero; past
// what an alarm can count it is as good as never.
std::optional<unsigned> seconds_of(std::string_view text)
{
	if (text.empty() || text.front() == '0')
		return std::nullopt;
	unsigned long long seconds = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return std::nullopt;
		seconds = std::min(seconds * 10 + static_cast<unsigned>(c - '0'), 1ULL << 31);
	}
	return static_cast<unsigned>(seconds);
}

int check_unknown_because(const std::string &reason)
{
	printf("SNIFFWATCH UNKNOWN - %s\n", reason.c_str());
	return status_after_output(check_unknown);
}

// An allowlist entry of -x or -X, or the reason it is refused.
std::optional<int> take_entry(check_options &check, int option, std::string_view value)
{
	if (auto problem = entry_problem(static_cast<char>(option), value))
		return check_unknown_because(*problem);
	if (option == 'x') {
		check.links.emplace_back(value);
		return std::nullopt;
	}
	// The kernel keeps 15 bytes of a command name; a path is another matter.
	if (value.find('/') == std::string_view::npos && value.size() > 15)
		return check_unknown_because("-X " + quoted(value) +
		                             " can never match: a command name has at most 15 bytes");
	check.commands.emplace_back(value);
	return std::nullopt;
}

// One option of the check's into check, or the status to end with, its
// line written; last is the argument getopt took it from.
std::optional<int> take_check_option(check_options &check, int option, std::string_view value,
                                     const char *last)
{
	switch (option) {
	case 'n':
		check.every_netns = true;
		return std::nullopt;
	case 'u':
		check.user_namespaces = true;
		return std::nullopt;
	case 'x':
	case 'X':
		return take_entry(check, option, value);
	case 't':
		if (auto seconds = seconds_of(value)) {
			check.timeout_seconds = *seconds;
			return std::nullopt;
		}
		return check_unknown_because("-t takes a whole number of seconds above 0, not " + quoted(value));
	case 'p':
		if (value.empty())
			return check_unknown_because("-p takes the tool's name or path, not an empty argument");
		check.tool = std::string(value);
		return std::nullopt;
	case 'V':
		printf("check_sniffwatch %s\n", check_version);
		return status_after_output(check_unknown);
	case 'h':
		fputs(check_usage, stdout);
		return status_after_output(check_unknown);
	case help_option:
		fputs(check_usage, stdout);
		fputs(check_help_text, stdout);
		return status_after_output(check_unknown);
	case ':':
		return check_unknown_because(std::string{'-', static_cast<char>(optopt)}.append(" needs an argument"));
	default:
		if (optopt == 0)
			return check_unknown_because("unknown option " + quoted(last));
		if (optopt < 0x20 || optopt >= 0x7f)
			return check_unknown_because("unknown option, a control byte");
		return check_unknown_because(std::string("unknown option -").append(1, static_cast<char>(optopt)));
	}
}

// The check's command line from argv[first] on, with the plugin's reasons.
command_line read_check_options(int argc, char *argv[], int first)
{
	static const struct option check_long_options[] = {
		{"help", no_argument, nullptr, help_option},
		{nullptr, 0, nullptr, 0},
	};
	command_line line;
	line.options.check = true;
	check_options &check = line.options.check_with;
	optind = first;
	opterr = 0;
	int option;
	while ((option = getopt_long(argc, argv, "+:nux:X:t:p:Vh", check_long_options, nullptr)) != -1) {
		std::string_view value = optarg != nullptr ? optarg : "";
		std::optional<int> ended = take_check_option(check, option, value, argv[optind - 1]);
		if (ended)
			return ends(*ended);
	}
	if (optind < argc)
		return ends(check_unknown_because("no operands are taken, but " + quoted(argv[optind]) + " was given"));
	return line;
}

bool run_as_check(const char *argv0)
{
	const char *slash = strrchr(argv0, '/');
	return strcmp(slash != nullptr ? slash + 1 : argv0, "check_sniffwatch") == 0;
}

// 0.01 to 3600 seconds, in milliseconds.
bool read_interval(const char *text, int &poll_ms)
{
	char *end = nullptr;
	errno = 0;
	double seconds = strtod(text, &end);
	if (end == text || *end != '\0' || errno != 0 || !(seconds >= 0.01 && seconds <= 3600)) {
		fprintf(stderr, "sniffwatch: -i takes seconds from 0.01 to 3600, not \"%s\"\n", text);
		return false;
	}
	// Rounded by hand: lround would bring the maths library in.
	double milliseconds = seconds * 1000;
	poll_ms = static_cast<int>(milliseconds);
	if (milliseconds - poll_ms >= 0.5)
		poll_ms++;
	return true;
}

} // namespace

void print_usage()
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t-q Quiet mode ( only report interface name ).\n\n");
}

command_line read_options(int argc, char *argv[])
{
	if (argc > 0 && run_as_check(argv[0]))
		return read_check_options(argc, argv, 1);
	if (argc > 1 && strcmp(argv[1], "--check") == 0)
		return read_check_options(argc, argv, 2);

	command_line line;
	run_options &options = line.options;
	bool interval_given = false;
	int option;
	while ((option = getopt_long(argc, argv, "qhajmnwVi:", long_options, nullptr)) != -1) {
		switch (option) {
		case 'h':
			print_usage();
			return ends(0);
		case help_option:
			fputs(help_text, stdout);
			return ends(status_after_output(0));
		case 'q':
			options.quiet = true;
			break;
		case 'a':
			options.survey = true;
			break;
		case 'j':
			options.survey = true;
			options.json = true;
			break;
		case 'm':
			options.survey = true;
			options.metrics = true;
			break;
		case 'n':
			options.survey = true;
			options.every_netns = true;
			break;
		case 'w':
			options.survey = true;
			options.watch = true;
			break;
		case 'V':
			printf("sniffwatch %s\n", SNIFFWATCH_VERSION);
			return ends(status_after_output(0));
		case check_option:
			// Only first: after other options it would be a mode among them.
			fputs("sniffwatch: --check comes first, before the check's own options\n", stderr);
			return ends(1);
		case 'i':
			if (!read_interval(optarg, options.poll_ms))
				return ends(1);
			interval_given = true;
			break;
		default:
			// getopt has already said what was wrong.
			return ends(1);
		}
	}
	if (interval_given && !options.watch) {
		fputs("sniffwatch: -i needs -w\n", stderr);
		return ends(1);
	}
	// A metrics exposition is one survey's, not a stream of events.
	if (options.metrics && options.watch) {
		fputs("sniffwatch: -m and -w cannot be used together\n", stderr);
		return ends(1);
	}
	if (options.metrics && (options.quiet || options.json)) {
		fprintf(stderr, "sniffwatch: %s and -m cannot be used together\n", options.quiet ? "-q" : "-j");
		return ends(1);
	}
	if (options.quiet && options.json) {
		fputs("sniffwatch: -q and -j cannot be used together\n", stderr);
		return ends(1);
	}
	return line;
}
