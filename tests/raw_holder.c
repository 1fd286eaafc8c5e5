/*
 * Raw IP sockets for the survey's tests.
 *
 *   raw_holder [-b NETNS] -p PID COMM SOCKET...
 *                                      a child of pid PID, named COMM, opens
 *                                      each SOCKET, FAMILY:PROTOCOL[@ADDRESS]
 *                                      (4:6, 6:58@::1), and holds them until
 *                                      killed, once they are open living in
 *                                      the network namespace of the file
 *                                      NETNS when given; the program prints
 *                                      their inodes, one a line, and exits
 *   raw_holder -s                      opens a raw TCP socket, then a TCP
 *                                      connection over 127.0.0.1 that sends
 *                                      "USER secret"; exits 0 once the raw
 *                                      socket has received that segment, 1
 *                                      when it has not within two seconds
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "holder_common.h"

static int open_raw(const char *spec)
{
	int family = spec[0] == '6' ? AF_INET6 : AF_INET;
	const char *colon = strchr(spec, ':');
	if (colon == NULL) {
		fprintf(stderr, "raw_holder: %s is no FAMILY:PROTOCOL\n", spec);
		_exit(2);
	}
	int protocol = atoi(colon + 1);
	int sock = socket(family, SOCK_RAW, protocol);
	if (sock < 0)
		fail("socket");
	const char *at = strchr(spec, '@');
	if (at != NULL) {
		struct sockaddr_storage address = {0};
		socklen_t size;
		if (family == AF_INET) {
			struct sockaddr_in *in = (struct sockaddr_in *)&address;
			in->sin_family = AF_INET;
			if (inet_pton(AF_INET, at + 1, &in->sin_addr) != 1)
				fail(at + 1);
			size = sizeof *in;
		} else {
			struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)&address;
			in6->sin6_family = AF_INET6;
			if (inet_pton(AF_INET6, at + 1, &in6->sin6_addr) != 1)
				fail(at + 1);
			size = sizeof *in6;
		}
		if (bind(sock, (struct sockaddr *)&address, size) < 0)
			fail("bind");
	}
	return sock;
}

static int sees_segment(void)
{
	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
	int listener = socket(AF_INET, SOCK_STREAM, 0);
	int client = socket(AF_INET, SOCK_STREAM, 0);
	if (raw < 0 || listener < 0 || client < 0)
		fail("socket");
	struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
	socklen_t size = sizeof address;
	if (bind(listener, (struct sockaddr *)&address, size) < 0 || listen(listener, 1) < 0 ||
	    getsockname(listener, (struct sockaddr *)&address, &size) < 0 ||
	    connect(client, (struct sockaddr *)&address, size) < 0)
		fail("tcp");
	static const char secret[] = "USER secret";
	if (write(client, secret, sizeof secret - 1) != (ssize_t)(sizeof secret - 1))
		fail("write");
	for (int waits = 0; waits < 20; waits++) {
		struct pollfd ready = {raw, POLLIN, 0};
		if (poll(&ready, 1, 100) <= 0)
			continue;
		char packet[65536];
		ssize_t got = recv(raw, packet, sizeof packet, 0);
		if (got > 0 && memmem(packet, (size_t)got, secret, sizeof secret - 1) != NULL)
			return 0;
	}
	return 1;
}

int main(int argc, char *argv[])
{
	if (argc == 2 && strcmp(argv[1], "-s") == 0)
		return sees_segment();
	const char *back = NULL;
	if (argc > 2 && strcmp(argv[1], "-b") == 0) {
		back = argv[2];
		argc -= 2;
		argv += 2;
	}
	if (argc < 5 || strcmp(argv[1], "-p") != 0) {
		fprintf(stderr, "usage: raw_holder [-b NETNS] -p PID COMM SOCKET... | raw_holder -s\n");
		return 2;
	}
	int pid = atoi(argv[2]);
	int ready[2];
	pid_t child = fork_holder(pid, ready);
	if (child == 0) {
		take_name(argv[3]);
		for (int i = 4; i < argc; i++)
			send_inode(ready[1], inode_of(open_raw(argv[i])));
		if (back != NULL) {
			int netns = open(back, O_RDONLY | O_CLOEXEC);
			if (netns < 0 || setns(netns, CLONE_NEWNET) < 0)
				fail("setns");
			close(netns);
		}
		close(ready[1]);
		hold_until_killed();
	}
	return report_inodes("raw_holder", child, pid, ready[0], argc - 4);
}
