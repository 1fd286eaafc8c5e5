#ifndef SNIFFWATCH_COLLECT_PROCESS_OWNERS_H
#define SNIFFWATCH_COLLECT_PROCESS_OWNERS_H

// What /proc tells of processes and the sockets they hold, as far as this
// user may see: another user's descriptors are hidden unless we are root.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/host.h"

struct socket_descriptor {
	int fd;
	unsigned long long inode;
};

// Process pid's descriptors that are sockets. A process gone, or hidden
// from this user, has none.
std::vector<socket_descriptor> socket_descriptors(int pid);

// The process's command name, without the newline the kernel ends it with;
// empty when it cannot be read.
std::string read_comm(int pid);

// Every pid under /proc, in the order the directory lists them; none, with
// errno, when /proc cannot be read.
std::optional<std::vector<int>> list_pids();

// One walk of /proc: the processes holding each of the sockets, in the order
// of their pids, each process once however many descriptors it holds, with
// its command, executable and effective uid.
// The receivers of the taps too, and the holders of their AF_XDP sockets, in
// the same walk; for an XDP tap whose sockets' links are not known, every
// AF_XDP socket of the walk, found by the protocol name of each socket
// descriptor (asked only then).
void name_socket_owners(std::span<packet_socket *> sockets, std::span<link_tap *> taps = {});

#endif
