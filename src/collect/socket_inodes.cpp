#include "collect/socket_inodes.h"

#include <linux/inet_diag.h>
#include <linux/netlink_diag.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "netlink.h"

namespace {

template <class Request> struct diag_request {
	nlmsghdr header;
	Request body;
};

template <class Request, class Reply, class Inode>
void dump_inodes(Request body, Inode Reply::*inode, std::vector<unsigned long long> &inodes)
{
	diag_request<Request> request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.body = body;
	auto add = [&](const nlmsghdr *message) {
		if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
		    message->nlmsg_len >= NLMSG_LENGTH(sizeof(Reply)))
			inodes.push_back(static_cast<const Reply *>(NLMSG_DATA(message))->*inode);
		return 0;
	};
	// What cannot be dumped is taken from its holder instead, as before.
	netlink_dump(NETLINK_SOCK_DIAG, &request.header, add);
}

} // namespace

void add_socket_inodes(std::vector<unsigned long long> &inodes)
{
	packet_diag_req packet{};
	packet.sdiag_family = AF_PACKET;
	dump_inodes(packet, &packet_diag_msg::pdiag_ino, inodes);

	netlink_diag_req netlink{};
	netlink.sdiag_family = AF_NETLINK;
	netlink.sdiag_protocol = NDIAG_PROTO_ALL;
	dump_inodes(netlink, &netlink_diag_msg::ndiag_ino, inodes);

	unix_diag_req local{};
	local.sdiag_family = AF_UNIX;
	local.udiag_states = ~0U;
	dump_inodes(local, &unix_diag_msg::udiag_ino, inodes);

	for (int family : {AF_INET, AF_INET6}) {
		for (int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
			inet_diag_req_v2 inet{};
			inet.sdiag_family = static_cast<__u8>(family);
			inet.sdiag_protocol = static_cast<__u8>(protocol);
			inet.idiag_states = ~0U;
			dump_inodes(inet, &inet_diag_msg::idiag_inode, inodes);
		}
	}
}
