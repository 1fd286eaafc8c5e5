#ifndef SNIFFWATCH_WATCH_PROCESS_POLL_H
#define SNIFFWATCH_WATCH_PROCESS_POLL_H

// The network namespaces that processes live in, where the kernel gives no
// process events (process_events.h): polled from /proc, each process looked
// at when it is new and once more at the next poll (a process may unshare or
// setns just after it was forked), at a cost that does not grow with the
// processes that did not change.
//
// A poll lists no /proc while nothing forked: the last pid the kernel gave
// out in this pid namespace (/proc/loadavg) tells which pids are new, and
// only those are looked at, while they are few; many, or the pid numbers
// wrapped, or enough forks on the host that they may have gone round and
// come back to just past the last (which would hide the pids given out
// below it), and /proc is listed. Exits need no listing either: one process of
// each namespace is held by a pidfd, which the kernel makes readable when it
// exits; only then are the others known there looked at, and the namespace
// let go when none is left. Every full_listing_seconds, and at each poll
// where pidfds or the pid numbers cannot be had (a /proc of another pid
// namespace, a kernel without pidfd_open, no descriptor left), /proc is
// listed as a whole.

#include <map>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "unique_fd.h"

struct process_netns_poll {
	struct learnt {
		unsigned long long inode = 0;
		bool again = false; // looked at twice
	};
	std::unordered_map<int, learnt> netns_of_pid;
	// The namespaces with a process in them, each with one of its pids.
	std::map<unsigned long long, int> lived_in;
	// The pidfd of the pid lived_in names, by namespace; polled by exits.
	struct held {
		int pid = 0;
		unique_fd pidfd;
	};
	std::unordered_map<unsigned long long, held> exit_watch;
	unique_fd exits;
	bool started = false;
	bool pids_trusted = false; // /proc's pids and last pid are this process's pid namespace's
	bool exits_unwatched = false; // a namespace lived in has no pidfd: list at each poll
	// The namespaces' own sockets come first: no pidfd takes a descriptor
	// past half the limit.
	int pidfd_ceiling = 0;
	int last_pid = 0;
	long long forks = -1; // /proc/stat's count of the host's forks at the last poll
	unsigned long long tasks = 0; // the host's tasks then (/proc/loadavg)
	std::vector<int> look_again; // at the next poll
	long long listed_ms = 0;
	unsigned long long listings = 0; // for the benchmark and the tests
};

constexpr int full_listing_seconds = 60;

// The poll at now_ms (CLOCK_MONOTONIC's): true when lived_in changed.
bool poll_process_netns(process_netns_poll &poll, dev_t nsfs_dev, long long now_ms);

#endif
