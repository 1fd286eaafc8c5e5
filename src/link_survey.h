#ifndef SNIFFWATCH_LINK_SURVEY_H
#define SNIFFWATCH_LINK_SURVEY_H

// Every link of the current network namespace, from one rtnetlink dump, with
// what the holders need: the kernel's promiscuity count, the administrative
// flag, and how the link is stacked (its master, its lower device and kind).

#include <cstddef>
#include <net/if.h>

struct survey_link {
	int ifindex;
	char name[IFNAMSIZ];
	unsigned flags;          // ifi_flags: IFF_PROMISC here is the administrative flag
	unsigned long promiscuity;
	int master;              // ifindex of the master, 0 if none
	int lower;               // IFLA_LINK in this namespace, 0 if none or elsewhere
	char kind[16];           // IFLA_INFO_KIND, empty if none
	unsigned macvlan_mode;   // for macvlan and macvtap
	unsigned macvlan_flags;
	size_t first_holder;     // the link's share of survey_holders::holders
	size_t holder_count;
};

struct link_table {
	survey_link *links; // in ifindex order
	size_t count;
	size_t capacity;
};

// Exits with status 1 and the report "netlink: RTM_GETLINK: ..." when the
// dump fails.
void survey_links(link_table &table);

bool link_is_promiscuous(const survey_link &link);
// The link with this ifindex, or null.
const survey_link *find_link(const link_table &table, int ifindex);

#endif
