#ifndef SNIFFWATCH_COLLECT_LINKS_H
#define SNIFFWATCH_COLLECT_LINKS_H

// Every link of the current network namespace, from one rtnetlink dump, with
// what the holders need: the kernel's promiscuity count, the administrative
// flag, and how the link is stacked (its master, its lower device and kind).

#include <linux/netlink.h>
#include <optional>
#include <string>
#include <vector>

#include "model/host.h"

// Whether a link of this kind sends what it is handed to another host:
// vxlan, geneve, gretap, ip6gretap, erspan, ip6erspan. Their remote address
// is read with the link.
bool is_tunnel_kind(const std::string &kind);

// In ifindex order; none, and the run's failure ("netlink: RTM_GETLINK:
// ..."), when the dump fails.
std::vector<net_link> dump_links();
// The same, or none, with errno, when the dump fails.
std::optional<std::vector<net_link>> try_dump_links();

// The lower devices of a notified link before and after the change, or 0:
// devices whose count may have changed with no notification of their own.
struct notified_lowers {
	int before = 0;
	int after = 0;
};

// Applies one link notification (RTM_NEWLINK or RTM_DELLINK of the link
// family; others are ignored) to links, kept in ifindex order. True when it
// was one.
bool apply_link_notification(std::vector<net_link> &links, const nlmsghdr *message,
                             notified_lowers &lowers);

// Reads one link again into links; a failed request, but for a link gone
// meanwhile, is the run's failure ("netlink: RTM_GETLINK: ...").
void refresh_link(std::vector<net_link> &links, int ifindex);

#endif
