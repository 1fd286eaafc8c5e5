#include "collect/links.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include "diagnostics.h"
#include "netlink.h"

namespace {

unsigned netlink_u8(const nlattr *attribute, unsigned fallback)
{
	if (attribute == nullptr || netlink_payload_size(attribute) < 1)
		return fallback;
	return *static_cast<const unsigned char *>(netlink_payload(attribute));
}

// IFLA_GRE_REMOTE, of linux/if_tunnel.h, whose linux/if.h cannot be
// included beside net/if.h; its value is the kernel's ABI.
constexpr unsigned ifla_gre_remote = 7;

// An address attribute of 4 or 16 bytes as text; unspecified is none.
std::string address_text(const nlattr *attribute)
{
	if (attribute == nullptr)
		return {};
	size_t size = netlink_payload_size(attribute);
	if (size != 4 && size != 16)
		return {};
	const auto *bytes = static_cast<const unsigned char *>(netlink_payload(attribute));
	if (std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
		return {};
	char text[INET6_ADDRSTRLEN];
	if (inet_ntop(size == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text) == nullptr)
		return {};
	return text;
}

// The address a tunnel sends what it is handed to. A vxlan's group is its
// remote when unicast; a multicast group is where it floods.
void read_tunnel_remote(net_link &link, const nlattr *data_attribute)
{
	constexpr unsigned most = std::max({static_cast<unsigned>(IFLA_VXLAN_MAX), static_cast<unsigned>(IFLA_GENEVE_MAX), ifla_gre_remote});
	const nlattr *data[most + 1];
	netlink_nested(data_attribute, data, most);
	if (link.kind == "vxlan") {
		link.tunnel_remote = address_text(data[IFLA_VXLAN_GROUP]);
		if (link.tunnel_remote.empty())
			link.tunnel_remote = address_text(data[IFLA_VXLAN_GROUP6]);
	} else if (link.kind == "geneve") {
		link.tunnel_remote = address_text(data[IFLA_GENEVE_REMOTE]);
		if (link.tunnel_remote.empty())
			link.tunnel_remote = address_text(data[IFLA_GENEVE_REMOTE6]);
	} else {
		link.tunnel_remote = address_text(data[ifla_gre_remote]);
	}
}

// What a kind name is kept to, as the kernel's own names are short.
constexpr size_t kind_length = 15;

void read_link_info(net_link &link, const nlattr *linkinfo)
{
	if (linkinfo == nullptr)
		return;
	const nlattr *info[IFLA_INFO_MAX + 1];
	netlink_nested(linkinfo, info, IFLA_INFO_MAX);
	netlink_string(info[IFLA_INFO_KIND], kind_length, link.kind);
	netlink_string(info[IFLA_INFO_SLAVE_KIND], kind_length, link.port_of);
	if (link.port_of == "bridge" && info[IFLA_INFO_SLAVE_DATA] != nullptr) {
		const nlattr *port[IFLA_BRPORT_MAX + 1];
		netlink_nested(info[IFLA_INFO_SLAVE_DATA], port, IFLA_BRPORT_MAX);
		link.port_learning = netlink_u8(port[IFLA_BRPORT_LEARNING], 1) != 0;
		link.port_unicast_flood = netlink_u8(port[IFLA_BRPORT_UNICAST_FLOOD], 1) != 0;
	}
	if (link.kind == "bridge" && info[IFLA_INFO_DATA] != nullptr) {
		const nlattr *bridge[IFLA_BR_MAX + 1];
		netlink_nested(info[IFLA_INFO_DATA], bridge, IFLA_BR_MAX);
		if (bridge[IFLA_BR_AGEING_TIME] != nullptr)
			link.bridge_ageing = netlink_u32(bridge[IFLA_BR_AGEING_TIME], 0);
		return;
	}
	if (info[IFLA_INFO_DATA] != nullptr && is_tunnel_kind(link.kind)) {
		read_tunnel_remote(link, info[IFLA_INFO_DATA]);
		return;
	}
	if (info[IFLA_INFO_DATA] == nullptr || (link.kind != "macvlan" && link.kind != "macvtap"))
		return;
	const nlattr *data[IFLA_MACVLAN_MAX + 1];
	netlink_nested(info[IFLA_INFO_DATA], data, IFLA_MACVLAN_MAX);
	link.macvlan_mode = static_cast<unsigned>(netlink_u32(data[IFLA_MACVLAN_MODE], 0));
	link.macvlan_flags = netlink_u16(data[IFLA_MACVLAN_FLAGS], 0);
}

// The program attached at the link's XDP hook and where it runs. Offload
// beside a driver's or generic program is the only case of two at once, and
// the one on the host's own path is the one named.
void read_xdp(net_link &link, const nlattr *xdp_attribute)
{
	if (xdp_attribute == nullptr)
		return;
	const nlattr *xdp[IFLA_XDP_MAX + 1];
	netlink_nested(xdp_attribute, xdp, IFLA_XDP_MAX);
	if (xdp[IFLA_XDP_ATTACHED] == nullptr || netlink_payload_size(xdp[IFLA_XDP_ATTACHED]) < 1)
		return;
	auto attached = *static_cast<const unsigned char *>(netlink_payload(xdp[IFLA_XDP_ATTACHED]));
	struct hook {
		unsigned char attached;
		int id_attribute;
		const char *mode;
	};
	const hook hooks[] = {{XDP_ATTACHED_DRV, IFLA_XDP_DRV_PROG_ID, "native"},
	                      {XDP_ATTACHED_SKB, IFLA_XDP_SKB_PROG_ID, "generic"},
	                      {XDP_ATTACHED_HW, IFLA_XDP_HW_PROG_ID, "offload"}};
	for (const hook &at : hooks) {
		unsigned id = 0;
		if (attached == at.attached)
			id = static_cast<unsigned>(netlink_u32(xdp[IFLA_XDP_PROG_ID], 0));
		else if (attached == XDP_ATTACHED_MULTI)
			id = static_cast<unsigned>(netlink_u32(xdp[at.id_attribute], 0));
		if (id != 0) {
			link.xdp_prog_id = id;
			link.xdp_mode = at.mode;
			return;
		}
	}
}

// A link message of the link family itself: bridges send copies of their
// ports' events in AF_BRIDGE, which carry no count.
bool is_link_message(const nlmsghdr *message)
{
	return (message->nlmsg_type == RTM_NEWLINK || message->nlmsg_type == RTM_DELLINK) &&
	       message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)) &&
	       static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_family == AF_UNSPEC;
}

