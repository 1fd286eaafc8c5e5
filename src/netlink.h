#ifndef SNIFFWATCH_NETLINK_H
#define SNIFFWATCH_NETLINK_H

// Netlink by hand: one dump loop and attribute tables, shared by everything
// that asks the kernel for a table.
//
// netlink_dump opens a socket of the given protocol in the caller's network
// namespace, sends request (a whole message, NLM_F_REQUEST | NLM_F_DUMP set by
// the caller) and hands each reply message to handle until the kernel's
// NLMSG_DONE; for a request without NLM_F_DUMP, its one reply. It returns 0
// when the dump completed, or -1 with errno set: by a failed system call, by
// the kernel's error reply, EINTR when the kernel says the table changed
// mid-dump (the caller starts again), or by handle returning -1. Each read
// first learns the size of what comes next, so that no message is too long.

#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <string>
#include <type_traits>

#include "unique_fd.h"

// A borrowed callable: handle(message) returns 0 to go on, -1 to stop.
class message_handler {
public:
	// A temporary lambda lives until the call it is passed to returns.
	template <class Function>
		requires(!std::is_same_v<std::remove_cvref_t<Function>, message_handler>)
	// NOLINTNEXTLINE(google-explicit-constructor,bugprone-forwarding-reference-overload)
	message_handler(Function &&function) // cppcheck-suppress noExplicitConstructor
		: object_(const_cast<void *>(static_cast<const void *>(&function))),
		  call_([](void *object, const nlmsghdr *message) {
			  return (*static_cast<std::remove_reference_t<Function> *>(object))(message);
		  })
	{
	}
	int operator()(const nlmsghdr *message) const { return call_(object_, message); }

private:
	void *object_;
	int (*call_)(void *, const nlmsghdr *);
};

int netlink_dump(int protocol, nlmsghdr *request, message_handler handle);
// The same over a socket the caller keeps, which answers in the namespace it
// was made in wherever its caller is now.
int netlink_dump_over(int sock, nlmsghdr *request, message_handler handle);

// A dump request of the given type: the header, then the family's own fixed
// part, as one message.
template <class Body> struct dump_request {
	nlmsghdr header;
	Body body;
};

template <class Body> dump_request<Body> make_dump_request(uint16_t type, const Body &body)
{
	dump_request<Body> request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = type;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.body = body;
	return request;
}

// A non-blocking socket of protocol subscribed to the multicast groups, in
// the caller's network namespace; not valid, with errno, on failure.
unique_fd netlink_subscribe(int protocol, unsigned groups);

// Reads every notification waiting on a subscribed socket and hands each to
// handle. Returns 1 when at least one arrived, 0 when none, -1 with errno on
// a failure or when handle returns -1. Sets lost when the kernel dropped
// some for want of room (ENOBUFS): only a new survey then tells what changed.
int netlink_drain(int sock, bool &lost, message_handler handle);

// An attribute table: table[type] for each attribute whose type is at most
// max, null for the rest; an attribute cut short ends the walk.
void netlink_attributes(const void *data, size_t len, const nlattr *table[], unsigned max);
// The attributes after a message's fixed header of header_size bytes.
void netlink_message_attributes(const nlmsghdr *message, size_t header_size, const nlattr *table[],
                                unsigned max);
// The attributes nested in one.
void netlink_nested(const nlattr *attribute, const nlattr *table[], unsigned max);

const void *netlink_payload(const nlattr *attribute);
size_t netlink_payload_size(const nlattr *attribute);
// An integer attribute of the given size, or fallback when it is absent or short.
unsigned long netlink_u32(const nlattr *attribute, unsigned long fallback);
unsigned netlink_u16(const nlattr *attribute, unsigned fallback);
// A string attribute up to its NUL, at most max_length bytes, into text;
// empty when absent.
void netlink_string(const nlattr *attribute, size_t max_length, std::string &text);

#endif
