/*
 * A capture program's part, for the survey's tests: a child opens one packet
 * socket, adds a promiscuous membership on each named link, takes COMM as its
 * command name and holds the socket, with PROCESSES - 1 children of its own
 * (PROCESSES is 1 by default), until they are killed; the program prints the
 * socket's inode once all is in place, and exits.
 *
 *   promisc_holder [-n PROCESSES] [-p FIRST_PID] [-t] [-c LAST_COMM] [-C COMMAND]
 *                  [-b NETNS | -T [-U] [-b NETNS]] [-e ETHERTYPE] [-d] [-B IFNAME] [-f dhcp|dns]
 *                  [-S [-F PATH]] [-R] [-Z] COMM [IFNAME...]
 *
 * The socket receives no protocol unless -e says which (3 for every one):
 * a holder of promiscuous memberships only, which captures nothing. -d makes
 * it SOCK_DGRAM, -B binds it to one link, and -f attaches a classic filter as
 * tcpdump compiles it for Ethernet: "ip and udp dst port 68", a DHCP
 * client's, or "udp port 53".
 *
 * -p asks for the children's pids (FIRST_PID, FIRST_PID + 1, ...) through the
 * pid namespace's ns_last_pid, so that a test run in a pid namespace of its
 * own knows them in advance. -t adds each membership twice with different
 * addresses: two entries, two units of the link's count. -c: the last child
 * renames itself LAST_COMM, as a program it started would be named. -C: the
 * last child runs sh -c COMMAND with the socket open instead, so that a
 * process of another executable shares it.
 *
 * -S: the socket's descriptor is swapped for a file (/dev/null, or -F PATH)
 * and back without end; a second descriptor keeps the socket.
 *
 * -b NETNS: once the socket is made, the holders move to the network
 * namespace of the file NETNS (such as /proc/1/ns/net), so that only the
 * socket keeps its own namespace alive. -T: one child only, whose main thread
 * stays where it was started while a second thread makes a network namespace
 * of its own (with only lo) and the socket there; with -b NETNS the thread
 * then moves there, and with -U it makes its descriptor table its own first
 * (unshare(CLONE_FILES)), so that only it holds the socket. -R: the socket is
 * held only by a receive ring mapped into memory, its descriptor closed.
 * -Z: once all is in place, the holder's main thread ends (pthread_exit),
 * and a second thread, its tid the holder's pid + 1, lives on with the
 * socket (or its ring): a leader that has exited, whose own entries of
 * /proc show neither descriptors nor memory. -Z twice: a third thread
 * (pid + 2) lives on beside it, sharing its table and memory.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "holder_common.h"
#include "udp_port_53.h"

static unsigned protocol;
static int swapping;
static const char default_swap[] = "/dev/null";
static const char *swap_with = default_swap;
static int socket_type = SOCK_RAW;
static const char *bind_to;
static const char *filter_name;

/* tcpdump -y EN10MB -dd "ip and udp dst port 68" */
static struct sock_filter dhcp_filter[] = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 8, 0x00000800}, {0x30, 0, 0, 0x00000017},
	{0x15, 0, 6, 0x00000011}, {0x28, 0, 0, 0x00000014}, {0x45, 4, 0, 0x00001fff},
	{0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x00000044},
	{0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000},
};
static struct sock_filter dns_filter[] = {UDP_PORT_53_FILTER};

static void attach_filter(int sock)
{
	struct sock_fprog program;
	if (strcmp(filter_name, "dhcp") == 0) {
		program.filter = dhcp_filter;
		program.len = sizeof dhcp_filter / sizeof *dhcp_filter;
	} else if (strcmp(filter_name, "dns") == 0) {
		program.filter = dns_filter;
		program.len = sizeof dns_filter / sizeof *dns_filter;
	} else {
		fprintf(stderr, "promisc_holder: no filter named %s\n", filter_name);
		exit(2);
	}
	if (setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) < 0)
		fail("SO_ATTACH_FILTER");
}