// Into link, which is as a new one is.
void read_link(const nlmsghdr *message, net_link &link)
{
	const auto *header = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
	const nlattr *attributes[IFLA_MAX + 1];
	netlink_message_attributes(message, sizeof *header, attributes, IFLA_MAX);
	link.ifindex = header->ifi_index;
	link.flags = header->ifi_flags;
	netlink_string(attributes[IFLA_IFNAME], IFNAMSIZ - 1, link.name);
	// Kernels before the count attribute show only the flag, which is then all there is.
	link.promiscuity = netlink_u32(attributes[IFLA_PROMISCUITY], link.admin_flag() ? 1 : 0);
	link.master = static_cast<int>(netlink_u32(attributes[IFLA_MASTER], 0));
	// A lower device in another namespace is no link of this survey.
	if (attributes[IFLA_LINK_NETNSID] == nullptr) {
		link.lower = static_cast<int>(netlink_u32(attributes[IFLA_LINK], 0));
		if (link.lower == link.ifindex)
			link.lower = 0;
	} else if (attributes[IFLA_LINK] != nullptr) {
		link.lower_netnsid = static_cast<int>(netlink_u32(attributes[IFLA_LINK_NETNSID], 0));
		link.foreign_lower = static_cast<int>(netlink_u32(attributes[IFLA_LINK], 0));
	}
	read_link_info(link, attributes[IFLA_LINKINFO]);
	read_xdp(link, attributes[IFLA_XDP]);
}

net_link read_link(const nlmsghdr *message)
{
	net_link link;
	read_link(message, link);
	return link;
}

// An RTM_GETLINK of every link (NLM_F_DUMP in flags) or of the one ifindex.
netlink_message make_link_request(unsigned short flags, int ifindex)
{
	netlink_message request(RTM_GETLINK, flags);
	ifinfomsg link{};
	link.ifi_family = AF_UNSPEC;
	link.ifi_index = ifindex;
	request.put_header(link);
	// The statistics are most of each reply, and nothing here reads them.
	request.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
	return request;
}

bool by_ifindex(const net_link &a, const net_link &b)
{
	return a.ifindex < b.ifindex;
}

} // namespace

bool is_tunnel_kind(const std::string &kind)
{
	return kind == "vxlan" || kind == "geneve" || kind == "gretap" || kind == "ip6gretap" ||
	       kind == "erspan" || kind == "ip6erspan";
}

std::vector<net_link> dump_links()
{
	std::optional<std::vector<net_link>> links = try_dump_links();
	if (!links) {
		say_failure(with_error("netlink: RTM_GETLINK", errno));
		return {};
	}
	return std::move(*links);
}

std::optional<std::vector<net_link>> try_dump_links()
{
	netlink_message request = make_link_request(NLM_F_REQUEST | NLM_F_DUMP, 0);
	std::vector<net_link> links;
	auto add_link = [&links](const nlmsghdr *message) {
		if (message->nlmsg_type == RTM_NEWLINK && is_link_message(message))
			read_link(message, links.emplace_back());
		return 0;
	};
	// Room for the links of most hosts, so that few are moved as it grows.
	links.reserve(64);
	if (netlink_dump(NETLINK_ROUTE, request, [&links] { links.clear(); }, add_link) < 0)
		return std::nullopt;
	// The kernel dumps a namespace's links in ifindex order.
	if (!std::is_sorted(links.begin(), links.end(), by_ifindex))
		std::sort(links.begin(), links.end(), by_ifindex);
	return links;
}

bool apply_link_notification(std::vector<net_link> &links, const nlmsghdr *message,
                             notified_lowers &lowers)
{
	lowers = notified_lowers{};
	if (!is_link_message(message))
		return false;
	int ifindex = static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_index;
	auto at = std::lower_bound(links.begin(), links.end(), ifindex,
	                           [](const net_link &link, int key) { return link.ifindex < key; });
	bool known = at != links.end() && at->ifindex == ifindex;
	if (known)
		lowers.before = at->lower;
	if (message->nlmsg_type == RTM_DELLINK) {
		if (known)
			links.erase(at);
		return true;
	}
	if (known)
		*at = read_link(message);
	else
		at = links.insert(at, read_link(message));
	lowers.after = at->lower;
	return true;
}

void refresh_link(std::vector<net_link> &links, int ifindex)
{
	netlink_message request = make_link_request(NLM_F_REQUEST, ifindex);
	auto apply = [&links](const nlmsghdr *message) {
		notified_lowers ignored;
		apply_link_notification(links, message, ignored);
		return 0;
	};
	// A link gone meanwhile leaves with its own notification.
	if (netlink_ask(NETLINK_ROUTE, request, apply) < 0 && errno != ENODEV)
		say_failure(with_error("netlink: RTM_GETLINK", errno));
}
