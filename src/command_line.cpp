#include "command_line.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <unistd.h>

int quiet_mode;
int survey_mode;
int json_mode;
int metrics_mode;
int netns_mode;
int watch_mode;
int poll_interval_ms = 1000;

namespace {

bool interval_given;

// Outside the range of any short option's character.
enum long_only { help_option = 0x100 };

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
	"  -h             write the short usage text to standard error and exit\n"
	"      --help     write this text and exit\n"
	"  -V, --version  write the version and exit\n"
	"\n"
	"See sniffwatch(8).\n";

const struct option long_options[] = {
	{"help", no_argument, nullptr, help_option},
	{"version", no_argument, nullptr, 'V'},
	{nullptr, 0, nullptr, 0},
};

// Standard output's errors show only once it is flushed.
[[noreturn]] void exit_after_output()
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(0);
}

[[noreturn]] void print_help()
{
	fputs(help_text, stdout);
	exit_after_output();
}

// 0.01 to 3600 seconds, in milliseconds.
bool read_interval(const char *text)
{
	char *end = nullptr;
	errno = 0;
	double seconds = strtod(text, &end);
	if (end == text || *end != '\0' || errno != 0 || !(seconds >= 0.01 && seconds <= 3600)) {
		fprintf(stderr, "sniffwatch: -i takes seconds from 0.01 to 3600, not \"%s\"\n", text);
		return false;
	}
	// Rounded by hand: lround would bring in libm.
	double milliseconds = seconds * 1000;
	poll_interval_ms = static_cast<int>(milliseconds);
	if (milliseconds - poll_interval_ms >= 0.5)
		poll_interval_ms++;
	interval_given = true;
	return true;
}

} // namespace

void print_usage()
{
	fprintf(stderr, "Usage:\n");
	fprintf(stderr, "\t-q Quiet mode ( only report interface name ).\n\n");
}

void print_version()
{
	printf("sniffwatch %s\n", SNIFFWATCH_VERSION);
	exit_after_output();
}

void read_options(int argc, char *argv[])
{
	int option;

	while ((option = getopt_long(argc, argv, "qhajmnwVi:", long_options, nullptr)) != -1) {
		switch (option) {
		case 'h':
			print_usage();
			exit(0);
		case help_option:
			print_help();
		case 'q':
			quiet_mode = 1;
			break;
		case 'a':
			survey_mode = 1;
			break;
		case 'j':
			survey_mode = 1;
			json_mode = 1;
			break;
		case 'm':
			survey_mode = 1;
			metrics_mode = 1;
			break;
		case 'n':
			survey_mode = 1;
			netns_mode = 1;
			break;
		case 'w':
			survey_mode = 1;
			watch_mode = 1;
			break;
		case 'V':
			print_version();
			break;
		case 'i':
			if (!read_interval(optarg))
				exit(1);
			break;
		default:
			// getopt has already said what was wrong.
			exit(1);
		}
	}
	if (interval_given && !watch_mode) {
		fputs("sniffwatch: -i needs -w\n", stderr);
		exit(1);
	}
	// A metrics exposition is one survey's, not a stream of events.
	if (metrics_mode && watch_mode) {
		fputs("sniffwatch: -m and -w cannot be used together\n", stderr);
		exit(1);
	}
	if (metrics_mode && (quiet_mode || json_mode)) {
		fprintf(stderr, "sniffwatch: %s and -m cannot be used together\n", quiet_mode ? "-q" : "-j");
		exit(1);
	}
	if (quiet_mode && json_mode) {
		fputs("sniffwatch: -q and -j cannot be used together\n", stderr);
		exit(1);
	}
}
