#include "netlink.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

// What a read takes at once to begin with: the kernel fills a dump's
// replies up to what the reader's reads have taken, at most about 32 KiB,
// so this lets each read take as much as it ever sends at once.
constexpr size_t usual_reply = 32768;

// How long an interrupted dump is tried again, and how many times.
constexpr int interrupted_attempts = 32;
constexpr long interrupted_ms = 2000;
// A reply cut short grows the buffer to the size the kernel said; a kernel
// that keeps saying more is not followed for ever.
constexpr int growths = 4;

netlink_session home_session;
netlink_session *current_session = &home_session;

// A netlink socket of protocol, never one of the standard descriptors: a
// socket that lasts the run would otherwise take the place of a closed
// standard output, and the report would be sent to the kernel.
unique_fd open_netlink(int protocol, int type)
{
	unique_fd sock(socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol));
	if (sock && sock.get() <= STDERR_FILENO)
		sock.reset(fcntl(sock.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
	return sock;
}

// The kernel answers a request before the call that sent it returns, and
// makes each further part of a dump as the one before is read: a reply that
// has not come within this long is not coming (a message the kernel found
// malformed is dropped without a word), and the run is not held up by it.
constexpr long reply_wait_s = 5;

unique_fd open_request_socket(int protocol)
{
	unique_fd sock = open_netlink(protocol, SOCK_RAW);
	timeval wait{reply_wait_s, 0};
	if (sock && setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) < 0)
		sock.reset();
	return sock;
}

long now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A buffer of the handle's learnt size, for one request's replies.
class reply_buffer {
public:
	explicit reply_buffer(size_t size) : bytes_(new char[size]), size_(size) {}
	char *data() { return bytes_.get(); }
	size_t size() const { return size_; }

private:
	std::unique_ptr<char[]> bytes_;
	size_t size_;
};

size_t rounded_up(size_t length)
{
	constexpr size_t page = 4096;
	return (length + page - 1) / page * page;
}

// One read of the kernel's replies: its length, or -1. A reply longer than
// the buffer sets truncated to its whole length. Without waiting, when
// nothing is there it fails with EAGAIN.
ssize_t read_replies(int sock, reply_buffer &buffer, size_t &truncated, bool without_waiting)
{
	for (;;) {
		sockaddr_nl from{};
		iovec vector{buffer.data(), buffer.size()};
		msghdr header{};
		header.msg_name = &from;
		header.msg_namelen = sizeof from;
		header.msg_iov = &vector;
		header.msg_iovlen = 1;
		// MSG_TRUNC: the length of the whole reply, however little fits.
		ssize_t got = recvmsg(sock, &header, MSG_TRUNC | (without_waiting ? MSG_DONTWAIT : 0));
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0 && !without_waiting && (errno == EAGAIN || errno == EWOULDBLOCK))
			errno = ETIMEDOUT;
		if (got < 0)
			return -1;
		// Only the kernel's own replies count: anyone with the namespace's
		// CAP_NET_ADMIN may send to this socket.
		if (from.nl_pid != 0)
			continue;
		if ((header.msg_flags & MSG_TRUNC) || static_cast<size_t>(got) > buffer.size()) {
			truncated = static_cast<size_t>(got);
			return 0;
		}
		return got;
	}
}

// What is left of an earlier request that was not read to its end, read and
// dropped. The kernel makes each part of a dump as the part before is read,
// so once nothing waits, nothing more is coming.
void drop_leftovers(netlink_session::handle &handle)
{
	reply_buffer buffer(handle.reply_size);
	size_t cut = 0;
	while (read_replies(handle.socket.get(), buffer, cut, true) >= 0 || errno == ENOBUFS) {
	}
	handle.dirty = false;
}

enum class reply_step { more, done, failed };

reply_step take_reply(const nlmsghdr *message, bool &interrupted, bool dropping,
                      message_handler handle)
{
	if (message->nlmsg_flags & NLM_F_DUMP_INTR)
		interrupted = true;
	if (message->nlmsg_type == NLMSG_DONE) {
		// A dump the kernel could not start (sock_diag of a protocol with
		// no handler) ends at once, its error in place of the length.
		int status = 0;
		if (message->nlmsg_len >= NLMSG_LENGTH(sizeof status))
			memcpy(&status, NLMSG_DATA(message), sizeof status);
		if (status < 0) {
			errno = -status;
			return reply_step::failed;
		}
		return reply_step::done;
	}
	if (message->nlmsg_type == NLMSG_ERROR) {
		const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
		bool whole = message->nlmsg_len >= NLMSG_LENGTH(sizeof *error);
		errno = whole && error->error < 0 ? -error->error : EPROTO;
		// An acknowledgement (error 0) of a request without a reply ends it.
		if (whole && error->error == 0)
			return reply_step::done;
		return reply_step::failed;
	}
	if (!dropping && handle(message) < 0)
		return reply_step::failed;
	// A request that is no dump has one reply, not marked as one of many.
	return (message->nlmsg_flags & NLM_F_MULTI) ? reply_step::more : reply_step::done;
}

