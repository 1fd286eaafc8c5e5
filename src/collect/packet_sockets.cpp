#include "collect/packet_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "netlink.h"

namespace {

constexpr int dump_attempts = 5;

void add_memberships(std::vector<promiscuous_membership> &memberships, const nlmsghdr *message)
{
	if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(packet_diag_msg)))
		return;
	const auto *socket_info = static_cast<const packet_diag_msg *>(NLMSG_DATA(message));
	const nlattr *attributes[PACKET_DIAG_MAX + 1];
	netlink_message_attributes(message, sizeof *socket_info, attributes, PACKET_DIAG_MAX);
	const nlattr *list = attributes[PACKET_DIAG_MCLIST];
	if (list == nullptr)
		return;
	long long uid = attributes[PACKET_DIAG_UID]
	                        ? static_cast<long long>(netlink_u32(attributes[PACKET_DIAG_UID], 0))
	                        : -1;
	size_t entries = netlink_payload_size(list) / sizeof(packet_diag_mclist);
	size_t first_of_socket = memberships.size();
	for (size_t i = 0; i < entries; i++) {
		packet_diag_mclist entry;
		memcpy(&entry, static_cast<const char *>(netlink_payload(list)) + i * sizeof entry,
		       sizeof entry);
		if (entry.pdmc_type != PACKET_MR_PROMISC)
			continue;
		auto ifindex = static_cast<int>(entry.pdmc_index);
		// Each entry, even a second one on the same link, holds one unit of
		// the count; a repeated request only raises the entry's own count.
		auto same = std::find_if(memberships.begin() + static_cast<long>(first_of_socket),
		                         memberships.end(), [ifindex](const promiscuous_membership &m) {
			                         return m.ifindex == ifindex;
		                         });
		if (same != memberships.end()) {
			same->entries++;
			continue;
		}
		memberships.push_back(promiscuous_membership{ifindex, socket_info->pdiag_ino, uid, 1, {}});
	}
}

} // namespace

std::vector<promiscuous_membership> read_promiscuous_memberships(bool &unreadable)
{
	struct {
		nlmsghdr header;
		packet_diag_req packet;
	} request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.packet.sdiag_family = AF_PACKET;
	request.packet.pdiag_show = PACKET_SHOW_MCLIST | PACKET_SHOW_INFO;

	std::vector<promiscuous_membership> memberships;
	auto add = [&memberships](const nlmsghdr *message) {
		add_memberships(memberships, message);
		return 0;
	};
	for (int attempt = 1;; attempt++) {
		memberships.clear();
		if (netlink_dump(NETLINK_SOCK_DIAG, &request.header, add) == 0)
			return memberships;
		// No sock_diag at all, or none for packet sockets.
		if (errno == EPROTONOSUPPORT || errno == ENOENT) {
			if (!unreadable)
				fprintf(stderr, "sniffwatch: packet-socket holders cannot be read "
				                "(SOCK_DIAG_BY_FAMILY: %s); their share is unattributed\n",
				        strerror(errno));
			unreadable = true;
			return {};
		}
		if (errno != EINTR || attempt == dump_attempts) {
			perror("netlink: SOCK_DIAG_BY_FAMILY");
			exit(1);
		}
	}
}
