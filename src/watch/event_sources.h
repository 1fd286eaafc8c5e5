#ifndef SNIFFWATCH_WATCH_EVENT_SOURCES_H
#define SNIFFWATCH_WATCH_EVENT_SOURCES_H

// What tells the watch that something may have changed, besides each
// namespace's own sockets (netns_state.h): signals, the names under
// /run/netns (inotify); the namespaces that processes live in are
// process_events.h's and process_poll.h's.

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "unique_fd.h"

// The soft descriptor limit raised to the hard one: each watched namespace
// takes its own sockets. False, with errno, when it cannot be.
bool raise_descriptor_limit();

// SIGINT, SIGTERM and SIGHUP as a descriptor; SIGPIPE ignored, so that a
// reader gone is a write error. Not valid, with errno, on failure.
unique_fd open_signal_source();
// The signals that end the run take effect at once while one lives (status
// 0): a survey that a namespace, a process or the kernel holds up cannot
// hold up the end of the watch. Nothing is written during a survey.
class ending_signals_at_once {
public:
	ending_signals_at_once();
	~ending_signals_at_once();
	ending_signals_at_once(const ending_signals_at_once &) = delete;
	ending_signals_at_once &operator=(const ending_signals_at_once &) = delete;
};
// The signals that arrived: true when one ends the run; hangup set by SIGHUP.
bool take_signals(int signals, bool &hangup);

// An inotify descriptor for /run/netns, watched once it exists.
unique_fd open_name_source();
void watch_name_directory(int inotify, bool &watching);
void drain(int fd);

// The namespaces named under /run/netns that are mounted: by inode, each
// with its first name in byte order. Only files on the namespace file
// system (nsfs_dev) count: ip netns add makes the file before it mounts it.
// pending is set when a name is there that is not mounted yet.
std::map<unsigned long long, std::string> read_named_netns(dev_t nsfs_dev, bool &pending);

// One datagram of notifications from a subscribed socket into buffer: its
// length, 0 when none is waiting, -1 with errno (ENOBUFS: some were lost,
// or this one did not fit buffer, which is grown to fit the next).
long receive_notifications(int sock, std::vector<char> &buffer);

#endif
