#ifndef SNIFFWATCH_REPORT_JSON_REPORT_H
#define SNIFFWATCH_REPORT_JSON_REPORT_H

// The survey as JSON (RFC 8259): an array of link objects, or with every
// namespace (-n) an array of namespace objects, each with its links (the
// manual lists the keys). Strings are escaped as output_escape.h says.

#include <cstdio>
#include <vector>

#include "model/host.h"

void write_links_json(FILE *out, const std::vector<net_link> &links);
void write_namespaces_json(FILE *out, const host_survey &host);

// One link object's members without its braces, for the watch's events.
void write_link_json_members(FILE *out, const net_link &link);

#endif
