#include "netlink.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace {

// One buffer for every read, grown to the largest message seen: the kernel
// sends one message whole however large it is (a link with hundreds of
// alternative names makes one of more than 64 KiB), and a reader that cannot
// take it loses the whole table.
class reply_buffer {
public:
	char *data() { return bytes_.data(); }
	size_t size() const { return bytes_.size(); }
	// Room for a message of length bytes, as a read peeking with MSG_TRUNC
	// has told it, and at least for what the kernel sends a dump's reader
	// at once unless one message is larger.
	void fit(size_t length)
	{
		constexpr size_t usual = 32768;
		if (length > bytes_.size() || bytes_.size() < usual)
			bytes_.resize(length > usual ? length : usual);
	}

private:
	std::vector<char> bytes_;
};

// Not a static local: its guard would bring in the C++ runtime's exceptions.
reply_buffer shared_replies;

reply_buffer &replies()
{
	return shared_replies;
}

// One read of the kernel's replies into replies(): its length, or -1.
ssize_t read_replies(int sock)
{
	reply_buffer &buffer = replies();
	for (;;) {
		sockaddr_nl from{};
		msghdr header{};
		iovec vector{buffer.data(), 0};
		header.msg_iov = &vector;
		header.msg_iovlen = 1;
		// MSG_TRUNC: the length of the next message, however little is read.
		ssize_t whole = recvmsg(sock, &header, MSG_PEEK | MSG_TRUNC);
		if (whole < 0 && errno == EINTR)
			continue;
		if (whole < 0)
			return -1;
		buffer.fit(static_cast<size_t>(whole));
		vector = iovec{buffer.data(), buffer.size()};
		header = msghdr{};
		header.msg_name = &from;
		header.msg_namelen = sizeof from;
		header.msg_iov = &vector;
		header.msg_iovlen = 1;
		ssize_t got = recvmsg(sock, &header, 0);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			return -1;
		// Only this socket reads it: what was peeked is what is read.
		if (header.msg_flags & MSG_TRUNC) {
			errno = EMSGSIZE;
			return -1;
		}
		// Only the kernel's own replies count.
		if (from.nl_pid == 0)
			return got;
	}
}

enum class reply_step { more, done, failed };

reply_step take_reply(const nlmsghdr *message, bool &interrupted, message_handler handle)
{
	if (message->nlmsg_flags & NLM_F_DUMP_INTR)
		interrupted = true;
	if (message->nlmsg_type == NLMSG_DONE) {
		if (!interrupted)
			return reply_step::done;
		errno = EINTR;
		return reply_step::failed;
	}
	if (message->nlmsg_type == NLMSG_ERROR) {
		const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
		bool whole = message->nlmsg_len >= NLMSG_LENGTH(sizeof *error);
		errno = whole && error->error < 0 ? -error->error : EPROTO;
		return reply_step::failed;
	}
	if (handle(message) < 0)
		return reply_step::failed;
	// A request that is no dump has one reply, not marked as one of many.
	return (message->nlmsg_flags & NLM_F_MULTI) ? reply_step::more : reply_step::done;
}

int receive_replies(int sock, uint32_t sequence, message_handler handle)
{
	bool interrupted = false;
	for (;;) {
		ssize_t got = read_replies(sock);
		if (got < 0)
			return -1;
		auto left = static_cast<size_t>(got);
		for (const auto *message = reinterpret_cast<const nlmsghdr *>(replies().data());
		     NLMSG_OK(message, left); message = NLMSG_NEXT(message, left)) {
			if (message->nlmsg_seq != sequence)
				continue;
			reply_step step = take_reply(message, interrupted, handle);
			if (step != reply_step::more)
				return step == reply_step::done ? 0 : -1;
		}
	}
}

} // namespace

int netlink_dump(int protocol, nlmsghdr *request, message_handler handle)
{
	unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
	if (!sock)
		return -1;
	return netlink_dump_over(sock.get(), request, handle);
}

