#include "collect/socket_inodes.h"

#include <cerrno>
#include <linux/netlink_diag.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <linux/xdp_diag.h>
#include <sys/socket.h>

#include "netlink.h"

namespace {

// The kinds the kernel has no diagnostics for, asked once a run: each
// request for one makes the kernel try to load a module first, which costs
// a millisecond or more every time.
enum kind { packet_kind, netlink_kind, xdp_kind, kinds };
bool undumpable[kinds];

template <class Request, class Reply, class Inode>
void dump_inodes(kind which, Request body, Inode Reply::*inode, std::vector<unsigned long long> &inodes)
{
	if (undumpable[which])
		return;
	netlink_message request = make_dump_request(SOCK_DIAG_BY_FAMILY, body);
	size_t before = inodes.size();
	auto add = [&](const nlmsghdr *message) {
		if (message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
		    message->nlmsg_len >= NLMSG_LENGTH(sizeof(Reply)))
			inodes.push_back(static_cast<const Reply *>(NLMSG_DATA(message))->*inode);
		return 0;
	};
	// What cannot be dumped is taken from its holder instead.
	auto restart = [&] { inodes.resize(before); };
	if (netlink_dump(NETLINK_SOCK_DIAG, request, restart, add) < 0 &&
	    (errno == ENOENT || errno == EPROTONOSUPPORT || errno == EOPNOTSUPP))
		undumpable[which] = true;
}

} // namespace

void add_socket_inodes(std::vector<unsigned long long> &inodes)
{
	packet_diag_req packet{};
	packet.sdiag_family = AF_PACKET;
	dump_inodes(packet_kind, packet, &packet_diag_msg::pdiag_ino, inodes);

	netlink_diag_req netlink{};
	netlink.sdiag_family = AF_NETLINK;
	netlink.sdiag_protocol = NDIAG_PROTO_ALL;
	dump_inodes(netlink_kind, netlink, &netlink_diag_msg::ndiag_ino, inodes);

	xdp_diag_req xdp{};
	xdp.sdiag_family = AF_XDP;
	dump_inodes(xdp_kind, xdp, &xdp_diag_msg::xdiag_ino, inodes);
}
