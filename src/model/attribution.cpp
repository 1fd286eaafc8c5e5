#include "model/attribution.h"

#include <algorithm>
#include <linux/if_link.h>
#include <net/if.h>

namespace {

bool is_macvlan(const net_link &link)
{
	return link.kind == "macvlan" || link.kind == "macvtap";
}

// The shares of one link, none more than what is left of its count.
class share_split {
public:
	explicit share_split(net_link &link) : link_(link), left_(link.promiscuity) {}

	// False when no share was left for the holder.
	bool add(link_holder holder, unsigned long share)
	{
		share = std::min(share, left_);
		if (share == 0)
			return false;
		holder.count = share;
		left_ -= share;
		link_.holders.push_back(std::move(holder));
		return true;
	}
	unsigned long left() const { return left_; }

private:
	net_link &link_;
	unsigned long left_;
};

link_holder holder_of(holder_kind kind)
{
	link_holder holder;
	holder.kind = kind;
	return holder;
}

link_holder upper_holder(const net_link &upper)
{
	link_holder holder = holder_of(holder_kind::upper);
	holder.upper_kind = upper.kind;
	return holder;
}

void add_uppers(share_split &split, const std::vector<net_link> &links, const net_link &lower)
{
	// The macvlans that filter by address share one unit: the lower device
	// turns promiscuous once for all their addresses.
	link_holder group;
	for (const net_link &upper : links) {
		if (upper.lower == lower.ifindex && is_macvlan(upper) && (upper.flags & IFF_UP) &&
		    upper.macvlan_mode != MACVLAN_MODE_PASSTHRU) {
			if (group.links.empty())
				group = upper_holder(upper);
			group.links.push_back(link_ref{upper.ifindex, upper.name});
		}
	}
	if (!group.links.empty())
		split.add(std::move(group), 1);

	for (const net_link &upper : links) {
		if (upper.lower != lower.ifindex || !is_macvlan(upper) || !(upper.flags & IFF_UP))
			continue;
		bool passthru_holds = upper.macvlan_mode == MACVLAN_MODE_PASSTHRU &&
		                      !(upper.macvlan_flags & MACVLAN_FLAG_NOPROMISC);
		bool passes_promiscuity = upper.macvlan_mode != MACVLAN_MODE_PASSTHRU &&
		                          upper.promiscuity > 0;
		if (!passthru_holds && !passes_promiscuity)
			continue;
		link_holder one = upper_holder(upper);
		one.links.push_back(link_ref{upper.ifindex, upper.name});
		split.add(std::move(one), 1);
	}
}

void attribute_link(const std::vector<net_link> &links, net_link &link,
                    std::span<const promiscuous_membership> memberships)
{
	share_split split(link);
	if (link.admin_flag())
		split.add(holder_of(holder_kind::flag), 1);
	for (const promiscuous_membership &membership : memberships) {
		if (membership.ifindex != link.ifindex)
			continue;
		link_holder socket = holder_of(holder_kind::packet_socket);
		socket.inode = membership.inode;
		socket.uid = membership.uid;
		socket.processes = membership.processes;
		split.add(std::move(socket), membership.entries);
	}
	const net_link *master = link.master ? find_link(links, link.master) : nullptr;
	if (master != nullptr && master->kind == "bridge") {
		link_holder bridge = holder_of(holder_kind::bridge_port);
		bridge.links.push_back(link_ref{master->ifindex, master->name});
		split.add(std::move(bridge), 1);
	}
	add_uppers(split, links, link);
	split.add(holder_of(holder_kind::unattributed), split.left());
}

// Sockets by link, then by their lowest pid, those without a visible owner
// last, then by inode.
bool holder_order(const promiscuous_membership &a, const promiscuous_membership &b)
{
	if (a.ifindex != b.ifindex)
		return a.ifindex < b.ifindex;
	if (a.processes.empty() != b.processes.empty())
		return b.processes.empty();
	if (!a.processes.empty() && a.processes.front().pid != b.processes.front().pid)
		return a.processes.front().pid < b.processes.front().pid;
	return a.inode < b.inode;
}

} // namespace

void attribute_holders(std::vector<net_link> &links,
                       std::span<const promiscuous_membership> memberships)
{
	std::vector<promiscuous_membership> sorted(memberships.begin(), memberships.end());
	std::sort(sorted.begin(), sorted.end(), holder_order);

	auto next = sorted.begin();
	for (net_link &link : links) {
		link.holders.clear();
		while (next != sorted.end() && next->ifindex < link.ifindex)
			++next;
		auto last = next;
		while (last != sorted.end() && last->ifindex == link.ifindex)
			++last;
		if (link.promiscuous())
			attribute_link(links, link, std::span(next, last));
		next = last;
	}
}
