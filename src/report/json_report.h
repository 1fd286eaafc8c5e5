#ifndef SNIFFWATCH_REPORT_JSON_REPORT_H
#define SNIFFWATCH_REPORT_JSON_REPORT_H

// The survey as JSON (RFC 8259), one object for -a and -n alike:
//   {"schema": 2, "host_taps": [...], "namespaces": [{NETNS MEMBERS,
//     "every_link": [...], "links": [{LINK MEMBERS, "captures": [...]}]}]
//     [, "unreachable_sockets": [...]]}
// the last only when some socket is out of every surveyed namespace's sight;
// the captures bound to no link in the namespace's every_link, once, and not
// under its links (the manual lists the keys). Strings are escaped as
// output_escape.h says.

#include <cstdio>
#include <vector>

#include "model/host.h"

void write_survey_json(FILE *out, const host_survey &host);

// One link object's members without its braces, for the watch's events.
void write_link_json_members(FILE *out, const net_link &link);
// A namespace's "every_link" member: its captures of every link.
void write_every_link_json_member(FILE *out, const std::vector<link_capture> &every_link);

// One unreachable_sockets object, for the watch's events too.
void write_unreachable_socket_json(FILE *out, const unreachable_socket &socket);

#endif
