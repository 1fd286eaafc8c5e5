#include "watch/netns_state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <tuple>
#include <unistd.h>

#include "collect/bpf_programs.h"
#include "collect/host_survey.h"
#include "collect/links.h"
#include "collect/netfilter_taps.h"
#include "collect/packet_sockets.h"
#include "collect/process_owners.h"
#include "collect/tc_taps.h"
#include "collect/xdp_sockets.h"
#include "model/attribution.h"
#include "netlink.h"

namespace {

constexpr int notification_room = 1 << 20;

// A namespace is entered through the watch's own socket there (SIOCGSKNS),
// so that no process of it has to stay for the watch to see it; the tool's
// own needs no entering. The descriptor of the namespace is closed before
// the call returns: only the sockets keep the namespace.
template <class Work> bool inside(const watched_netns &ns, int home, read_failure &failure, Work work)
{
	if (ns.own) {
		work();
		return true;
	}
	unique_fd netns(ioctl(ns.link_monitor.get(), SIOCGSKNS));
	if (!netns || setns(netns.get(), CLONE_NEWNET) < 0) {
		failure = {"setns", errno, false};
		return false;
	}
	netns.reset();
	{
		// What is asked inside goes over sockets made inside: the run's
		// others answer for the namespaces they were made in.
		netlink_session session;
		netlink_scope scope(session);
		work();
	}
	if (setns(home, CLONE_NEWNET) < 0)
		failure = {"setns", errno, true};
	return !failure.home_lost;
}

bool carries_count(const nlmsghdr *message)
{
	const nlattr *table[IFLA_MAX + 1];
	netlink_message_attributes(message, sizeof(ifinfomsg), table, IFLA_MAX);
	return table[IFLA_PROMISCUITY] != nullptr;
}

bool same_socket(const packet_socket &a, const packet_socket &b)
{
	return a.inode == b.inode && a.uid == b.uid && a.type == b.type && a.protocol == b.protocol &&
	       a.ifindex == b.ifindex && a.filter == b.filter && a.traffic == b.traffic &&
	       a.promiscuous == b.promiscuous;
}

// The descriptors of table that hold inode, each with its process.
std::vector<held_descriptor> descriptors_of(const process_table &table, unsigned long long inode)
{
	std::vector<held_descriptor> held;
	auto first = std::lower_bound(table.sockets.begin(), table.sockets.end(), inode,
	                              [](const socket_holding &h, unsigned long long key) { return h.inode < key; });
	for (auto at = first; at != table.sockets.end() && at->inode == inode; ++at)
		held.push_back({at->pid, at->fd, at->thread_of != 0 ? at->thread_of : at->pid});
	return held;
}

// The sockets of some looked up in table, and remembered with the
// descriptors they were found at.
void look_up_owners(watched_netns &ns, process_table &table, std::vector<packet_socket *> &some)
{
	if (some.empty())
		return;
	name_socket_owners(table, some);
	for (packet_socket *socket : some)
		ns.owners.insert_or_assign(socket->inode,
		                           known_owners{socket->processes, descriptors_of(table, socket->inode)});
}

// Owners from memory; only sockets new to it are looked up, in one walk of
// /proc, and those gone are forgotten.
void name_owners(watched_netns &ns)
{
	std::vector<packet_socket *> unknown;
	std::map<unsigned long long, known_owners> kept;
	for (packet_socket &socket : ns.sockets) {
		auto known = ns.owners.find(socket.inode);
		if (known != ns.owners.end()) {
			socket.processes = known->second.processes;
			kept.insert(ns.owners.extract(known));
		} else {
			unknown.push_back(&socket);
		}
	}
	ns.owners = std::move(kept);
	process_table table;
	look_up_owners(ns, table, unknown);
}

// Whether the descriptor still holds inode: its link reads socket:[inode].
bool still_holds(const held_descriptor &held, unsigned long long inode)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/fd/%d", held.pid, held.fd);
	char target[64];
	ssize_t len = readlink(path, target, sizeof target - 1);
	if (len <= 0)
		return false;
	target[len] = '\0';
	char expected[40];
	snprintf(expected, sizeof expected, "socket:[%llu]", inode);
	return strcmp(target, expected) == 0;
}

