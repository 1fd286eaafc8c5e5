#ifndef SNIFFWATCH_COLLECT_PACKET_SOCKETS_H
#define SNIFFWATCH_COLLECT_PACKET_SOCKETS_H

// The current network namespace's packet sockets, from one packet-diag dump
// (SOCK_DIAG_BY_FAMILY): what each receives, where, through which filter,
// and its promiscuous memberships; whether it receives ordinary traffic.

#include <cstddef>
#include <optional>
#include <vector>

#include "model/host.h"

// Their processes are not named here. A failed dump is the run's failure
// ("netlink: SOCK_DIAG_BY_FAMILY: ..."); a kernel without packet-socket
// diagnostics gives none, and is said to the diagnostics unless unreadable
// was already set, which it then is.
std::vector<packet_socket> read_packet_sockets(bool &unreadable);
// The same, or none, with errno, when the dump fails.
std::optional<std::vector<packet_socket>> try_read_packet_sockets(bool &unreadable);
// The same over a kept NETLINK_SOCK_DIAG socket: that socket's namespace's;
// when its list is empty, the filters are not asked for. The list is read in
// reads of list_reply_size (4096 to begin with), grown when it does not fit.
constexpr size_t small_list_reply = 4096;
std::optional<std::vector<packet_socket>> try_read_packet_sockets_over(int sock, size_t &list_reply_size,
                                                                     bool &unreadable);

#endif
