/*
 * Collects the BPF programs that routes run on their packets, as a flat list with one entry for
 * each program found. A dump for IPv4 and then one for IPv6 pass their messages to add_route,
 * which works out destination and table once and offers that half-filled entry to add_encap, for
 * the route itself and for its nexthops. add_encap appends a completed copy for a program it
 * finds, so a route without one leaves no entry.
 */
#include "collect/lwt_routes.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/lwtunnel.h>
#include <linux/rtnetlink.h>
#include <linux/seg6_local.h>
#include <sys/socket.h>

#include "netlink.h"

namespace {

std::string destination_of(const rtmsg &route, const nlattr *dst)
{
	if (dst == nullptr || route.rtm_dst_len == 0)
		return "default";
	char text[INET6_ADDRSTRLEN] = {};
	size_t size = route.rtm_family == AF_INET ? 4 : 16;
	// The size is checked first so that a short attribute is shown as "?" and inet_ntop never
	// reads past its end.
	if (netlink_payload_size(dst) < size || inet_ntop(route.rtm_family, netlink_payload(dst), text, sizeof text) == nullptr)
		return "?";
	return std::string(text) + "/" + std::to_string(route.rtm_dst_len);
}

// The programs of one encap: LWT_BPF_IN/OUT/XMIT, each a nest naming its
// program; or seg6local's End.BPF, which names it by id too.
void add_encap(const nlattr *type, const nlattr *encap, const lwt_route &route, std::vector<lwt_route> &routes)
{
	if (type == nullptr || encap == nullptr)
		return;
	unsigned kind = netlink_u16(type, 0);
	if (kind == LWTUNNEL_ENCAP_BPF) {
		const nlattr *hooks[LWT_BPF_MAX + 1];
		netlink_nested(encap, hooks, LWT_BPF_MAX);
		// A route with programs on both in and xmit gives two entries, alike but for hook and
		// program.
		for (auto [attribute, hook] : {std::pair{LWT_BPF_IN, lwt_hook::in}, std::pair{LWT_BPF_OUT, lwt_hook::out},
		                               std::pair{LWT_BPF_XMIT, lwt_hook::xmit}}) {
			if (hooks[attribute] == nullptr)
				continue;
			const nlattr *program[LWT_BPF_PROG_MAX + 1];
			netlink_nested(hooks[attribute], program, LWT_BPF_PROG_MAX);
			// A copy, so the caller's route stays a clean template for the next hook or nexthop.
			lwt_route &found = routes.emplace_back(route);
			found.hook = hook;
			netlink_string(program[LWT_BPF_PROG_NAME], 256, found.program);
		}
	} else if (kind == LWTUNNEL_ENCAP_SEG6_LOCAL) {
		const nlattr *action[SEG6_LOCAL_MAX + 1];
		netlink_nested(encap, action, SEG6_LOCAL_MAX);
		if (action[SEG6_LOCAL_BPF] == nullptr)
			return;
		const nlattr *program[SEG6_LOCAL_BPF_PROG_MAX + 1];
		netlink_nested(action[SEG6_LOCAL_BPF], program, SEG6_LOCAL_BPF_PROG_MAX);
		lwt_route &found = routes.emplace_back(route);
		found.hook = lwt_hook::seg6local;
		found.prog_id = static_cast<uint32_t>(netlink_u32(program[SEG6_LOCAL_BPF_PROG], 0));
		netlink_string(program[SEG6_LOCAL_BPF_PROG_NAME], 256, found.program);
	}
}

// A route's own encap, or each of its nexthops'.
void add_route(const nlmsghdr *message, std::vector<lwt_route> &routes)
{
	if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
		return;
	const auto *header = static_cast<const rtmsg *>(NLMSG_DATA(message));
	const nlattr *table[RTA_MAX + 1];
	netlink_message_attributes(message, sizeof(rtmsg), table, RTA_MAX);
	lwt_route route;
	route.destination = destination_of(*header, table[RTA_DST]);
	// The header's table field is one byte, so a table such as 1000 is told only by the attribute.
	route.table = static_cast<uint32_t>(netlink_u32(table[RTA_TABLE], header->rtm_table));
	add_encap(table[RTA_ENCAP_TYPE], table[RTA_ENCAP], route, routes);
	const nlattr *multipath = table[RTA_MULTIPATH];
	if (multipath == nullptr)
		return;
	const auto *bytes = static_cast<const unsigned char *>(netlink_payload(multipath));
	size_t left = netlink_payload_size(multipath);
	while (left >= sizeof(rtnexthop)) {
		rtnexthop hop;
		memcpy(&hop, bytes, sizeof hop);
		// A length below the header's would wrap the subtraction below, and one above what is left
		// would read past the attribute; the hops already added stay.
		if (hop.rtnh_len < sizeof hop || hop.rtnh_len > left)
			return;
		const nlattr *of_hop[RTA_MAX + 1];
		netlink_attributes(bytes + RTNH_LENGTH(0), hop.rtnh_len - RTNH_LENGTH(0), of_hop, RTA_MAX);
		add_encap(of_hop[RTA_ENCAP_TYPE], of_hop[RTA_ENCAP], route, routes);
		// Hops start on 4-byte boundaries: a length of 30 steps 32. The last hop may lack that
		// padding, so the step is compared with left before the unsigned subtraction could wrap.
		size_t step = RTNH_ALIGN(hop.rtnh_len);
		if (step >= left)
			return;
		bytes += step;
		left -= step;
	}
}

} // namespace

std::optional<std::vector<lwt_route>> read_lwt_routes()
{
	std::vector<lwt_route> routes;
	for (unsigned char family : {AF_INET, AF_INET6}) {
		rtmsg body{};
		body.rtm_family = family;
		netlink_message request = make_dump_request(RTM_GETROUTE, body);
		size_t before = routes.size();
		auto add = [&routes](const nlmsghdr *message) {
			add_route(message, routes);
			return 0;
		};
		// Resetting cuts back only to this family's start, so an IPv6 dump begun again keeps the
		// IPv4 routes.
		if (netlink_dump(NETLINK_ROUTE, request, [&routes, before] { routes.resize(before); }, add) < 0) {
			// A kernel without IPv6 has no table for it.
			if (family == AF_INET6 && errno == EAFNOSUPPORT)
				continue;
			return std::nullopt;
		}
	}
	return routes;
}

std::string route_table_name(uint32_t table)
{
	switch (table) {
	case RT_TABLE_MAIN:
		return "main";
	case RT_TABLE_LOCAL:
		return "local";
	case RT_TABLE_DEFAULT:
		return "default";
	default:
		return std::to_string(table);
	}
}
