/*
 * The floor of the host's BPF walk for bench/host_bpf: the fewest kernel
 * requests that tell what sniffwatch -a tells of the host's programs, in
 * plain C, nothing printed. The program and link ids (BPF_PROG_GET_NEXT_ID,
 * BPF_LINK_GET_NEXT_ID, one request an id and one for the end); each link's
 * record, with room for a perf event's name in the same request; each
 * program that its link does not settle opened and read once, its map ids
 * in that record; where a cgroup_skb program is attached without a link,
 * every cgroup of the unified hierarchy opened from its parent, its inode
 * and links read (a leaf's subdirectories are not listed) and its ingress
 * and egress hooks asked; each map of a program that is a tap opened and
 * read once; where a tracing link exists, the kernel's types mapped and
 * walked once, record by record, for the btf_trace_ typedef of each traced
 * tracepoint, and its arguments looked at. Every descriptor closed with
 * close_range(2), in runs. First, in the same process, the survey's own
 * floor (bench/survey_floor.c: the link, packet-socket, qdisc and rule
 * dumps), so that the two floors cost one process as the survey does.
 *
 *   host_bpf_floor [-b] [-v]   (-b: the BPF walk alone; -v: what it found,
 *                               on standard error)
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { max_objects = 4096, max_fds = 8192 };
enum { prog_cgroup_skb = 8, link_perf_event = 7, perf_tracepoint = 5 };

static int verbose;
static int fds[max_fds];
static size_t fd_count;

static long bpf(int command, union bpf_attr *attr)
{
	return syscall(SYS_bpf, command, attr, sizeof *attr);
}

static void hold(int fd)
{
	if (fd >= 0 && fd_count < max_fds)
		fds[fd_count++] = fd;
}

static int by_value(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

static void close_held(void)
{
	qsort(fds, fd_count, sizeof fds[0], by_value);
	for (size_t first = 0; first < fd_count;) {
		size_t last = first;
		while (last + 1 < fd_count && fds[last + 1] == fds[last] + 1)
			last++;
		if (first == last)
			close(fds[first]);
		else
			syscall(SYS_close_range, fds[first], fds[last], 0);
		first = last + 1;
	}
	fd_count = 0;
}

static size_t list_ids(int command, uint32_t *ids)
{
	size_t count = 0;
	uint32_t next = 0;
	for (;;) {
		union bpf_attr attr;
		memset(&attr, 0, sizeof attr);
		attr.start_id = next;
		if (bpf(command, &attr) < 0 || attr.next_id <= next || count == max_objects)
			return count;
		next = ids[count++] = attr.next_id;
	}
}

static int info(int fd, void *record, uint32_t length)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.info.bpf_fd = (uint32_t)fd;
	attr.info.info_len = length;
	attr.info.info = (uintptr_t)record;
	return (int)bpf(BPF_OBJ_GET_INFO_BY_FD, &attr);
}

static uint32_t prog_ids[max_objects], link_ids[max_objects], map_ids[max_objects];
static size_t map_count;
static uint32_t linked[max_objects];
static size_t linked_count;
static char tracepoints[64][512];
static size_t tracepoint_count;
static int cgroup_unlinked;
static unsigned long cgroups_asked, attached;

static void add_map(uint32_t id)
{
	for (size_t i = 0; i < map_count; i++)
		if (map_ids[i] == id)
			return;
	if (map_count < max_objects)
		map_ids[map_count++] = id;
}

static void read_links(size_t count)
{
	static char name[8 * 512];
	for (size_t i = 0; i < count; i++) {
		union bpf_attr attr;
		memset(&attr, 0, sizeof attr);
		attr.link_id = link_ids[i];
		int fd = (int)bpf(BPF_LINK_GET_FD_BY_ID, &attr);
		if (fd < 0)
			continue;
		uint64_t record[16] = {0};
		uint64_t pointer = (uintptr_t)name;
		memcpy((char *)record + 24, &pointer, sizeof pointer);
		uint32_t length = 512;
		memcpy((char *)record + 32, &length, sizeof length);
		if (info(fd, record, sizeof record) == 0) {
			uint32_t type, prog_id, perf_type;
			memcpy(&type, record, 4);
			memcpy(&prog_id, (char *)record + 8, 4);
			memcpy(&perf_type, (char *)record + 16, 4);
			linked[linked_count++] = prog_id;
			if (type == link_perf_event && perf_type == perf_tracepoint && tracepoint_count < 64) {
				size_t j;
				for (j = 0; j < tracepoint_count && strcmp(tracepoints[j], name) != 0; j++)
					;
				if (j == tracepoint_count)
					snprintf(tracepoints[tracepoint_count++], sizeof tracepoints[0], "%.511s", name);
			}
		}
		hold(fd);
	}
}

static int is_linked(uint32_t id)
{
	for (size_t i = 0; i < linked_count; i++)
		if (linked[i] == id)
			return 1;
	return 0;
}

static void read_programs(size_t count)
{
	for (size_t i = 0; i < count; i++) {
		if (is_linked(prog_ids[i]))
			continue;
		union bpf_attr attr;
		memset(&attr, 0, sizeof attr);
		attr.prog_id = prog_ids[i];
		int fd = (int)bpf(BPF_PROG_GET_FD_BY_ID, &attr);
		if (fd < 0)
			continue;
		uint32_t maps[16];
		struct bpf_prog_info prog;
		memset(&prog, 0, sizeof prog);
		prog.nr_map_ids = 16;
		prog.map_ids = (uintptr_t)maps;
		if (info(fd, &prog, sizeof prog) == 0 && prog.type == prog_cgroup_skb) {
			cgroup_unlinked = 1;
			for (uint32_t m = 0; m < prog.nr_map_ids && m < 16; m++)
				add_map(maps[m]);
		}
		hold(fd);
	}
}

static void query(int fd, uint32_t hook)
{
	uint32_t ids[8];
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.query.target_fd = (uint32_t)fd;
	attr.query.attach_type = hook;
	attr.query.prog_ids = (uintptr_t)ids;
	attr.query.prog_cnt = 8;
	if (bpf(BPF_PROG_QUERY, &attr) == 0)
		attached += attr.query.prog_cnt;
}

static void walk_cgroup(int parent, const char *name, int depth)
{
	int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat about;
	if (fd < 0 || fstat(fd, &about) < 0) {
		if (fd >= 0)
			close(fd);
		return;
	}
	cgroups_asked++;
	query(fd, BPF_CGROUP_INET_INGRESS);
	query(fd, BPF_CGROUP_INET_EGRESS);
	if (about.st_nlink == 2 || depth > 32) {
		hold(fd);
		if (fd_count >= 64)
			close_held();
		return;
	}
	char entries[4096] __attribute__((aligned(8)));
	long length;
	/* Names of this level first: the subdirectories are walked after. */
	size_t names_size = 0, names_room = 4096;
	char *names = malloc(names_room);
	while ((length = syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0)
		for (long at = 0; at < length;) {
			struct dirent64 *entry = (struct dirent64 *)(entries + at);
			at += entry->d_reclen;
			if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
				continue;
			size_t size = strlen(entry->d_name) + 1;
			if (names_size + size > names_room)
				names = realloc(names, names_room *= 2);
			memcpy(names + names_size, entry->d_name, size);
			names_size += size;
		}
	for (size_t at = 0; at < names_size; at += strlen(names + at) + 1)
		walk_cgroup(fd, names + at, depth + 1);
	free(names);
	close(fd);
}

