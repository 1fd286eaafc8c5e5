/*
 * Fills a link table from a netlink dump and then keeps it current one message at a time. The full
 * dump, a notification and the re-read of a single link all decode through read_link, so an entry
 * looks the same whichever way it came. The table stays sorted by ifindex: survey_links sorts it
 * once at the end, and update_link_table inserts and removes in place. find_link relies on that
 * order for its binary search, so it must not be used while a dump is still filling the table.
 */
#include "link_survey.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include "growable.h"
#include "netlink.h"

namespace {

// A table that keeps changing under the dump is read again, a few times.
constexpr int dump_attempts = 5;

// The payload is not assumed to be terminated: the length is bounded first by the attribute and
// then by the buffer. With the 16 bytes of kind, a 20-character string keeps its first 15. A
// missing attribute gives an empty string; size must be at least 1.
void copy_string(char *to, size_t size, const nlattr *attribute)
{
	to[0] = '\0';
	if (attribute == nullptr)
		return;
	size_t len = strnlen(static_cast<const char *>(netlink_payload(attribute)),
	                     netlink_payload_size(attribute));
	if (len >= size)
		len = size - 1;
	memcpy(to, netlink_payload(attribute), len);
	to[len] = '\0';
}

void read_link_info(survey_link &link, const nlattr *linkinfo)
{
	if (linkinfo == nullptr)
		return;
	const nlattr *info[IFLA_INFO_MAX + 1];
	netlink_attributes(netlink_payload(linkinfo), netlink_payload_size(linkinfo), info,
	                   IFLA_INFO_MAX);
	copy_string(link.kind, sizeof link.kind, info[IFLA_INFO_KIND]);
	// The attribute numbers inside IFLA_INFO_DATA depend on the link kind, so the kind has to be
	// known before they are read as macvlan ones.
	if (info[IFLA_INFO_DATA] == nullptr ||
	    (strcmp(link.kind, "macvlan") != 0 && strcmp(link.kind, "macvtap") != 0))
		return;
	const nlattr *data[IFLA_MACVLAN_MAX + 1];
	netlink_attributes(netlink_payload(info[IFLA_INFO_DATA]),
	                   netlink_payload_size(info[IFLA_INFO_DATA]), data, IFLA_MACVLAN_MAX);
	link.macvlan_mode = static_cast<unsigned>(netlink_u32(data[IFLA_MACVLAN_MODE], 0));
	link.macvlan_flags = netlink_u16(data[IFLA_MACVLAN_FLAGS], 0);
}

// A link message of the link family itself: bridges send copies of their
// ports' events in AF_BRIDGE, which carry no count.
bool is_link_message(const nlmsghdr *message)
{
	return (message->nlmsg_type == RTM_NEWLINK || message->nlmsg_type == RTM_DELLINK) &&
	       message->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)) &&
	       static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_family == AF_UNSPEC;
}

void read_link(const nlmsghdr *message, survey_link &link)
{
	const auto *header = static_cast<const ifinfomsg *>(NLMSG_DATA(message));
	const nlattr *attributes[IFLA_MAX + 1];
	netlink_message_attributes(message, sizeof *header, attributes, IFLA_MAX);
	// This also clears first_holder and holder_count, so a link read again has no holders until
	// they are attributed anew.
	memset(&link, 0, sizeof link);
	link.ifindex = header->ifi_index;
	link.flags = header->ifi_flags;
	copy_string(link.name, sizeof link.name, attributes[IFLA_IFNAME]);
	// Kernels before the count attribute show only the flag, which is then all there is.
	link.promiscuity = netlink_u32(attributes[IFLA_PROMISCUITY], (link.flags & IFF_PROMISC) ? 1 : 0);
	link.master = static_cast<int>(netlink_u32(attributes[IFLA_MASTER], 0));
	// A lower device in another namespace is no link of this survey.
	if (attributes[IFLA_LINK_NETNSID] == nullptr) {
		link.lower = static_cast<int>(netlink_u32(attributes[IFLA_LINK], 0));
		// A link that names itself as its lower device is stored as having none.
		if (link.lower == link.ifindex)
			link.lower = 0;
	}
	read_link_info(link, attributes[IFLA_LINKINFO]);
}

int add_link(const nlmsghdr *message, void *context)
{
	auto &table = *static_cast<link_table *>(context);
	if (message->nlmsg_type != RTM_NEWLINK || !is_link_message(message))
		return 0;
	if (!make_room(table.links, table.count, table.capacity))
		return -1;
	read_link(message, table.links[table.count++]);
	return 0;
}

survey_link *link_at(link_table &table, int ifindex)
{
	return const_cast<survey_link *>(find_link(table, ifindex));
}

