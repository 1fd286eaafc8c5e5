#ifndef SNIFFWATCH_SURVEY_H
#define SNIFFWATCH_SURVEY_H

// The survey of -a, -j and -m: every link of this network namespace, then who
// holds each promiscuous one, then the report as text, JSON or metrics; with
// every_netns (-n), that of every network namespace. It never returns: the
// process exits 0 when the report is written whole, 1 when a request or a
// write failed or a namespace could not be surveyed. With watch (-w), it goes
// on reporting each change (see watch/watch.h), its packet sockets read every
// poll_ms.
[[noreturn]] void run_survey(bool quiet, bool json, bool metrics, bool every_netns, bool watch,
                             int poll_ms);

#endif
