#ifndef SNIFFWATCH_COLLECT_SOCKET_INODES_H
#define SNIFFWATCH_COLLECT_SOCKET_INODES_H

// The inodes of the current network namespace's sockets that can take
// copies of frames, as its socket diagnostics show them: packet, netlink
// and AF_XDP. Each of these dumps lists the namespace's own sockets alone,
// so that its cost is no other namespace's; a socket among them is known to
// be in this namespace without taking it from the process that holds it.
// TCP, UDP and unix sockets take no copy, and are never asked about.

#include <vector>

// Appends them to inodes; a kind the kernel cannot dump adds none.
void add_socket_inodes(std::vector<unsigned long long> &inodes);

#endif
