#ifndef SNIFFWATCH_COLLECT_NETFILTER_TAPS_H
#define SNIFFWATCH_COLLECT_NETFILTER_TAPS_H

// The netfilter rules of the current network namespace that copy or hand on
// its traffic (nft dup, fwd, log to a group, queue; the xt targets TEE,
// NFLOG and NFQUEUE of iptables-nft), from one nftables chain dump and one
// rule dump, with the netlink sockets that receive each log group and queue.

#include <vector>

#include "model/host.h"

// Under the links (sorted by ifindex) their chains hook, or tied to none.
// Their receivers' processes are not named here, only their inodes. Rules
// this caller may not read (no CAP_NET_ADMIN over the namespace) give none,
// said once a run on standard error; a kernel without nf_tables gives none.
std::vector<link_tap> read_netfilter_taps(const std::vector<net_link> &links);

#endif