// Whether an owner remembered of it holds the socket by none of the
// descriptors it was seen at.
bool owner_gone(const known_owners &known, unsigned long long inode)
{
	for (const socket_process &process : known.processes) {
		bool checked = false;
		bool holds = false;
		for (const held_descriptor &held : known.descriptors)
			if (held.process == process.pid) {
				checked = true;
				holds = holds || still_holds(held, inode);
			}
		if (checked && !holds)
			return true;
	}
	return false;
}

// The links a socket is bound to or promiscuous on, added to links.
void add_links_of(const packet_socket &socket, std::vector<int> &links)
{
	if (socket.ifindex != 0)
		links.push_back(socket.ifindex);
	for (const auto &[ifindex, entries] : socket.promiscuous)
		links.push_back(ifindex);
}

// The sockets some of whose owners hold them no more, looked up again:
// true when their owners changed, the links of those sockets added to
// touched.
bool check_owners(watched_netns &ns, process_table &table, std::vector<int> &touched)
{
	std::vector<packet_socket *> stale;
	for (packet_socket &socket : ns.sockets)
		if (auto known = ns.owners.find(socket.inode); known != ns.owners.end() && owner_gone(known->second, socket.inode))
			stale.push_back(&socket);
	if (stale.empty())
		return false;
	std::vector<std::vector<socket_process>> before(stale.size());
	std::transform(stale.begin(), stale.end(), before.begin(),
	               [](const packet_socket *socket) { return socket->processes; });
	look_up_owners(ns, table, stale);
	bool changed = false;
	for (size_t i = 0; i < stale.size(); i++)
		if (stale[i]->processes != before[i]) {
			changed = true;
			add_links_of(*stale[i], touched);
		}
	return changed;
}

void attribute(watched_netns &ns)
{
	attribute_holders(ns.links, ns.sockets, ns.uppers_elsewhere, ns.taps);
	ns.every_link = every_link_captures(ns.sockets, ns.taps);
	ns.every_link_attributed = true;
}

void index_sockets_by_link(watched_netns &ns)
{
	ns.sockets_by_link.clear();
	for (size_t at = 0; at < ns.sockets.size(); at++) {
		const packet_socket &socket = ns.sockets[at];
		if (socket.ifindex != 0)
			ns.sockets_by_link.emplace_back(socket.ifindex, at);
		for (const auto &[ifindex, entries] : socket.promiscuous)
			if (ifindex != socket.ifindex)
				ns.sockets_by_link.emplace_back(ifindex, at);
	}
	std::sort(ns.sockets_by_link.begin(), ns.sockets_by_link.end());
}

bool lower_order(const foreign_upper &a, const foreign_upper &b)
{
	return a.lower < b.lower;
}

bool tap_order(const link_tap &a, const link_tap &b)
{
	return a.ifindex < b.ifindex;
}

// What the links of needed (sorted) are attributed from: the sockets bound
// to them or promiscuous on them, their taps and the upper devices
// elsewhere over them, each in the namespace's order, found through the
// indexes rather than by a look through every one.
struct attribution_sources {
	std::vector<packet_socket> sockets;
	std::vector<foreign_upper> uppers_elsewhere;
	std::vector<link_tap> taps;
};

attribution_sources sources_of(const watched_netns &ns, const std::vector<int> &needed)
{
	attribution_sources sources;
	std::vector<size_t> sockets;
	for (int ifindex : needed) {
		auto [first, last] = std::equal_range(ns.sockets_by_link.begin(), ns.sockets_by_link.end(),
		                                      std::pair(ifindex, size_t{0}),
		                                      [](const auto &a, const auto &b) { return a.first < b.first; });
		for (auto at = first; at != last; ++at)
			sockets.push_back(at->second);
		foreign_upper key;
		key.lower = ifindex;
		auto [first_upper, last_upper] =
			std::equal_range(ns.uppers_elsewhere.begin(), ns.uppers_elsewhere.end(), key, lower_order);
		sources.uppers_elsewhere.insert(sources.uppers_elsewhere.end(), first_upper, last_upper);
		link_tap tap_key;
		tap_key.ifindex = ifindex;
		auto [first_tap, last_tap] = std::equal_range(ns.taps.begin(), ns.taps.end(), tap_key, tap_order);
		sources.taps.insert(sources.taps.end(), first_tap, last_tap);
	}
	std::sort(sockets.begin(), sockets.end());
	sockets.erase(std::unique(sockets.begin(), sockets.end()), sockets.end());
	sources.sockets.reserve(sockets.size());
	for (size_t at : sockets)
		sources.sockets.push_back(ns.sockets[at]);
	return sources;
}