// What one sending of a request came to.
enum class outcome { completed, failed, interrupted, cut_short };

// What the replies to one sending showed so far.
struct reply_state {
	uint32_t sequence = 0;
	bool dump = false;
	bool interrupted = false;
	bool stopped = false; // the handler stopped: the rest is read and dropped
	int stopped_errno = 0;
	size_t truncated = 0; // a reply was cut short: the rest is read and dropped
};

// The end of the replies, when one read's messages reach it.
std::optional<outcome> end_of(const reply_step step, const reply_state &state)
{
	if (step == reply_step::more)
		return std::nullopt;
	if (state.stopped) {
		errno = state.stopped_errno;
		return outcome::failed;
	}
	if (state.truncated != 0)
		return outcome::cut_short;
	if (step == reply_step::failed)
		return outcome::failed;
	return state.interrupted ? outcome::interrupted : outcome::completed;
}

// The messages of one read, taken in turn; the outcome once they end.
std::optional<outcome> take_replies(const char *data, size_t left, reply_state &state,
                                    message_handler on_message)
{
	for (const auto *message = reinterpret_cast<const nlmsghdr *>(data); NLMSG_OK(message, left);
	     message = NLMSG_NEXT(message, left)) {
		if (message->nlmsg_seq != state.sequence)
			continue;
		bool dropping = state.truncated != 0 || state.stopped;
		reply_step step = take_reply(message, state.interrupted, dropping, on_message);
		// An error or the end is the dump's last message, whatever it says.
		if (step == reply_step::failed && !dropping && state.dump && message->nlmsg_type != NLMSG_ERROR &&
		    message->nlmsg_type != NLMSG_DONE) {
			// The handler stopped: what the kernel still sends is read and
			// dropped, so that the socket serves the next request.
			state.stopped = true;
			state.stopped_errno = errno;
			continue;
		}
		if (std::optional<outcome> end = end_of(step, state))
			return end;
	}
	return std::nullopt;
}

bool send_request(netlink_session::handle &handle, const netlink_message &request, reply_state &state)
{
	// The header with its sequence, then the rest as built.
	alignas(nlmsghdr) unsigned char bytes[netlink_message::capacity];
	uint32_t length = request.header()->nlmsg_len;
	memcpy(bytes, request.header(), length);
	auto *sent = reinterpret_cast<nlmsghdr *>(bytes);
	sent->nlmsg_seq = ++handle.sequence;
	state.sequence = sent->nlmsg_seq;
	state.dump = (sent->nlmsg_flags & NLM_F_DUMP) != 0;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	return sendto(handle.socket.get(), bytes, length, 0, reinterpret_cast<sockaddr *>(&kernel),
	              sizeof kernel) >= 0;
}

outcome exchange(netlink_session::handle &handle, const netlink_message &request,
                 message_handler on_message)
{
	if (handle.dirty)
		drop_leftovers(handle);
	reply_state state;
	if (!send_request(handle, request, state))
		return outcome::failed;
	// Until its end is read, what is left of it waits on the socket.
	handle.dirty = true;
	reply_buffer buffer(handle.reply_size);
	for (;;) {
		size_t cut = 0;
		// Once a reply was cut short, its end may have been in what was
		// lost: what else comes is already there.
		ssize_t got = read_replies(handle.socket.get(), buffer, cut, state.truncated != 0);
		bool nothing_left = got < 0 && state.truncated != 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
		if (got < 0 && !nothing_left)
			return outcome::failed;
		if (cut != 0) {
			// The rest of this read is lost: the replies up to the end are
			// read and dropped, and the request is sent again.
			state.truncated = cut > state.truncated ? cut : state.truncated;
			handle.reply_size = std::max(handle.reply_size, rounded_up(cut));
		}
		if (nothing_left || (cut != 0 && !state.dump)) {
			handle.dirty = false;
			return outcome::cut_short;
		}
		if (cut != 0)
			continue;
		if (std::optional<outcome> end = take_replies(buffer.data(), static_cast<size_t>(got), state, on_message)) {
			handle.dirty = false;
			return *end;
		}
	}
}

