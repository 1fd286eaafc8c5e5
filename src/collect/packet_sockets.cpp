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

#include "diagnostics.h"
#include "collect/filter_paths.h"
#include "netlink.h"

namespace {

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

// A socket as one dump's message shows it, its filter's instructions kept
// for the judgement once both dumps are in.
struct dumped_socket {
	packet_socket socket;
	bool filter_shown = false; // the dump asked for filters and the message has its attribute
	std::vector<sock_filter> program;
	bool merged = false;
};

void add_socket(std::vector<dumped_socket> &sockets, const nlmsghdr *message)
{
	if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(packet_diag_msg)))
		return;
	const auto *socket_info = static_cast<const packet_diag_msg *>(NLMSG_DATA(message));
	const nlattr *attributes[PACKET_DIAG_MAX + 1];
	netlink_message_attributes(message, sizeof *socket_info, attributes, PACKET_DIAG_MAX);
	dumped_socket &dumped = sockets.emplace_back();
	packet_socket &socket = dumped.socket;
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
	if (const nlattr *filter = attributes[PACKET_DIAG_FILTER]) {
		dumped.filter_shown = true;
		dumped.program.resize(netlink_payload_size(filter) / sizeof(sock_filter));
		if (!dumped.program.empty())
			memcpy(dumped.program.data(), netlink_payload(filter), dumped.program.size() * sizeof(sock_filter));
	}
}

// The kernel shows a classic filter whole to a caller with CAP_NET_ADMIN
// over the namespace, and no attribute when there is none (or only an eBPF
// one); to anyone else an empty attribute, filter or not. One that cannot be
// seen counts as taking all.
void judge(dumped_socket &dumped)
{
	packet_socket &socket = dumped.socket;
	socket.filter = !dumped.filter_shown        ? socket_filter::none
	                : dumped.program.empty()    ? socket_filter::unreadable
	                                            : socket_filter::classic;
	if (socket.filter == socket_filter::unreadable) {
		socket.traffic = true;
		socket.accepts = "frames not judged: the filter cannot be read";
		return;
	}
	filter_verdict verdict = judge_classic_filter(dumped.filter_shown ? &dumped.program : nullptr, socket.type,
	                                              socket.protocol, socket.ifindex);
	socket.traffic = verdict.traffic;
	socket.accepts = std::move(verdict.accepts);
}

// The kernel sizes each message of a dump by the largest read its reader
// has made (the netlink room reads 32 KiB at once), and ends the dump
// without an error at a socket whose reply does not fit: reading the list
// first, on the socket the filters are then asked on, lets the second dump's
// messages be as large as any the kernel makes. A kept socket's list is read
// in small reads (a 32 KiB reply made and freed for each namespace at each
// poll was a tenth of an idle watch), so the first filter dump over it may
// come in a small reply; read in large ones, it leaves the socket's replies
// large from then on, and one that left sockets out is asked again.

void report_short_dump(size_t missing, size_t listed)
{
	say_note("sniffwatch: the packet-socket dump with filters left out " + std::to_string(missing) + " of the " +
	         std::to_string(listed) +
	         " sockets the list shows (a filter too large for the kernel's dump message); each counts as capturing");
}

bool by_inode(const dumped_socket &a, const dumped_socket &b)
{
	return a.socket.inode < b.socket.inode;
}

// One dump over sock when it is one, else the current namespace's handle.
int dump_over(int sock, const netlink_message &request, restart_handler restart, message_handler add,
              size_t *reply_size)
{
	return sock < 0 ? netlink_dump(NETLINK_SOCK_DIAG, request, restart, add)
	                : netlink_dump_over(sock, request, restart, add, reply_size);
}

// The filters and memberships, by inode; over a kept socket asked once more
// when some of listed are not there (see above). False, with errno, when a
// dump fails.
bool read_detailed(int sock, const netlink_message &request, const std::vector<dumped_socket> &listed,
                   std::vector<dumped_socket> &detailed)
{
	auto add_detailed = [&detailed](const nlmsghdr *message) {
		add_socket(detailed, message);
		return 0;
	};
	auto all_there = [&] {
		return std::all_of(listed.begin(), listed.end(), [&](const dumped_socket &socket) {
			return std::binary_search(detailed.begin(), detailed.end(), socket, by_inode);
		});
	};
	for (int asked = 0; asked < (sock >= 0 ? 2 : 1); asked++) {
		if (asked > 0 && all_there())
			break;
		detailed.clear();
		if (dump_over(sock, request, [&detailed] { detailed.clear(); }, add_detailed, nullptr) < 0)
			return false;
		std::sort(detailed.begin(), detailed.end(), by_inode);
	}
	return true;
}

