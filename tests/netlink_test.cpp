// The netlink room in-process, against the kernel of the test's own network
// namespace: what a request is built as, what a dump does when its handler
// stops or asks again, which socket a request goes through.
#include <cerrno>
#include <cstring>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

#include <gtest/gtest.h>

#include "netlink.h"

namespace {

// The offset counts from the start of the netlink header, not from the payload, so callers add the
// header and family header sizes themselves. Nothing checks it against the message length, and the
// pointer is good only while the message lives.
const nlattr *attribute_at(const netlink_message &message, size_t offset)
{
	return reinterpret_cast<const nlattr *>(reinterpret_cast<const char *>(message.header()) + offset);
}

// AF_UNSPEC asks for the links of every family, and the filter mask has the kernel leave out the
// statistics, which keeps each reply small.
netlink_message link_dump()
{
	ifinfomsg link{};
	link.ifi_family = AF_UNSPEC;
	netlink_message request = make_dump_request(RTM_GETLINK, link);
	request.put_u32(IFLA_EXT_MASK, RTEXT_FILTER_SKIP_STATS);
	return request;
}

TEST(NetlinkMessage, LaysOutAttributesAlignedAndNestsAroundTheirOwn)
{
	netlink_message message(RTM_GETLINK, NLM_F_REQUEST);
	ifinfomsg link{};
	ASSERT_TRUE(message.put_header(link));
	// With a 16-byte netlink header and a 16-byte ifinfomsg, the first attribute starts at 32.
	const size_t first = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof link);
	ASSERT_TRUE(message.put_string(IFLA_IFNAME, "abc")); // 4 + 4 bytes
	nlattr *nest = message.nest_start(IFLA_LINKINFO);
	ASSERT_NE(nest, nullptr);
	ASSERT_TRUE(message.put_string(IFLA_INFO_KIND, "veth")); // 4 + 5, padded to 12
	message.nest_end(nest);
	ASSERT_TRUE(message.put_u32(IFLA_MASTER, 7));
	EXPECT_TRUE(message.fits());

	EXPECT_EQ(attribute_at(message, first)->nla_len, NLA_HDRLEN + 4);
	// The name took 8 bytes, so the nest starts at 40. It spans 16, its own header and the padded
	// 12 inside, which puts the master attribute at 56 and the message's end at 64.
	const nlattr *nested = attribute_at(message, first + 8);
	EXPECT_EQ(nested->nla_type, IFLA_LINKINFO | NLA_F_NESTED);
	EXPECT_EQ(nested->nla_len, NLA_HDRLEN + 12);
	const nlattr *master = attribute_at(message, first + 8 + 16);
	EXPECT_EQ(master->nla_type, IFLA_MASTER);
	EXPECT_EQ(netlink_u32(master, 0), 7U);
	EXPECT_EQ(message.header()->nlmsg_len, first + 8 + 16 + 8);
}

TEST(NetlinkMessage, AnAttributeWithoutRoomPutsNothingAndIsNeverSent)
{
	netlink_message message = link_dump();
	uint32_t before = message.header()->nlmsg_len;
	// One byte more than the room left once the attribute's own header is counted.
	std::vector<char> large(netlink_message::capacity - before - NLA_HDRLEN + 1, 'x');
	EXPECT_FALSE(message.put(IFLA_IFALIAS, large.data(), large.size()));
	EXPECT_EQ(message.header()->nlmsg_len, before);
	// Nor does anything after it, though it would fit.
	EXPECT_FALSE(message.put_u32(IFLA_MASTER, 1));
	EXPECT_EQ(message.nest_start(IFLA_LINKINFO), nullptr);
	EXPECT_FALSE(message.fits());

	netlink_session session;
	int handled = 0;
	errno = 0;
	EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, message, [] {},
	                       [&handled](const nlmsghdr *) { return ++handled, 0; }),
	          -1);
	EXPECT_EQ(errno, EMSGSIZE);
	EXPECT_EQ(handled, 0);
	// No socket was made: the oversized message is refused before the session opens one.
	EXPECT_EQ(session.opened(), 0U);
}

