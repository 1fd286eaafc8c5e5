#ifndef SNIFFWATCH_WATCH_EVENT_WRITER_H
#define SNIFFWATCH_WATCH_EVENT_WRITER_H

// The watch's lines on standard output, each flushed as it is written:
//   text   TIME [LABEL ]NAME : Promiscuous mode detected.   then the lines -a
//          TIME [LABEL ]NAME : Not in promiscuous mode.     writes under the
//          link (holders, capture:, listener:, tap:), "\tremoved" when gone
//          TIME netns: LABEL removed                         a namespace gone
//          TIME [LABEL ]every link:   then the lines of the namespace's every
//          link block as it is now, none when the last one ended
//   quiet  TIME [LABEL ]NAME, only when a link turns promiscuous or captured,
//          its count rises, or it gains a holder or a capture (a socket is
//          the same whatever its owners are called); each link's name when
//          every link gains a capture
//   JSON   one object a line, {"time", "event": "state"|"change"|"removed",
//          ["netns",] and the members of -j's link object, or its namespace's
//          "every_link" member}
// and with -n, for each socket out of every surveyed namespace's sight, at
// the start (as -n writes it) and when a survey first finds it:
//   text   TIME unreachable:   then its line as -n writes it
//   quiet  TIME unreachable: inode INODE, a capture only
//   JSON   {"time", "event": "unreachable", "unreachable_socket": {...}}
// TIME is UTC, ISO 8601 with milliseconds; LABEL the namespace's, with -n.
// Each function is false, with "write error: ..." said, when the line
// cannot be written.

#include <string>
#include <vector>

#include "model/host.h"

struct event_style {
	bool quiet = false;
	bool json = false;
	bool labelled = false; // -n: each line names its namespace
};

// The state at the start, as -a (or -n) writes it, or as JSON state events.
bool write_start(const event_style &style, const host_survey &host);
// A link whose report changed; before is null for a link new to the watch.
bool write_change(const event_style &style, const std::string &label, const net_link *before,
                  const net_link &now);
bool write_link_gone(const event_style &style, const std::string &label, const net_link &gone);
// The namespace's captures of every link changed from before to now.
bool write_every_link_change(const event_style &style, const std::string &label,
                             const std::vector<link_capture> &before, const std::vector<link_capture> &now,
                             const std::vector<net_link> &links);
bool write_netns_gone(const event_style &style, const std::string &label);
bool write_unreachable(const event_style &style, const unreachable_socket &socket);

#endif
