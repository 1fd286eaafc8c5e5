#ifndef SNIFFWATCH_COLLECT_NETFILTER_TAPS_H
#define SNIFFWATCH_COLLECT_NETFILTER_TAPS_H

// The netfilter rules of the current network namespace that copy or hand on
// its traffic (nft dup, fwd, log to a group, queue; the xt targets TEE,
// NFLOG and NFQUEUE of iptables-nft), from one nftables chain dump and one
// rule dump, with the netlink sockets that receive each log group and queue.

#include <optional>
#include <string>
#include <vector>

#include "model/host.h"

// Under the links (sorted by ifindex) their chains hook, or tied to none.
// Their receivers' processes are not named here, only their inodes. Rules
// this caller may not read (no CAP_NET_ADMIN over the namespace) give none,
// said once a run on standard error; a kernel without nf_tables gives none.
// With some, of those tables alone. Each tap carries its table's family.
struct nft_table {
	unsigned family = 0;
	std::string name;
	bool operator==(const nft_table &) const = default;
};
std::vector<link_tap> read_netfilter_taps(const std::vector<net_link> &links,
                                          const std::vector<nft_table> *some = nullptr);
// The ruleset's tables in the kernel's order, that of a whole dump's rules;
// none when they cannot be read.
std::optional<std::vector<nft_table>> read_nft_tables();

#endif