static void bind_socket(int sock)
{
	struct sockaddr_ll address;
	memset(&address, 0, sizeof address);
	address.sll_family = AF_PACKET;
	address.sll_protocol = htons((unsigned short)protocol);
	address.sll_ifindex = (int)if_nametoindex(bind_to);
	if (address.sll_ifindex == 0)
		fail(bind_to);
	if (bind(sock, (struct sockaddr *)&address, sizeof address) < 0)
		fail("bind");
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

static long elapsed_ns(const struct timespec *from, const struct timespec *to)
{
	return (to->tv_sec - from->tv_sec) * 1000000000L + to->tv_nsec - from->tv_nsec;
}

/* Swapping the file out closes it, and on a file system of its own that
 * waits for the server, the socket in place meanwhile: the file is held as
 * long as the last close took, so that a taking meets either about as often. */
static void swap_back_in_turn(int keep, int sock)
{
	static long closing_ns;
	struct timespec start, now;
	clock_gettime(CLOCK_MONOTONIC, &start);
	do
		clock_gettime(CLOCK_MONOTONIC, &now);
	while (elapsed_ns(&start, &now) < closing_ns);
	clock_gettime(CLOCK_MONOTONIC, &start);
	dup2(keep, sock);
	clock_gettime(CLOCK_MONOTONIC, &now);
	closing_ns = elapsed_ns(&start, &now);
}

/* As a process that wants its socket's namespace unseen would. */
static void swap_forever(int sock)
{
	int keep = dup(sock);
	int other = open(swap_with, O_RDONLY);
	if (keep < 0 || other < 0)
		_exit(1);
	for (;;) {
		dup2(other, sock);
		if (swap_with == default_swap)
			dup2(keep, sock);
		else
			swap_back_in_turn(keep, sock);
	}
}

/* The socket is open without close-on-exec: the command inherits it. */
static void run_holding(const char *command)
{
	if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
		_exit(1);
	execl("/bin/sh", "sh", "-c", command, (char *)NULL);
	_exit(127);
}

/* Waits until the process that runs a command has run it: its command name
 * is no longer this program's or the shell's, so that no survey meets it
 * halfway through an exec, when its descriptors may not be read. A loaded
 * machine can take seconds over two execs; one that has not run it in 60
 * is a holder that failed. */
static void await_command(pid_t child, const char *own_comm)
{
	char path[64], comm[32] = "";
	snprintf(path, sizeof path, "/proc/%d/comm", (int)child);
	for (int tries = 0; tries < 6000; tries++) {
		FILE *file = fopen(path, "r");
		int got = file != NULL && fgets(comm, sizeof comm, file) != NULL;
		if (file != NULL)
			fclose(file);
		comm[strcspn(comm, "\n")] = '\0';
		if (got && strcmp(comm, "sh") != 0 && strncmp(comm, own_comm, 15) != 0)
			return;
		struct timespec pause_for = {0, 10 * 1000 * 1000};
		nanosleep(&pause_for, NULL);
	}
	fprintf(stderr, "promisc_holder: pid %d has not run its command\n", (int)child);
	_exit(1);
}

struct living_on {
	int ready;
	unsigned long long inode;
};

/* -Z: the thread that outlives the main one, and tells the inode then. */
static void *live_on(void *argument)
{
	const struct living_on *start = argument;
	await_leader_exit("promisc_holder");
	send_inode(start->ready, start->inode);
	close(start->ready);
	hold_until_killed();
	return NULL;
}

static void *live_beside(void *unused)
{
	(void)unused;
	for (;;)
		pause();
	return NULL;
}

static int open_socket(char **ifnames, int count, int twice)
{
	int sock = socket(AF_PACKET, socket_type, htons((unsigned short)protocol));
	if (sock < 0)
		fail("socket");
	if (filter_name != NULL)
		attach_filter(sock);
	if (bind_to != NULL)
		bind_socket(sock);
	for (int i = 0; i < count; i++) {
		add_membership(sock, ifnames[i], 0);
		if (twice)
			add_membership(sock, ifnames[i], 1);
	}
	return sock;
}

struct thread_start {
	char **ifnames;
	int count;
	int ready[2];
	int own_table;
	const char *move_to;
};

static void *hold_in_own_namespace(void *argument)
{
	struct thread_start *start = argument;
	if (start->own_table && unshare(CLONE_FILES) < 0)
		fail("unshare CLONE_FILES");
	if (unshare(CLONE_NEWNET) < 0)
		fail("unshare");
	int sock = open_socket(start->ifnames, start->count, 0);
	if (start->move_to != NULL) {
		int netns = open(start->move_to, O_RDONLY | O_CLOEXEC);
		if (netns < 0 || setns(netns, CLONE_NEWNET) < 0)
			fail(start->move_to);
		close(netns);
	}
	send_inode(start->ready[1], inode_of(sock));
	for (;;)
		pause();
	return NULL;
}

/* -T: the child's second thread holds the socket; the parent reports it. */
static int hold_in_thread(char *comm, char **ifnames, int count, int first_pid, int own_table,
                          const char *move_to)
{
	struct thread_start start = {ifnames, count, {-1, -1}, own_table, move_to};
	take_name(comm);
	pid_t child = fork_holder(first_pid, start.ready);
	if (child == 0) {
		if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout))
			_exit(1);
		pthread_t thread;
		if (pthread_create(&thread, NULL, hold_in_own_namespace, &start) != 0)
			_exit(1);
		for (;;)
			pause();
	}
	return report_inodes("promisc_holder", child, first_pid, start.ready[0], 1);
}