static void walk_cgroups(void)
{
	struct statfs filesystem;
	const char *root = "/sys/fs/cgroup";
	if (statfs(root, &filesystem) < 0 || filesystem.f_type != 0x63677270)
		root = "/sys/fs/cgroup/unified";
	walk_cgroup(AT_FDCWD, root, 0);
}

static void read_maps(void)
{
	for (size_t i = 0; i < map_count; i++) {
		union bpf_attr attr;
		memset(&attr, 0, sizeof attr);
		attr.map_id = map_ids[i];
		int fd = (int)bpf(BPF_MAP_GET_FD_BY_ID, &attr);
		struct bpf_map_info map;
		memset(&map, 0, sizeof map);
		if (fd >= 0)
			info(fd, &map, sizeof map);
		hold(fd);
		if (fd_count >= 64)
			close_held();
	}
}

/* The kernel's types: the typedef of each tracepoint, and whether one of
 * its prototype's arguments points to struct sk_buff, xdp_buff or
 * xdp_frame. */
static const unsigned char *btf;
static size_t types, types_end, strings, strings_length;
static uint32_t *checkpoints;
static uint32_t type_count;

static uint32_t word(size_t at)
{
	uint32_t value;
	memcpy(&value, btf + at, sizeof value);
	return value;
}

static size_t record_size(uint32_t info_word)
{
	static const unsigned char fixed[32] = {[1] = 4, [3] = 12, [14] = 4, [17] = 4};
	static const unsigned char each[32] = {[4] = 12, [5] = 12, [6] = 8, [13] = 8, [15] = 12, [19] = 12};
	unsigned kind = (info_word >> 24) & 0x1f;
	return 12 + fixed[kind] + (size_t)each[kind] * (info_word & 0xffff);
}

