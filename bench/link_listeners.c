/*
 * What a link notification costs the kernel for each socket that listens
 * to link notifications in another network namespace, as the watch's own
 * socket in each namespace it watches does: the kernel hands a notification
 * to its listeners by walking one list of every subscribed socket of the
 * protocol, of every namespace, whichever namespace the change is in.
 *
 *   link_listeners hold COUNT
 *     makes COUNT network namespaces, each with one NETLINK_ROUTE socket
 *     subscribed to RTNLGRP_LINK and RTNLGRP_TC (as the watch's are), says
 *     "ready" on standard output and holds them until it is killed.
 *   link_listeners flip COUNT LINK CHANGES
 *     the same COUNT listeners, then CHANGES flips of IFF_PROMISC of LINK
 *     (SIOCSIFFLAGS, 1 ms apart) with no one reading in LINK's namespace;
 *     prints the median and 90th percentile of the request's time in µs:
 *       flip COUNT MEDIAN_US P90_US
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

static void listen_elsewhere(long count)
{
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (home < 0)
		fail("open /proc/self/ns/net");
	for (long i = 0; i < count; i++) {
		if (unshare(CLONE_NEWNET) != 0)
			fail("unshare");
		int sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
		struct sockaddr_nl address = {.nl_family = AF_NETLINK, .nl_groups = RTMGRP_LINK | RTMGRP_TC};
		if (sock < 0 || bind(sock, (struct sockaddr *)&address, sizeof address) != 0)
			fail("netlink socket");
		if (setns(home, CLONE_NEWNET) != 0)
			fail("setns");
	}
	close(home);
}

static long long now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (long long)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int by_value(const void *a, const void *b)
{
	long long x = *(const long long *)a, y = *(const long long *)b;
	return x < y ? -1 : x > y;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "hold") == 0) {
		listen_elsewhere(atol(argv[2]));
		puts("ready");
		fflush(stdout);
		for (;;)
			pause();
	}
	if (argc != 5 || strcmp(argv[1], "flip") != 0 || strlen(argv[3]) >= IFNAMSIZ) {
		fprintf(stderr, "usage: link_listeners hold COUNT | flip COUNT LINK CHANGES\n");
		return 2;
	}
	long count = atol(argv[2]), changes = atol(argv[4]);
	if (changes < 1)
		return 2;
	listen_elsewhere(count);
	int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	struct ifreq request;
	memset(&request, 0, sizeof request);
	strcpy(request.ifr_name, argv[3]);
	if (sock < 0 || ioctl(sock, SIOCGIFFLAGS, &request) != 0)
		fail("SIOCGIFFLAGS");
	long long *took = calloc((size_t)changes, sizeof *took);
	if (took == NULL)
		fail("calloc");
	for (long i = 0; i < changes; i++) {
		request.ifr_flags ^= IFF_PROMISC;
		long long before = now_ns();
		if (ioctl(sock, SIOCSIFFLAGS, &request) != 0)
			fail("SIOCSIFFLAGS");
		took[i] = now_ns() - before;
		usleep(1000);
	}
	qsort(took, (size_t)changes, sizeof *took, by_value);
	printf("flip %ld %.1f %.1f\n", count, took[changes / 2] / 1e3, took[changes * 9 / 10] / 1e3);
	return 0;
}
