/*
 * Answers questions about the plain values of a survey: whether a link is promiscuous, and through
 * what, whether two links or holders match, and what text names a kind. Nothing here changes a
 * link or keeps state. The verdicts on holders and captures read lists that attribute_holders
 * fills, so they mean something only after it has run.
 */
#include "model/host.h"

#include <algorithm>
#include <net/if.h>
#include <utility>

bool same_holder(const link_holder &a, const link_holder &b)
{
	if (a.kind != b.kind)
		return false;
	// An ifindex is unique only within its namespace, so the label is compared too. Order counts:
	// the same devices listed differently do not match.
	auto same_ifindexes = [](const link_holder &left, const link_holder &right) {
		return std::equal(left.links.begin(), left.links.end(), right.links.begin(),
		                  right.links.end(), [](const link_ref &l, const link_ref &r) {
			                  return l.ifindex == r.ifindex && l.netns == r.netns;
		                  });
	};
	switch (a.kind) {
	case holder_kind::packet_socket:
		return a.inode == b.inode;
	case holder_kind::bridge_port:
	case holder_kind::upper:
		return same_ifindexes(a, b);
	case holder_kind::flag:
	case holder_kind::unattributed:
		break;
	}
	// Attribution gives a link at most one holder of each of these two kinds, so the kind alone
	// identifies it.
	return true;
}

bool net_link::promiscuous() const
{
	return promiscuity > 0 || (flags & IFF_PROMISC);
}

bool net_link::admin_flag() const
{
	return (flags & IFF_PROMISC) != 0;
}

bool captures_traffic(const std::vector<link_capture> &captures)
{
	return std::any_of(captures.begin(), captures.end(),
	                   [](const link_capture &capture) { return capture.traffic; });
}

bool net_link::captured() const
{
	return captures_traffic(captures);
}

bool can_see_traffic(holder_kind kind)
{
	return kind != holder_kind::bridge_port && kind != holder_kind::upper;
}

bool net_link::held_for_traffic() const
{
	// A bridge port holding 1 of a count of 1 gives false; with a count of 2, the unattributed
	// share of 1 gives true. Administrative flag set but count 0: no holder gets a share, and the
	// last line gives true.
	bool explained = false;
	for (const link_holder &holder : holders) {
		if (holder.count == 0)
			continue;
		explained = true;
		if (can_see_traffic(holder.kind))
			return true;
	}
	return promiscuous() && !explained;
}

bool same_report(const net_link &a, const net_link &b)
{
	// Holders are compared whole, unlike in same_holder: a changed share or process name makes the
	// reports differ.
	return a.promiscuous() == b.promiscuous() && a.promiscuity == b.promiscuity &&
	       a.holders == b.holders;
}

bool same_link_report(const net_link &a, const net_link &b)
{
	return a.name == b.name && same_report(a, b) && a.captures == b.captures;
}

const net_link *find_link(const std::vector<net_link> &links, int ifindex)
{
	// With ifindexes 1, 2 and 5, a search for 3 stops at 5, hence the equality check below. The
	// pointer returned is into links and lasts only until the vector reallocates.
	auto at = std::lower_bound(links.begin(), links.end(), ifindex,
	                           [](const net_link &link, int key) { return link.ifindex < key; });
	return at != links.end() && at->ifindex == ifindex ? &*at : nullptr;
}

net_link *find_link(std::vector<net_link> &links, int ifindex)
{
	// as_const selects the const overload; without it this function would call itself forever. The
	// cast is sound because links is not const here.
	return const_cast<net_link *>(find_link(std::as_const(links), ifindex));
}

const char *tap_kind_name(tap_kind kind)
{
	switch (kind) {
	case tap_kind::tc_mirred:
		return "tc_mirred";
	case tap_kind::tc_bpf:
		return "tc_bpf";
	case tap_kind::xdp:
		return "xdp";
	case tap_kind::tcx:
		return "tcx";
	case tap_kind::nft_dup:
		return "nft_dup";
	case tap_kind::nft_fwd:
		return "nft_fwd";
	case tap_kind::nflog:
		return "nflog";
	case tap_kind::nfqueue:
		return "nfqueue";
	case tap_kind::xt_tee:
		return "xt_tee";
	case tap_kind::raw_socket:
		return "raw_socket";
	// The last kind leaves the switch for the final return, so a value outside the enumerators
	// still yields a string, never null.
	case tap_kind::bridge_flood:
		break;
	}
	return "bridge_flood";
}

const char *holder_kind_name(holder_kind kind)
{
	switch (kind) {
	case holder_kind::flag:
		return "flag";
	case holder_kind::packet_socket:
		return "packet_socket";
	case holder_kind::bridge_port:
		return "bridge_port";
	case holder_kind::upper:
		return "upper";
	case holder_kind::unattributed:
		break;
	}
	return "unattributed";
}

const char *host_tap_kind_name(host_tap_kind kind)
{
	switch (kind) {
	case host_tap_kind::cgroup_skb:
		return "cgroup_skb";
	case host_tap_kind::sk_skb:
		return "sk_skb";
	case host_tap_kind::sk_msg:
		return "sk_msg";
	case host_tap_kind::lwt:
		return "lwt";
	case host_tap_kind::netfilter:
		return "netfilter";
	case host_tap_kind::socket_filter:
		return "socket_filter";
	case host_tap_kind::tracing:
		break;
	}
	return "tracing";
}

const char *held_through_name(held_through through)
{
	switch (through) {
	case held_through::mapping:
		return "mapping";
	case held_through::io_uring:
		return "io_uring";
	case held_through::descriptor:
		break;
	}
	return "descriptor";
}
