#ifndef SNIFFWATCH_WATCH_NETNS_STATE_H
#define SNIFFWATCH_WATCH_NETNS_STATE_H

// One watched network namespace: its own sockets (reached through them,
// never through a process that may leave), its links as the kernel last told
// them, its packet sockets with their owners remembered by inode, its taps,
// and what was last reported of each link. Each take_ function applies one
// thing the kernel said, or one reading, and returns the ifindexes whose
// report it may have changed; take_reported turns those into events.

#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <linux/netlink.h>

#include "collect/packet_sockets.h"
#include "collect/tc_taps.h"
#include "model/host.h"
#include "unique_fd.h"
#include "watch/rule_notifications.h"
#include "watch/tc_notifications.h"

// Where a socket's owner was seen holding it: /proc/PID/fd/FD, PID being
// the process's or, for a thread with a descriptor table of its own, the
// thread's. Read again at each poll, it tells that the owner still holds it.
struct held_descriptor {
	int pid = 0;
	int fd = 0;
	int process = 0;
};
struct known_owners {
	std::vector<socket_process> processes;
	// An owner that holds the socket through none (a ring mapped, an
	// io_uring's file) is not checked: the survey looks again.
	std::vector<held_descriptor> descriptors;
};

struct process_table;

struct watched_netns {
	dev_t dev = 0;
	unsigned long long inode = 0;
	std::string label;
	bool own = false;
	bool named = false;
	bool held_by_socket = false;
	unique_fd link_monitor; // RTNLGRP_LINK and RTNLGRP_TC; its namespace is entered through it
	unique_fd rule_monitor; // NFNLGRP_NFTABLES, where this caller may subscribe
	unique_fd diag;         // the packet-socket dumps
	size_t diag_list_reply = small_list_reply;
	std::vector<net_link> links;
	// Of each link, its ifindex, lower and master, by ifindex; and each link
	// under another (its lower) or enslaved to it (its master) as a pair
	// (that other, the link): what a message of one link needs to find the
	// links it depends on without a look through a namespace of 20,000
	// links. Empty when links changed as a whole, then made again.
	struct link_relation {
		int ifindex;
		int lower;
		int master;
	};
	std::vector<link_relation> relations;
	std::vector<std::pair<int, int>> dependents; // sorted
	std::vector<net_link> reported;
	// The namespace's captures of every link, as now and as last reported.
	std::vector<link_capture> every_link;
	std::vector<link_capture> reported_every_link;
	bool every_link_attributed = false; // since last reported
	// In the order of their lower, those of one lower in the order found.
	std::vector<foreign_upper> uppers_elsewhere;
	std::vector<link_tap> taps; // by ifindex, those of one link in the order read
	// What ties each link's tc state to others' (its shared blocks, its
	// mirred actions), by ifindex, once known: read at the first tc message
	// (or resurvey), each link's kept as its taps are read since.
	std::vector<link_tc_ties> tc_ties;
	bool tc_ties_known = false;
	// The tables the nftables transaction under way changed.
	rules_notified rules_changed;
	std::vector<packet_socket> sockets;
	// Of each socket above, each link it is bound to or promiscuous on, as
	// (ifindex, its place in sockets) in that order: a message of one link
	// looks up the sockets of the links it depends on, not every socket.
	std::vector<std::pair<int, size_t>> sockets_by_link;
	// Owners of the sockets above, looked up in /proc once each, and again
	// when one of them no longer holds it.
	std::map<unsigned long long, known_owners> owners;
	bool sockets_unreadable = false;
};

// Opens ns's sockets in the current namespace, which is to be ns's. False,
// with errno and what failed in *what, when one cannot be opened.
bool open_netns_sockets(watched_netns &ns, const char **what);

// Takes a survey's namespace as the state (owners of its sockets as the
// survey named them), and with reported, its links as reported already (the
// start's state), where only the links of packet sockets may have changed
// since; without, every link may have.
std::vector<int> take_surveyed(watched_netns &ns, network_namespace &&surveyed, bool reported);

// Where the state cannot be read, the reading's name in *what and errno;
// home_lost when the tool could not return to its own namespace.
struct read_failure {
	const char *what = nullptr;
	int error = 0;
	bool home_lost = false;
};

// One RTM_NEWLINK or RTM_DELLINK: the link as the message says, its lower
// devices read again (a macvlan changes its lower's count with no message
// of the lower's own), and when its count moved by more or less than its
// flag did, the packet sockets read again unless sockets_read (once for the
// messages that waited together: the holders that can still be seen), which
// it then sets. The notified link comes first.
std::vector<int> take_link_message(watched_netns &ns, const nlmsghdr *message, bool &sockets_read,
                                   int home, read_failure &failure);
// The tc changes that waited together: the tc state (filters, XDP and tcx
// programs) read again of the links they may have changed alone, those
// links returned.
std::vector<int> take_tc_change(watched_netns &ns, const tc_notified &notified, int home,
                                read_failure &failure);
// A committed nftables transaction: the netfilter taps of the tables it
// changed (rules_changed, then emptied) read again; the links whose taps
// came or went returned.
std::vector<int> take_rules_change(watched_netns &ns, int home, read_failure &failure);
// The packet sockets read again, and the owners of those known checked at
// the descriptors they held them by: an owner that holds one no more (it
// exited, closed it, passed it on) has the socket's owners looked up again,
// from table (walked at the first such socket of a poll, and shared by the
// namespaces of that poll). The links of the sockets that came, went or
// changed; none when all are the same, or when only sockets bound to no link
// changed, every link's captures then attributed again. A socket passed to
// a further process while its owners keep it is seen at the periodic survey.
std::vector<int> take_socket_poll(watched_netns &ns, process_table &table, read_failure &failure);
// The whole namespace read again, after its notifications were lost.
std::vector<int> take_resurvey(watched_netns &ns, int home, read_failure &failure);

struct link_event {
	std::optional<net_link> before; // none for a link new to the watch
	net_link now;                   // as it was last, when gone
	bool gone = false;
};
// The links among changed whose report differs from the last one, which
// they then are: a new link when promiscuous or captured, a link gone when
// it was.
std::vector<link_event> take_reported(watched_netns &ns, const std::vector<int> &changed);

// The captures of every link as they were last reported, when they differ
// from those now, which they then are.
std::optional<std::vector<link_capture>> take_reported_every_link(watched_netns &ns);

#endif
