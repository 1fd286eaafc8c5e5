#include "collect/bridge_floods.h"

#include <algorithm>
#include <iterator>
#include <linux/if.h>

namespace {

// Kinds that hand what they are sent on to something else: another
// namespace, a process, or another host.
bool hands_frames_on(const std::string &kind)
{
	static constexpr const char *kinds[] = {"veth",      "vxlan",  "geneve",    "gretap",
	                                        "ip6gretap", "erspan", "ip6erspan", "macvtap"};
	return std::any_of(std::begin(kinds), std::end(kinds),
	                   [&kind](const char *name) { return kind == name; });
}

bool floods(const net_link &bridge, const std::vector<net_link> &links)
{
	if (bridge.bridge_ageing && *bridge.bridge_ageing == 0)
		return true;
	return std::any_of(links.begin(), links.end(), [&bridge](const net_link &port) {
		return port.master == bridge.ifindex && port.port_of == "bridge" && !port.port_learning;
	});
}

bool has_further_link(const net_link &port, const std::vector<net_link> &links)
{
	if (port.lower != 0 || port.lower_netnsid >= 0 || hands_frames_on(port.kind))
		return true;
	// A tap device has carrier only while a process holds it, which then
	// reads what the bridge sends it.
	if (port.kind == "tun" && (port.flags & IFF_LOWER_UP))
		return true;
	return std::any_of(links.begin(), links.end(),
	                   [&port](const net_link &upper) { return upper.lower == port.ifindex; });
}

} // namespace

void add_bridge_flood_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links)
{
	for (const net_link &bridge : links) {
		if (bridge.kind != "bridge" || !floods(bridge, links))
			continue;
		for (const net_link &port : links) {
			if (port.master != bridge.ifindex || port.port_of != "bridge" || !port.port_unicast_flood)
				continue;
			link_tap tap;
			tap.kind = tap_kind::bridge_flood;
			tap.ifindex = port.ifindex;
			tap.target = bridge.name;
			if (has_further_link(port, links))
				tap.behind = "link";
			tap.traffic = !tap.behind.empty();
			taps.push_back(std::move(tap));
		}
	}
}
