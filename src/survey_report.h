#ifndef SNIFFWATCH_SURVEY_REPORT_H
#define SNIFFWATCH_SURVEY_REPORT_H

// The survey on standard output, one link after another in ifindex order.
//
// Text: the link's line in the scan's own two formats, and under a
// promiscuous link one tab-indented line per holder:
//   	flag: promisc set on the link
//   	packet socket: COMM (pid PID)[, COMM (pid PID)...], uid UID, inode INODE
//   	packet socket: owner not visible, uid UID, inode INODE
//   	bridge port: BRIDGE
//   	upper: KIND NAME[ NAME...]
//   	unattributed: COUNT
// With quiet, only the promiscuous links' names. Names and commands are
// escaped as output_escape.h says.
//
// JSON: one array, an object per link (see the manual for its keys).

#include "link_survey.h"
#include "promisc_holders.h"

void report_survey_text(const link_table &links, const holder_table &holders, bool quiet);
void report_survey_json(const link_table &links, const holder_table &holders);

#endif
