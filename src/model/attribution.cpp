#include "model/attribution.h"

#include <algorithm>
#include <iterator>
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

// An upper device over a link, here or in another namespace (netns its
// label, empty for here).
struct upper_over {
	const net_link *upper;     // cppcheck-suppress unusedStructMember
	const std::string *netns;  // cppcheck-suppress unusedStructMember
};

void add_uppers(share_split &split, std::span<const upper_over> uppers)
{
	// The macvlans that filter by address share one unit: the lower device
	// turns promiscuous once for all their addresses, wherever they are.
	link_holder group;
	for (const auto &[upper, netns] : uppers) {
		if (is_macvlan(*upper) && (upper->flags & IFF_UP) &&
		    upper->macvlan_mode != MACVLAN_MODE_PASSTHRU) {
			if (group.links.empty())
				group = upper_holder(*upper);
			group.links.push_back(link_ref{upper->ifindex, upper->name, *netns});
		}
	}
	if (!group.links.empty())
		split.add(std::move(group), 1);

	for (const auto &[upper, netns] : uppers) {
		if (!is_macvlan(*upper) || !(upper->flags & IFF_UP))
			continue;
		bool passthru_holds = upper->macvlan_mode == MACVLAN_MODE_PASSTHRU &&
		                      !(upper->macvlan_flags & MACVLAN_FLAG_NOPROMISC);
		bool passes_promiscuity = upper->macvlan_mode != MACVLAN_MODE_PASSTHRU &&
		                          upper->promiscuity > 0;
		if (!passthru_holds && !passes_promiscuity)
			continue;
		link_holder one = upper_holder(*upper);
		one.links.push_back(link_ref{upper->ifindex, upper->name, *netns});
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
                    std::span<const link_membership> memberships, std::span<const upper_over> uppers)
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
		bridge.links.push_back(link_ref{master->ifindex, master->name, {}});
		split.add(std::move(bridge), 1);
	}
	add_uppers(split, uppers);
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
	capture.accepts = socket.accepts;
	// One of every link: on some link, which the links' holders name.
	if (capture.every_link)
		capture.promiscuous = !socket.promiscuous.empty();
	else
		capture.promiscuous = std::any_of(socket.promiscuous.begin(), socket.promiscuous.end(),
		                                  [ifindex](const auto &held) { return held.first == ifindex; });
	capture.processes = socket.processes;
	return capture;
}

link_capture capture_of(const link_tap &tap)
{
	link_capture capture;
	capture.every_link = tap.ifindex == 0;
	capture.traffic = tap.traffic;
	capture.processes = tap.receivers;
	capture.tap = tap;
	return capture;
}

// A port a bridge floods to hands the frames on to a capture bound to it
// that takes ordinary traffic; one bound to every link sees them anyway.
void add_capture_behind(link_capture &flood, const net_link &link)
{
	bool captured = std::any_of(link.captures.begin(), link.captures.end(),
	                            [](const link_capture &c) { return !c.tap && c.traffic; });
	if (!captured)
		return;
	flood.tap->behind = "capture";
	flood.tap->traffic = flood.traffic = true;
}

void add_taps(net_link &link, std::span<const link_tap> taps)
{
	for (const link_tap &tap : taps)
		if (tap.ifindex == link.ifindex) {
			link.captures.push_back(capture_of(tap));
			if (tap.kind == tap_kind::bridge_flood)
				add_capture_behind(link.captures.back(), link);
		}
}

} // namespace

