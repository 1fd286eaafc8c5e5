#ifndef SNIFFWATCH_SURVEY_H
#define SNIFFWATCH_SURVEY_H

#include "command_line.h"

// The survey of -a, -j and -m: every link of this network namespace, then who
// holds each promiscuous one, then the report as text, JSON or metrics; with
// every_netns (-n), that of every network namespace. Its status: 0 when the
// report is written whole, 1 when a request or a write failed or a part of
// the host could not be surveyed. With watch (-w), it goes on reporting each
// change (see watch/watch.h) until a signal or a failure ends it.
int run_survey(const run_options &options);

// The monitoring check (check_sniffwatch(8)): the survey, then one plugin
// line and its status (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN). argv is the
// command line, for the -p of a tool that is not this one.
int run_check(const check_options &options, int argc, char *argv[]);

#endif