TEST(NetlinkDump, OneSocketServesEveryRequestEvenAfterAHandlerStopped)
{
	netlink_session session;
	int seen = 0;
	auto stop_at_first = [&seen](const nlmsghdr *message) {
		seen += message->nlmsg_type == RTM_NEWLINK;
		// The caller must get this errno back, whatever the dump does after the handler stops.
		errno = ECANCELED;
		return -1;
	};
	EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, link_dump(), [] {}, stop_at_first), -1);
	EXPECT_EQ(errno, ECANCELED);
	EXPECT_EQ(seen, 1);
	// What the kernel still had to send was read off: the next dump gets
	// its own replies whole.
	for (int round = 0; round < 3; round++) {
		int links = 0;
		// The first callback clears the count, so that a dump begun again does not add to links
		// already counted.
		EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, link_dump(), [&links] { links = 0; },
		                       [&links](const nlmsghdr *message) {
			                       links += message->nlmsg_type == RTM_NEWLINK;
			                       return 0;
		                       }),
		          0);
		// Every network namespace has at least its loopback link.
		EXPECT_GE(links, 1);
	}
	EXPECT_EQ(session.opened(), 1U);
}

TEST(NetlinkDump, ADumpAskedWhileAnotherIsReadLeavesItWhole)
{
	netlink_session session;
	std::vector<int> outer, inner;
	// The handler returned holds a reference to the vector, which must outlive it.
	auto collect = [](std::vector<int> &into) {
		return [&into](const nlmsghdr *message) {
			if (message->nlmsg_type == RTM_NEWLINK)
				into.push_back(static_cast<const ifinfomsg *>(NLMSG_DATA(message))->ifi_index);
			return 0;
		};
	};
	auto inner_collect = collect(inner);
	auto outer_collect = collect(outer);
	bool asked = false;
	auto outer_handler = [&](const nlmsghdr *message) {
		if (!asked) {
			// Set before the inner dump, so that only the outer dump's first message asks for one.
			asked = true;
			EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, link_dump(), [&] { inner.clear(); },
			                       inner_collect),
			          0);
		}
		// The message is read after the inner dump has run, so that dump must not have overwritten
		// the buffer it lies in.
		return outer_collect(message);
	};
	EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, link_dump(), [&] { outer.clear(); }, outer_handler),
	          0);
	EXPECT_FALSE(outer.empty());
	// Same links in the same order: a reply lost, or delivered to the wrong dump, would make the
	// two differ.
	EXPECT_EQ(outer, inner);
}

// The kernel drops without a word a link request too short for its family
// header: the wait for its reply ends, and the socket serves the next one.
TEST(NetlinkDump, AReplyThatNeverComesEndsTheWait)
{
	netlink_session session;
	netlink_message unanswered(RTM_GETLINK, 0);
	errno = 0;
	EXPECT_EQ(netlink_ask(session, NETLINK_ROUTE, unanswered, [](const nlmsghdr *) { return 0; }), -1);
	EXPECT_EQ(errno, ETIMEDOUT);
	int links = 0;
	EXPECT_EQ(netlink_dump(session, NETLINK_ROUTE, link_dump(), [&links] { links = 0; },
	                       [&links](const nlmsghdr *) { return ++links, 0; }),
	          0);
	EXPECT_GE(links, 1);
}

TEST(NetlinkScope, RequestsGoThroughTheCurrentSession)
{
	netlink_session entered;
	EXPECT_EQ(&netlink_current(), &netlink_home());
	{
		// The session is current only until the closing brace, where the scope's end brings the
		// home session back.
		netlink_scope scope(entered);
		EXPECT_EQ(&netlink_current(), &entered);
		int links = 0;
		// No session is passed here, so the socket counted in the entered session below shows
		// which one the request used.
		EXPECT_EQ(netlink_dump(NETLINK_ROUTE, link_dump(), [&links] { links = 0; },
		                       [&links](const nlmsghdr *) { return ++links, 0; }),
		          0);
		EXPECT_GE(links, 1);
		EXPECT_EQ(entered.opened(), 1U);
	}
	EXPECT_EQ(&netlink_current(), &netlink_home());
}

} // namespace
