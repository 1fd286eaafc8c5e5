#ifndef SNIFFWATCH_NETLINK_H
#define SNIFFWATCH_NETLINK_H

// Netlink by hand, in one place: the handles a run's requests go through,
// one dump loop, checked request building and attribute tables.
//
// Handles. A netlink socket answers for the network namespace it was opened
// in, so each namespace has one session: one socket per protocol, opened on
// the first request of that protocol, serving every later one until the
// session goes. Requests go through the current session: the tool's own
// namespace's, which lasts the run, or the one a netlink_scope made current
// while the caller is inside another namespace.
//
// Replies. Each read takes what the kernel sends at once into a buffer of
// the size the handle has learnt, with no peek first, so a dump costs as
// many reads as the kernel sends. A message larger than the buffer (a link
// with hundreds of alternative names makes one of more than 64 KiB) comes
// cut short: the rest of that reply is read and dropped, the buffer grows to
// the size the kernel said, and the request is sent again. Each dump has a
// buffer of its own, so a dump made while another is being read overwrites
// nothing of it.
//
// Dumps. netlink_dump starts a dump again, from restart(), while the kernel
// marks it NLM_F_DUMP_INTR (the table changed under it), for as long as a
// user's churn could reasonably keep it so and never longer: a few dozen
// times within a couple of seconds. It returns 0 when the dump completed, or
// -1 with errno: by a failed system call, the kernel's error reply, EINTR
// when the table never held still, EMSGSIZE for a request that did not fit
// its message, ETIMEDOUT when a reply did not come within five seconds, or
// by handle returning -1. Every message is sent as a request
// (NLM_F_REQUEST), as the kernel answers nothing else.

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <string>
#include <type_traits>

#include "unique_fd.h"

// A borrowed callable: it lives until the call it is passed to returns.
template <class Signature> class function_ref;
template <class Result, class... Arguments> class function_ref<Result(Arguments...)> {
public:
	template <class Function>
		requires(!std::is_same_v<std::remove_cvref_t<Function>, function_ref>)
	// NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
	function_ref(Function &&function) // cppcheck-suppress noExplicitConstructor
		: object_(const_cast<void *>(static_cast<const void *>(&function))),
		  call_([](void *object, Arguments... arguments) -> Result {
			  return (*static_cast<std::remove_reference_t<Function> *>(object))(arguments...);
		  })
	{
	}
	Result operator()(Arguments... arguments) const { return call_(object_, arguments...); }

private:
	void *object_;
	Result (*call_)(void *, Arguments...);
};

// handle(message) returns 0 to go on, -1 to stop.
using message_handler = function_ref<int(const nlmsghdr *)>;
// Called before a dump is read again from its start: what the handler
// gathered is to be dropped.
using restart_handler = function_ref<void()>;

// A request under construction, in the shape of libmnl's builder: the
// header, the family's fixed part, then attributes, nests of them among
// them. Every put checks the room left; one that does not fit puts nothing
// and marks the message, which is then never sent.
class netlink_message {
public:
	static constexpr size_t capacity = 512;

	netlink_message(uint16_t type, uint16_t flags);
	// The family's fixed part, right after the header; once, before any
	// attribute.
	template <class Body> bool put_header(const Body &body)
	{
		static_assert(std::is_trivially_copyable_v<Body>);
		return put_raw(&body, sizeof body);
	}
	bool put(uint16_t type, const void *data, size_t length);
	bool put_u32(uint16_t type, uint32_t value);
	bool put_string(uint16_t type, const char *text);
	// A nest: the attributes put until its end are inside it; null when
	// there is no room (the end is then to be skipped).
	nlattr *nest_start(uint16_t type);
	void nest_end(nlattr *nest);

	bool fits() const { return fits_; }
	nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(bytes_); }
	const nlmsghdr *header() const { return reinterpret_cast<const nlmsghdr *>(bytes_); }

private:
	bool put_raw(const void *data, size_t length);
	alignas(nlmsghdr) unsigned char bytes_[capacity] = {};
	bool fits_ = true;
};

// The request for a whole table: type with NLM_F_REQUEST | NLM_F_DUMP and
// the family's fixed part.
template <class Body> netlink_message make_dump_request(uint16_t type, const Body &body)
{
	netlink_message request(type, NLM_F_REQUEST | NLM_F_DUMP);
	request.put_header(body);
	return request;
}