static size_t record_of(uint32_t id)
{
	if (id == 0 || id >= type_count)
		return 0;
	size_t at = checkpoints[(id - 1) / 32];
	for (uint32_t step = (id - 1) % 32; step > 0; step--)
		at += record_size(word(at + 4));
	return at;
}

static size_t resolved(uint32_t id)
{
	for (int depth = 0; depth < 32; depth++) {
		size_t at = record_of(id);
		unsigned kind = at ? (word(at + 4) >> 24) & 0x1f : 0;
		if (kind != 8 && kind != 9 && kind != 10 && kind != 11 && kind != 18)
			return at;
		id = word(at + 8);
	}
	return 0;
}

static int takes_packet(size_t typedef_at)
{
	size_t pointer = resolved(word(typedef_at + 8));
	if (pointer == 0)
		return -1;
	size_t proto = resolved(word(pointer + 8));
	if (proto == 0)
		return -1;
	uint32_t count = word(proto + 4) & 0xffff;
	for (uint32_t i = 0; i < count; i++) {
		size_t argument = resolved(word(proto + 12 + 8 * i + 4));
		if (argument == 0 || ((word(argument + 4) >> 24) & 0x1f) != 2)
			continue;
		size_t target = resolved(word(argument + 8));
		if (target == 0)
			continue;
		const char *name = (const char *)btf + strings + word(target);
		if (strcmp(name, "sk_buff") == 0 || strcmp(name, "xdp_buff") == 0 || strcmp(name, "xdp_frame") == 0)
			return 1;
	}
	return 0;
}

static void ask_types(void)
{
	int fd = open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC);
	struct stat about;
	if (fd < 0 || fstat(fd, &about) < 0)
		return;
	void *mapped = mmap(NULL, (size_t)about.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
	close(fd);
	if (mapped == MAP_FAILED)
		return;
	btf = mapped;
	/* magic, version, flags, then header length, type offset and length,
	 * string offset and length. */
	uint32_t header_length = word(4);
	types = header_length + word(8);
	types_end = types + word(12);
	strings = header_length + word(16);
	strings_length = word(20);
	checkpoints = malloc(((types_end - types) / 12 / 32 + 2) * sizeof *checkpoints);
	size_t found[64] = {0};
	uint32_t id = 1;
	for (size_t at = types; at + 12 <= types_end; id++) {
		if ((id - 1) % 32 == 0)
			checkpoints[(id - 1) / 32] = (uint32_t)at;
		uint32_t info_word = word(at + 4);
		if (((info_word >> 24) & 0x1f) == 8) {
			const char *name = (const char *)btf + strings + word(at);
			if (strncmp(name, "btf_trace_", 10) == 0)
				for (size_t i = 0; i < tracepoint_count; i++) {
					const char *wanted = strchr(tracepoints[i], ':');
					wanted = wanted ? wanted + 1 : tracepoints[i];
					if (strcmp(name + 10, wanted) == 0)
						found[i] = at;
				}
		}
		at += record_size(info_word);
	}
	type_count = id;
	for (size_t i = 0; i < tracepoint_count; i++) {
		int answer = found[i] ? takes_packet(found[i]) : -1;
		if (verbose)
			fprintf(stderr, "tracepoint %s: %d\n", tracepoints[i], answer);
	}
	munmap(mapped, (size_t)about.st_size);
	free(checkpoints);
}

/* The survey's floor, its main renamed. */
#define main survey_floor
#include "survey_floor.c"
#undef main

int main(int argc, char **argv)
{
	int alone = 0;
	for (int i = 1; i < argc; i++) {
		verbose = verbose || strcmp(argv[i], "-v") == 0;
		alone = alone || strcmp(argv[i], "-b") == 0;
	}
	if (!alone && survey_floor() != 0)
		return 1;
	size_t programs = list_ids(BPF_PROG_GET_NEXT_ID, prog_ids);
	if (programs == 0)
		return 0;
	size_t links = list_ids(BPF_LINK_GET_NEXT_ID, link_ids);
	read_links(links);
	read_programs(programs);
	if (cgroup_unlinked)
		walk_cgroups();
	read_maps();
	if (tracepoint_count > 0)
		ask_types();
	close_held();
	if (verbose)
		fprintf(stderr, "%zu programs, %zu links, %zu maps, %lu cgroups asked, %lu attached\n", programs, links,
		        map_count, cgroups_asked, attached);
	return 0;
}
