#ifndef SNIFFWATCH_NETNS_SURVEY_H
#define SNIFFWATCH_NETNS_SURVEY_H

// The survey of -n: every network namespace of the host that can be found,
// the tool's own, those named under /run/netns, those a process or thread
// lives in, and those only a socket keeps alive, each surveyed from inside
// as -a surveys the tool's own, with one /proc walk to name the holders of
// all. The run returns to its own namespace after each one. A namespace that
// cannot be reached, or a process or socket whose namespace cannot be read,
// is reported on standard error and makes the run exit 1, once the rest is
// surveyed and reported.

#include <climits>
#include <cstddef>
#include <sys/types.h>

#include "link_survey.h"

struct netns_entry {
	dev_t dev;
	unsigned long long inode;
	char label[NAME_MAX + 1]; // the first of its names, else net:[INODE]
	bool named;
	bool own;
	bool held_by_socket; // no process lives in it: found through a socket
	int pid;             // the lowest pid living in it, else the socket's holder, else 0
	char comm[17];
	// How to open it again: a namespace file, or a process's socket.
	char path[64 + NAME_MAX];
	int socket_fd;
	bool skip; // not to be entered: already said to be out of reach
	bool surveyed;
	link_table links;
};

struct netns_list {
	netns_entry *entries; // in survey order: the tool's own, named by name, the rest by inode
	size_t count, capacity;
	bool incomplete; // something could not be reached, and was said on standard error
};

struct holder_table;

// Writes the survey as text, as JSON, or with metrics as metrics_report.h says.
[[noreturn]] void run_netns_survey(bool quiet, bool json, bool metrics);

// The label -n gives the tool's own namespace: its first name under
// /run/netns in byte order, else net:[INODE]. A failure to read
// /proc/self/ns/net exits with status 1.
void label_own_netns(char (&label)[NAME_MAX + 1]);

// The parts, for the watch. home is a descriptor of the tool's own namespace.
int open_home_netns();
// The tool's own namespace alone, as the first entry of list.
void add_own_netns(netns_list &list, int home);
void discover_netns(netns_list &list, int home);
// Enters entry's namespace (the tool's own needs no entering); false, with
// the miss said, when it cannot. leave_netns goes home again.
bool enter_netns(netns_list &list, const netns_entry &entry);
void leave_netns(const netns_entry &entry, int home);
// Surveys every namespace of the list, holders and all (netns numbered by
// their place in the list).
void survey_netns_list(netns_list &list, holder_table &holders, int home);
void release_netns_list(netns_list &list);

#endif
