#ifndef SNIFFWATCH_COLLECT_PACKET_SOCKETS_H
#define SNIFFWATCH_COLLECT_PACKET_SOCKETS_H

// The promiscuous memberships of the current network namespace's packet
// sockets, from one packet-diag dump (SOCK_DIAG_BY_FAMILY).

#include <vector>

#include "model/host.h"

// Their processes are not named here. A failed dump exits with status 1 and
// "netlink: SOCK_DIAG_BY_FAMILY: ..."; a kernel without packet-socket
// diagnostics gives none, and is said on standard error unless unreadable
// was already set, which it then is.
std::vector<promiscuous_membership> read_promiscuous_memberships(bool &unreadable);

#endif