// One socket per protocol of one namespace, opened on first use.
class netlink_session {
public:
	static constexpr int protocols = 32; // MAX_LINKS

	struct handle {
		unique_fd socket;
		uint32_t sequence = 0;
		size_t reply_size = 0; // what a read takes at once, as learnt
		bool busy = false;     // a dump of it is being read
		bool dirty = false;    // replies to an earlier request may still wait
	};

	netlink_session() = default;
	netlink_session(const netlink_session &) = delete;
	netlink_session &operator=(const netlink_session &) = delete;

	// The protocol's handle, its socket opened in the current namespace the
	// first time; null, with errno, when it cannot be.
	handle *open(int protocol);
	// The sockets opened so far, to count what a run costs.
	size_t opened() const;

private:
	handle handles_[protocols];
};

// The session that requests use while it lives: the one of the namespace
// the caller has just entered. The one it replaced comes back when it goes.
class netlink_scope {
public:
	explicit netlink_scope(netlink_session &session);
	~netlink_scope();
	netlink_scope(const netlink_scope &) = delete;
	netlink_scope &operator=(const netlink_scope &) = delete;

private:
	netlink_session *previous_;
};

// The current session, and the tool's own namespace's, which a caller inside
// another namespace may still ask through.
netlink_session &netlink_current();
netlink_session &netlink_home();

// A dump of the current namespace's table, started again from restart()
// while it is interrupted.
int netlink_dump(int protocol, const netlink_message &request, restart_handler restart,
                 message_handler handle);
int netlink_dump(netlink_session &session, int protocol, const netlink_message &request,
                 restart_handler restart, message_handler handle);
// The same over a socket the caller keeps, which answers in the namespace it
// was made in wherever its caller is now. With reply_size, a read takes that
// much at once, grown (and kept so) when a reply did not fit: the kernel
// makes each reply of the socket as large as the largest read ever made of
// it, in a buffer of its own for each dump, so a socket asked often for a
// short list is best read in small reads. Without it, in reads of the size
// learnt by every such call.
int netlink_dump_over(int sock, const netlink_message &request, restart_handler restart, message_handler handle,
                      size_t *reply_size = nullptr);
// A request with one reply (no NLM_F_DUMP), handed to handle.
int netlink_ask(int protocol, const netlink_message &request, message_handler handle);
int netlink_ask(netlink_session &session, int protocol, const netlink_message &request,
                message_handler handle);

// A non-blocking socket of protocol subscribed to the multicast groups, in
// the caller's network namespace; not valid, with errno, on failure.
unique_fd netlink_subscribe(int protocol, unsigned groups);

// Reads every notification waiting on a subscribed socket and hands each to
// handle. Returns 1 when at least one arrived, 0 when none, -1 with errno on
// a failure or when handle returns -1. Sets lost when the kernel dropped
// some for want of room (ENOBUFS): only a new survey then tells what
// changed. A notification cannot be asked for again, so here each read
// first learns the size of the next.
int netlink_drain(int sock, bool &lost, message_handler handle);

// An attribute table: table[type] for each attribute whose type is at most
// max, null for the rest; an attribute cut short ends the walk.
void netlink_attributes(const void *data, size_t len, const nlattr *table[], unsigned max);
// The attributes after a message's fixed header of header_size bytes.
void netlink_message_attributes(const nlmsghdr *message, size_t header_size, const nlattr *table[],
                                unsigned max);
// The attributes nested in one.
void netlink_nested(const nlattr *attribute, const nlattr *table[], unsigned max);
// Each attribute nested in list, in order, whatever its type.
void netlink_each_nested(const nlattr *list, function_ref<void(const nlattr *)> visit);

const void *netlink_payload(const nlattr *attribute);
size_t netlink_payload_size(const nlattr *attribute);
// An integer attribute of the given size, or fallback when it is absent or short.
unsigned long netlink_u32(const nlattr *attribute, unsigned long fallback);
unsigned netlink_u16(const nlattr *attribute, unsigned fallback);
// A string attribute up to its NUL, at most max_length bytes, into text;
// empty when absent.
void netlink_string(const nlattr *attribute, size_t max_length, std::string &text);

#endif
