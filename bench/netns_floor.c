/*
 * The floor of sniffwatch -n on a host: in plain C, what a survey of every
 * namespace cannot do without, and nothing else. Once: the walk of /proc
 * (each thread's namespace, each descriptor's link). In each namespace given:
 * setns, then the dumps the survey makes there (links, packet sockets with
 * their filters and memberships, qdiscs, nftables rules, the packet, netlink
 * and AF_XDP socket inodes), each read to its end over one socket of each
 * protocol, and back home. Nothing is printed.
 *
 *   netns_floor DIR   (each namespace file in DIR, such as /run/netns)
 *   netns_floor -a    (the dumps of -a in the current namespace alone)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/netlink_diag.h>
#include <linux/packet_diag.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/xdp_diag.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static char buffer[65536];

static void dump(int sock, void *request, size_t length)
{
	struct nlmsghdr *header = request;
	header->nlmsg_len = length;
	header->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	header->nlmsg_seq++;
	if (send(sock, request, length, 0) < 0)
		return;
	for (;;) {
		ssize_t got = recv(sock, buffer, sizeof buffer, 0);
		if (got <= 0)
			return;
		for (struct nlmsghdr *m = (void *)buffer; NLMSG_OK(m, (size_t)got); m = NLMSG_NEXT(m, got))
			if (m->nlmsg_type == NLMSG_DONE || m->nlmsg_type == NLMSG_ERROR)
				return;
	}
}

struct link_request { struct nlmsghdr h; struct ifinfomsg i; struct nlattr a; __u32 mask; };
struct tc_request { struct nlmsghdr h; struct tcmsg t; };
struct nft_request { struct nlmsghdr h; struct nfgenmsg g; };
struct packet_request { struct nlmsghdr h; struct packet_diag_req p; };
struct netlink_request { struct nlmsghdr h; struct netlink_diag_req n; };
struct xdp_request { struct nlmsghdr h; struct xdp_diag_req x; };

static void survey_here(void)
{
	int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	int diag = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
	int filter = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
	struct link_request links = {.h.nlmsg_type = RTM_GETLINK, .a = {8, IFLA_EXT_MASK}, .mask = RTEXT_FILTER_SKIP_STATS};
	dump(route, &links, sizeof links);
	struct packet_request packets = {.h.nlmsg_type = SOCK_DIAG_BY_FAMILY, .p.sdiag_family = AF_PACKET,
	                                 .p.pdiag_show = PACKET_SHOW_MCLIST | PACKET_SHOW_INFO | PACKET_SHOW_FILTER};
	dump(diag, &packets, sizeof packets);
	struct tc_request qdiscs = {.h.nlmsg_type = RTM_GETQDISC};
	dump(route, &qdiscs, sizeof qdiscs);
	struct nft_request rules = {.h.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETRULE};
	dump(filter, &rules, sizeof rules);
	struct packet_request inodes = {.h.nlmsg_type = SOCK_DIAG_BY_FAMILY, .p.sdiag_family = AF_PACKET};
	dump(diag, &inodes, sizeof inodes);
	struct netlink_request netlinks = {.h.nlmsg_type = SOCK_DIAG_BY_FAMILY, .n.sdiag_family = AF_NETLINK,
	                                   .n.sdiag_protocol = NDIAG_PROTO_ALL};
	dump(diag, &netlinks, sizeof netlinks);
	struct xdp_request xdps = {.h.nlmsg_type = SOCK_DIAG_BY_FAMILY, .x.sdiag_family = AF_XDP};
	dump(diag, &xdps, sizeof xdps);
	close(route);
	close(diag);
	close(filter);
}

static void walk_proc(void)
{
	DIR *proc = opendir("/proc");
	struct dirent *entry;
	char path[600], target[64];
	while ((entry = readdir(proc)) != NULL) {
		if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
			continue;
		snprintf(path, sizeof path, "/proc/%s/task", entry->d_name);
		DIR *tasks = opendir(path);
		struct dirent *task;
		struct stat about;
		while (tasks != NULL && (task = readdir(tasks)) != NULL) {
			if (task->d_name[0] == '.')
				continue;
			snprintf(path, sizeof path, "/proc/%s/task/%s/ns/net", entry->d_name, task->d_name);
			stat(path, &about);
		}
		if (tasks != NULL)
			closedir(tasks);
		snprintf(path, sizeof path, "/proc/%s/fd", entry->d_name);
		int fds = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		DIR *list = fds < 0 ? NULL : fdopendir(fds);
		struct dirent *fd;
		while (list != NULL && (fd = readdir(list)) != NULL)
			if (fd->d_name[0] != '.')
				readlinkat(fds, fd->d_name, target, sizeof target);
		if (list != NULL)
			closedir(list);
	}
	closedir(proc);
}

int main(int argc, char **argv)
{
	if (argc == 2 && strcmp(argv[1], "-a") == 0) {
		survey_here();
		return 0;
	}
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	walk_proc();
	survey_here();
	if (argc != 2)
		return 2;
	DIR *names = opendir(argv[1]);
	struct dirent *name;
	while (names != NULL && (name = readdir(names)) != NULL) {
		if (name->d_name[0] == '.')
			continue;
		int netns = openat(dirfd(names), name->d_name, O_RDONLY | O_CLOEXEC);
		if (netns < 0 || setns(netns, CLONE_NEWNET) < 0) {
			perror(name->d_name);
			return 1;
		}
		close(netns);
		survey_here();
		if (setns(home, CLONE_NEWNET) < 0)
			return 1;
	}
	return 0;
}