// The list, then the filters and memberships, merged by inode: a socket the
// second dump did not reach keeps its place and counts as capturing.
// Over sock when it is one, else the current namespace's handle.
std::optional<std::vector<packet_socket>> read_both(int sock, size_t *list_reply_size)
{
	packet_diag_req packet{};
	packet.sdiag_family = AF_PACKET;
	packet.pdiag_show = PACKET_SHOW_INFO;
	netlink_message list_request = make_dump_request(SOCK_DIAG_BY_FAMILY, packet);
	packet.pdiag_show = PACKET_SHOW_INFO | PACKET_SHOW_MCLIST | PACKET_SHOW_FILTER;
	netlink_message detail_request = make_dump_request(SOCK_DIAG_BY_FAMILY, packet);
	std::vector<dumped_socket> listed;
	std::vector<dumped_socket> detailed;
	auto add_listed = [&listed](const nlmsghdr *message) {
		add_socket(listed, message);
		return 0;
	};
	if (dump_over(sock, list_request, [&listed] { listed.clear(); }, add_listed, list_reply_size) < 0)
		return std::nullopt;
	// A kept socket is the watch's, which asks every namespace each poll,
	// most of them with no packet socket at all: one dump each is their
	// whole cost. A socket made after the list waits for the next poll.
	if (sock >= 0 && listed.empty())
		return std::vector<packet_socket>{};
	if (!read_detailed(sock, detail_request, listed, detailed))
		return std::nullopt;
	std::vector<packet_socket> sockets;
	std::vector<dumped_socket> left_out;
	for (dumped_socket &socket : listed) {
		auto same = std::lower_bound(detailed.begin(), detailed.end(), socket, by_inode);
		if (same != detailed.end() && same->socket.inode == socket.socket.inode) {
			judge(*same);
			sockets.push_back(same->socket);
			same->merged = true;
			continue;
		}
		left_out.push_back(std::move(socket));
	}
	// One the second dump did not show may have closed in between: only one
	// that a list read after it still shows was left out.
	size_t missing = 0;
	if (!left_out.empty()) {
		std::vector<dumped_socket> again;
		auto add_again = [&again](const nlmsghdr *message) {
			add_socket(again, message);
			return 0;
		};
		if (dump_over(sock, list_request, [&again] { again.clear(); }, add_again, list_reply_size) < 0)
			return std::nullopt;
		std::sort(again.begin(), again.end(), by_inode);
		for (dumped_socket &socket : left_out) {
			if (!std::binary_search(again.begin(), again.end(), socket, by_inode))
				continue;
			missing++;
			socket.socket.filter = socket_filter::unreadable;
			socket.socket.traffic = true;
			socket.socket.accepts = "frames not judged: its filter did not fit the kernel's dump";
			sockets.push_back(std::move(socket.socket));
		}
	}
	// Made between the two dumps.
	for (dumped_socket &socket : detailed) {
		if (socket.merged)
			continue;
		judge(socket);
		sockets.push_back(std::move(socket.socket));
	}
	if (missing > 0)
		report_short_dump(missing, listed.size());
	// Receiving nothing and holding no link promiscuous, it shows nothing.
	std::erase_if(sockets, [](const packet_socket &s) { return s.protocol == 0 && s.promiscuous.empty(); });
	return sockets;
}

std::optional<std::vector<packet_socket>> read_packet_sockets_with(int sock, size_t *list_reply_size,
                                                                   bool &unreadable)
{
	std::optional<std::vector<packet_socket>> sockets = read_both(sock, list_reply_size);
	if (sockets)
		return sockets;
	// No sock_diag at all, or none for packet sockets.
	if (errno == EPROTONOSUPPORT || errno == ENOENT) {
		if (!unreadable)
			say_note("sniffwatch: packet-socket holders cannot be read (" +
			         with_error("SOCK_DIAG_BY_FAMILY", errno) + "); their share is unattributed");
		unreadable = true;
		return std::vector<packet_socket>{};
	}
	return std::nullopt;
}

} // namespace

std::vector<packet_socket> read_packet_sockets(bool &unreadable)
{
	std::optional<std::vector<packet_socket>> sockets = try_read_packet_sockets(unreadable);
	if (!sockets) {
		say_failure(with_error("netlink: SOCK_DIAG_BY_FAMILY", errno));
		return {};
	}
	return std::move(*sockets);
}

std::optional<std::vector<packet_socket>> try_read_packet_sockets(bool &unreadable)
{
	return read_packet_sockets_with(-1, nullptr, unreadable);
}

std::optional<std::vector<packet_socket>> try_read_packet_sockets_over(int sock, size_t &list_reply_size,
                                                                     bool &unreadable)
{
	return read_packet_sockets_with(sock, &list_reply_size, unreadable);
}