// The request over one handle, made again while the table changes under it
// or its replies did not fit.
int run_on(netlink_session::handle &using_handle, const netlink_message &request, restart_handler restart,
           message_handler handle)
{
	using_handle.busy = true;
	long start = now_ms();
	int interruptions = 0;
	int cuts = 0;
	for (;;) {
		outcome result = exchange(using_handle, request, handle);
		if (result == outcome::completed)
			break;
		bool again = (result == outcome::interrupted && ++interruptions < interrupted_attempts &&
		              now_ms() - start < interrupted_ms) ||
		             (result == outcome::cut_short && ++cuts <= growths);
		if (!again) {
			if (result == outcome::interrupted)
				errno = EINTR;
			else if (result == outcome::cut_short)
				errno = EMSGSIZE;
			using_handle.busy = false;
			return -1;
		}
		restart();
	}
	using_handle.busy = false;
	return 0;
}

int run_request(netlink_session &session, int protocol, const netlink_message &request,
                restart_handler restart, message_handler handle)
{
	if (!request.fits()) {
		errno = EMSGSIZE;
		return -1;
	}
	netlink_session::handle *opened = session.open(protocol);
	if (opened == nullptr)
		return -1;
	if (!opened->busy)
		return run_on(*opened, request, restart, handle);
	// A request made while another of the same handle is being read goes
	// over a socket of its own, as the kernel reads one dump at a time.
	netlink_session::handle nested;
	nested.socket = open_request_socket(protocol);
	if (!nested.socket)
		return -1;
	nested.reply_size = opened->reply_size;
	int done = run_on(nested, request, restart, handle);
	opened->reply_size = nested.reply_size;
	return done;
}

} // namespace

netlink_message::netlink_message(uint16_t type, uint16_t flags)
{
	nlmsghdr *message = header();
	message->nlmsg_len = NLMSG_HDRLEN;
	message->nlmsg_type = type;
	// The kernel drops a message that is no request without a word.
	message->nlmsg_flags = flags | NLM_F_REQUEST;
}

bool netlink_message::put_raw(const void *data, size_t length)
{
	size_t at = NLMSG_ALIGN(header()->nlmsg_len);
	if (!fits_ || length > capacity || at + NLMSG_ALIGN(length) > capacity) {
		fits_ = false;
		return false;
	}
	memcpy(bytes_ + at, data, length);
	header()->nlmsg_len = static_cast<uint32_t>(at + NLMSG_ALIGN(length));
	return true;
}

bool netlink_message::put(uint16_t type, const void *data, size_t length)
{
	size_t at = NLMSG_ALIGN(header()->nlmsg_len);
	if (!fits_ || length > capacity || at + NLA_HDRLEN + NLA_ALIGN(length) > capacity) {
		fits_ = false;
		return false;
	}
	nlattr attribute{static_cast<uint16_t>(NLA_HDRLEN + length), type};
	memcpy(bytes_ + at, &attribute, sizeof attribute);
	if (length > 0)
		memcpy(bytes_ + at + NLA_HDRLEN, data, length);
	header()->nlmsg_len = static_cast<uint32_t>(at + NLA_HDRLEN + NLA_ALIGN(length));
	return true;
}

bool netlink_message::put_u32(uint16_t type, uint32_t value)
{
	return put(type, &value, sizeof value);
}

bool netlink_message::put_string(uint16_t type, const char *text)
{
	return put(type, text, strlen(text) + 1);
}

nlattr *netlink_message::nest_start(uint16_t type)
{
	size_t at = NLMSG_ALIGN(header()->nlmsg_len);
	if (!put(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0))
		return nullptr;
	return reinterpret_cast<nlattr *>(bytes_ + at);
}

void netlink_message::nest_end(nlattr *nest)
{
	if (nest == nullptr)
		return;
	nest->nla_len = static_cast<uint16_t>(bytes_ + header()->nlmsg_len -
	                                      reinterpret_cast<unsigned char *>(nest));
}

netlink_session::handle *netlink_session::open(int protocol)
{
	if (protocol < 0 || protocol >= protocols) {
		errno = EPROTONOSUPPORT;
		return nullptr;
	}
	handle &wanted = handles_[protocol];
	if (!wanted.socket) {
		wanted.socket = open_request_socket(protocol);
		if (!wanted.socket)
			return nullptr;
	}
	if (wanted.reply_size == 0)
		wanted.reply_size = usual_reply;
	return &wanted;
}