int netlink_dump_over(int sock, nlmsghdr *request, message_handler handle)
{
	static uint32_t sequence;
	request->nlmsg_seq = ++sequence;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (sendto(sock, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel),
	           sizeof kernel) < 0)
		return -1;
	return receive_replies(sock, request->nlmsg_seq, handle);
}

unique_fd netlink_subscribe(int protocol, unsigned groups)
{
	unique_fd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
	if (!sock)
		return sock;
	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	local.nl_groups = groups;
	if (bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
		sock.reset();
	return sock;
}

int netlink_drain(int sock, bool &lost, message_handler handle)
{
	reply_buffer &buffer = replies();
	int arrived = 0;
	for (;;) {
		ssize_t got = recv(sock, buffer.data(), 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
		if (got > 0) {
			buffer.fit(static_cast<size_t>(got));
			got = recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
		}
		if (got > 0) {
			arrived = 1;
			auto left = static_cast<size_t>(got);
			for (const auto *message = reinterpret_cast<const nlmsghdr *>(buffer.data());
			     NLMSG_OK(message, left); message = NLMSG_NEXT(message, left))
				if (handle(message) < 0)
					return -1;
			continue;
		}
		if (got == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
			return arrived;
		if (errno == EINTR)
			continue;
		if (errno != ENOBUFS)
			return -1;
		lost = true;
		arrived = 1;
	}
}

void netlink_attributes(const void *data, size_t len, const nlattr *table[], unsigned max)
{
	for (unsigned type = 0; type <= max; type++)
		table[type] = nullptr;
	const char *at = static_cast<const char *>(data);
	while (len >= NLA_HDRLEN) {
		const auto *attribute = reinterpret_cast<const nlattr *>(at);
		if (attribute->nla_len < NLA_HDRLEN || attribute->nla_len > len)
			return;
		unsigned type = attribute->nla_type & NLA_TYPE_MASK;
		if (type <= max)
			table[type] = attribute;
		size_t step = NLA_ALIGN(attribute->nla_len);
		if (step >= len)
			return;
		at += step;
		len -= step;
	}
}

void netlink_message_attributes(const nlmsghdr *message, size_t header_size, const nlattr *table[],
                                unsigned max)
{
	size_t offset = NLMSG_LENGTH(NLMSG_ALIGN(header_size));
	size_t len = message->nlmsg_len > offset ? message->nlmsg_len - offset : 0;
	netlink_attributes(reinterpret_cast<const char *>(message) + offset, len, table, max);
}

void netlink_nested(const nlattr *attribute, const nlattr *table[], unsigned max)
{
	if (attribute == nullptr) {
		netlink_attributes(nullptr, 0, table, max);
		return;
	}
	netlink_attributes(netlink_payload(attribute), netlink_payload_size(attribute), table, max);
}

const void *netlink_payload(const nlattr *attribute)
{
	return reinterpret_cast<const char *>(attribute) + NLA_HDRLEN;
}

size_t netlink_payload_size(const nlattr *attribute)
{
	return attribute->nla_len - NLA_HDRLEN;
}

unsigned long netlink_u32(const nlattr *attribute, unsigned long fallback)
{
	uint32_t value;
	if (attribute == nullptr || netlink_payload_size(attribute) < sizeof value)
		return fallback;
	memcpy(&value, netlink_payload(attribute), sizeof value);
	return value;
}

unsigned netlink_u16(const nlattr *attribute, unsigned fallback)
{
	uint16_t value;
	if (attribute == nullptr || netlink_payload_size(attribute) < sizeof value)
		return fallback;
	memcpy(&value, netlink_payload(attribute), sizeof value);
	return value;
}

void netlink_string(const nlattr *attribute, size_t max_length, std::string &text)
{
	if (attribute == nullptr) {
		text.clear();
		return;
	}
	const auto *bytes = static_cast<const char *>(netlink_payload(attribute));
	size_t length = strnlen(bytes, netlink_payload_size(attribute));
	text.assign(bytes, length < max_length ? length : max_length);
}
