#include "collect/xdp_sockets.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/sock_diag.h>
#include <linux/xdp_diag.h>
#include <sys/socket.h>

#include "diagnostics.h"
#include "netlink.h"

namespace {

// Older C libraries do not name the family; its value is the kernel's ABI.
constexpr int af_xdp = 44;

// A kernel without XDP_DIAG says so for every namespace, and each request
// would make it try to load the module again.
bool no_xdp_diag = false;

bool has_xskmap(const link_tap &tap)
{
	return tap.kind == tap_kind::xdp && tap.map_types &&
	       std::find(tap.map_types->begin(), tap.map_types->end(), "xskmap") != tap.map_types->end();
}

struct bound_socket {
	unsigned long long inode;
	int ifindex;
	int queue;
};

// The namespace's AF_XDP sockets with their link and queue; false when the
// kernel has no XDP_DIAG or the dump fails.
bool read_bound_sockets(std::vector<bound_socket> &sockets)
{
	xdp_diag_req body{};
	body.sdiag_family = af_xdp;
	body.xdiag_show = XDP_SHOW_INFO;
	auto request = make_dump_request(SOCK_DIAG_BY_FAMILY, body);
	auto add = [&sockets](const nlmsghdr *message) {
		if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
		    message->nlmsg_len < NLMSG_LENGTH(sizeof(xdp_diag_msg)))
			return 0;
		xdp_diag_msg socket;
		memcpy(&socket, NLMSG_DATA(message), sizeof socket);
		const nlattr *attributes[XDP_DIAG_MAX + 1];
		netlink_message_attributes(message, sizeof socket, attributes, XDP_DIAG_MAX);
		const nlattr *info = attributes[XDP_DIAG_INFO];
		// A socket not yet bound is in no link's way.
		if (info == nullptr || netlink_payload_size(info) < sizeof(xdp_diag_info))
			return 0;
		xdp_diag_info bound;
		memcpy(&bound, netlink_payload(info), sizeof bound);
		sockets.push_back({socket.xdiag_ino, static_cast<int>(bound.ifindex), static_cast<int>(bound.queue_id)});
		return 0;
	};
	if (netlink_dump(NETLINK_SOCK_DIAG, request, [&sockets] { sockets.clear(); }, add) == 0)
		return true;
	sockets.clear();
	if (errno == ENOENT || errno == EPROTONOSUPPORT || errno == EOPNOTSUPP || errno == EINVAL) {
		no_xdp_diag = true;
	} else {
		say_note_once("AF_XDP links", "sniffwatch: AF_XDP sockets' links cannot be read (" +
		                                  with_error("SOCK_DIAG_BY_FAMILY", errno) + ")");
	}
	return false;
}

} // namespace

void add_xdp_sockets(std::vector<link_tap> &taps)
{
	if (std::none_of(taps.begin(), taps.end(), has_xskmap))
		return;
	std::vector<bound_socket> sockets;
	bool known = !no_xdp_diag && read_bound_sockets(sockets);
	for (link_tap &tap : taps) {
		if (!has_xskmap(tap))
			continue;
		tap.xdp_socket_links_known = known;
		for (const bound_socket &socket : sockets)
			if (socket.ifindex == tap.ifindex)
				tap.xdp_sockets.push_back(xdp_socket{socket.inode, socket.queue, {}});
	}
}
