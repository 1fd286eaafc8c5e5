#include "watch/tc_notifications.h"

#include <cstring>
#include <linux/pkt_cls.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>
#include <string>

#include "netlink.h"

namespace {

constexpr size_t kind_length = 15;

// One action of an action message's table: a mirred action's index is
// noted; an action of another kind changes no tap; one that cannot be told
// (a flush lists its kind with no nested action) may be any mirred action.
void note_action(tc_notified &notified, const nlattr *entry)
{
	const nlattr *action[TCA_ACT_MAX + 1];
	netlink_nested(entry, action, TCA_ACT_MAX);
	std::string kind;
	if (action[TCA_ACT_KIND] != nullptr)
		netlink_string(action[TCA_ACT_KIND], kind_length, kind);
	if (kind.empty()) {
		notified.every_mirred_action = true;
		return;
	}
	if (kind != "mirred")
		return;
	if (action[TCA_ACT_INDEX] != nullptr) {
		notified.mirred_actions.push_back(static_cast<unsigned>(netlink_u32(action[TCA_ACT_INDEX], 0)));
		return;
	}
	const nlattr *options[TCA_MIRRED_MAX + 1] = {};
	if (action[TCA_ACT_OPTIONS] != nullptr)
		netlink_nested(action[TCA_ACT_OPTIONS], options, TCA_MIRRED_MAX);
	tc_mirred parms;
	if (options[TCA_MIRRED_PARMS] == nullptr || netlink_payload_size(options[TCA_MIRRED_PARMS]) < sizeof parms) {
		notified.every_mirred_action = true;
		return;
	}
	memcpy(&parms, netlink_payload(options[TCA_MIRRED_PARMS]), sizeof parms);
	notified.mirred_actions.push_back(parms.index);
}

} // namespace

bool is_tc_message(uint16_t type)
{
	return (type >= RTM_NEWQDISC && type <= RTM_GETACTION) ||
	       (type >= RTM_NEWCHAIN && type <= RTM_GETCHAIN);
}

void note_tc_message(tc_notified &notified, const nlmsghdr *message)
{
	uint16_t type = message->nlmsg_type;
	if (type >= RTM_NEWACTION && type <= RTM_GETACTION) {
		if (message->nlmsg_len < NLMSG_LENGTH(sizeof(tcamsg))) {
			notified.every_mirred_action = true;
			return;
		}
		const nlattr *attributes[TCA_ROOT_MAX + 1];
		netlink_message_attributes(message, sizeof(tcamsg), attributes, TCA_ROOT_MAX);
		if (attributes[TCA_ACT_TAB] == nullptr) {
			notified.every_mirred_action = true;
			return;
		}
		const nlattr *entries[TCA_ACT_MAX_PRIO + 1];
		netlink_nested(attributes[TCA_ACT_TAB], entries, TCA_ACT_MAX_PRIO);
		for (unsigned order = 1; order <= TCA_ACT_MAX_PRIO; order++)
			if (entries[order] != nullptr)
				note_action(notified, entries[order]);
		return;
	}
	if (message->nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg))) {
		notified.everything = true;
		return;
	}
	const auto *header = static_cast<const tcmsg *>(NLMSG_DATA(message));
	// A shared block's own messages (a filter or chain added through the
	// block, not through one of its links) name the block alone.
	if (static_cast<unsigned>(header->tcm_ifindex) == TCM_IFINDEX_MAGIC_BLOCK)
		notified.blocks.push_back(header->tcm_block_index);
	else
		notified.links.push_back(header->tcm_ifindex);
}
