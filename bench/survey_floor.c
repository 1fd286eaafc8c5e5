/*
 * The floor of the survey (-a) for the host-taps benchmark: the dumps it
 * cannot do without, in plain C, each walked to its end and its messages'
 * attributes visited, nothing printed: the links (RTM_GETLINK, without
 * their statistics), the packet
 * sockets (SOCK_DIAG_BY_FAMILY for AF_PACKET), the qdiscs (RTM_GETQDISC)
 * and the nftables rules (NFT_MSG_GETRULE). One socket a protocol.
 */
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/packet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[1 << 16];
static unsigned long attributes_seen;

static void visit(const struct nlmsghdr *message, size_t header)
{
	size_t at = NLMSG_LENGTH(header);
	while (at + sizeof(struct nlattr) <= message->nlmsg_len) {
		const struct nlattr *attribute = (const struct nlattr *)((const char *)message + NLMSG_ALIGN(at));
		if (attribute->nla_len < sizeof *attribute)
			break;
		attributes_seen++;
		at = NLMSG_ALIGN(at) + NLA_ALIGN(attribute->nla_len);
	}
}

static int dump(int protocol, void *request, size_t length, size_t header)
{
	int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
	if (fd < 0 || send(fd, request, length, 0) < 0) {
		perror("netlink");
		return 1;
	}
	for (;;) {
		ssize_t got = recv(fd, buffer, sizeof buffer, 0);
		if (got < 0) {
			perror("recv");
			return 1;
		}
		for (struct nlmsghdr *message = (struct nlmsghdr *)buffer; NLMSG_OK(message, (size_t)got);
		     message = NLMSG_NEXT(message, got)) {
			if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
				close(fd);
				return 0;
			}
			visit(message, header);
		}
	}
}

int main(void)
{
	/* Without the statistics, as the survey asks: they are most of each message. */
	struct {
		struct nlmsghdr header;
		struct ifinfomsg info;
		struct nlattr mask_header;
		unsigned mask;
	} links = {{sizeof links, RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, 1, 0}, {.ifi_family = AF_UNSPEC},
	           {NLA_HDRLEN + sizeof(unsigned), IFLA_EXT_MASK}, RTEXT_FILTER_SKIP_STATS};
	struct {
		struct nlmsghdr header;
		struct packet_diag_req diag;
	} sockets = {{sizeof sockets, SOCK_DIAG_BY_FAMILY, NLM_F_REQUEST | NLM_F_DUMP, 2, 0},
	             {.sdiag_family = AF_PACKET, .pdiag_show = PACKET_SHOW_INFO | PACKET_SHOW_MCLIST | PACKET_SHOW_FILTER}};
	struct {
		struct nlmsghdr header;
		struct tcmsg tc;
	} qdiscs = {{sizeof qdiscs, RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 3, 0}, {.tcm_family = AF_UNSPEC}};
	struct {
		struct nlmsghdr header;
		struct nfgenmsg nf;
	} rules = {{sizeof rules, (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, 4, 0},
	           {.nfgen_family = AF_UNSPEC, .version = NFNETLINK_V0}};
	if (dump(NETLINK_ROUTE, &links, sizeof links, sizeof links.info) ||
	    dump(NETLINK_SOCK_DIAG, &sockets, sizeof sockets, sizeof(struct packet_diag_msg)) ||
	    dump(NETLINK_ROUTE, &qdiscs, sizeof qdiscs, sizeof qdiscs.tc) ||
	    dump(NETLINK_NETFILTER, &rules, sizeof rules, sizeof rules.nf))
		return 1;
	return attributes_seen == 0;
}
