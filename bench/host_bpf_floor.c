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
 * With -t N the requests of each id (links, programs, maps) and of each
 * cgroup of a level of the hierarchy are split between N threads, in runs
 * of consecutive ids, after the ids are listed: each thread holds and
 * closes its own descriptors and writes only its own ids' results, which
 * are gathered afterwards as with one thread. The kernel's types are walked
 * once by the calling thread. A split makes its threads and waits for them
 * (-s: they are made once and spin between splits).
 *
 *   host_bpf_floor [-b] [-v] [-t N [-p] [-s]] [-r R]
 *     -b: the BPF walk alone; -v: what it found, and each part's time, on
 *     standard error; -t: threads, 1 to 8; -p: each thread but the first
 *     kept to a CPU of its own (the caller's is not moved); -r: the walk R
 *     times in the one process, each time afresh; -s: the threads made
 *     once and spinning between splits
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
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
#include <time.h>
#include <unistd.h>

enum { max_objects = 4096, max_fds = 8192, max_threads = 8 };
enum { prog_cgroup_skb = 8, link_perf_event = 7, perf_tracepoint = 5 };

static int verbose;
static size_t threads = 1;
static int pinned;

/* Each thread's descriptors, closed by that thread. */
struct held {
	int fds[max_fds];
	size_t count;
};
static struct held held_by[max_threads];

static long bpf(int command, union bpf_attr *attr)
{
	return syscall(SYS_bpf, command, attr, sizeof *attr);
}

static int by_value(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return (x > y) - (x < y);
}

static void close_held(struct held *h)
{
	qsort(h->fds, h->count, sizeof h->fds[0], by_value);
	for (size_t first = 0; first < h->count;) {
		size_t last = first;
		while (last + 1 < h->count && h->fds[last + 1] == h->fds[last] + 1)
			last++;
		if (first == last)
			close(h->fds[first]);
		else
			syscall(SYS_close_range, h->fds[first], h->fds[last], 0);
		first = last + 1;
	}
	h->count = 0;
}

static void hold(struct held *h, int fd)
{
	if (fd >= 0 && h->count < max_fds)
		h->fds[h->count++] = fd;
}

/* Pieces [0, count) in as many runs as there are threads, the first run the
 * caller's; each thread closes what it held when its run is done. */
struct run {
	void (*each)(size_t piece, struct held *h);
	size_t first, end;
	struct held *h;
	size_t thread;
};

/* With -p each thread but the caller keeps to a CPU of its own, the CPUs
 * the process may use taken in turn from the one after the caller's: a
 * scheduler that packs a process's threads onto one CPU (as
 * sched_vcpu_pack does on some virtual machines) would otherwise run them
 * one after another. */
static int caller_cpu;

/* Makes the thread-th new thread; with -p on its own CPU from the start (a
 * thread moved there once running waits for the move). */
static int make_thread(pthread_t *thread, size_t nth, void *(*start)(void *), void *argument)
{
	cpu_set_t allowed, one;
	if (!pinned || sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
		return pthread_create(thread, NULL, start, argument) == 0;
	int cpu = caller_cpu;
	for (size_t step = 0; step < nth;) {
		cpu = (cpu + 1) % CPU_SETSIZE;
		if (CPU_ISSET(cpu, &allowed) && cpu != caller_cpu)
			step++;
	}
	CPU_ZERO(&one);
	CPU_SET(cpu, &one);
	pthread_attr_t attributes;
	pthread_attr_init(&attributes);
	pthread_attr_setaffinity_np(&attributes, sizeof one, &one);
	int made = pthread_create(thread, &attributes, start, argument) == 0;
	pthread_attr_destroy(&attributes);
	return made;
}

static void *do_run(void *argument)
{
	struct run *r = argument;
	for (size_t i = r->first; i < r->end; i++)
		r->each(i, r->h);
	close_held(r->h);
	return NULL;
}

/* With -s the threads are made once, at the first split, and wait for each
 * next split spinning, not asleep: the least a split can cost on threads
 * (no thread made or woken per split), at the price of a CPU each. */
static int standing;
static struct standing_thread {
	pthread_t thread;
	int made;
	_Atomic unsigned long round, done;
	struct run work;
} standing_threads[max_threads];
static _Atomic int standing_quit;

static void *stand(void *argument)
{
	struct standing_thread *self = argument;
	unsigned long seen = 0;
	for (;;) {
		unsigned long round;
		while ((round = self->round) == seen)
			if (standing_quit)
				return NULL;
		seen = round;
		do_run(&self->work);
		self->done = round;
	}
}

static void stop_standing(void)
{
	standing_quit = 1;
	for (size_t t = 1; t < max_threads; t++)
		if (standing_threads[t].made)
			pthread_join(standing_threads[t].thread, NULL);
}

static void split(size_t count, void (*each)(size_t piece, struct held *h))
{
	size_t n = threads < count ? threads : (count ? count : 1);
	struct run runs[max_threads];
	pthread_t made[max_threads];
	int started[max_threads] = {0};
	for (size_t t = 0; t < n; t++)
		runs[t] = (struct run){each, count * t / n, count * (t + 1) / n, &held_by[t], t};
	if (standing) {
		static int first = 1;
		if (first) {
			first = 0;
			caller_cpu = sched_getcpu();
			for (size_t t = 1; t < threads; t++)
				standing_threads[t].made = make_thread(&standing_threads[t].thread, t, stand, &standing_threads[t]);
		}
		for (size_t t = 1; t < n; t++)
			if (standing_threads[t].made) {
				standing_threads[t].work = runs[t];
				standing_threads[t].round++;
			}
		do_run(&runs[0]);
		for (size_t t = 1; t < n; t++) {
			if (!standing_threads[t].made)
				do_run(&runs[t]);
			else
				while (standing_threads[t].done != standing_threads[t].round)
					;
		}
		return;
	}
	caller_cpu = sched_getcpu();
	for (size_t t = 1; t < n; t++)
		started[t] = make_thread(&made[t], t, do_run, &runs[t]);
	do_run(&runs[0]);
	for (size_t t = 1; t < n; t++) {
		if (started[t])
			pthread_join(made[t], NULL);
		else
			do_run(&runs[t]);
	}
}

static double now_us(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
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

/* A link's result, written by the thread that read it. */
struct link_result {
	int read;
	uint32_t type, prog_id, perf_type;
	char name[8 * 512];
};
static struct link_result link_results[max_objects];

static void read_link(size_t i, struct held *h)
{
	struct link_result *result = &link_results[i];
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.link_id = link_ids[i];
	int fd = (int)bpf(BPF_LINK_GET_FD_BY_ID, &attr);
	result->read = 0;
	if (fd < 0)
		return;
	uint64_t record[16] = {0};
	uint64_t pointer = (uintptr_t)result->name;
	memcpy((char *)record + 24, &pointer, sizeof pointer);
	uint32_t length = 512;
	memcpy((char *)record + 32, &length, sizeof length);
	result->name[0] = '\0';
	if (info(fd, record, sizeof record) == 0) {
		result->read = 1;
		memcpy(&result->type, record, 4);
		memcpy(&result->prog_id, (char *)record + 8, 4);
		memcpy(&result->perf_type, (char *)record + 16, 4);
	}
	hold(h, fd);
}

static void read_links(size_t count)
{
	split(count, read_link);
	for (size_t i = 0; i < count; i++) {
		const struct link_result *result = &link_results[i];
		if (!result->read)
			continue;
		linked[linked_count++] = result->prog_id;
		if (result->type == link_perf_event && result->perf_type == perf_tracepoint && tracepoint_count < 64) {
			size_t j;
			for (j = 0; j < tracepoint_count && strcmp(tracepoints[j], result->name) != 0; j++)
				;
			if (j == tracepoint_count)
				snprintf(tracepoints[tracepoint_count++], sizeof tracepoints[0], "%.511s", result->name);
		}
	}
}

static int is_linked(uint32_t id)
{
	for (size_t i = 0; i < linked_count; i++)
		if (linked[i] == id)
			return 1;
	return 0;
}

struct program_result {
	int cgroup_skb;
	uint32_t map_count;
	uint32_t maps[16];
};
static uint32_t unlinked[max_objects];
static struct program_result program_results[max_objects];

static void read_program(size_t i, struct held *h)
{
	struct program_result *result = &program_results[i];
	result->cgroup_skb = 0;
	result->map_count = 0;
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.prog_id = unlinked[i];
	int fd = (int)bpf(BPF_PROG_GET_FD_BY_ID, &attr);
	if (fd < 0)
		return;
	struct bpf_prog_info prog;
	memset(&prog, 0, sizeof prog);
	prog.nr_map_ids = 16;
	prog.map_ids = (uintptr_t)result->maps;
	if (info(fd, &prog, sizeof prog) == 0 && prog.type == prog_cgroup_skb) {
		result->cgroup_skb = 1;
		result->map_count = prog.nr_map_ids < 16 ? prog.nr_map_ids : 16;
	}
	hold(h, fd);
}

static void read_programs(size_t count)
{
	size_t wanted = 0;
	for (size_t i = 0; i < count; i++)
		if (!is_linked(prog_ids[i]))
			unlinked[wanted++] = prog_ids[i];
	split(wanted, read_program);
	for (size_t i = 0; i < wanted; i++)
		if (program_results[i].cgroup_skb) {
			cgroup_unlinked = 1;
			for (uint32_t m = 0; m < program_results[i].map_count; m++)
				add_map(program_results[i].maps[m]);
		}
}

static unsigned long query(int fd, uint32_t hook)
{
	uint32_t ids[8];
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.query.target_fd = (uint32_t)fd;
	attr.query.attach_type = hook;
	attr.query.prog_ids = (uintptr_t)ids;
	attr.query.prog_cnt = 8;
	return bpf(BPF_PROG_QUERY, &attr) == 0 ? attr.query.prog_cnt : 0;
}

/* The hierarchy level by level: each cgroup of a level opened from its
 * parent's descriptor, asked, and when it has subdirectories listed, by
 * whichever thread has it; the parents stay open until the next level is
 * done. */
struct cgroup_entry {
	int parent;
	const char *name;
	/* Written by the thread that visits it. */
	int fd;
	int asked;
	unsigned long attached;
	char *children; /* names one after another, each ended by a NUL */
	size_t children_size;
};
static struct cgroup_entry *level;

static char *subdirectories(int fd, size_t *size)
{
	char entries[4096] __attribute__((aligned(8)));
	long length;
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
	*size = names_size;
	return names;
}

static void visit_cgroup(size_t i, struct held *h)
{
	struct cgroup_entry *entry = &level[i];
	entry->fd = -1;
	entry->asked = 0;
	entry->attached = 0;
	entry->children = NULL;
	entry->children_size = 0;
	int fd = openat(entry->parent, entry->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	struct stat about;
	if (fd < 0 || fstat(fd, &about) < 0) {
		if (fd >= 0)
			close(fd);
		return;
	}
	entry->asked = 1;
	entry->attached = query(fd, BPF_CGROUP_INET_INGRESS) + query(fd, BPF_CGROUP_INET_EGRESS);
	if (about.st_nlink == 2) {
		hold(h, fd);
		return;
	}
	entry->children = subdirectories(fd, &entry->children_size);
	entry->fd = fd;
}

static void walk_cgroups(void)
{
	struct statfs filesystem;
	const char *root = "/sys/fs/cgroup";
	if (statfs(root, &filesystem) < 0 || filesystem.f_type != 0x63677270)
		root = "/sys/fs/cgroup/unified";
	struct cgroup_entry *parents = NULL;
	size_t parent_count = 0, count = 1;
	level = malloc(sizeof *level);
	level[0] = (struct cgroup_entry){.parent = AT_FDCWD, .name = root};
	for (int depth = 0; count > 0; depth++) {
		split(count, visit_cgroup);
		/* This level visited, its parents are done with. */
		for (size_t i = 0; i < parent_count; i++) {
			if (parents[i].fd >= 0)
				close(parents[i].fd);
			free(parents[i].children);
		}
		free(parents);
		size_t next_count = 0;
		for (size_t i = 0; i < count; i++) {
			cgroups_asked += (unsigned long)level[i].asked;
			attached += level[i].attached;
			for (size_t at = 0; depth < 32 && at < level[i].children_size; at += strlen(level[i].children + at) + 1)
				next_count++;
		}
		struct cgroup_entry *next = malloc((next_count ? next_count : 1) * sizeof *next);
		size_t n = 0;
		for (size_t i = 0; i < count; i++)
			for (size_t at = 0; depth < 32 && at < level[i].children_size; at += strlen(level[i].children + at) + 1)
				next[n++] = (struct cgroup_entry){.parent = level[i].fd, .name = level[i].children + at};
		parents = level;
		parent_count = count;
		level = next;
		count = next_count;
	}
	for (size_t i = 0; i < parent_count; i++) {
		if (parents[i].fd >= 0)
			close(parents[i].fd);
		free(parents[i].children);
	}
	free(parents);
	free(level);
}

static void read_map(size_t i, struct held *h)
{
	union bpf_attr attr;
	memset(&attr, 0, sizeof attr);
	attr.map_id = map_ids[i];
	int fd = (int)bpf(BPF_MAP_GET_FD_BY_ID, &attr);
	struct bpf_map_info map;
	memset(&map, 0, sizeof map);
	if (fd >= 0)
		info(fd, &map, sizeof map);
	hold(h, fd);
}

static void read_maps(void)
{
	split(map_count, read_map);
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

static int walk_bpf(void)
{
	double times[7];
	times[0] = now_us();
	size_t programs = list_ids(BPF_PROG_GET_NEXT_ID, prog_ids);
	if (programs == 0)
		return 1;
	size_t links = list_ids(BPF_LINK_GET_NEXT_ID, link_ids);
	times[1] = now_us();
	read_links(links);
	times[2] = now_us();
	read_programs(programs);
	times[3] = now_us();
	if (cgroup_unlinked)
		walk_cgroups();
	times[4] = now_us();
	read_maps();
	times[5] = now_us();
	if (tracepoint_count > 0)
		ask_types();
	times[6] = now_us();
	if (verbose) {
		fprintf(stderr, "%zu programs, %zu links, %zu maps, %lu cgroups asked, %lu attached, %zu threads\n", programs,
		        links, map_count, cgroups_asked, attached, threads);
		fprintf(stderr, "µs: ids %.0f, links %.0f, programs %.0f, cgroups %.0f, maps %.0f, types %.0f\n",
		        times[1] - times[0], times[2] - times[1], times[3] - times[2], times[4] - times[3],
		        times[5] - times[4], times[6] - times[5]);
	}
	return 0;
}

int main(int argc, char **argv)
{
	int alone = 0;
	long rounds = 1;
	for (int i = 1; i < argc; i++) {
		verbose = verbose || strcmp(argv[i], "-v") == 0;
		alone = alone || strcmp(argv[i], "-b") == 0;
		pinned = pinned || strcmp(argv[i], "-p") == 0;
		standing = standing || strcmp(argv[i], "-s") == 0;
		if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
			long n = strtol(argv[++i], NULL, 10);
			threads = n < 1 ? 1 : n > max_threads ? max_threads : (size_t)n;
		}
		if (strcmp(argv[i], "-r") == 0 && i + 1 < argc)
			rounds = strtol(argv[++i], NULL, 10);
	}
	if (!alone && survey_floor() != 0)
		return 1;
	for (long round = 0; round < rounds; round++) {
		linked_count = map_count = tracepoint_count = 0;
		cgroup_unlinked = 0;
		cgroups_asked = attached = 0;
		if (walk_bpf() != 0)
			break;
	}
	stop_standing();
	return 0;
}