// Links with fewer than this are attributed whole at each message: a look
// through them costs less than finding the few they depend on.
constexpr size_t few_links = 64;

// A link's relations as pairs of dependents: kept sorted, with one
// allocation for the namespace, as they change only when a link comes,
// goes or moves under another.
void add_dependents(watched_netns &ns, const watched_netns::link_relation &relation)
{
	for (int other : {relation.lower, relation.master}) {
		std::pair dependent(other, relation.ifindex);
		auto at = std::lower_bound(ns.dependents.begin(), ns.dependents.end(), dependent);
		if (other != 0 && (at == ns.dependents.end() || *at != dependent))
			ns.dependents.insert(at, dependent);
	}
}

void remove_dependents(watched_netns &ns, const watched_netns::link_relation &relation)
{
	for (int other : {relation.lower, relation.master}) {
		std::pair dependent(other, relation.ifindex);
		auto at = std::lower_bound(ns.dependents.begin(), ns.dependents.end(), dependent);
		if (at != ns.dependents.end() && *at == dependent)
			ns.dependents.erase(at);
	}
}

// The relations of every link, made again after links changed as a whole;
// a namespace of few links needs none.
void relate_all(watched_netns &ns)
{
	ns.relations.clear();
	ns.dependents.clear();
	if (ns.links.size() <= few_links)
		return;
	ns.relations.reserve(ns.links.size());
	for (const net_link &link : ns.links) {
		ns.relations.push_back({link.ifindex, link.lower, link.master});
		for (int other : {link.lower, link.master})
			if (other != 0)
				ns.dependents.emplace_back(other, link.ifindex);
	}
	std::sort(ns.dependents.begin(), ns.dependents.end());
	ns.dependents.erase(std::unique(ns.dependents.begin(), ns.dependents.end()), ns.dependents.end());
}

// The relations of the links changed made as the links now are: each added,
// replaced or removed, those whose lower and master stayed left alone.
void relate(watched_netns &ns, const std::vector<int> &changed)
{
	if (ns.relations.empty())
		return;
	for (int ifindex : changed) {
		auto at = std::lower_bound(ns.relations.begin(), ns.relations.end(), ifindex,
		                           [](const watched_netns::link_relation &r, int key) { return r.ifindex < key; });
		bool known = at != ns.relations.end() && at->ifindex == ifindex;
		const net_link *link = find_link(ns.links, ifindex);
		if (known && link != nullptr && at->lower == link->lower && at->master == link->master)
			continue;
		if (known)
			remove_dependents(ns, *at);
		if (link == nullptr && known) {
			ns.relations.erase(at);
		} else if (link != nullptr) {
			watched_netns::link_relation now{ifindex, link->lower, link->master};
			if (known)
				*at = now;
			else
				ns.relations.insert(at, now);
			add_dependents(ns, now);
		}
	}
}

// The holders and captures of the links of some alone, each attributed
// among the links it depends on (its master, the links stacked on it), so
// that a message of one link of thousands costs what that link needs.
void attribute_some(watched_netns &ns, const std::vector<int> &some)
{
	if (ns.links.size() <= few_links) {
		attribute(ns);
		return;
	}
	if (ns.relations.size() != ns.links.size())
		relate_all(ns);
	std::vector<int> needed = some;
	for (int ifindex : some)
		if (const net_link *link = find_link(ns.links, ifindex); link != nullptr && link->master != 0)
			needed.push_back(link->master);
	for (int ifindex : some)
		for (auto at = std::lower_bound(ns.dependents.begin(), ns.dependents.end(), std::pair(ifindex, 0));
		     at != ns.dependents.end() && at->first == ifindex; ++at)
			needed.push_back(at->second);
	std::sort(needed.begin(), needed.end());
	needed.erase(std::unique(needed.begin(), needed.end()), needed.end());
	std::vector<net_link> subset;
	subset.reserve(needed.size());
	for (int ifindex : needed)
		if (const net_link *link = find_link(ns.links, ifindex))
			subset.push_back(*link);
	attribution_sources sources = sources_of(ns, needed);
	attribute_holders(subset, sources.sockets, sources.uppers_elsewhere, sources.taps);
	for (int ifindex : some) {
		const net_link *attributed = find_link(subset, ifindex);
		net_link *link = find_link(ns.links, ifindex);
		if (attributed != nullptr && link != nullptr) {
			link->holders = attributed->holders;
			link->captures = attributed->captures;
		}
	}
}

