/*
 * Sorts nftables netlink messages, one per call, into the tables whose rules must be read again;
 * the caller passes the same rules_notified until a call returns true, so a transaction's tables
 * add up across messages and datagrams.
 */
#include "watch/rule_notifications.h"

#include <algorithm>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <string>

#include "netlink.h"

bool note_rule_message(rules_notified &notified, const nlmsghdr *message)
{
	// The high byte is the subsystem and the low byte the message: 0x0a06 gives 10, nftables, and
	// 6, NFT_MSG_NEWRULE.
	if ((message->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES)
		return false;
	unsigned type = message->nlmsg_type & 0xffU;
	switch (type) {
	case NFT_MSG_NEWGEN:
		return true;
	case NFT_MSG_NEWTABLE:
	case NFT_MSG_DELTABLE:
	case NFT_MSG_NEWCHAIN:
	case NFT_MSG_DELCHAIN:
	case NFT_MSG_NEWRULE:
	case NFT_MSG_DELRULE:
		break;
	default:
		// Newer kinds (a rule's counters reset, the destroy messages) may
		// change a table's rules: every table is read.
		notified.every_table |= type >= NFT_MSG_MAX;
		return false;
	}
	// Checked before the family is read below, which a shorter message would not hold.
	if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg))) {
		notified.every_table = true;
		return false;
	}
	// NFTA_TABLE_NAME, NFTA_CHAIN_TABLE and NFTA_RULE_TABLE are one number.
	const nlattr *attributes[NFTA_TABLE_NAME + 1];
	netlink_message_attributes(message, sizeof(nfgenmsg), attributes, NFTA_TABLE_NAME);
	nft_table table;
	table.family = static_cast<const nfgenmsg *>(NLMSG_DATA(message))->nfgen_family;
	if (attributes[NFTA_TABLE_NAME] != nullptr)
		netlink_string(attributes[NFTA_TABLE_NAME], NFT_TABLE_MAXNAMELEN, table.name);
	if (table.name.empty()) {
		notified.every_table = true;
		return false;
	}
	// A hundred rules changed in one table leave one entry, so it is named once.
	if (std::find(notified.tables.begin(), notified.tables.end(), table) == notified.tables.end())
		notified.tables.push_back(std::move(table));
	return false;
}
