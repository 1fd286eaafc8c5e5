#ifndef SNIFFWATCH_LINK_SURVEY_H
#define SNIFFWATCH_LINK_SURVEY_H

// Every link of the current network namespace, from one rtnetlink dump, with
// what the holders need: the kernel's promiscuity count, the administrative
// flag, and how the link is stacked (its master, its lower device and kind).

#include <cstddef>
#include <linux/netlink.h>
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

// Applies one link notification (RTM_NEWLINK or RTM_DELLINK of the link
// family; others are ignored) to the table, kept in ifindex order. Sets
// lowers[0] and lowers[1] to the link's lower device before and after, or 0:
// devices whose count may have changed with no notification of their own.
// Returns 1 when the table changed, 0 when the message was none of these, and
// -1 with errno ENOMEM.
int update_link_table(link_table &table, const nlmsghdr *message, int *lowers);

// Reads one link again into the table; exits with status 1 and "netlink:
// RTM_GETLINK: ..." when the request fails but for a link gone meanwhile.
void refresh_link(link_table &table, int ifindex);

bool link_is_promiscuous(const survey_link &link);
// The link with this ifindex, or null.
const survey_link *find_link(const link_table &table, int ifindex);

#endif