std::vector<int> every_ifindex(const watched_netns &ns)
{
	std::vector<int> all(ns.links.size() + ns.reported.size());
	auto ifindex_of = [](const net_link &link) { return link.ifindex; };
	auto end = std::transform(ns.links.begin(), ns.links.end(), all.begin(), ifindex_of);
	std::transform(ns.reported.begin(), ns.reported.end(), end, ifindex_of);
	std::sort(all.begin(), all.end());
	all.erase(std::unique(all.begin(), all.end()), all.end());
	return all;
}

// True when the packet sockets differ from the last reading, the links of
// those that came, went or changed (their owners too) added to touched.
bool read_sockets(watched_netns &ns, read_failure &failure, std::vector<int> &touched)
{
	std::optional<std::vector<packet_socket>> sockets =
		try_read_packet_sockets_over(ns.diag.get(), ns.diag_list_reply, ns.sockets_unreadable);
	if (!sockets) {
		failure = {"netlink: SOCK_DIAG_BY_FAMILY", errno, false};
		return false;
	}
	bool same = std::equal(sockets->begin(), sockets->end(), ns.sockets.begin(), ns.sockets.end(),
	                       same_socket);
	if (same)
		return false;
	std::vector<packet_socket> before = std::exchange(ns.sockets, std::move(*sockets));
	index_sockets_by_link(ns);
	name_owners(ns);
	std::vector<std::pair<unsigned long long, const packet_socket *>> by_inode(before.size());
	std::transform(before.begin(), before.end(), by_inode.begin(),
	               [](const packet_socket &socket) { return std::pair(socket.inode, &socket); });
	std::sort(by_inode.begin(), by_inode.end());
	std::vector<bool> kept(by_inode.size());
	for (const packet_socket &socket : ns.sockets) {
		auto at = std::lower_bound(by_inode.begin(), by_inode.end(), std::pair(socket.inode, nullptr),
		                           [](const auto &a, const auto &b) { return a.first < b.first; });
		bool known = at != by_inode.end() && at->first == socket.inode;
		if (known)
			kept[static_cast<size_t>(at - by_inode.begin())] = true;
		if (known && same_socket(*at->second, socket) && at->second->processes == socket.processes)
			continue;
		add_links_of(socket, touched);
		if (known)
			add_links_of(*at->second, touched);
	}
	for (size_t i = 0; i < by_inode.size(); i++)
		if (!kept[i])
			add_links_of(*by_inode[i].second, touched);
	return true;
}

// After a change of packet sockets: the links touched attributed again, and
// every link's captures; touched, sorted, is what may have changed.
std::vector<int> attribute_touched(watched_netns &ns, std::vector<int> touched)
{
	std::sort(touched.begin(), touched.end());
	touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
	attribute_some(ns, touched);
	ns.every_link = every_link_captures(ns.sockets, ns.taps);
	ns.every_link_attributed = true;
	return touched;
}

bool is_tc_kind(tap_kind kind)
{
	return kind == tap_kind::tc_mirred || kind == tap_kind::tc_bpf || kind == tap_kind::xdp ||
	       kind == tap_kind::tcx;
}

void replace_taps(watched_netns &ns, std::vector<link_tap> &&fresh, bool tc)
{
	std::erase_if(ns.taps, [tc](const link_tap &tap) { return is_tc_kind(tap.kind) == tc; });
	ns.taps.insert(ns.taps.end(), std::make_move_iterator(fresh.begin()),
	               std::make_move_iterator(fresh.end()));
	std::stable_sort(ns.taps.begin(), ns.taps.end(), tap_order);
}

std::vector<link_tap> read_tc(const std::vector<net_link> &links, std::vector<link_tc_ties> *ties = nullptr)
{
	std::vector<link_tap> tc = read_tc_taps(links, tcx_hooks{true, {}}, ties);
	describe_bpf_programs(tc);
	add_xdp_sockets(tc);
	name_tunnel_targets(tc, links);
	return tc;
}

} // namespace

