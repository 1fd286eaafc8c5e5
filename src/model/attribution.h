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
// packet sockets bound to it, in the same order as the sockets among the
// holders, then the taps that copy its frames. What receives every link's
// frames (a socket bound to no link, a tap tied to none) is no link's: it
// is the namespace's, once, whatever the number of links.

#include <span>
#include <vector>

#include "model/host.h"

// Sets the holders and captures of every link in links (sorted by ifindex)
// from them, from the namespace's packet sockets, and from the upper devices
// of other namespaces over its links.
void attribute_holders(std::vector<net_link> &links, std::span<const packet_socket> sockets,
                       std::span<const foreign_upper> uppers_elsewhere = {},
                       std::span<const link_tap> taps = {});

// The namespace's captures of every link: its packet sockets bound to no
// link, in the sockets' order, then its taps tied to no link.
std::vector<link_capture> every_link_captures(std::span<const packet_socket> sockets,
                                              std::span<const link_tap> taps = {});

#endif
