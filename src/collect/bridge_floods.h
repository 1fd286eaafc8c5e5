#ifndef SNIFFWATCH_COLLECT_BRIDGE_FLOODS_H
#define SNIFFWATCH_COLLECT_BRIDGE_FLOODS_H

// Bridges that flood: one whose ageing time is 0 keeps no address it learns,
// and one with a port that does not learn never learns the addresses behind
// that port, so that frames to them go to every port that takes unknown
// unicast. Each such port is a tap of kind bridge_flood naming the bridge,
// with what sits behind it as far as the links show: a further link (a veth's
// peer, a lower or upper device, a tunnel, a tap device). A capture bound to
// the port is added by the attribution, which knows the sockets.

#include <vector>

#include "model/host.h"

// Appends the taps of the flooding bridges among links (the current
// namespace's, sorted by ifindex).
void add_bridge_flood_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links);

#endif
