#ifndef SNIFFWATCH_WATCH_PROCESS_EVENTS_H
#define SNIFFWATCH_WATCH_PROCESS_EVENTS_H

// The network namespaces that processes live in, kept from the kernel's
// process events (the proc connector: each fork, exec and exit), so that an
// idle watch walks no /proc. The kernel gives them only to real root in the
// first pid and user namespaces, over a socket of the first network
// namespace; anywhere else open_process_events says no, and the watch keeps
// its light /proc poll (process_netns_poll, event_sources.h).
//
// setns(2) and unshare(2) announce nothing. A process is looked at when it
// execs (a tool that enters or makes a namespace mostly does it between its
// fork and its exec, or just before its next exec) and at the next tick
// after its fork or exec, as the poll looks at a new process twice; until
// then a forked process counts as in its parent's namespace. A namespace whose
// count of processes falls to none is gone from the list at once. Everything
// after the kernel dropped events (its socket overran) is read again by a
// full pass over /proc at the next tick, the events still queued dropped
// before it (until they are, the kernel drops all that come and says it no
// more), and the whole state every full_pass_seconds, for a process that
// moved with no event since.
//
// Bounded whatever the rate of forks: at most events_a_turn events are read
// a turn, the processes to look at again are capped (past the cap, the next
// tick's full pass stands for them), and what is kept is one entry a live
// process.

#include <cstddef>
#include <map>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "unique_fd.h"

struct process_events {
	unique_fd sock;
	dev_t nsfs_dev = 0;
	std::unordered_map<int, unsigned long long> netns_of_pid;
	struct lived {
		int processes = 0;
		int pid = 0; // one of them
	};
	std::unordered_map<unsigned long long, lived> lived_in;
	std::vector<int> look_again;
	std::vector<int> execed; // in this turn, read at its end
	bool full_pass_due = false;
	long long last_full_pass_ms = 0;
	// Namespaces lived in that were not before, since taken.
	std::vector<unsigned long long> new_netns;
	// Whether the namespaces lived in may have changed since this was last
	// cleared: a tick that finds them as they were needs no look.
	bool lived_in_changed = false;
	unsigned long long taken = 0; // events, for the benchmark
};

constexpr size_t events_a_turn = 256;
// After a turn that emptied the socket, how long the events wait for the
// next: on a busy host they come by thousands a second, one a datagram, and
// a wakeup for each would cost more than all the rest (a tenth of a core on
// a build machine). A turn that leaves some is followed by another at once.
constexpr long long events_rest_ms = 100;
constexpr size_t look_again_cap = 65536;
constexpr int full_pass_seconds = 60;

// Subscribes to the process events and reads every process's namespace
// once. False, with errno (EPERM, or EPROTONOSUPPORT where the kernel gives
// them to no one here), when the kernel will not give them.
bool open_process_events(process_events &events, dev_t nsfs_dev);
// Unsubscribes (the kernel makes the events while anyone listens) and closes.
void close_process_events(process_events &events);

// A turn of the events that wait, at most events_a_turn: each execing
// process's namespace read. failed, with errno, when the socket cannot be
// read (ENOBUFS is taken as a full pass due, not a failure).
enum class events_turn { emptied, more_waiting, failed };
events_turn take_process_events(process_events &events);

// The tick: the processes of the last tick looked at again, and the full
// pass when one is due. now_ms is CLOCK_MONOTONIC's.
void take_process_tick(process_events &events, long long now_ms);

// The namespaces with a process in them, each with one of its pids.
std::map<unsigned long long, int> process_netns_of(const process_events &events);

#endif
