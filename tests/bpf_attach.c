/* bpf_attach: attaches a pinned BPF program through a link and pins the link,
 * for the host taps' tests, with bpf(2) itself, as the bpftool here has no
 * tcx or netfilter links:
 *   bpf_attach tcx PROGRAM_PIN IFNAME ingress|egress LINK_PIN
 *   bpf_attach cgroup PROGRAM_PIN CGROUP_DIR ingress|egress LINK_PIN
 *   bpf_attach tracepoint PROGRAM_PIN GROUP/NAME LINK_PIN
 *   bpf_attach raw_tracepoint PROGRAM_PIN NAME LINK_PIN
 *   bpf_attach hold PROGRAM_PIN GROUP/NAME   (no link: the tracepoint's perf event
 *                                           gets the program by its own ioctl,
 *                                           and this holds it until it is ended,
 *                                           after "ready" on standard output)
 *   bpf_attach netfilter LINK_PIN   (a program of its own, "hosttap_nf", with
 *                                    a ring buffer, at ipv4 prerouting, -100)
 *   bpf_attach socket PROGRAM_PIN   (a UDP socket of its own gets the program
 *                                    with SO_ATTACH_BPF, its descriptor closed,
 *                                    and this holds the socket until it is
 *                                    ended, after "ready" on standard output)
 * The pins are the caller's to remove; a bpffs of a mount namespace of the
 * test's own takes them with it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/bpf.h>
#include <linux/perf_event.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The kernel's numbers, newer than these headers. */
enum { attach_netfilter = 45, attach_tcx_ingress = 46, attach_tcx_egress = 47, attach_perf_event = 41 };
enum { prog_type_netfilter = 32, map_type_ringbuf = 27, helper_ringbuf_output = 130 };

static long bpf(int command, union bpf_attr *attr)
{
	return syscall(SYS_bpf, command, attr, sizeof *attr);
}

static void put32(union bpf_attr *attr, size_t at, uint32_t value)
{
	memcpy((char *)attr + at, &value, sizeof value);
}

static int fail(const char *what)
{
	perror(what);
	return 1;
}

static int pinned(const char *path)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.pathname = (uintptr_t)path;
	return (int)bpf(BPF_OBJ_GET, &attr);
}

static int pin(int fd, const char *path)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.pathname = (uintptr_t)path;
	attr.bpf_fd = (uint32_t)fd;
	return bpf(BPF_OBJ_PIN, &attr) < 0 ? fail("BPF_OBJ_PIN") : 0;
}

/* BPF_LINK_CREATE: prog_fd, target, attach_type, flags, then at 16 what the
 * attach type takes. */
static int link_create(int prog, uint32_t target, uint32_t attach_type, const uint32_t *extra, size_t words)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	put32(&attr, 0, (uint32_t)prog);
	put32(&attr, 4, target);
	put32(&attr, 8, attach_type);
	for (size_t i = 0; i < words; i++)
		put32(&attr, 16 + 4 * i, extra[i]);
	return (int)bpf(BPF_LINK_CREATE, &attr);
}

