#ifndef SNIFFWATCH_COLLECT_XDP_SOCKETS_H
#define SNIFFWATCH_COLLECT_XDP_SOCKETS_H

// The AF_XDP sockets an XDP program of the current network namespace can
// hand frames to: a program with an XSKMAP redirects into a socket bound to
// its link and queue. The kernel's XDP socket diag (XDP_DIAG) names each
// socket's link and queue; where it has none, the /proc walk finds the
// sockets by their type (see process_owners) and their links stay unknown.
// No socket is taken from its holder.

#include <vector>

#include "model/host.h"

// For each XDP tap whose maps include an XSKMAP: the AF_XDP sockets bound to
// its link, or, without XDP_DIAG, xdp_socket_links_known cleared for the walk
// to fill in. Their processes are named by the walk.
void add_xdp_sockets(std::vector<link_tap> &taps);

#endif