bool open_netns_sockets(watched_netns &ns, const char **what)
{
	*what = "netlink: RTNLGRP_LINK";
	ns.link_monitor = netlink_subscribe(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_TC);
	if (!ns.link_monitor)
		return false;
	// Room for a burst of a hundred link messages (each takes some 4 KiB of
	// the buffer): past the system's limit where this caller may, else up
	// to it. Beyond it the kernel drops, and the namespace is read again.
	int room = notification_room;
	if (setsockopt(ns.link_monitor.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
		setsockopt(ns.link_monitor.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	*what = "netlink: SOCK_DIAG_BY_FAMILY";
	ns.diag.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
	if (!ns.diag)
		return false;
	// Without CAP_NET_ADMIN over the namespace its rules cannot be read
	// either: the survey says so, and the periodic one reads them again.
	ns.rule_monitor = netlink_subscribe(NETLINK_NETFILTER, 1U << (NFNLGRP_NFTABLES - 1));
	return true;
}

std::vector<int> take_surveyed(watched_netns &ns, network_namespace &&surveyed, bool reported)
{
	if (reported) {
		ns.reported = surveyed.links;
		ns.reported_every_link = surveyed.every_link;
	}
	ns.label = surveyed.label;
	ns.named = surveyed.named;
	ns.held_by_socket = surveyed.held_by_socket;
	// Its captures carry the owners the survey's walk found; where each holds
	// its socket is read once here, from that owner's descriptors alone.
	ns.owners.clear();
	auto remember = [&ns](const std::vector<link_capture> &captures) {
		for (const link_capture &capture : captures) {
			if (capture.tap || ns.owners.contains(capture.inode))
				continue;
			known_owners known{capture.processes, {}};
			for (const socket_process &process : capture.processes)
				for (const socket_descriptor &descriptor : socket_descriptors(process.pid))
					if (descriptor.inode == capture.inode)
						known.descriptors.push_back({process.pid, descriptor.fd, process.pid});
			ns.owners.emplace(capture.inode, std::move(known));
		}
	};
	remember(surveyed.every_link);
	// Of the survey's links only those with a packet socket, as it saw them
	// or as they are read again below, can be attributed otherwise now.
	std::vector<int> socket_links;
	for (const net_link &link : surveyed.links) {
		remember(link.captures);
		bool held = std::any_of(link.holders.begin(), link.holders.end(), [](const link_holder &holder) {
			return holder.kind == holder_kind::packet_socket;
		});
		if (held || std::any_of(link.captures.begin(), link.captures.end(),
		                        [](const link_capture &capture) { return !capture.tap; }))
			socket_links.push_back(link.ifindex);
	}
	ns.links = std::move(surveyed.links);
	relate_all(ns);
	// Sorted stably, they are attributed as they were found.
	ns.uppers_elsewhere = std::move(surveyed.uppers_elsewhere);
	std::stable_sort(ns.uppers_elsewhere.begin(), ns.uppers_elsewhere.end(), lower_order);
	ns.taps = std::move(surveyed.taps);
	std::stable_sort(ns.taps.begin(), ns.taps.end(), tap_order);
	// What changed since the survey read them is an event.
	read_failure ignored;
	ns.sockets.clear();
	ns.sockets_by_link.clear();
	read_sockets(ns, ignored, socket_links);
	if (!reported) {
		attribute(ns);
		return every_ifindex(ns);
	}
	// The start's state was the survey's: a namespace of thousands of links
	// is attributed and compared again only where a socket is.
	return attribute_touched(ns, std::move(socket_links));
}

namespace {

// The link message applied to links: the notified link and its lower
// devices (whose counts a macvlan changes with no message of their own), and
// whether its XDP program changed.
struct applied_message {
	std::vector<int> changed;
	bool xdp_changed = false;
	bool count_unexplained = false; // by the flag's own change
};

// The administrative flag is one unit of the count: a message whose count
// moved by just what its flag did says nothing of a packet socket, and
// needs no dump to be reported (the flag's own changes are the most usual
// and the ones that an event must follow closest).
long units_besides_flag(const net_link &link)
{
	return static_cast<long>(link.promiscuity) - (link.admin_flag() ? 1 : 0);
}

applied_message apply_message(watched_netns &ns, const nlmsghdr *message)
{
	applied_message applied;
	if (message->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
		return applied;
	int ifindex = static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_index;
	const net_link *known = find_link(ns.links, ifindex);
	unsigned xdp_before = known != nullptr ? known->xdp_prog_id : 0;
	long units_before = known != nullptr ? units_besides_flag(*known) : 0;
	// Some messages of a link carry no count: the count stands as it was.
	std::optional<unsigned long> count_before;
	if (known != nullptr && !carries_count(message))
		count_before = known->promiscuity;
	notified_lowers lowers;
	if (!apply_link_notification(ns.links, message, lowers))
		return applied;
	applied.changed.push_back(ifindex);
	net_link *now = find_link(ns.links, ifindex);
	if (now != nullptr && count_before)
		now->promiscuity = *count_before;
	applied.xdp_changed = (now != nullptr ? now->xdp_prog_id : 0) != xdp_before;
	applied.count_unexplained = now != nullptr && units_besides_flag(*now) != units_before;
	// A veth's link is its peer, whose count it never changes: reading the
	// peer again would cost a request (and the rtnl lock) per message.
	if (now != nullptr && now->kind == "veth")
		return applied;
	for (int lower : {lowers.before, lowers.after})
		if (lower != 0 && std::find(applied.changed.begin(), applied.changed.end(), lower) == applied.changed.end())
			applied.changed.push_back(lower);
	return applied;
}

} // namespace

std::vector<int> take_link_message(watched_netns &ns, const nlmsghdr *message, bool &sockets_read,
                                   int home, read_failure &failure)
{
	applied_message applied = apply_message(ns, message);
	std::vector<int> &changed = applied.changed;
	if (changed.empty())
		return {};
	bool reached = true;
	if (changed.size() > 1 || applied.xdp_changed)
		reached = inside(ns, home, failure, [&] {
			for (size_t i = 1; i < changed.size(); i++)
				refresh_link(ns.links, changed[i]);
			if (applied.xdp_changed)
				replace_taps(ns, read_tc(ns.links), true);
		});
	relate(ns, changed);
	if (!reached)
		return {};
	bool read_sockets_now = !sockets_read && applied.count_unexplained;
	sockets_read |= read_sockets_now;
	std::vector<int> touched;
	bool sockets_changed = read_sockets_now && read_sockets(ns, failure, touched);
	if (failure.what != nullptr)
		return {};
	if (!sockets_changed && !applied.xdp_changed) {
		attribute_some(ns, changed);
		return changed;
	}
	if (!applied.xdp_changed) {
		// The notified link first, then the others the sockets touched.
		touched.insert(touched.end(), changed.begin(), changed.end());
		touched = attribute_touched(ns, std::move(touched));
		std::erase_if(touched, [&](int index) { return std::find(changed.begin(), changed.end(), index) != changed.end(); });
		changed.insert(changed.end(), touched.begin(), touched.end());
		return changed;
	}
	attribute(ns);
	std::vector<int> all = every_ifindex(ns);
	std::erase_if(all, [&](int index) { return std::find(changed.begin(), changed.end(), index) != changed.end(); });
	changed.insert(changed.end(), all.begin(), all.end());
	return changed;
}

namespace {

// The links of the ties whose list of what holds (blocks or actions) meets
// wanted (sorted), into links.
void add_tied(const watched_netns &ns, std::vector<unsigned> link_tc_ties::*list, const std::vector<unsigned> &wanted,
              std::vector<int> &links)
{
	for (const link_tc_ties &tie : ns.tc_ties)
		if (std::any_of((tie.*list).begin(), (tie.*list).end(),
		                [&wanted](unsigned index) { return std::binary_search(wanted.begin(), wanted.end(), index); }))
			links.push_back(tie.ifindex);
}

void sort_unique(std::vector<int> &links)
{
	std::sort(links.begin(), links.end());
	links.erase(std::unique(links.begin(), links.end()), links.end());
}

// The tc state of the links of some (sorted) read again: their taps of tc
// kinds and their ties replaced, with those of links gone meanwhile, as a
// reading of every link would leave them.
void read_tc_of(watched_netns &ns, const std::vector<int> &some)
{
	std::vector<link_tc_ties> fresh_ties;
	std::vector<link_tap> fresh = read_link_tc_taps(ns.links, some, fresh_ties);
	describe_bpf_programs(fresh);
	add_xdp_sockets(fresh);
	name_tunnel_targets(fresh, ns.links);
	auto replaced = [&ns, &some](int ifindex) {
		return std::binary_search(some.begin(), some.end(), ifindex) || find_link(ns.links, ifindex) == nullptr;
	};
	std::erase_if(ns.taps, [&](const link_tap &tap) { return is_tc_kind(tap.kind) && replaced(tap.ifindex); });
	ns.taps.insert(ns.taps.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
	std::stable_sort(ns.taps.begin(), ns.taps.end(), tap_order);
	std::erase_if(ns.tc_ties, [&](const link_tc_ties &tie) { return replaced(tie.ifindex); });
	ns.tc_ties.insert(ns.tc_ties.end(), std::make_move_iterator(fresh_ties.begin()),
	                  std::make_move_iterator(fresh_ties.end()));
	std::sort(ns.tc_ties.begin(), ns.tc_ties.end(),
	          [](const link_tc_ties &a, const link_tc_ties &b) { return a.ifindex < b.ifindex; });
}

} // namespace

std::vector<int> take_tc_change(watched_netns &ns, const tc_notified &notified, int home, read_failure &failure)
{
	if (notified.everything) {
		if (!inside(ns, home, failure, [&] {
			    replace_taps(ns, read_tc(ns.links, &ns.tc_ties), true);
			    ns.tc_ties_known = true;
		    }))
			return {};
		attribute(ns);
		return every_ifindex(ns);
	}
	std::vector<int> changed;
	bool reached = inside(ns, home, failure, [&] {
		if (!ns.tc_ties_known) {
			ns.tc_ties = read_tc_ties(ns.links);
			ns.tc_ties_known = true;
		}
		changed = notified.links;
		std::vector<unsigned> blocks = notified.blocks;
		std::vector<unsigned> actions = notified.mirred_actions;
		std::sort(blocks.begin(), blocks.end());
		std::sort(actions.begin(), actions.end());
		// A mirred action is shared by index: the filters that use it show
		// its change, on whatever link; the ties say which links' filters
		// use which, as they were last read (a filter that takes it up
		// meanwhile has a message of its own). A change of no index read
		// may be any mirred action, so every link whose filters use one is
		// read; actions of other kinds hand nothing on that a tap shows.
		if (notified.every_mirred_action) {
			for (const link_tc_ties &tie : ns.tc_ties)
				if (!tie.mirred_actions.empty())
					changed.push_back(tie.ifindex);
		} else {
			add_tied(ns, &link_tc_ties::mirred_actions, actions, changed);
		}
		add_tied(ns, &link_tc_ties::blocks, blocks, changed);
		sort_unique(changed);
		// The kernel refuses a filter or chain of a shared block changed
		// through one of its links: the block's are named by block, and its
		// links are those bound to it when their ties were read. A link
		// bound to it since has a qdisc message of its own, and reads the
		// block's filters as they are now.
		read_tc_of(ns, changed);
	});
	if (!reached)
		return {};
	attribute_some(ns, changed);
	return changed;
}

namespace {

bool is_rule_kind(tap_kind kind)
{
	return kind == tap_kind::nft_dup || kind == tap_kind::nft_fwd || kind == tap_kind::nflog ||
	       kind == tap_kind::nfqueue || kind == tap_kind::xt_tee;
}

void name_receivers(std::vector<link_tap> &taps)
{
	std::vector<link_tap *> receiving;
	for (link_tap &tap : taps)
		if (!tap.receiver_inodes.empty())
			receiving.push_back(&tap);
	if (!receiving.empty())
		name_socket_owners({}, receiving);
}

// The taps of the tables changed replaced by fresh, those of a link in the
// order a reading of the whole ruleset leaves them: its tc taps, then its
// rules' by their tables' place in the kernel's list (tables, its order),
// then the rest. The links whose taps came or went, 0 for none's.
std::vector<int> replace_rule_taps(watched_netns &ns, const std::vector<nft_table> &changed,
                                   std::vector<link_tap> &&fresh, const std::vector<nft_table> &tables)
{
	std::vector<int> touched;
	auto changed_table = [&changed](const link_tap &tap) {
		return std::any_of(changed.begin(), changed.end(), [&tap](const nft_table &table) {
			return static_cast<int>(table.family) == tap.family && table.name == tap.table;
		});
	};
	std::erase_if(ns.taps, [&](const link_tap &tap) {
		bool replaced = is_rule_kind(tap.kind) && changed_table(tap);
		if (replaced)
			touched.push_back(tap.ifindex);
		return replaced;
	});
	std::transform(fresh.begin(), fresh.end(), std::back_inserter(touched),
	               [](const link_tap &tap) { return tap.ifindex; });
	ns.taps.insert(ns.taps.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
	auto place = [&tables](const link_tap &tap) {
		size_t group = is_tc_kind(tap.kind) ? 0 : is_rule_kind(tap.kind) ? 1 : 2;
		size_t rank = 0;
		if (group == 1)
			rank = static_cast<size_t>(std::find_if(tables.begin(), tables.end(), [&tap](const nft_table &table) {
				                           return static_cast<int>(table.family) == tap.family &&
				                                  table.name == tap.table;
			                           }) - tables.begin());
		return std::tuple(tap.ifindex, group, rank);
	};
	std::stable_sort(ns.taps.begin(), ns.taps.end(),
	                 [&place](const link_tap &a, const link_tap &b) { return place(a) < place(b); });
	sort_unique(touched);
	return touched;
}

} // namespace

std::vector<int> take_rules_change(watched_netns &ns, int home, read_failure &failure)
{
	rules_notified changed = std::exchange(ns.rules_changed, {});
	if (!changed.any())
		return {};
	std::optional<std::vector<nft_table>> tables;
	std::vector<link_tap> fresh;
	if (!inside(ns, home, failure, [&] {
		    if (!changed.every_table)
			    tables = read_nft_tables();
		    fresh = read_netfilter_taps(ns.links, tables ? &changed.tables : nullptr);
	    }))
		return {};
	name_tunnel_targets(fresh, ns.links);
	if (!tables) {
		replace_taps(ns, std::move(fresh), false);
		name_receivers(ns.taps);
		attribute(ns);
		return every_ifindex(ns);
	}
	name_receivers(fresh);
	std::vector<int> touched = replace_rule_taps(ns, changed.tables, std::move(fresh), *tables);
	if (!touched.empty() && touched.front() == 0) {
		touched.erase(touched.begin());
		ns.every_link = every_link_captures(ns.sockets, ns.taps);
		ns.every_link_attributed = true;
	}
	attribute_some(ns, touched);
	return touched;
}

std::vector<int> take_socket_poll(watched_netns &ns, process_table &table, read_failure &failure)
{
	std::vector<int> touched;
	bool sockets_changed = read_sockets(ns, failure, touched);
	if (failure.what != nullptr)
		return {};
	if (!check_owners(ns, table, touched) && !sockets_changed)
		return {};
	return attribute_touched(ns, std::move(touched));
}

std::vector<int> take_resurvey(watched_netns &ns, int home, read_failure &failure)
{
	bool reached = inside(ns, home, failure, [&] {
		std::optional<std::vector<net_link>> links = try_dump_links();
		if (!links) {
			failure = {"netlink: RTM_GETLINK", errno, false};
			return;
		}
		ns.links = std::move(*links);
		relate_all(ns);
		// The survey's own reading of every kind of tap; the ties of tc
		// are read again at the next tc message.
		std::vector<link_tap> taps;
		add_taps(taps, ns.links, tcx_hooks{true, {}});
		ns.tc_ties.clear();
		ns.tc_ties_known = false;
		ns.taps.clear();
		replace_taps(ns, std::move(taps), true);
	});
	if (!reached || failure.what != nullptr)
		return {};
	std::vector<int> touched;
	read_sockets(ns, failure, touched);
	if (failure.what != nullptr)
		return {};
	attribute(ns);
	return every_ifindex(ns);
}

std::vector<link_event> take_reported(watched_netns &ns, const std::vector<int> &changed)
{
	std::vector<link_event> events;
	for (int ifindex : changed) {
		const net_link *now = find_link(ns.links, ifindex);
		net_link *before = find_link(ns.reported, ifindex);
		if (now != nullptr && before != nullptr) {
			if (!same_link_report(*before, *now)) {
				events.push_back({*before, *now, false});
				*before = *now;
			}
		} else if (now != nullptr) {
			if (now->promiscuous() || now->captured())
				events.push_back({std::nullopt, *now, false});
			auto at = std::lower_bound(ns.reported.begin(), ns.reported.end(), ifindex,
			                           [](const net_link &link, int key) { return link.ifindex < key; });
			ns.reported.insert(at, *now);
		} else if (before != nullptr) {
			if (before->promiscuous() || before->captured())
				events.push_back({std::nullopt, *before, true});
			ns.reported.erase(ns.reported.begin() + (before - ns.reported.data()));
		}
	}
	return events;
}

std::optional<std::vector<link_capture>> take_reported_every_link(watched_netns &ns)
{
	// A message of a link leaves every link's captures as they were: no
	// comparison of thousands of them at each.
	if (!std::exchange(ns.every_link_attributed, false) || ns.every_link == ns.reported_every_link)
		return std::nullopt;
	std::vector<link_capture> before = std::move(ns.reported_every_link);
	ns.reported_every_link = ns.every_link;
	return before;
}
