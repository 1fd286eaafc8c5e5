#ifndef SNIFFWATCH_MODEL_ATTRIBUTION_H
#define SNIFFWATCH_MODEL_ATTRIBUTION_H

// Who holds each promiscuous link of a namespace: the kernel's count split
// into shares, in this order, each share no more than what is left of it:
//   flag          the administrative flag (ip link set DEV promisc on): 1
//   packet_socket a packet socket's promiscuous memberships on the link: one
//                 each; sockets in the order of their lowest pid, those whose
//                 owner cannot be seen last, by inode
//   bridge_port   the bridge the link is a port of: 1
//   upper         macvlan or macvtap devices over the link that are up: 1 for
//                 all those the kernel counts together (the modes that filter
//                 by address), 1 for each passthru one, 1 for each that is
//                 promiscuous itself
//   unattributed  whatever is left, which no visible holder explains
// so that the shares add up to the count. And each link's captures: the
// packet sockets that receive its frames, bound to it or to every link, in
// the same order as the sockets among the holders, then the taps that copy
// its frames: its own, then those of the namespace tied to no link.

#include <span>
#include <vector>

#include "model/host.h"

// Sets the holders and captures of every link in links (sorted by ifindex)
// from them, from the namespace's packet sockets, and from the upper devices
// of other namespaces over its links.
void attribute_holders(std::vector<net_link> &links, std::span<const packet_socket> sockets,
                       std::span<const foreign_upper> uppers_elsewhere = {},
                       std::span<const link_tap> taps = {});

#endif