// Comparing instead of subtracting keeps the result from overflowing.
int by_ifindex(const void *a, const void *b)
{
	int left = static_cast<const survey_link *>(a)->ifindex;
	int right = static_cast<const survey_link *>(b)->ifindex;
	return (left > right) - (left < right);
}

// Laid out as the message is sent, with no padding between members: 16 + 16 + 4 + 4 = 40 bytes, of
// which the mask attribute takes 8, its header included.
struct link_request {
	nlmsghdr header;
	ifinfomsg link;
	nlattr mask_header;
	uint32_t mask;
};

// An RTM_GETLINK of every link (NLM_F_DUMP in flags) or of the one ifindex.
link_request make_link_request(unsigned short flags, int ifindex)
{
	link_request request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = RTM_GETLINK;
	request.header.nlmsg_flags = flags;
	request.link.ifi_family = AF_UNSPEC;
	request.link.ifi_index = ifindex;
	// The statistics are most of each reply, and nothing here reads them.
	request.mask_header.nla_len = NLA_HDRLEN + sizeof request.mask;
	request.mask_header.nla_type = IFLA_EXT_MASK;
	request.mask = RTEXT_FILTER_SKIP_STATS;
	return request;
}

} // namespace

void survey_links(link_table &table)
{
	link_request request = make_link_request(NLM_F_REQUEST | NLM_F_DUMP, 0);

	for (int attempt = 1;; attempt++) {
		// Starting from zero drops what an interrupted dump had added, or its links would appear
		// twice; the allocated room is kept.
		table.count = 0;
		if (netlink_dump(NETLINK_ROUTE, &request.header, add_link, &table) == 0)
			break;
		// Only EINTR is worth another attempt, and the fifth one in a row ends the run as well.
		if (errno != EINTR || attempt == dump_attempts) {
			perror("netlink: RTM_GETLINK");
			exit(1);
		}
	}
	if (table.count > 1)
		qsort(table.links, table.count, sizeof *table.links, by_ifindex);
}

int update_link_table(link_table &table, const nlmsghdr *message, int *lowers)
{
	lowers[0] = lowers[1] = 0;
	if (!is_link_message(message))
		return 0;
	int ifindex = static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_index;
	survey_link *known = link_at(table, ifindex);
	// The old lower device must be noted before the entry is removed or overwritten below.
	if (known != nullptr)
		lowers[0] = known->lower;
	if (message->nlmsg_type == RTM_DELLINK) {
		if (known != nullptr) {
			size_t at = static_cast<size_t>(known - table.links);
			// Closes the gap and keeps the order: removing index 1 of 5 links moves 5 - 1 - 1 = 3
			// entries down.
			memmove(known, known + 1, (table.count - at - 1) * sizeof *known);
			table.count--;
		}
		return 1;
	}
	if (known == nullptr) {
		// Growing may move the array, so pointers into it taken earlier are no longer valid; known
		// is set from the index afterwards.
		if (!make_room(table.links, table.count, table.capacity))
			return -1;
		size_t at = table.count;
		// Walks back from the end to the insertion point. For ifindex 5 among 1, 3 and 7, at stops
		// at 2 and one entry moves up.
		while (at > 0 && table.links[at - 1].ifindex > ifindex)
			at--;
		memmove(table.links + at + 1, table.links + at, (table.count - at) * sizeof *table.links);
		table.count++;
		known = &table.links[at];
	}
	read_link(message, *known);
	lowers[1] = known->lower;
	return 1;
}

void refresh_link(link_table &table, int ifindex)
{
	link_request request = make_link_request(NLM_F_REQUEST, ifindex);
	int result = netlink_dump(
		NETLINK_ROUTE, &request.header,
		[](const nlmsghdr *message, void *context) {
			// Required by the call but not used: a refresh does not go on to the lower devices of
			// the link it reads.
			int lowers[2];
			return update_link_table(*static_cast<link_table *>(context), message, lowers) < 0 ? -1 : 0;
		},
		&table);
	// A link gone meanwhile leaves with its own notification.
	if (result < 0 && errno != ENODEV) {
		perror("netlink: RTM_GETLINK");
		exit(1);
	}
}

bool link_is_promiscuous(const survey_link &link)
{
	return link.promiscuity > 0 || (link.flags & IFF_PROMISC);
}

const survey_link *find_link(const link_table &table, int ifindex)
{
	// An empty table may have no array at all, so the search is not given its pointer.
	if (table.count == 0)
		return nullptr;
	survey_link key{};
	key.ifindex = ifindex;
	return static_cast<const survey_link *>(
		bsearch(&key, table.links, table.count, sizeof *table.links, by_ifindex));
}
