#ifndef SNIFFWATCH_COLLECT_RAW_SOCKETS_H
#define SNIFFWATCH_COLLECT_RAW_SOCKETS_H

// The raw IP sockets of the current network namespace, each a tap: a raw
// socket gets a copy of every packet of its protocol that reaches the host
// (or its bound device), so one for TCP, UDP, SCTP, GRE, ESP or any protocol
// that no daemon listens for is a capture of the host's traffic, and one for
// ICMP, ICMPv6, IGMP, VRRP, OSPF, PIM or RSVP a listener. An IPPROTO_RAW
// socket receives nothing and is left out. Read from /proc/thread-self/net/raw
// and raw6 as the namespace shows them, then, where they list any, from the
// kernel's raw diag dump when it has one, which names the bound device too;
// without it a socket counts as receiving every link's packets.
// Their processes are named by the /proc walk, through receiver_inodes.

#include <vector>

#include "model/host.h"

// Appends them, sorted by inode, to taps; links (the namespace's, sorted by
// ifindex) name bound devices. What cannot be read is said once on standard
// error and left out. The inode of every raw socket the namespace lists,
// those left out as receiving nothing too, is appended to inodes when given:
// each is known to be in this namespace.
void add_raw_socket_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links,
                         std::vector<unsigned long long> *inodes = nullptr);

// Whether a raw socket of protocol receives ordinary traffic.
bool raw_protocol_is_capture(unsigned protocol);

#endif