size_t netlink_session::opened() const
{
	return static_cast<size_t>(
		std::count_if(std::begin(handles_), std::end(handles_), [](const handle &each) { return bool(each.socket); }));
}

netlink_scope::netlink_scope(netlink_session &session) : previous_(current_session)
{
	current_session = &session;
}

netlink_scope::~netlink_scope()
{
	current_session = previous_;
}

netlink_session &netlink_current()
{
	return *current_session;
}

netlink_session &netlink_home()
{
	return home_session;
}

int netlink_dump(netlink_session &session, int protocol, const netlink_message &request,
                 restart_handler restart, message_handler handle)
{
	return run_request(session, protocol, request, restart, handle);
}

int netlink_dump(int protocol, const netlink_message &request, restart_handler restart,
                 message_handler handle)
{
	return run_request(netlink_current(), protocol, request, restart, handle);
}

int netlink_dump_over(int sock, const netlink_message &request, restart_handler restart, message_handler handle,
                      size_t *reply_size)
{
	if (!request.fits()) {
		errno = EMSGSIZE;
		return -1;
	}
	// The caller's socket, lent for the request; its sequence goes on from
	// the last lent one's, so that no late reply of one is taken for another's.
	static uint32_t lent_sequence;
	static size_t lent_reply_size = usual_reply;
	netlink_session::handle lent;
	lent.socket.reset(sock);
	lent.sequence = lent_sequence;
	lent.reply_size = reply_size != nullptr ? *reply_size : lent_reply_size;
	int done = run_on(lent, request, restart, handle);
	lent_sequence = lent.sequence;
	(reply_size != nullptr ? *reply_size : lent_reply_size) = lent.reply_size;
	// A request cut short leaves its replies to the next one over the socket.
	if (lent.dirty)
		drop_leftovers(lent);
	(void)lent.socket.release();
	return done;
}

int netlink_ask(netlink_session &session, int protocol, const netlink_message &request,
                message_handler handle)
{
	return run_request(session, protocol, request, [] {}, handle);
}

int netlink_ask(int protocol, const netlink_message &request, message_handler handle)
{
	return run_request(netlink_current(), protocol, request, [] {}, handle);
}

unique_fd netlink_subscribe(int protocol, unsigned groups)
{
	unique_fd sock = open_netlink(protocol, SOCK_RAW | SOCK_NONBLOCK);
	if (!sock)
		return sock;
	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	local.nl_groups = groups;
	if (bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) < 0)
		sock.reset();
	return sock;
}

namespace {

// What notifications are read into: one buffer, grown to the largest seen.
// No dump reads into it, and a handler's own requests have theirs.
std::vector<char> notifications;

} // namespace

namespace {

// One notification read, the whole of it: its length, 0 when none waits, or
// -1 with errno.
ssize_t read_notification(int sock)
{
	// A notification cut short could not be asked for again, so each read
	// first learns the size of the next.
	char none;
	ssize_t got = recv(sock, &none, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
	if (got <= 0)
		return got;
	size_t wanted = std::max(static_cast<size_t>(got), usual_reply);
	if (notifications.size() < wanted)
		notifications.resize(wanted);
	return recv(sock, notifications.data(), notifications.size(), MSG_DONTWAIT);
}

} // namespace

int netlink_drain(int sock, bool &lost, message_handler handle)
{
	int arrived = 0;
	for (;;) {
		ssize_t got = read_notification(sock);
		if (got > 0) {
			arrived = 1;
			auto left = static_cast<size_t>(got);
			for (const auto *message = reinterpret_cast<const nlmsghdr *>(notifications.data());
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

void netlink_each_nested(const nlattr *list, function_ref<void(const nlattr *)> visit)
{
	if (list == nullptr)
		return;
	const char *at = static_cast<const char *>(netlink_payload(list));
	size_t len = netlink_payload_size(list);
	while (len >= NLA_HDRLEN) {
		const auto *attribute = reinterpret_cast<const nlattr *>(at);
		if (attribute->nla_len < NLA_HDRLEN || attribute->nla_len > len)
			return;
		visit(attribute);
		size_t step = NLA_ALIGN(attribute->nla_len);
		if (step >= len)
			return;
		at += step;
		len -= step;
	}
}
