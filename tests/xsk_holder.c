/*
 * An AF_XDP socket behind an XDP program, for the survey's tests: a child of
 * pid PID named COMM opens an AF_XDP socket bound to IFNAME's queue 0 in copy
 * mode, puts it in the XSKMAP of the program PROGRAM_ID (attached there, by
 * ip) and holds it until killed; the program prints the socket's inode and
 * exits. By bpf(2) itself, so that a 32-bit build needs no 32-bit libbpf.
 *
 *   xsk_holder -p PID COMM PROGRAM_ID IFNAME
 */
#define _GNU_SOURCE
#include <linux/bpf.h>
#include <linux/if_xdp.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "holder_common.h"

#ifndef AF_XDP
#define AF_XDP 44
#endif

enum { frame_size = 4096, frames = 64, ring_size = 64 };

static long bpf(int command, union bpf_attr *attr)
{
	return syscall(SYS_bpf, command, attr, sizeof *attr);
}

// The program's XSKMAP, by the ids of its maps.
static int open_xskmap(unsigned program_id)
{
	union bpf_attr attr = {0};
	attr.prog_id = program_id;
	int program = (int)bpf(BPF_PROG_GET_FD_BY_ID, &attr);
	if (program < 0)
		fail("BPF_PROG_GET_FD_BY_ID");
	unsigned map_ids[8] = {0};
	struct bpf_prog_info info = {0};
	info.nr_map_ids = 8;
	info.map_ids = (unsigned long)map_ids;
	memset(&attr, 0, sizeof attr);
	attr.info.bpf_fd = (unsigned)program;
	attr.info.info_len = sizeof info;
	attr.info.info = (unsigned long)&info;
	if (bpf(BPF_OBJ_GET_INFO_BY_FD, &attr) < 0)
		fail("BPF_OBJ_GET_INFO_BY_FD");
	for (unsigned i = 0; i < info.nr_map_ids && i < 8; i++) {
		memset(&attr, 0, sizeof attr);
		attr.map_id = map_ids[i];
		int map = (int)bpf(BPF_MAP_GET_FD_BY_ID, &attr);
		if (map < 0)
			fail("BPF_MAP_GET_FD_BY_ID");
		struct bpf_map_info about = {0};
		memset(&attr, 0, sizeof attr);
		attr.info.bpf_fd = (unsigned)map;
		attr.info.info_len = sizeof about;
		attr.info.info = (unsigned long)&about;
		if (bpf(BPF_OBJ_GET_INFO_BY_FD, &attr) < 0)
			fail("BPF_OBJ_GET_INFO_BY_FD");
		if (about.type == BPF_MAP_TYPE_XSKMAP)
			return map;
		close(map);
	}
	fprintf(stderr, "xsk_holder: program %u has no XSKMAP\n", program_id);
	_exit(1);
}

static int open_xsk(int ifindex)
{
	int sock = socket(AF_XDP, SOCK_RAW, 0);
	if (sock < 0)
		fail("socket(AF_XDP)");
	void *area = mmap(NULL, frame_size * frames, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED)
		fail("mmap");
	struct xdp_umem_reg umem = {.addr = (unsigned long)area, .len = frame_size * frames, .chunk_size = frame_size};
	int size = ring_size;
	if (setsockopt(sock, SOL_XDP, XDP_UMEM_REG, &umem, sizeof umem) < 0 ||
	    setsockopt(sock, SOL_XDP, XDP_UMEM_FILL_RING, &size, sizeof size) < 0 ||
	    setsockopt(sock, SOL_XDP, XDP_UMEM_COMPLETION_RING, &size, sizeof size) < 0 ||
	    setsockopt(sock, SOL_XDP, XDP_RX_RING, &size, sizeof size) < 0)
		fail("setsockopt(SOL_XDP)");
	struct sockaddr_xdp address = {.sxdp_family = AF_XDP, .sxdp_flags = XDP_COPY,
	                               .sxdp_ifindex = (unsigned)ifindex, .sxdp_queue_id = 0};
	if (bind(sock, (struct sockaddr *)&address, sizeof address) < 0)
		fail("bind(AF_XDP)");
	return sock;
}

int main(int argc, char *argv[])
{
	if (argc != 6 || strcmp(argv[1], "-p") != 0) {
		fprintf(stderr, "usage: xsk_holder -p PID COMM PROGRAM_ID IFNAME\n");
		return 2;
	}
	int ifindex = (int)if_nametoindex(argv[5]);
	if (ifindex == 0)
		fail(argv[5]);
	int pid = atoi(argv[2]);
	int ready[2];
	pid_t child = fork_holder(pid, ready);
	if (child == 0) {
		take_name(argv[3]);
		int map = open_xskmap((unsigned)strtoul(argv[4], NULL, 10));
		int sock = open_xsk(ifindex);
		unsigned key = 0;
		int value = sock;
		union bpf_attr attr = {0};
		attr.map_fd = (unsigned)map;
		attr.key = (unsigned long)&key;
		attr.value = (unsigned long)&value;
		if (bpf(BPF_MAP_UPDATE_ELEM, &attr) < 0)
			fail("BPF_MAP_UPDATE_ELEM");
		send_inode(ready[1], inode_of(sock));
		close(ready[1]);
		hold_until_killed();
	}
	return report_inodes("xsk_holder", child, pid, ready[0], 1);
}
