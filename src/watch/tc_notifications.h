#ifndef SNIFFWATCH_WATCH_TC_NOTIFICATIONS_H
#define SNIFFWATCH_WATCH_TC_NOTIFICATIONS_H

// What a namespace's tc notifications (RTNLGRP_TC) name as changed: the
// links of qdisc, class, filter and chain messages, the shared blocks of
// those that name a block alone, and the mirred actions that `tc actions`
// changed by index, the only actions whose change a link's taps show. A
// message this cannot read names everything.

#include <cstdint>
#include <vector>

#include <linux/netlink.h>

struct tc_notified {
	std::vector<int> links;
	std::vector<unsigned> blocks;
	std::vector<unsigned> mirred_actions;
	bool every_mirred_action = false; // a flush, or an action of no index read
	bool everything = false;
	bool any() const
	{
		return everything || every_mirred_action || !links.empty() || !blocks.empty() ||
		       !mirred_actions.empty();
	}
};

bool is_tc_message(uint16_t type);
// Adds what message (a tc message) names to notified.
void note_tc_message(tc_notified &notified, const nlmsghdr *message);

#endif
