#ifndef SNIFFWATCH_REPORT_METRICS_REPORT_H
#define SNIFFWATCH_REPORT_METRICS_REPORT_H

// The survey (-m) in the Prometheus text exposition format that
// node_exporter's textfile collector reads, each family under its HELP and
// TYPE lines, all of them gauges:
//   sniffwatch_link_promiscuous{netns,ifindex,ifname}       0 or 1
//   sniffwatch_link_promiscuity{netns,ifindex,ifname}       the kernel's count
//   sniffwatch_link_promiscuity_holders{netns,ifindex,ifname,kind,comm}
//                                                           a holder's share
//   sniffwatch_link_captures{netns,ifindex,ifname,kind,comm,traffic}
//                                                           packet sockets receiving its frames
//   sniffwatch_host_taps{kind,name,id,attach,traffic}       1 for each of the host's taps
//   sniffwatch_bpf_programs_surveyed                        1, or 0 when they could not be read
//   sniffwatch_survey_errors                                what could not be read
//   sniffwatch_survey_complete                              1, or 0 when something could not
//   sniffwatch_scrape_duration_seconds                      the survey's time, last
// netns is the namespace's label as -n writes it. A holder series is written
// for each promiscuous link's holders, the shares of holders with the same
// kind and comm added up, so that no series is written twice. comm is "" but
// for packet sockets; for those it is the distinct commands of the socket's
// processes in the order of their pids, joined by ",", and "" when no owner
// can be seen. Capture series count the sockets of a link by comm and by
// traffic ("true" for a capture, "false" for a listener); sockets bound to
// every link are one series of the namespace with ifindex "0" and ifname
// "*". Label values are escaped as output_escape.h says.

#include <cstdio>

#include "model/host.h"

void write_metrics(FILE *out, const host_survey &host, double seconds);

#endif
