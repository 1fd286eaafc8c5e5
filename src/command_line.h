#ifndef SNIFFWATCH_COMMAND_LINE_H
#define SNIFFWATCH_COMMAND_LINE_H

// The command line, read once into one options value that main passes down.
// Reading it prints nothing but what -h, --help, -V and the usage errors
// print; what the run is to do, or the status it is to end with, is the
// caller's to act on.

#include <optional>
#include <string>
#include <vector>

// The check's own command line (check_sniffwatch(8)).
struct check_options {
	bool every_netns = false;             // -n
	std::vector<std::string> links;       // -x [NETNS/]IFNAME
	std::vector<std::string> commands;    // -X COMM or PATH
	unsigned timeout_seconds = 10;        // -t
	std::optional<std::string> tool;      // -p
	// Whether what is seen in a namespace of an unprivileged user's own
	// making, which no link leads out of, alerts too (-u).
	bool user_namespaces = false;
};

struct run_options {
	bool quiet = false;   // -q
	bool survey = false;  // -a, and implied by -j, -m, -n, -w
	bool json = false;    // -j
	bool metrics = false; // -m
	bool every_netns = false; // -n
	bool watch = false;   // -w
	int poll_ms = 1000;   // -i SECONDS, with -w: how often the watch reads the packet sockets
	bool check = false;   // --check, or run as check_sniffwatch
	check_options check_with;
};

// What the command line asks: a run with these options, or to end at once
// with this status (its text written already).
struct command_line {
	run_options options;
	std::optional<int> exit_status;
};

command_line read_options(int argc, char *argv[]);

// The default run's report reads -q from here: its room keeps the code it
// was specified with.
extern int quiet_mode;

// The short usage text of -h, on standard error.
void print_usage();

#endif
