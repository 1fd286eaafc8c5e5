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

// A socket's promiscuous memberships on one link.
struct link_membership {
	const packet_socket *socket;
	int ifindex;
	unsigned long entries;
};

void attribute_link(const std::vector<net_link> &links, net_link &link,
                    std::span<const link_membership> memberships)
{
	share_split split(link);
	if (link.admin_flag())
		split.add(holder_of(holder_kind::flag), 1);
	for (const link_membership &membership : memberships) {
		link_holder socket = holder_of(holder_kind::packet_socket);
		socket.inode = membership.socket->inode;
		socket.uid = membership.socket->uid;
		socket.processes = membership.socket->processes;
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

// Sockets by their lowest pid, those without a visible owner last, then by
// inode.
bool socket_order(const packet_socket *a, const packet_socket *b)
{
	if (a->processes.empty() != b->processes.empty())
		return b->processes.empty();
	if (!a->processes.empty() && a->processes.front().pid != b->processes.front().pid)
		return a->processes.front().pid < b->processes.front().pid;
	return a->inode < b->inode;
}

link_capture capture_of(const packet_socket &socket, int ifindex)
{
	link_capture capture;
	capture.inode = socket.inode;
	capture.uid = socket.uid;
	capture.every_link = socket.ifindex == 0;
	capture.protocol = socket.protocol;
	capture.filter = socket.filter;
	capture.traffic = socket.traffic;
	capture.promiscuous = std::any_of(socket.promiscuous.begin(), socket.promiscuous.end(),
	                                  [ifindex](const auto &held) { return held.first == ifindex; });
	capture.processes = socket.processes;
	return capture;
}

// Those bound to the link and those bound to none, each in socket order.
void list_captures(net_link &link, std::span<const packet_socket *const> bound_here,
                   std::span<const packet_socket *const> unbound)
{
	if (bound_here.empty() && unbound.empty())
		return;
	std::vector<const packet_socket *> receiving(bound_here.begin(), bound_here.end());
	receiving.insert(receiving.end(), unbound.begin(), unbound.end());
	std::inplace_merge(receiving.begin(), receiving.begin() + static_cast<std::ptrdiff_t>(bound_here.size()),
	                   receiving.end(), socket_order);
	for (const packet_socket *socket : receiving)
		link.captures.push_back(capture_of(*socket, link.ifindex));
}

} // namespace

void attribute_holders(std::vector<net_link> &links, std::span<const packet_socket> sockets)
{
	std::vector<const packet_socket *> ordered(sockets.size());
	std::transform(sockets.begin(), sockets.end(), ordered.begin(),
	               [](const packet_socket &socket) { return &socket; });
	std::sort(ordered.begin(), ordered.end(), socket_order);

	std::vector<link_membership> memberships;
	std::vector<const packet_socket *> bound;
	std::vector<const packet_socket *> unbound;
	for (const packet_socket *socket : ordered) {
		for (const auto &[ifindex, entries] : socket->promiscuous)
			memberships.push_back(link_membership{socket, ifindex, entries});
		// A socket for no protocol receives nothing.
		if (socket->protocol != 0)
			(socket->ifindex == 0 ? unbound : bound).push_back(socket);
	}
	auto by_link = [](const auto &a, const auto &b) { return a.ifindex < b.ifindex; };
	std::stable_sort(memberships.begin(), memberships.end(), by_link);
	std::stable_sort(bound.begin(), bound.end(),
	                 [](const packet_socket *a, const packet_socket *b) { return a->ifindex < b->ifindex; });

	auto next_membership = memberships.begin();
	auto next_bound = bound.begin();
	for (net_link &link : links) {
		link.holders.clear();
		link.captures.clear();
		while (next_membership != memberships.end() && next_membership->ifindex < link.ifindex)
			++next_membership;
		auto last_membership = next_membership;
		while (last_membership != memberships.end() && last_membership->ifindex == link.ifindex)
			++last_membership;
		if (link.promiscuous())
			attribute_link(links, link, std::span(next_membership, last_membership));
		next_membership = last_membership;

		while (next_bound != bound.end() && (*next_bound)->ifindex < link.ifindex)
			++next_bound;
		auto first_bound = next_bound;
		while (next_bound != bound.end() && (*next_bound)->ifindex == link.ifindex)
			++next_bound;
		list_captures(link, std::span(first_bound, next_bound), unbound);
	}
}
