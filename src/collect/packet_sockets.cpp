#include "collect/packet_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include "collect/classic_bpf.h"
#include "netlink.h"

namespace {

constexpr int dump_attempts = 5;

void read_memberships(packet_socket &socket, const nlattr *list)
{
	if (list == nullptr)
		return;
	size_t entries = netlink_payload_size(list) / sizeof(packet_diag_mclist);
	for (size_t i = 0; i < entries; i++) {
		packet_diag_mclist entry;
		memcpy(&entry, static_cast<const char *>(netlink_payload(list)) + i * sizeof entry,
		       sizeof entry);
		if (entry.pdmc_type != PACKET_MR_PROMISC)
			continue;
		auto ifindex = static_cast<int>(entry.pdmc_index);
		// Each entry, even a second one on the same link, holds one unit of
		// the count; a repeated request only raises the entry's own count.
		auto same = std::find_if(socket.promiscuous.begin(), socket.promiscuous.end(),
		                         [ifindex](const auto &held) { return held.first == ifindex; });
		if (same != socket.promiscuous.end())
			same->second++;
		else
			socket.promiscuous.emplace_back(ifindex, 1);
	}
}

bool receives_ordinary_protocol(unsigned protocol)
{
	return protocol == ETH_P_ALL || protocol == ETH_P_IP || protocol == ETH_P_IPV6;
}

// The kernel shows a classic filter whole to a caller with CAP_NET_ADMIN
// over the namespace, and no attribute when there is none (or only an eBPF
// one); to anyone else an empty attribute, filter or not. A socket of an
// ordinary protocol with no filter, or one that cannot be seen, takes all.
void read_filter(packet_socket &socket, const nlattr *filter)
{
	size_t length = filter ? netlink_payload_size(filter) / sizeof(sock_filter) : 0;
	socket.filter = filter == nullptr ? socket_filter::none
	                : length == 0     ? socket_filter::unreadable
	                                  : socket_filter::classic;
	socket.traffic = receives_ordinary_protocol(socket.protocol);
	if (!socket.traffic || socket.filter != socket_filter::classic)
		return;
	std::vector<sock_filter> program(length);
	memcpy(program.data(), netlink_payload(filter), length * sizeof(sock_filter));
	socket.traffic = passes_ordinary_traffic(program, socket.type, socket.protocol, socket.ifindex);
}

void add_socket(std::vector<packet_socket> &sockets, const nlmsghdr *message)
{
	if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(packet_diag_msg)))
		return;
	const auto *socket_info = static_cast<const packet_diag_msg *>(NLMSG_DATA(message));
	const nlattr *attributes[PACKET_DIAG_MAX + 1];
	netlink_message_attributes(message, sizeof *socket_info, attributes, PACKET_DIAG_MAX);
	packet_socket &socket = sockets.emplace_back();
	socket.inode = socket_info->pdiag_ino;
	socket.type = socket_info->pdiag_type;
	socket.protocol = socket_info->pdiag_num;
	if (attributes[PACKET_DIAG_UID] != nullptr)
		socket.uid = static_cast<long long>(netlink_u32(attributes[PACKET_DIAG_UID], 0));
	const nlattr *info = attributes[PACKET_DIAG_INFO];
	if (info != nullptr && netlink_payload_size(info) >= sizeof(packet_diag_info)) {
		packet_diag_info bound;
		memcpy(&bound, netlink_payload(info), sizeof bound);
		socket.ifindex = static_cast<int>(bound.pdi_index);
	}
	read_memberships(socket, attributes[PACKET_DIAG_MCLIST]);
	read_filter(socket, attributes[PACKET_DIAG_FILTER]);
	// Receiving nothing and holding no link promiscuous, it shows nothing.
	if (socket.protocol == 0 && socket.promiscuous.empty())
		sockets.pop_back();
}

} // namespace

std::vector<packet_socket> read_packet_sockets(bool &unreadable)
{
	std::optional<std::vector<packet_socket>> sockets = try_read_packet_sockets(unreadable);
	if (!sockets) {
		perror("netlink: SOCK_DIAG_BY_FAMILY");
		exit(1);
	}
	return std::move(*sockets);
}

std::optional<std::vector<packet_socket>> try_read_packet_sockets(bool &unreadable)
{
	return try_read_packet_sockets_over(-1, unreadable);
}

std::optional<std::vector<packet_socket>> try_read_packet_sockets_over(int sock, bool &unreadable)
{
	packet_diag_req packet{};
	packet.sdiag_family = AF_PACKET;
	packet.pdiag_show = PACKET_SHOW_MCLIST | PACKET_SHOW_INFO | PACKET_SHOW_FILTER;
	auto request = make_dump_request(SOCK_DIAG_BY_FAMILY, packet);

	std::vector<packet_socket> sockets;
	auto add = [&sockets](const nlmsghdr *message) {
		add_socket(sockets, message);
		return 0;
	};
	for (int attempt = 1;; attempt++) {
		sockets.clear();
		int done = sock < 0 ? netlink_dump(NETLINK_SOCK_DIAG, &request.header, add)
		                    : netlink_dump_over(sock, &request.header, add);
		if (done == 0)
			return sockets;
		// No sock_diag at all, or none for packet sockets.
		if (errno == EPROTONOSUPPORT || errno == ENOENT) {
			if (!unreadable)
				fprintf(stderr, "sniffwatch: packet-socket holders cannot be read "
				                "(SOCK_DIAG_BY_FAMILY: %s); their share is unattributed\n",
				        strerror(errno));
			unreadable = true;
			return std::vector<packet_socket>{};
		}
		if (errno != EINTR || attempt == dump_attempts)
			return std::nullopt;
	}
}