namespace {

using upper_index = std::vector<std::pair<int, upper_over>>;

// The upper devices of each link, by lower: those here in ifindex order,
// then those elsewhere in the order found.
upper_index index_uppers(const std::vector<net_link> &links, std::span<const foreign_upper> elsewhere,
                         const std::string &here)
{
	upper_index uppers;
	for (const net_link &link : links)
		if (link.lower != 0)
			uppers.emplace_back(link.lower, upper_over{&link, &here});
	std::transform(elsewhere.begin(), elsewhere.end(), std::back_inserter(uppers),
	               [](const foreign_upper &upper) {
		               return std::pair(upper.lower, upper_over{&upper.upper, &upper.netns});
	               });
	std::stable_sort(uppers.begin(), uppers.end(),
	                 [](const auto &a, const auto &b) { return a.first < b.first; });
	return uppers;
}

std::vector<upper_over> uppers_of(const upper_index &uppers, int ifindex)
{
	auto first = std::lower_bound(uppers.begin(), uppers.end(), ifindex,
	                              [](const auto &upper, int key) { return upper.first < key; });
	std::vector<upper_over> over;
	for (auto at = first; at != uppers.end() && at->first == ifindex; ++at)
		over.push_back(at->second);
	return over;
}

std::vector<const packet_socket *> in_socket_order(std::span<const packet_socket> sockets)
{
	std::vector<const packet_socket *> ordered(sockets.size());
	std::transform(sockets.begin(), sockets.end(), ordered.begin(),
	               [](const packet_socket &socket) { return &socket; });
	std::sort(ordered.begin(), ordered.end(), socket_order);
	return ordered;
}

// The sockets in the order of their lowest pid: their memberships by link,
// and those bound to a link by link.
struct socket_index {
	std::vector<link_membership> memberships;
	std::vector<const packet_socket *> bound;
};

socket_index index_sockets(std::span<const packet_socket> sockets)
{
	socket_index index;
	for (const packet_socket *socket : in_socket_order(sockets)) {
		for (const auto &[ifindex, entries] : socket->promiscuous)
			index.memberships.push_back(link_membership{socket, ifindex, entries});
		// A socket for no protocol receives nothing.
		if (socket->protocol != 0 && socket->ifindex != 0)
			index.bound.push_back(socket);
	}
	std::stable_sort(index.memberships.begin(), index.memberships.end(),
	                 [](const auto &a, const auto &b) { return a.ifindex < b.ifindex; });
	std::stable_sort(index.bound.begin(), index.bound.end(),
	                 [](const packet_socket *a, const packet_socket *b) { return a->ifindex < b->ifindex; });
	return index;
}

// The entries of sorted (by ifindex) that belong to ifindex, from at on; at
// is left past them.
template <class Iterator, class Key>
std::pair<Iterator, Iterator> run_of(Iterator &at, Iterator end, int ifindex, Key key)
{
	while (at != end && key(*at) < ifindex)
		++at;
	Iterator first = at;
	while (at != end && key(*at) == ifindex)
		++at;
	return {first, at};
}

void add_socket_captures(net_link &link, std::span<const packet_socket *const> bound)
{
	for (const packet_socket *socket : bound)
		link.captures.push_back(capture_of(*socket, link.ifindex));
}

} // namespace

void attribute_holders(std::vector<net_link> &links, std::span<const packet_socket> sockets,
                       std::span<const foreign_upper> uppers_elsewhere, std::span<const link_tap> taps)
{
	const std::string here;
	upper_index uppers = index_uppers(links, uppers_elsewhere, here);
	socket_index index = index_sockets(sockets);
	auto next_membership = index.memberships.begin();
	auto next_bound = index.bound.begin();
	for (net_link &link : links) {
		link.holders.clear();
		link.captures.clear();
		auto [first_membership, last_membership] =
			run_of(next_membership, index.memberships.end(), link.ifindex,
			       [](const link_membership &m) { return m.ifindex; });
		if (link.promiscuous())
			attribute_link(links, link, std::span(first_membership, last_membership),
			               uppers_of(uppers, link.ifindex));
		auto [first_bound, last_bound] = run_of(next_bound, index.bound.end(), link.ifindex,
		                                        [](const packet_socket *s) { return s->ifindex; });
		add_socket_captures(link, std::span(first_bound, last_bound));
		if (!taps.empty())
			add_taps(link, taps);
	}
}

std::vector<link_capture> every_link_captures(std::span<const packet_socket> sockets,
                                              std::span<const link_tap> taps)
{
	std::vector<link_capture> every_link;
	for (const packet_socket *socket : in_socket_order(sockets))
		if (socket->protocol != 0 && socket->ifindex == 0)
			every_link.push_back(capture_of(*socket, 0));
	for (const link_tap &tap : taps)
		if (tap.ifindex == 0)
			every_link.push_back(capture_of(tap));
	return every_link;
}
