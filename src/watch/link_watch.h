#ifndef SNIFFWATCH_WATCH_LINK_WATCH_H
#define SNIFFWATCH_WATCH_LINK_WATCH_H

// The watch of -w: the survey's state first, exactly as the survey prints it,
// then, for as long as it runs, one event for each change of a link's
// promiscuous state, count or holders, for a link that appears promiscuous,
// and for one that goes away while promiscuous:
//   text   TIME [LABEL ]NAME : Promiscuous mode detected.   and its holder lines
//          TIME [LABEL ]NAME : Not in promiscuous mode.     (and "\tremoved" when gone)
//   quiet  TIME [LABEL ]NAME, only when a link turns promiscuous or gains a
//          holder: its count rises, or a holder it had not holds it (a socket
//          is the same holder whatever its owners are called)
//   JSON   one object a line, {"time", "event": "state"|"change"|"removed",
//          ["netns",] and the survey's link members}
// TIME is UTC, ISO 8601 with milliseconds; LABEL is the namespace's, with -n.
//
// Each kernel notification of a link carries the link's new state: it is
// applied to the namespace's links, the notified links' lower devices are read
// again (a macvlan changes its lower device's count with no notification of
// the lower's own), the packet sockets are read again, and each link whose
// reported state (promiscuity, count, holders) differs from the last one
// reported is reported, so an event comes once however many notifications
// stand behind it. All namespaces are surveyed again every 60
// seconds, after SIGHUP, and after the kernel dropped notifications (said on
// standard error): changes that send no notification are seen then.
// Standard output is flushed after each event.
// SIGINT and SIGTERM end the run with status 0; a failed write ("write
// error") or netlink request, said to the run's diagnostics, ends it: the
// status returned is then 1.
int run_watch(bool quiet, bool json, bool every_netns);

#endif