static int tracepoint_event(const char *name)
{
	char path[512];
	snprintf(path, sizeof path, "/sys/kernel/tracing/events/%s/id", name);
	FILE *file = fopen(path, "r");
	unsigned long long id;
	if (file == NULL || fscanf(file, "%llu", &id) != 1)
		return fail(path), -1;
	fclose(file);
	struct perf_event_attr event;
	memset(&event, 0, sizeof event);
	event.type = PERF_TYPE_TRACEPOINT;
	event.size = sizeof event;
	event.config = id;
	event.sample_period = 1;
	return (int)syscall(SYS_perf_event_open, &event, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
}

/* r1 = ring buffer; *(u64 *)(r10 - 8) = 0; r2 = r10 - 8; r3 = 8; r4 = 0;
 * call ringbuf_output; r0 = NF_ACCEPT; exit */
static int netfilter_program(void)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.map_type = map_type_ringbuf;
	attr.max_entries = 4096;
	int ring = (int)bpf(BPF_MAP_CREATE, &attr);
	if (ring < 0)
		return fail("BPF_MAP_CREATE"), -1;
	struct bpf_insn insns[] = {
		{BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, ring},
		{0, 0, 0, 0, 0},
		{BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0},
		{BPF_ALU64 | BPF_MOV | BPF_X, 2, 10, 0, 0},
		{BPF_ALU64 | BPF_ADD | BPF_K, 2, 0, 0, -8},
		{BPF_ALU64 | BPF_MOV | BPF_K, 3, 0, 0, 8},
		{BPF_ALU64 | BPF_MOV | BPF_K, 4, 0, 0, 0},
		{BPF_JMP | BPF_CALL, 0, 0, 0, helper_ringbuf_output},
		{BPF_ALU64 | BPF_MOV | BPF_K, 0, 0, 0, 1},
		{BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
	};
	static char log[65536];
	memset(&attr, 0, sizeof attr);
	attr.prog_type = prog_type_netfilter;
	attr.expected_attach_type = attach_netfilter;
	attr.insns = (uintptr_t)insns;
	attr.insn_cnt = sizeof insns / sizeof insns[0];
	attr.license = (uintptr_t) "GPL";
	attr.log_buf = (uintptr_t)log;
	attr.log_size = sizeof log;
	attr.log_level = 1;
	memcpy(attr.prog_name, "hosttap_nf", sizeof "hosttap_nf");
	int prog = (int)bpf(BPF_PROG_LOAD, &attr);
	if (prog < 0) {
		fputs(log, stderr);
		return fail("BPF_PROG_LOAD"), -1;
	}
	return prog;
}

int main(int argc, char **argv)
{
	if (argc == 3 && strcmp(argv[1], "netfilter") == 0) {
		int prog = netfilter_program();
		/* NFPROTO_IPV4, NF_INET_PRE_ROUTING, priority -100, no flags */
		const uint32_t hook[] = {2, 0, (uint32_t)-100, 0};
		int link = prog < 0 ? -1 : link_create(prog, 0, attach_netfilter, hook, 4);
		return link < 0 ? fail("BPF_LINK_CREATE") : pin(link, argv[2]);
	}
	if (argc == 4 && strcmp(argv[1], "hold") == 0) {
		int prog = pinned(argv[2]);
		int event = prog < 0 ? -1 : tracepoint_event(argv[3]);
		if (event < 0 || ioctl(event, PERF_EVENT_IOC_SET_BPF, prog) < 0 || ioctl(event, PERF_EVENT_IOC_ENABLE, 0) < 0)
			return fail("PERF_EVENT_IOC_SET_BPF");
		close(prog);
		puts("ready");
		fflush(stdout);
		for (;;)
			pause();
	}
	if (argc == 3 && strcmp(argv[1], "socket") == 0) {
		int prog = pinned(argv[2]);
		int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		if (prog < 0 || sock < 0 || setsockopt(sock, SOL_SOCKET, SO_ATTACH_BPF, &prog, sizeof prog) < 0)
			return fail("SO_ATTACH_BPF");
		close(prog);
		puts("ready");
		fflush(stdout);
		for (;;)
			pause();
	}
	if (argc < 5)
		return fputs("usage: bpf_attach tcx|cgroup|tracepoint|raw_tracepoint PROGRAM_PIN ... LINK_PIN\n", stderr), 2;
	int prog = pinned(argv[2]);
	if (prog < 0)
		return fail(argv[2]);
	int link = -1;
	const char *link_pin = argv[argc - 1];
	if (strcmp(argv[1], "tcx") == 0 && argc == 6) {
		unsigned ifindex = if_nametoindex(argv[3]);
		if (ifindex == 0)
			return fail(argv[3]);
		link = link_create(prog, ifindex, strcmp(argv[4], "egress") == 0 ? attach_tcx_egress : attach_tcx_ingress,
		                   NULL, 0);
	} else if (strcmp(argv[1], "cgroup") == 0 && argc == 6) {
		int cgroup = open(argv[3], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
		if (cgroup < 0)
			return fail(argv[3]);
		link = link_create(prog, (uint32_t)cgroup,
		                   strcmp(argv[4], "egress") == 0 ? BPF_CGROUP_INET_EGRESS : BPF_CGROUP_INET_INGRESS, NULL, 0);
	} else if (strcmp(argv[1], "raw_tracepoint") == 0 && argc == 5) {
		union bpf_attr attr;
		memset(&attr, 0, sizeof attr);
		attr.raw_tracepoint.name = (uintptr_t)argv[3];
		attr.raw_tracepoint.prog_fd = (uint32_t)prog;
		link = (int)bpf(BPF_RAW_TRACEPOINT_OPEN, &attr);
	} else if (strcmp(argv[1], "tracepoint") == 0 && argc == 5) {
		int event = tracepoint_event(argv[3]);
		if (event < 0)
			return 1;
		link = link_create(prog, (uint32_t)event, attach_perf_event, NULL, 0);
	} else {
		return fputs("bpf_attach: unknown way of attaching\n", stderr), 2;
	}
	return link < 0 ? fail("BPF_LINK_CREATE") : pin(link, link_pin);
}
