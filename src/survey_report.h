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
//
// With every namespace (-n): each surveyed namespace under a header line
//   netns: LABEL[ (pid PID, COMM)| (held by a socket of pid PID, COMM)]
// (the part in brackets for unnamed ones), or with quiet one line
// "LABEL NAME" per promiscuous link; in JSON, an array of namespace objects,
// each with its links.

#include <cstddef>
#include <cstdio>

#include "link_survey.h"
#include "netns_survey.h"
#include "promisc_holders.h"

// With quiet, each promiscuous link's name, after quiet_label and a blank
// when quiet_label is not null.
void report_survey_text(const link_table &links, const holder_table &holders, bool quiet,
                        const char *quiet_label);
void report_survey_json(const link_table &links, const holder_table &holders);

// One link's pieces, for the watch: its holder lines, and its JSON object's
// members without the braces.
void write_link_holders_text(FILE *out, const link_table &links, const holder_table &holders,
                             const survey_link &link);
void write_link_json_members(FILE *out, const link_table &links, const holder_table &holders,
                             const survey_link &link);

void report_netns_text(const netns_entry *entries, size_t count, const holder_table &holders,
                       bool quiet);
void report_netns_json(const netns_entry *entries, size_t count, const holder_table &holders);

#endif
