/*
 * A capture program's part, for the survey's tests: opens one packet socket,
 * adds a promiscuous membership on each named link, takes COMM as its command
 * name, prints the socket's inode and leaves the socket to PROCESSES children
 * (1 by default) that hold it until they are killed, then exits.
 *
 *   promisc_holder [-n PROCESSES] [-p FIRST_PID] [-t] COMM IFNAME...
 *
 * -p asks for the children's pids (FIRST_PID, FIRST_PID + 1, ...) through the
 * pid namespace's ns_last_pid, so that a test run in a pid namespace of its
 * own knows them in advance. -t adds each membership twice with different
 * addresses: two entries, two units of the link's count.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static void fail(const char *what)
{
	perror(what);
	exit(1);
}

static void add_membership(int sock, const char *ifname, unsigned char address)
{
	struct packet_mreq request;
	memset(&request, 0, sizeof request);
	request.mr_ifindex = (int)if_nametoindex(ifname);
	if (request.mr_ifindex == 0)
		fail(ifname);
	request.mr_type = PACKET_MR_PROMISC;
	request.mr_alen = address ? 1 : 0;
	request.mr_address[0] = address;
	if (setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &request, sizeof request) < 0)
		fail("PACKET_ADD_MEMBERSHIP");
}

int main(int argc, char *argv[])
{
	int processes = 1, first_pid = 0, twice = 0, option;
	while ((option = getopt(argc, argv, "n:p:t")) != -1) {
		switch (option) {
		case 'n':
			processes = atoi(optarg);
			break;
		case 'p':
			first_pid = atoi(optarg);
			break;
		case 't':
			twice = 1;
			break;
		default:
			return 2;
		}
	}
	if (argc - optind < 2) {
		fprintf(stderr, "usage: promisc_holder [-n PROCESSES] [-p FIRST_PID] [-t] COMM IFNAME...\n");
		return 2;
	}

	int sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
	if (sock < 0)
		fail("socket");
	for (int i = optind + 1; i < argc; i++) {
		add_membership(sock, argv[i], 0);
		if (twice)
			add_membership(sock, argv[i], 1);
	}
	if (prctl(PR_SET_NAME, argv[optind]) < 0)
		fail("PR_SET_NAME");
	struct stat about;
	if (fstat(sock, &about) < 0)
		fail("fstat");

	for (int i = 0; i < processes; i++) {
		if (first_pid > 0) {
			FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
			if (last == NULL || fprintf(last, "%d", first_pid + i - 1) < 0 || fclose(last) != 0)
				fail("ns_last_pid");
		}
		pid_t child = fork();
		if (child < 0)
			fail("fork");
		if (child == 0) {
			if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
			    !freopen("/dev/null", "w", stderr))
				_exit(1);
			for (;;)
				pause();
		}
		if (first_pid > 0 && child != first_pid + i) {
			fprintf(stderr, "promisc_holder: got pid %d, not %d\n", (int)child, first_pid + i);
			return 1;
		}
	}
	printf("%llu\n", (unsigned long long)about.st_ino);
	return 0;
}
