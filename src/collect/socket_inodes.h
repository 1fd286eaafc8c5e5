#ifndef SNIFFWATCH_COLLECT_SOCKET_INODES_H
#define SNIFFWATCH_COLLECT_SOCKET_INODES_H

// The inodes of the current network namespace's sockets that its socket
// diagnostics show: packet, netlink, unix, and TCP and UDP over IPv4 and
// IPv6. A socket among them is known to be in this namespace without taking
// it from the process that holds it.

#include <vector>

// Appends them to inodes; a kind the kernel cannot dump adds none.
void add_socket_inodes(std::vector<unsigned long long> &inodes);

#endif
