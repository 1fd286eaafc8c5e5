#include "collect/raw_sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "diagnostics.h"
#include "netlink.h"
#include "unique_fd.h"

namespace {

// A kernel without raw diag (INET_RAW_DIAG) says so for either family, and
// each request would make it try to load the module again.
bool no_raw_diag = false;
void say_unreadable(const char *what, int error)
{
	say_note_once("raw sockets", "sniffwatch: raw sockets cannot be read (" + with_error(what, error) + ")");
}

std::string address_text(int family, const void *address)
{
	char text[INET6_ADDRSTRLEN];
	if (inet_ntop(family, address, text, sizeof text) == nullptr)
		return {};
	return text;
}

bool unspecified(const unsigned char *bytes, size_t size)
{
	return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

link_tap raw_tap(int family, unsigned protocol, unsigned long long inode)
{
	link_tap tap;
	tap.kind = tap_kind::raw_socket;
	tap.family = family;
	tap.protocol = protocol;
	tap.receiver_inodes.push_back(inode);
	tap.traffic = raw_protocol_is_capture(protocol);
	return tap;
}

// False when the kernel has no raw diag, or the dump fails otherwise, which
// is said.
bool read_raw_diag(int family, const std::vector<net_link> &links, std::vector<link_tap> &taps)
{
	inet_diag_req_v2 request_body{};
	request_body.sdiag_family = static_cast<__u8>(family);
	request_body.sdiag_protocol = IPPROTO_RAW;
	request_body.idiag_states = ~0U;
	auto request = make_dump_request(SOCK_DIAG_BY_FAMILY, request_body);
	size_t before = taps.size();
	auto add = [&](const nlmsghdr *message) {
		if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
		    message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
			return 0;
		inet_diag_msg socket;
		memcpy(&socket, NLMSG_DATA(message), sizeof socket);
		// A raw socket's local port is its protocol.
		unsigned protocol = ntohs(socket.id.idiag_sport);
		if (protocol == IPPROTO_RAW)
			return 0;
		link_tap tap = raw_tap(socket.idiag_family, protocol, socket.idiag_inode);
		tap.uid = socket.idiag_uid;
		size_t size = socket.idiag_family == AF_INET6 ? 16 : 4;
		const auto *local = reinterpret_cast<const unsigned char *>(socket.id.idiag_src);
		if (!unspecified(local, size))
			tap.bound = address_text(socket.idiag_family, local);
		if (socket.id.idiag_if != 0) {
			tap.ifindex = static_cast<int>(socket.id.idiag_if);
			// A device gone since the link dump binds it to nothing shown.
			const net_link *device = find_link(links, tap.ifindex);
			if (device == nullptr)
				return 0;
			tap.bound = tap.bound ? *tap.bound + "%" + device->name : device->name;
		}
		taps.push_back(std::move(tap));
		return 0;
	};
	if (netlink_dump(NETLINK_SOCK_DIAG, request, [&taps, before] { taps.resize(before); }, add) == 0)
		return true;
	taps.resize(before);
	if (errno == ENOENT || errno == EPROTONOSUPPORT || errno == EOPNOTSUPP || errno == EINVAL) {
		no_raw_diag = true;
		return false;
	}
	say_unreadable("SOCK_DIAG_BY_FAMILY", errno);
	return false;
}

// The whole of a /proc file, read in one pass; false with errno on failure.
bool read_whole(const char *path, std::string &text)
{
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	char chunk[16384];
	for (;;) {
		ssize_t got = read(fd.get(), chunk, sizeof chunk);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		if (got == 0)
			return true;
		text.append(chunk, static_cast<size_t>(got));
	}
}

// The address as /proc writes it: each 32-bit word of it in hex as the host
// holds it in memory.
bool read_proc_address(const char *hex, size_t digits, unsigned char *bytes)
{
	for (size_t word = 0; word * 8 < digits; word++) {
		char part[9];
		memcpy(part, hex + word * 8, 8);
		part[8] = '\0';
		char *end;
		auto value = static_cast<uint32_t>(strtoul(part, &end, 16));
		if (*end != '\0')
			return false;
		memcpy(bytes + word * 4, &value, 4);
	}
	return true;
}

std::vector<std::string> split_fields(const std::string &line)
{
	std::vector<std::string> fields;
	size_t at = line.find_first_not_of(' ');
	while (at != std::string::npos) {
		size_t end = line.find(' ', at);
		fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
		at = end == std::string::npos ? end : line.find_first_not_of(' ', end);
	}
	return fields;
}

// Every raw socket that /proc/net/raw or raw6 lists, IPPROTO_RAW's too, from
// the lines after the header:
//   sl: LOCAL:PROTOCOL REMOTE:PORT st tx:rx tr:when retrnsmt uid timeout inode ...
void read_proc_raw(int family, const char *path, std::vector<link_tap> &taps)
{
	std::string text;
	if (!read_whole(path, text)) {
		// A namespace without IPv6 has no raw6.
		if (errno != ENOENT)
			say_unreadable(path, errno);
		return;
	}
	size_t digits = family == AF_INET6 ? 32 : 8;
	size_t line_end = text.find('\n');
	for (size_t at = line_end; at != std::string::npos && at + 1 < text.size(); at = line_end) {
		line_end = text.find('\n', at + 1);
		std::string line = text.substr(at + 1, line_end == std::string::npos ? std::string::npos
		                                                                       : line_end - at - 1);
		std::vector<std::string> fields = split_fields(line);
		if (fields.size() < 10)
			continue;
		const std::string &local_field = fields[1];
		size_t colon = local_field.find(':');
		if (colon != digits)
			continue;
		std::string local = local_field.substr(0, colon);
		char *end;
		auto protocol = static_cast<unsigned>(strtoul(local_field.c_str() + colon + 1, &end, 16));
		if (*end != '\0')
			continue;
		auto uid = static_cast<unsigned>(strtoul(fields[7].c_str(), &end, 10));
		if (*end != '\0')
			continue;
		unsigned long long inode = strtoull(fields[9].c_str(), &end, 10);
		if (*end != '\0')
			continue;
		unsigned char bytes[16] = {};
		if (!read_proc_address(local.c_str(), digits, bytes))
			continue;
		link_tap tap = raw_tap(family, protocol, inode);
		tap.uid = uid;
		if (!unspecified(bytes, digits / 2))
			tap.bound = address_text(family, bytes);
		taps.push_back(std::move(tap));
	}
}

} // namespace

bool raw_protocol_is_capture(unsigned protocol)
{
	// The protocols of ping, multicast membership, and the routing and
	// router-advertisement daemons, which see their own packets only.
	static constexpr unsigned listened[] = {IPPROTO_ICMP, IPPROTO_IGMP, IPPROTO_ICMPV6, 112 /* VRRP */,
	                                        89 /* OSPF */, IPPROTO_PIM, IPPROTO_RSVP};
	return std::find(std::begin(listened), std::end(listened), protocol) == std::end(listened);
}

void add_raw_socket_taps(std::vector<link_tap> &taps, const std::vector<net_link> &links,
                         std::vector<unsigned long long> *inodes)
{
	// The files first, which cost a namespace with no raw socket a read
	// each; the diag dump, which tells the bound devices too, only for one
	// that has some, as a kernel without it tries to load its module on
	// every request.
	std::vector<link_tap> raw;
	read_proc_raw(AF_INET, "/proc/thread-self/net/raw", raw);
	read_proc_raw(AF_INET6, "/proc/thread-self/net/raw6", raw);
	if (inodes != nullptr)
		std::transform(raw.begin(), raw.end(), std::back_inserter(*inodes),
		               [](const link_tap &socket) { return socket.receiver_inodes.front(); });
	std::erase_if(raw, [](const link_tap &socket) { return socket.protocol == IPPROTO_RAW; });
	if (!raw.empty() && !no_raw_diag) {
		std::vector<link_tap> dumped;
		if (read_raw_diag(AF_INET, links, dumped) && read_raw_diag(AF_INET6, links, dumped))
			raw = std::move(dumped);
	}
	std::sort(raw.begin(), raw.end(), [](const link_tap &a, const link_tap &b) {
		return a.receiver_inodes.front() < b.receiver_inodes.front();
	});
	taps.insert(taps.end(), std::make_move_iterator(raw.begin()), std::make_move_iterator(raw.end()));
}
