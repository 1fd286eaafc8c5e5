// The attribution of a namespace's sockets and taps to its links, in-process
// from model values: what receives every link's frames is the namespace's,
// once, whatever the number of links.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/if_ether.h>

#include "model/attribution.h"
#include "model/host.h"
#include "model_values.h"

namespace {

packet_socket socket_of(unsigned long long inode, int ifindex, unsigned protocol, int pid)
{
	packet_socket socket;
	socket.inode = inode;
	socket.uid = 0;
	socket.protocol = protocol;
	socket.ifindex = ifindex;
	socket.traffic = protocol == ETH_P_ALL;
	socket.processes = {process(pid, "holder")};
	return socket;
}

link_tap rule_tap(int ifindex, unsigned group)
{
	link_tap tap;
	tap.kind = tap_kind::nflog;
	tap.ifindex = ifindex;
	tap.group = group;
	return tap;
}

std::vector<net_link> links_of(int count)
{
	std::vector<net_link> links;
	for (int ifindex = 1; ifindex <= count; ifindex++)
		links.push_back(link(ifindex, std::to_string(ifindex)));
	return links;
}

// Unbound sockets (one of them promiscuous on link 2, one of no protocol,
// which receives nothing), a socket bound to link 2, a rule tied to no link
// and one of link 3: on 1, 3 and 1,000 links, the namespace's every link list
// is the same two sockets and one rule, in the sockets' order, and each
// link lists its own alone.
TEST(Attribution, CapturesOfEveryLinkAreTheNamespacesOnce)
{
	std::vector<packet_socket> sockets = {socket_of(30, 0, ETH_P_ALL, 300), socket_of(10, 0, ETH_P_ARP, 100),
	                                      socket_of(20, 2, ETH_P_ALL, 200), socket_of(40, 0, 0, 50)};
	sockets[0].promiscuous = {{2, 1}};
	std::vector<link_tap> taps = {rule_tap(0, 5), rule_tap(3, 7)};
	for (int count : {1, 3, 1000}) {
		SCOPED_TRACE(count);
		std::vector<net_link> links = links_of(count);
		links[0].promiscuity = 0;
		if (count > 1)
			links[1].promiscuity = 1;
		attribute_holders(links, sockets, {}, taps);
		std::vector<link_capture> every_link = every_link_captures(sockets, taps);

		ASSERT_EQ(every_link.size(), 3U);
		EXPECT_EQ(every_link[0].inode, 10U);
		EXPECT_FALSE(every_link[0].traffic);
		EXPECT_EQ(every_link[1].inode, 30U);
		EXPECT_TRUE(every_link[1].traffic);
		// Promiscuous on some link, which its holder names.
		EXPECT_TRUE(every_link[1].promiscuous);
		EXPECT_FALSE(every_link[0].promiscuous);
		ASSERT_TRUE(every_link[2].tap);
		EXPECT_EQ(every_link[2].tap->group, 5U);
		for (const link_capture &capture : every_link)
			EXPECT_TRUE(capture.every_link);

		size_t listed = 0;
		for (const net_link &l : links) {
			listed += l.captures.size();
			for (const link_capture &capture : l.captures)
				EXPECT_FALSE(capture.every_link) << l.name;
		}
		// Socket 20 on link 2 and the rule of link 3, where there are such links.
		EXPECT_EQ(listed, count >= 3 ? 2U : 0U);
		if (count >= 3) {
			ASSERT_EQ(links[1].captures.size(), 1U);
			EXPECT_EQ(links[1].captures[0].inode, 20U);
			ASSERT_EQ(links[1].holders.size(), 1U);
			EXPECT_EQ(links[1].holders[0].inode, 30U);
			ASSERT_EQ(links[2].captures.size(), 1U);
			EXPECT_EQ(links[2].captures[0].tap->group, 7U);
		}
	}
}

} // namespace
