#ifndef SNIFFWATCH_COLLECT_NAMESPACES_H
#define SNIFFWATCH_COLLECT_NAMESPACES_H

// Every network namespace of the host that can be found: the tool's own,
// those named under /run/netns, those a process or thread lives in, and
// those only a socket keeps alive; and a way into each. A namespace that
// cannot be reached, or a process or socket whose namespace cannot be read,
// is said to the run's diagnostics as a miss.

#include <optional>
#include <string>
#include <vector>

#include "collect/process_owners.h"
#include "model/host.h"
#include "netlink.h"
#include "unique_fd.h"

// A namespace found, and how to open it again: a namespace file, or a
// socket of the process about.pid.
struct netns_place {
	network_namespace about;
	std::string path;
	int socket_fd = -1;
	unsigned long long socket_inode = 0;
	int socket_thread_of = 0; // about.pid's process when about.pid is a thread with a table of its own
	std::string socket_kind;  // what that socket named its protocol
	// The namespace as its discovery took it, a descriptor that its list
	// owns, so that the survey that follows takes no socket again; -1 in a
	// place kept for longer than its list, as it would keep the namespace
	// alive.
	int taken = -1;
	bool skip = false; // not to be entered: already said to be out of reach
	bool revisit = false; // found before it was reached, to be surveyed with the next places
	// The id the tool's own namespace gives this one, and the one this gives
	// the tool's own, as its survey asked them; -1 for none.
	int id_from_home = -1;
	int home_id_here = -1;
};

struct netns_list {
	// In survey order: the tool's own, the named by name, the rest by inode.
	std::vector<netns_place> places;
	std::vector<unique_fd> taken; // the places' own
	// The run's one walk of every process's descriptors, made by the
	// discovery, for the socket-held namespaces and the sockets' owners.
	process_table processes;
	// The copy-taking sockets whose namespace cannot be surveyed, their
	// owners not named yet (see unreachable_sockets.h).
	std::vector<unreachable_socket> unreachable;
};

// A descriptor of the tool's own namespace; not valid, with the failure
// said, when it cannot be opened.
unique_fd open_home_netns();

// The tool's own namespace alone, as the first place of list.
void add_own_netns(netns_list &list, int home);
// Every namespace named or lived in, each with its label, pid and comm, in
// survey order.
void discover_netns(netns_list &list, int home);
// Then those that only a socket that can take copies holds: of the sockets
// of every process, those whose inodes are not known to be in a namespace
// found (see socket_inodes.h; and the raw sockets each namespace lists) and
// that are packet, AF_XDP, netlink or raw IP sockets are taken to learn
// theirs, so that an ordinary host has none taken. A
// namespace that only TCP, UDP or unix sockets hold has no reader of frames
// and is not looked for. They are appended; the first one's place is
// returned. A place found before but not reached then (one whose process
// left it meanwhile) is reached through the socket now, and comes again.
size_t discover_socket_held_netns(netns_list &list, const std::vector<unsigned long long> &known);
// In survey order again: the tool's own, the named by name, the rest by inode.
void sort_netns_list(netns_list &list);

// The label -n gives the tool's own namespace: its first name under
// /run/netns in byte order, else net:[INODE]; empty when /proc/self/ns/net
// cannot be read. What it meets is said, and counted as no miss of the run.
std::string label_own_netns();
// The same namespace with its inode and whether it is named, no process
// walked for it.
network_namespace about_own_netns();

// A descriptor of place's namespace, opened the way it was found (the tool's
// own from home); not valid, with errno, when it cannot be.
unique_fd open_place(const netns_place &place, int home);

// The id that the current namespace gives the namespace of descriptor
// netns (RTM_GETNSID), or -1 when it has none or cannot be asked; the same
// asked of the namespace of session.
int netns_id_of(int netns);
int netns_id_of(netlink_session &session, int netns);

// The ids that the namespace the current namespace calls target gives the
// namespaces it knows, each with the id the current namespace gives the same
// one (or -1 when it gives none), from one dump; none when it cannot say.
struct netns_id_pair {
	int target_id;  // as the target namespace calls it
	int current_id; // as the current namespace calls it
};
std::vector<netns_id_pair> netns_ids_of_target(int target);

// The uid of the user who made the user namespace that owns the current
// network namespace, or the outermost one of those it is nested in below the
// tool's own, when that user is not root; -1 when root made it, when the tool's
// own user namespace owns it, or when it cannot be read.
long long unprivileged_owner_of_current_netns();

// The current namespace is place's while one lives (the tool's own needs no
// entering), and so are the netlink requests made meanwhile, over sockets
// of its own that close when it goes; entered() is false, with the miss
// said, when it cannot be. It returns home when it goes, and a failure to
// return is the run's failure.
class netns_visit {
public:
	netns_visit(netns_list &list, const netns_place &place, int home);
	~netns_visit();
	netns_visit(const netns_visit &) = delete;
	netns_visit &operator=(const netns_visit &) = delete;
	bool entered() const { return entered_; }
	// Why it was not, when it was not: the failed call and its error.
	const char *failed_call() const { return failed_call_; }
	int error() const { return error_; }
	// A descriptor of the namespace entered, the tool's own for its own.
	int netns() const { return moved_ ? netns_.get() : home_; }

private:
	bool entered_ = false;
	bool moved_ = false;
	const char *failed_call_ = nullptr;
	int error_ = 0;
	int home_;
	unique_fd netns_;
	netlink_session session_;
	std::optional<netlink_scope> scope_;
};

#endif
