/*
 * A capture held out of sight, for the survey's tests: a child whose second
 * thread makes a network namespace of its own (lo only), a packet socket
 * there for every protocol with a receive ring, maps the ring, closes the
 * socket's descriptor and ends, so that only the mapping holds the socket
 * and only the socket the namespace. With -u the child first makes a user
 * namespace of its own, as any user can, and is its root there. The child
 * takes COMM as its command name and lives until it is killed; the program
 * prints the socket's inode and the child's pid on one line, and exits.
 * With -i the socket is registered with an io_uring instance as a fixed
 * file instead of mapped, and only the instance holds it. With -z the
 * child's main thread ends (pthread_exit) once the ring is in place, and a
 * third thread, of the namespace the child began in, lives on in its stead:
 * a leader that has exited, whose own entries of /proc show no memory; the
 * tid of that thread is printed for the child's pid.
 *
 *   ring_holder [-u] [-i] [-z] COMM
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <linux/io_uring.h>
#include <unistd.h>

#include "holder_common.h"

static int ready[2];
static int registered;
static int leader_exits;
static unsigned long long hidden_inode;


static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) || close(fd) < 0)
		fail(path);
}

/* Root of a user namespace of its own, mapped to the caller's ids. */
static void own_user_namespace(void)
{
	char map[64];
	uid_t uid = geteuid();
	gid_t gid = getegid();
	if (unshare(CLONE_NEWUSER) < 0)
		fail("unshare CLONE_NEWUSER");
	write_file("/proc/self/setgroups", "deny");
	snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
	write_file("/proc/self/uid_map", map);
	snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
	write_file("/proc/self/gid_map", map);
}

static void *hide_a_ring(void *unused)
{
	(void)unused;
	if (unshare(CLONE_NEWNET) < 0)
		fail("unshare CLONE_NEWNET");
	int sock = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
	if (sock < 0)
		fail("socket");
	struct tpacket_req ring = {.tp_block_size = 4096, .tp_block_nr = 1, .tp_frame_size = 2048, .tp_frame_nr = 2};
	if (registered) {
		struct io_uring_params params;
		memset(&params, 0, sizeof params);
		int uring = (int)syscall(SYS_io_uring_setup, 1, &params);
		if (uring < 0 || syscall(SYS_io_uring_register, uring, IORING_REGISTER_FILES, &sock, 1) < 0)
			fail("io_uring");
	} else if (setsockopt(sock, SOL_PACKET, PACKET_RX_RING, &ring, sizeof ring) < 0 ||
	           mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sock, 0) == MAP_FAILED) {
		fail("PACKET_RX_RING");
	}
	struct stat about;
	if (fstat(sock, &about) < 0)
		fail("fstat");
	close(sock);
	hidden_inode = about.st_ino;
	if (!leader_exits && write(ready[1], &hidden_inode, sizeof hidden_inode) != sizeof hidden_inode)
		fail("write");
	return NULL;
}

/* -z: a thread of the namespace the child began in, which outlives the
 * main one, and tells the inode and its tid then. */
static void *live_on(void *unused)
{
	(void)unused;
	await_leader_exit("ring_holder");
	unsigned long long ids[2] = {hidden_inode, (unsigned long long)gettid()};
	if (write(ready[1], ids, sizeof ids) != sizeof ids)
		fail("write");
	close(ready[1]);
	hold_until_killed();
}

int main(int argc, char *argv[])
{
	int own_users = 0, option;
	while ((option = getopt(argc, argv, "uiz")) != -1) {
		if (option == 'u')
			own_users = 1;
		else if (option == 'i')
			registered = 1;
		else if (option == 'z')
			leader_exits = 1;
		else
			return 2;
	}
	if (argc - optind != 1) {
		fprintf(stderr, "usage: ring_holder [-u] [-i] [-z] COMM\n");
		return 2;
	}
	if (pipe(ready) < 0)
		fail("pipe");
	pid_t child = fork();
	if (child < 0)
		fail("fork");
	if (child == 0) {
		close(ready[0]);
		if (prctl(PR_SET_NAME, argv[optind]) < 0)
			fail("PR_SET_NAME");
		if (own_users)
			own_user_namespace();
		pthread_t thread;
		if (pthread_create(&thread, NULL, hide_a_ring, NULL) != 0 || pthread_join(thread, NULL) != 0)
			_exit(1);
		if (leader_exits) {
			if (pthread_create(&thread, NULL, live_on, NULL) != 0)
				_exit(1);
			pthread_exit(NULL);
		}
		close(ready[1]);
		hold_until_killed();
	}
	close(ready[1]);
	unsigned long long ids[2] = {0, (unsigned long long)child};
	size_t size = leader_exits ? sizeof ids : sizeof ids[0];
	if (read(ready[0], ids, size) != (ssize_t)size) {
		fprintf(stderr, "ring_holder: the holder failed\n");
		return 1;
	}
	printf("%llu %llu\n", ids[0], ids[1]);
	return 0;
}
