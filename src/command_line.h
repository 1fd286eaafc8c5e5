#ifndef SNIFFWATCH_COMMAND_LINE_H
#define SNIFFWATCH_COMMAND_LINE_H

// Set by -q: print only the names of promiscuous interfaces. Nothing clears it.
extern int quiet_mode;
// Set by -a and -j: survey every link and its holders; -j writes it as JSON.
extern int survey_mode;
extern int json_mode;
// Set by -m: the survey as Prometheus metrics.
extern int metrics_mode;
// Set by -n: survey every network namespace of the host.
extern int netns_mode;
// Set by -w: report each change from then on.
extern int watch_mode;
// Set by -i SECONDS (with -w): how often the watch reads the packet sockets.
extern int poll_interval_ms;

// Returns only when the scan or the survey is to run: -h, --help, -V and
// --version exit 0, an unknown option, or -q or -j with -m, or -q with -j
// exits 1.
void read_options(int argc, char *argv[]);
// The short usage text of -h, on standard error.
void print_usage();
// Writes "sniffwatch VERSION" on standard output and exits.
[[noreturn]] void print_version();

#endif
