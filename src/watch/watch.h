#ifndef SNIFFWATCH_WATCH_WATCH_H
#define SNIFFWATCH_WATCH_WATCH_H

// The watch of -w: the survey's state first, exactly as the survey writes it,
// then, for as long as it runs, one event for each change of what the survey
// reports of a link (its promiscuous state, count, holders, captures and
// taps), for a link that appears promiscuous or captured, and for one that
// goes away so (see event_writer.h for the lines).
//
// Its sources, each namespace's read in turn so that none can hold up
// another's: each RTM_NEWLINK or RTM_DELLINK, taken one at a time in the
// kernel's order, so that a change undone at once still gives two events;
// each tc change (RTNLGRP_TC) and each nftables commit (NFNLGRP_NFTABLES);
// the packet sockets, which announce nothing, dumped every poll_ms over a
// socket kept in each namespace; with every_netns, the names under
// /run/netns and the namespaces of new processes, found and, once their last
// process is gone, released within a second with the kernel's process events
// where it gives them, else within one poll of /proc; every 60
// seconds (with every_netns, 10 minutes), after SIGHUP, a new survey, and
// for a namespace whose notifications the kernel dropped (said on standard
// error), a new survey of it.
//
// SIGINT and SIGTERM end the run with status 0; a failed write ("write
// error") or a failed notification read ends it with status 1.

struct watch_settings {
	bool quiet = false;
	bool json = false;
	bool every_netns = false;
	int poll_ms = 1000; // the packet-socket poll
};

// The run's exit status.
int run_watch(const watch_settings &settings);

#endif