int main(int argc, char *argv[])
{
	int processes = 1, first_pid = 0, twice = 0, in_thread = 0, own_table = 0, ring_only = 0, leader_exits = 0;
	int option;
	const char *move_to = NULL, *last_comm = NULL, *last_command = NULL;
	while ((option = getopt(argc, argv, "n:p:tc:C:b:TURZe:dB:f:SF:")) != -1) {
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
		case 'c':
			last_comm = optarg;
			break;
		case 'C':
			last_command = optarg;
			break;
		case 'b':
			move_to = optarg;
			break;
		case 'T':
			in_thread = 1;
			break;
		case 'U':
			own_table = 1;
			break;
		case 'R':
			ring_only = 1;
			break;
		case 'Z':
			leader_exits++;
			break;
		case 'e':
			protocol = (unsigned)strtoul(optarg, NULL, 0);
			break;
		case 'd':
			socket_type = SOCK_DGRAM;
			break;
		case 'B':
			bind_to = optarg;
			break;
		case 'f':
			filter_name = optarg;
			break;
		case 'S':
			swapping = 1;
			break;
		case 'F':
			swap_with = optarg;
			break;
		default:
			return 2;
		}
	}
	if (argc - optind < 1) {
		fprintf(stderr, "usage: promisc_holder [-n PROCESSES] [-p FIRST_PID] [-t] [-c LAST_COMM] "
		                "[-C COMMAND] [-b NETNS | -T] [-e ETHERTYPE] [-d] [-B IFNAME] [-f dhcp|dns] "
		                "[-S [-F PATH]] [-R] [-Z] COMM [IFNAME...]\n");
		return 2;
	}
	if (in_thread)
		return hold_in_thread(argv[optind], argv + optind + 1, argc - optind - 1, first_pid, own_table,
		                      move_to);

	// The first child makes the socket, so that no process but the holders
	// ever has it, not even for a moment.
	int ready[2];
	pid_t first = fork_holder(first_pid, ready);
	if (first == 0) {
		// Named before the socket is made: a watch that sees the socket at
		// once must see the name too.
		const char *comm = last_comm != NULL && processes == 1 ? last_comm : argv[optind];
		take_name(comm);
		int sock = open_socket(argv + optind + 1, argc - optind - 1, twice);
		if (move_to != NULL) {
			int netns = open(move_to, O_RDONLY | O_CLOEXEC);
			if (netns < 0 || setns(netns, CLONE_NEWNET) < 0)
				fail(move_to);
			close(netns);
		}
		unsigned long long inode = inode_of(sock);
		if (ring_only) {
			struct tpacket_req ring = {.tp_block_size = 4096, .tp_block_nr = 1,
			                           .tp_frame_size = 2048, .tp_frame_nr = 2};
			if (setsockopt(sock, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring) < 0 ||
			    mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sock, 0) == MAP_FAILED)
				fail("PACKET_RX_RING");
			close(sock);
		}
		for (int i = 1; i < processes; i++) {
			if (first_pid > 0)
				set_last_pid(first_pid + i - 1);
			// Named before the fork, so that it has its name once the inode is out.
			int renamed = last_comm != NULL && i == processes - 1;
			if (renamed)
				take_name(last_comm);
			pid_t child = fork();
			if (renamed && child > 0)
				take_name(argv[optind]);
			if (child < 0)
				fail("fork");
			if (child == 0) {
				close(ready[1]);
				if (last_command != NULL && i == processes - 1)
					run_holding(last_command);
				hold_until_killed();
			}
			if (first_pid > 0 && child != first_pid + i) {
				fprintf(stderr, "promisc_holder: got pid %d, not %d\n", (int)child, first_pid + i);
				_exit(1);
			}
			if (last_command != NULL && i == processes - 1)
				await_command(child, argv[optind]);
		}
		if (leader_exits) {
			static struct living_on start;
			start.ready = ready[1];
			start.inode = inode;
			pthread_t thread;
			if (pthread_create(&thread, NULL, live_on, &start) != 0)
				_exit(1);
			if (leader_exits > 1 && pthread_create(&thread, NULL, live_beside, NULL) != 0)
				_exit(1);
			pthread_exit(NULL);
		}
		send_inode(ready[1], inode);
		close(ready[1]);
		if (swapping) {
			if (!freopen("/dev/null", "r", stdin) || !freopen("/dev/null", "w", stdout) ||
			    !freopen("/dev/null", "w", stderr))
				_exit(1);
			swap_forever(sock);
		}
		hold_until_killed();
	}
	return report_inodes("promisc_holder", first, first_pid, ready[0], 1);
}
