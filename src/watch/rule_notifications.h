#ifndef SNIFFWATCH_WATCH_RULE_NOTIFICATIONS_H
#define SNIFFWATCH_WATCH_RULE_NOTIFICATIONS_H

// What a namespace's nftables notifications (NFNLGRP_NFTABLES) name as
// changed until their transaction's NFT_MSG_NEWGEN: the tables of its
// table, chain and rule messages, each by family and name. Sets, elements,
// objects and flowtables change no tap (a copy's device is read from the
// rule's own immediate value); a message this cannot tell names every table.

#include <vector>

#include <linux/netlink.h>

#include "collect/netfilter_taps.h"

struct rules_notified {
	std::vector<nft_table> tables;
	bool every_table = false;
	bool any() const { return every_table || !tables.empty(); }
};

// Adds what message names to notified; true when it ends a transaction.
bool note_rule_message(rules_notified &notified, const nlmsghdr *message);

#endif
