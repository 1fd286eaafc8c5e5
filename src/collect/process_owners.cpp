#include "collect/process_owners.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cstdint>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "collect/given_up_children.h"
#include "parallel_runs.h"
#include "unique_fd.h"

namespace {

struct directory_closer {
	void operator()(DIR *directory) const { closedir(directory); }
};
using directory = std::unique_ptr<DIR, directory_closer>;

// The inode of a descriptor's link text "socket:[INODE]", or 0.
unsigned long long socket_inode(const char *target)
{
	if (strncmp(target, "socket:[", 8) != 0)
		return 0;
	char *end;
	unsigned long long inode = strtoull(target + 8, &end, 10);
	return *end == ']' ? inode : 0;
}

// The target of /proc/PID/exe: the kernel's own text of the path, which may
// end in " (deleted)".
std::optional<std::string> read_exe(int pid)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/exe", pid);
	std::string target(256, '\0');
	for (;;) {
		ssize_t len = readlink(path, target.data(), target.size());
		if (len < 0)
			return std::nullopt;
		if (static_cast<size_t>(len) < target.size()) {
			target.resize(static_cast<size_t>(len));
			return target;
		}
		target.resize(2 * target.size());
	}
}

// The effective uid on the Uid: line of /proc/PID/status, or -1.
long long read_effective_uid(int pid)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/status", pid);
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return -1;
	// The Uid: line comes within the first kilobyte, after Name:, whose
	// value is at most 64 bytes with its escapes.
	char status[2048];
	ssize_t got = read(fd.get(), status, sizeof status - 1);
	if (got <= 0)
		return -1;
	status[got] = '\0';
	const char *line = strstr(status, "\nUid:");
	if (line == nullptr)
		return -1;
	// Real, then effective.
	char *end;
	strtoull(line + 5, &end, 10);
	const char *effective = end;
	unsigned long long uid = strtoull(effective, &end, 10);
	return end == effective ? -1 : static_cast<long long>(uid);
}

// Whether a process's descriptor is an AF_XDP socket, from the name sockfs
// gives its protocol, read through /proc without taking the descriptor.
bool is_xdp_socket(int pid, int fd)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/fd/%d", pid, fd);
	char name[16];
	ssize_t got = getxattr(path, "system.sockprotoname", name, sizeof name - 1);
	if (got <= 0)
		return false;
	name[got] = '\0';
	return strcmp(name, "XDP") == 0;
}

bool finds_xdp_sockets(const link_tap *tap)
{
	return tap->kind == tap_kind::xdp && !tap->xdp_socket_links_known;
}

} // namespace

namespace {

// The socket descriptors of the table at path (a /proc/.../fd directory),
// and the descriptors of io_uring instances into rings when given.
std::vector<socket_descriptor> socket_descriptors_at(const char *path, std::vector<int> *rings = nullptr)
{
	std::vector<socket_descriptor> sockets;
	// The walk reads this for every process, so it reads the entries itself:
	// no stream to allocate and size, and no link to read for "." and "..".
	unique_fd fds(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fds)
		return sockets;
	alignas(dirent64) char entries[4096];
	for (;;) {
		long got = syscall(SYS_getdents64, fds.get(), entries, sizeof entries);
		if (got <= 0)
			break;
		for (long at = 0; at < got;) {
			const auto *fd = reinterpret_cast<const dirent64 *>(entries + at);
			at += fd->d_reclen;
			if (fd->d_name[0] == '.')
				continue;
			char target[64];
			ssize_t len = readlinkat(fds.get(), fd->d_name, target, sizeof target - 1);
			if (len <= 0)
				continue;
			target[len] = '\0';
			if (rings != nullptr && strcmp(target, "anon_inode:[io_uring]") == 0)
				rings->push_back(static_cast<int>(strtol(fd->d_name, nullptr, 10)));
			unsigned long long inode = socket_inode(target);
			if (inode != 0)
				sockets.push_back(
					socket_descriptor{static_cast<int>(strtol(fd->d_name, nullptr, 10)), inode});
		}
	}
	return sockets;
}

// The threads of process pid other than itself. /proc counts a task
// directory's links as two and one a thread, so that a process of one
// thread, as most are (and every kernel thread), is told by one stat and its
// directory never read.
std::vector<int> other_threads(int pid)
{
	std::vector<int> threads;
	char path[48];
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	struct stat about;
	if (stat(path, &about) < 0 || about.st_nlink <= 3)
		return threads;
	unique_fd tasks(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!tasks)
		return threads;
	alignas(dirent64) char entries[4096];
	for (;;) {
		long got = syscall(SYS_getdents64, tasks.get(), entries, sizeof entries);
		if (got <= 0)
			break;
		for (long at = 0; at < got;) {
			const auto *task = reinterpret_cast<const dirent64 *>(entries + at);
			at += task->d_reclen;
			if (task->d_name[0] == '.')
				continue;
			long tid = strtol(task->d_name, nullptr, 10);
			if (tid > 0 && tid != pid && tid <= INT_MAX)
				threads.push_back(static_cast<int>(tid));
		}
	}
	return threads;
}

// kcmp(2) of two tasks' descriptor tables (KCMP_FILES): 0 when they share
// one, 1 or 2 as one's is ordered before or after the other's, -1 when it
// cannot be asked (another user's, without privilege).
long compare_tables(int a, int b)
{
	constexpr int kcmp_files = 2;
	long order = syscall(SYS_kcmp, a, b, kcmp_files, 0, 0);
	return order >= 0 && order <= 2 ? order : -1;
}

// The threads of process pid other than itself whose descriptor table is not
// the process's, one a table, by tid: one that unshared it
// (unshare(CLONE_FILES)), or one of the threads of a leader that has exited,
// whose own table is gone and who share theirs. A thread whose table cannot
// be compared is one of them.
std::vector<int> threads_with_own_tables(int pid)
{
	std::vector<int> walked; // in kcmp's order of their tables
	std::vector<int> uncompared;
	for (int tid : other_threads(pid)) {
		if (compare_tables(pid, tid) == 0)
			continue;
		bool compared = true;
		auto at = std::lower_bound(walked.begin(), walked.end(), tid, [&compared](int have, int key) {
			long order = compare_tables(have, key);
			compared = compared && order >= 0;
			return order == 1;
		});
		if (!compared)
			uncompared.push_back(tid);
		else if (at == walked.end() || compare_tables(*at, tid) != 0)
			walked.insert(at, tid);
	}
	walked.insert(walked.end(), uncompared.begin(), uncompared.end());
	std::sort(walked.begin(), walked.end());
	return walked;
}

} // namespace

std::vector<socket_descriptor> socket_descriptors(int pid)
{
	char path[48];
	snprintf(path, sizeof path, "/proc/%d/fd", pid);
	return socket_descriptors_at(path);
}

std::string read_comm(int pid)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/comm", pid);
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return {};
	// The kernel keeps 15 bytes and a newline; one more tells a longer name.
	char comm[16];
	ssize_t got = read(fd.get(), comm, sizeof comm);
	if (got < 0)
		got = 0;
	// The kernel ends the name with a newline; one inside it is the name's own.
	if (got > 0 && comm[got - 1] == '\n')
		got--;
	return std::string(comm, static_cast<size_t>(got));
}

std::optional<std::vector<int>> list_pids()
{
	directory proc(opendir("/proc"));
	if (proc == nullptr)
		return std::nullopt;
	std::vector<int> pids;
	while (dirent *entry = readdir(proc.get())) {
		char *end;
		long pid = strtol(entry->d_name, &end, 10);
		if (*end == '\0' && pid > 0 && pid <= INT_MAX)
			pids.push_back(static_cast<int>(pid));
	}
	return pids;
}

namespace {

// What the walk reads of a run of processes: its own slot, which no other
// piece of the walk touches.
struct processes_read {
	std::vector<socket_holding> sockets;
	std::vector<socket_holding> rings;
};

void read_processes(std::span<const int> pids, processes_read &read)
{
	std::vector<int> rings;
	for (int pid : pids) {
		char fds[48];
		snprintf(fds, sizeof fds, "/proc/%d/fd", pid);
		rings.clear();
		for (const socket_descriptor &descriptor : socket_descriptors_at(fds, &rings))
			read.sockets.push_back(socket_holding{descriptor.inode, pid, descriptor.fd, 0});
		for (int ring : rings)
			read.rings.push_back(socket_holding{0, pid, ring, 0});
		// A thread with a table of its own holds its sockets as itself.
		for (int tid : threads_with_own_tables(pid)) {
			char path[64];
			snprintf(path, sizeof path, "/proc/%d/task/%d/fd", pid, tid);
			for (const socket_descriptor &descriptor : socket_descriptors_at(path))
				read.sockets.push_back(socket_holding{descriptor.inode, tid, descriptor.fd, pid});
		}
	}
}

// The walk's cost is the kernel's answer to one descriptor after another
// (100,000 sockets on a busy node): a few threads share it out, a few
// processes at a time, as a node's sockets are mostly held by a few
// processes of thousands of descriptors each, once there are enough
// processes that starting them pays. None of it blocks: the name of a
// descriptor's file is the kernel's own text, never asked of the file
// system the file is on, and nothing of it is relative to the network
// namespace the caller may be in.
constexpr size_t processes_a_piece = 2;
constexpr size_t processes_for_threads = 256;
constexpr size_t walk_threads_at_most = 8;

} // namespace

void read_process_table(process_table &table)
{
	table.sockets.clear();
	table.rings.clear();
	std::vector<int> pids = list_pids().value_or(std::vector<int>{});
	size_t pieces = (pids.size() + processes_a_piece - 1) / processes_a_piece;
	std::vector<processes_read> read(pieces);
	size_t threads = pids.size() >= processes_for_threads ? parallel_threads_available(walk_threads_at_most) : 1;
	run_pieces(pieces, threads, [&pids, &read](size_t piece) {
		size_t first = piece * processes_a_piece;
		read_processes(std::span<const int>(pids).subspan(first, std::min(processes_a_piece, pids.size() - first)),
		               read[piece]);
	});
	// In the order of the pids, as one thread would have read them.
	for (const processes_read &of_piece : read) {
		table.sockets.insert(table.sockets.end(), of_piece.sockets.begin(), of_piece.sockets.end());
		table.rings.insert(table.rings.end(), of_piece.rings.begin(), of_piece.rings.end());
	}
	std::sort(table.sockets.begin(), table.sockets.end(), [](const socket_holding &a, const socket_holding &b) {
		if (a.inode != b.inode)
			return a.inode < b.inode;
		return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd;
	});
	table.read = true;
}

namespace {

void say_unnamed()
{
	fputs("sniffwatch: reading the memory maps of processes did not end within 2 seconds; "
	      "a socket held only there is not named\n",
	      stderr);
}

// A socket held other than by a descriptor, as the reader hands it over a
// pipe: plain bytes.
struct elsewhere_record {
	unsigned long long inode;
	int pid;
	held_through through;
	char kind[16]; // what a mapped one named its protocol, when asked
};

// Which sockets a reading of the maps and rings wants: those of a list, or
// every one that no descriptor of the table holds.
struct elsewhere_wanted {
	const std::vector<unsigned long long> *inodes; // sorted; null for every one that table does not hold
	const process_table *table;                    // null for every one
	bool maps = true;                              // read every process's maps
	bool rings = true;                             // read table's io_uring instances

	bool wants(unsigned long long inode) const;
};

// What a mapped socket names its protocol, through the mapping's entry in
// /proc/PID/map_files (named by its range, in hex without leading zeros),
// which only a caller with CAP_SYS_ADMIN may follow; empty when it cannot
// be told.
void mapped_kind(int pid, unsigned long long start, unsigned long long end, char (&kind)[16])
{
	char path[96];
	snprintf(path, sizeof path, "/proc/%d/map_files/%llx-%llx", pid, start, end);
	ssize_t got = getxattr(path, "system.sockprotoname", kind, sizeof kind - 1);
	kind[got > 0 ? got : 0] = '\0';
}

// The same for a socket of a maps text, whose line starts with its range.
void mapped_kind(int pid, const std::string &text, size_t at, char (&kind)[16])
{
	kind[0] = '\0';
	size_t line = text.rfind('\n', at);
	line = line == std::string::npos ? 0 : line + 1;
	char *after = nullptr;
	unsigned long long start = strtoull(text.c_str() + line, &after, 16);
	if (after == nullptr || *after != '-')
		return;
	unsigned long long end = strtoull(after + 1, nullptr, 16);
	mapped_kind(pid, start, end, kind);
}

// PROCMAP_QUERY (Linux 6.11), which the C library's headers of the oldest
// systems served do not have: one mapping of a process a call, with the
// device and inode of its file, so that a socket's mapping (on sockfs) is
// told without the text of every mapping, which costs the kernel a path a
// mapping.
struct procmap_query {
	uint64_t size;
	uint64_t query_flags;
	uint64_t query_addr;
	uint64_t vma_start;
	uint64_t vma_end;
	uint64_t vma_flags; // cppcheck-suppress unusedStructMember
	uint64_t vma_page_size; // cppcheck-suppress unusedStructMember
	uint64_t vma_offset; // cppcheck-suppress unusedStructMember
	uint64_t inode;
	uint32_t dev_major;
	uint32_t dev_minor;
	uint32_t vma_name_size; // cppcheck-suppress unusedStructMember
	uint32_t build_id_size; // cppcheck-suppress unusedStructMember
	uint64_t vma_name_addr; // cppcheck-suppress unusedStructMember
	uint64_t build_id_addr; // cppcheck-suppress unusedStructMember
};
constexpr unsigned long procmap_query_request = _IOWR('f', 17, struct procmap_query);
constexpr uint64_t covering_or_next_vma = 0x10;
constexpr uint64_t file_backed_vma = 0x20;

// What asking a task for its mappings showed: that they were read (or are
// not this user's to read, or the task is gone), that it has no memory to
// show (a kernel thread, a leader that has exited while its threads live on,
// a task just ended), or that the kernel cannot be asked mapping by mapping.
enum class mappings { read, no_memory, not_queryable };

// The maps file of task pid, opened from proc (/proc, opened once for every
// task: a lookup less a task).
unique_fd open_maps(int proc, int pid)
{
	char path[32];
	snprintf(path, sizeof path, "%d/maps", pid);
	return unique_fd(openat(proc, path, O_RDONLY | O_CLOEXEC));
}

// The wanted sockets that task pid maps, asked mapping by mapping of its
// maps file, into found.
mappings query_mapped_sockets(int proc, int pid, dev_t sockfs, const elsewhere_wanted &wanted,
                              std::vector<elsewhere_record> &found)
{
	unique_fd maps = open_maps(proc, pid);
	if (!maps)
		return mappings::read;
	uint64_t next = 0;
	for (;;) {
		procmap_query query{};
		query.size = sizeof query;
		query.query_flags = covering_or_next_vma | file_backed_vma;
		query.query_addr = next;
		if (ioctl(maps.get(), procmap_query_request, &query) < 0) {
			if (errno == ENOTTY || errno == EINVAL)
				return mappings::not_queryable;
			// ENOENT past the last mapping; ESRCH at once for a task with
			// no memory.
			return errno == ESRCH && next == 0 ? mappings::no_memory : mappings::read;
		}
		if (query.dev_major == major(sockfs) && query.dev_minor == minor(sockfs) && wanted.wants(query.inode) &&
		    (found.empty() || found.back().inode != query.inode || found.back().pid != pid)) {
			elsewhere_record &record = found.emplace_back(elsewhere_record{query.inode, pid, held_through::mapping, {}});
			record.kind[0] = '\0';
			if (wanted.inodes == nullptr)
				mapped_kind(pid, query.vma_start, query.vma_end, record.kind);
		}
		if (query.vma_end <= next)
			return mappings::read;
		next = query.vma_end;
	}
}

// The device of sockfs, on which every socket's inode is; 0 when no socket
// can be made to see it.
dev_t sockfs_device()
{
	unique_fd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	struct stat about;
	return probe && fstat(probe.get(), &about) == 0 ? about.st_dev : 0;
}

// The sockets of text ("socket:[INODE]" anywhere in it) that are wanted,
// as held by pid; a mapped one asked its kind when every unheld one is
// wanted.
void add_named_sockets(const std::string &text, int pid, held_through through, const elsewhere_wanted &wanted,
                       std::vector<elsewhere_record> &found)
{
	for (size_t at = text.find("socket:["); at != std::string::npos; at = text.find("socket:[", at + 8)) {
		unsigned long long inode = socket_inode(text.c_str() + at);
		if (inode == 0 || !wanted.wants(inode))
			continue;
		// A ring's mappings come one after another; the rest are merged once sorted.
		if (!found.empty() && found.back().inode == inode && found.back().pid == pid &&
		    found.back().through == through)
			continue;
		elsewhere_record &record = found.emplace_back(elsewhere_record{inode, pid, through, {}});
		if (through == held_through::mapping && wanted.inodes == nullptr)
			mapped_kind(pid, text, at, record.kind);
	}
}

// A file of /proc whole, up to a bound: a process's maps may be long, and a
// process can make them as long as it likes.
std::string read_bounded(int fd)
{
	constexpr size_t most = size_t{16} * 1024 * 1024;
	std::string text;
	char chunk[65536];
	for (ssize_t got; text.size() < most && (got = read(fd, chunk, sizeof chunk)) > 0;)
		text.append(chunk, static_cast<size_t>(got));
	return text;
}

std::string read_bounded(const char *path)
{
	unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
	return fd ? read_bounded(fd.get()) : std::string();
}

// The same as query_mapped_sockets, from the text of the maps file, for
// kernels that cannot be asked mapping by mapping.
mappings read_mapped_sockets_text(int proc, int pid, const elsewhere_wanted &wanted,
                                  std::vector<elsewhere_record> &found)
{
	unique_fd maps = open_maps(proc, pid);
	if (!maps)
		return mappings::read;
	std::string text = read_bounded(maps.get());
	if (text.empty())
		return mappings::no_memory;
	add_named_sockets(text, pid, held_through::mapping, wanted, found);
	return mappings::read;
}

// The wanted sockets that task pid maps, asked, or read as text once the
// kernel is known not to answer (query then false).
mappings read_mapped_sockets(int proc, int pid, dev_t sockfs, bool &query, const elsewhere_wanted &wanted,
                             std::vector<elsewhere_record> &found)
{
	if (query) {
		mappings read = query_mapped_sockets(proc, pid, sockfs, wanted, found);
		if (read != mappings::not_queryable)
			return read;
		query = false;
	}
	return read_mapped_sockets_text(proc, pid, wanted, found);
}

// The holders of the wanted sockets other than descriptors: processes that
// map one into memory, and io_uring instances that have one registered, by
// inode.
std::vector<elsewhere_record> read_held_elsewhere(const elsewhere_wanted &wanted)
{
	std::vector<elsewhere_record> found;
	dev_t sockfs = sockfs_device();
	bool query = sockfs != 0;
	unique_fd proc(open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	for (int pid : wanted.maps ? list_pids().value_or(std::vector<int>{}) : std::vector<int>{}) {
		if (read_mapped_sockets(proc.get(), pid, sockfs, query, wanted, found) != mappings::no_memory)
			continue;
		// A leader that has exited shows no memory, while its threads live
		// on in the memory they share: read through the first that shows it,
		// which holds what is found.
		for (int tid : other_threads(pid))
			// cppcheck-suppress useStlAlgorithm
			if (read_mapped_sockets(proc.get(), tid, sockfs, query, wanted, found) == mappings::read)
				break;
	}
	for (const socket_holding &ring : wanted.rings && wanted.table != nullptr ? wanted.table->rings
	                                                                          : std::vector<socket_holding>{}) {
		char path[64];
		snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", ring.pid, ring.fd);
		add_named_sockets(read_bounded(path), ring.pid, held_through::io_uring, wanted, found);
	}
	auto order = [](const elsewhere_record &a, const elsewhere_record &b) {
		if (a.inode != b.inode)
			return a.inode < b.inode;
		return a.pid != b.pid ? a.pid < b.pid : a.through < b.through;
	};
	std::sort(found.begin(), found.end(), order);
	found.erase(std::unique(found.begin(), found.end(),
	                        [](const elsewhere_record &a, const elsewhere_record &b) {
		                        return a.inode == b.inode && a.pid == b.pid && a.through == b.through;
	                        }),
	            found.end());
	return found;
}

// The same, read by a child that is abandoned when it does not end within a
// couple of seconds: reading a process's maps waits for its memory map's
// lock, which a process can keep taken (a fault on a FUSE mapping that is
// never answered, with a mapping waiting behind it).
// The reader of the wanted sockets, begun; false when it could not be.
bool begin_held_elsewhere(const elsewhere_wanted &wanted, held_elsewhere_reading &reading)
{
	int channel[2];
	if (pipe2(channel, O_CLOEXEC) < 0)
		return false;
	unique_fd ours(channel[0]);
	unique_fd writing(channel[1]);
	clock_gettime(CLOCK_MONOTONIC, &reading.start);
	children_still_stuck();
	pid_t reader = fork();
	if (reader < 0)
		return false;
	if (reader == 0) {
		close_all_but(writing.get());
		std::vector<elsewhere_record> seen = read_held_elsewhere(wanted);
		const char *at = reinterpret_cast<const char *>(seen.data());
		size_t left = seen.size() * sizeof(elsewhere_record);
		for (ssize_t put; left > 0 && (put = write(writing.get(), at, left)) > 0; at += put)
			left -= static_cast<size_t>(put);
		_exit(0);
	}
	reading.reader = reader;
	reading.channel = std::move(ours);
	return true;
}

// What the reader found, once it has ended; none when it did not end
// within a couple of seconds of its start, and was abandoned.
std::optional<std::vector<elsewhere_record>> end_held_elsewhere(held_elsewhere_reading &reading)
{
	if (reading.reader < 0)
		return std::nullopt;
	auto spent_ms = [&reading] {
		timespec now;
		clock_gettime(CLOCK_MONOTONIC, &now);
		return (now.tv_sec - reading.start.tv_sec) * 1000 + (now.tv_nsec - reading.start.tv_nsec) / 1000000;
	};
	// Two seconds from its start, and half a second more at least from now:
	// one begun long before, beside a survey, is not given up on unwaited.
	long deadline_ms = std::max(2000L, static_cast<long>(spent_ms()) + 500);
	std::string bytes;
	bool ended = false;
	for (;;) {
		long spent = static_cast<long>(spent_ms());
		// What it has written is taken even after the deadline.
		pollfd ready{reading.channel.get(), POLLIN, 0};
		int got = poll(&ready, 1, static_cast<int>(spent < deadline_ms ? deadline_ms - spent : 0));
		if (got < 0 && errno == EINTR)
			continue;
		char chunk[4096];
		ssize_t read_now = got > 0 ? read(reading.channel.get(), chunk, sizeof chunk) : -1;
		if (read_now > 0) {
			bytes.append(chunk, static_cast<size_t>(read_now));
			continue;
		}
		if (read_now == 0) {
			// Its end of the pipe closes as it exits.
			while (waitpid(reading.reader, nullptr, 0) < 0 && errno == EINTR) {
			}
			ended = true;
		} else {
			// Not waited for: one stuck in the kernel ends when it can, and
			// a later survey reaps it.
			give_up_on(reading.reader);
		}
		break;
	}
	reading.reader = -1;
	reading.channel.reset();
	if (!ended)
		return std::nullopt;
	std::vector<elsewhere_record> found(bytes.size() / sizeof(elsewhere_record));
	if (!found.empty())
		memcpy(found.data(), bytes.data(), found.size() * sizeof(elsewhere_record));
	for (elsewhere_record &record : found)
		record.kind[sizeof record.kind - 1] = '\0';
	return found;
}

// The same, read by a child that is abandoned when it does not end within a
// couple of seconds: reading a process's maps waits for its memory map's
// lock, which a process can keep taken (a fault on a FUSE mapping that is
// never answered, with a mapping waiting behind it).
std::vector<elsewhere_record> held_elsewhere(const elsewhere_wanted &wanted)
{
	held_elsewhere_reading reading;
	if (!begin_held_elsewhere(wanted, reading))
		return {};
	std::optional<std::vector<elsewhere_record>> found = end_held_elsewhere(reading);
	if (!found) {
		say_unnamed();
		return {};
	}
	return std::move(*found);
}

bool all_held(const process_table &table, const std::vector<unsigned long long> &inodes)
{
	return std::all_of(inodes.begin(), inodes.end(), [&table](unsigned long long inode) {
		return std::binary_search(table.sockets.begin(), table.sockets.end(),
		                          socket_holding{inode, 0, 0, 0},
		                          [](const socket_holding &a, const socket_holding &b) { return a.inode < b.inode; });
	});
}

bool elsewhere_wanted::wants(unsigned long long inode) const
{
	if (inodes != nullptr)
		return std::binary_search(inodes->begin(), inodes->end(), inode);
	return table == nullptr || !all_held(*table, std::vector<unsigned long long>{inode});
}

} // namespace

held_elsewhere_reading::~held_elsewhere_reading()
{
	if (reader > 0)
		give_up_on(reader);
}

held_elsewhere_reading begin_sockets_held_elsewhere()
{
	held_elsewhere_reading reading;
	begin_held_elsewhere(elsewhere_wanted{nullptr, nullptr, true, false}, reading);
	return reading;
}

std::optional<std::vector<socket_held_elsewhere>> sockets_held_elsewhere(held_elsewhere_reading &reading,
                                                                         const process_table &table)
{
	std::optional<std::vector<elsewhere_record>> records = end_held_elsewhere(reading);
	if (!records)
		return std::nullopt;
	std::erase_if(*records, [&table](const elsewhere_record &record) {
		return all_held(table, std::vector<unsigned long long>{record.inode});
	});
	// The rings' files, which only the walk can name, read now; most hosts
	// have no ring at all.
	if (!table.rings.empty()) {
		held_elsewhere_reading rings;
		if (!begin_held_elsewhere(elsewhere_wanted{nullptr, &table, false, true}, rings))
			return std::nullopt;
		std::optional<std::vector<elsewhere_record>> registered = end_held_elsewhere(rings);
		if (!registered)
			return std::nullopt;
		records->insert(records->end(), registered->begin(), registered->end());
	}
	std::vector<socket_held_elsewhere> found(records->size());
	std::transform(records->begin(), records->end(), found.begin(), [](const elsewhere_record &record) {
		return socket_held_elsewhere{record.inode, record.pid, record.through, record.kind};
	});
	return found;
}

socket_process describe_process(int pid)
{
	return socket_process{pid, read_comm(pid), read_exe(pid), read_effective_uid(pid)};
}

std::vector<inode_owners> owners_of(process_table &table, std::vector<unsigned long long> inodes)
{
	std::sort(inodes.begin(), inodes.end());
	inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
	std::vector<inode_owners> owners;
	if (inodes.empty())
		return owners;
	if (!table.read || !all_held(table, inodes))
		read_process_table(table);
	std::vector<unsigned long long> unheld;
	std::copy_if(inodes.begin(), inodes.end(), std::back_inserter(unheld), [&table](unsigned long long inode) {
		return !all_held(table, std::vector<unsigned long long>{inode});
	});
	std::vector<elsewhere_record> elsewhere;
	if (!unheld.empty())
		elsewhere = held_elsewhere(elsewhere_wanted{&unheld, &table});
	// Each process's command, executable and uid, read once.
	std::vector<socket_process> read;
	auto process_of = [&read](int pid) -> const socket_process & {
		auto at = std::lower_bound(read.begin(), read.end(), pid,
		                           [](const socket_process &p, int key) { return p.pid < key; });
		if (at == read.end() || at->pid != pid)
			at = read.insert(at, socket_process{pid, read_comm(pid), read_exe(pid), read_effective_uid(pid)});
		return *at;
	};
	auto by_inode = [](const socket_holding &a, const socket_holding &b) { return a.inode < b.inode; };
	for (unsigned long long inode : inodes) {
		inode_owners &of = owners.emplace_back(inode_owners{inode, {}});
		auto [first, end] = std::equal_range(table.sockets.begin(), table.sockets.end(),
		                                     socket_holding{inode, 0, 0, 0}, by_inode);
		for (auto at = first; at != end; ++at)
			if (of.processes.empty() || of.processes.back().pid != at->pid)
				of.processes.push_back(process_of(at->pid));
		auto [also, also_end] = std::equal_range(
			elsewhere.begin(), elsewhere.end(), elsewhere_record{inode, 0, held_through::mapping, {}},
			[](const elsewhere_record &a, const elsewhere_record &b) { return a.inode < b.inode; });
		for (auto at = also; at != also_end; ++at)
			if (of.processes.empty() || of.processes.back().pid != at->pid)
				of.processes.push_back(process_of(at->pid));
	}
	return owners;
}

namespace {

// The AF_XDP sockets of the table that are not among wanted, by the name
// sockfs gives each socket's protocol; sorted, as the table is.
std::vector<unsigned long long> unlisted_xdp_sockets(process_table &table, std::vector<unsigned long long> wanted)
{
	if (!table.read)
		read_process_table(table);
	std::sort(wanted.begin(), wanted.end());
	std::vector<unsigned long long> found;
	for (const socket_holding &held : table.sockets)
		if ((found.empty() || found.back() != held.inode) &&
		    !std::binary_search(wanted.begin(), wanted.end(), held.inode) && is_xdp_socket(held.pid, held.fd))
			found.push_back(held.inode);
	return found;
}

} // namespace

void name_socket_owners(process_table &table, std::span<packet_socket *> sockets, std::span<link_tap *> taps)
{
	std::vector<unsigned long long> wanted(sockets.size());
	std::transform(sockets.begin(), sockets.end(), wanted.begin(),
	               [](const packet_socket *socket) { return socket->inode; });
	for (const link_tap *tap : taps) {
		wanted.insert(wanted.end(), tap->receiver_inodes.begin(), tap->receiver_inodes.end());
		std::transform(tap->xdp_sockets.begin(), tap->xdp_sockets.end(), std::back_inserter(wanted),
		               [](const xdp_socket &socket) { return socket.inode; });
	}
	// Only an XDP program whose sockets the kernel cannot list has the walk
	// ask each socket descriptor its type.
	bool find_xdp = std::any_of(taps.begin(), taps.end(), finds_xdp_sockets);
	if (wanted.empty() && !find_xdp)
		return;
	std::vector<unsigned long long> xdp_found; // sorted, as the table is
	if (find_xdp) {
		xdp_found = unlisted_xdp_sockets(table, wanted);
		wanted.insert(wanted.end(), xdp_found.begin(), xdp_found.end());
	}
	std::vector<inode_owners> owners = owners_of(table, std::move(wanted));
	auto add_owners = [&owners](unsigned long long inode, std::vector<socket_process> &processes) {
		auto found = std::lower_bound(owners.begin(), owners.end(), inode,
		                              [](const inode_owners &o, unsigned long long key) { return o.inode < key; });
		if (found != owners.end() && found->inode == inode)
			processes.insert(processes.end(), found->processes.begin(), found->processes.end());
	};
	for (packet_socket *socket : sockets) {
		socket->processes.clear();
		add_owners(socket->inode, socket->processes);
	}
	for (link_tap *tap : taps) {
		if (finds_xdp_sockets(tap)) {
			tap->xdp_sockets.clear();
			for (unsigned long long inode : xdp_found)
				tap->xdp_sockets.push_back(xdp_socket{inode, -1, {}});
		}
		tap->receivers.clear();
		for (xdp_socket &socket : tap->xdp_sockets) {
			socket.processes.clear();
			add_owners(socket.inode, socket.processes);
			tap->receivers.insert(tap->receivers.end(), socket.processes.begin(), socket.processes.end());
		}
		for (unsigned long long inode : tap->receiver_inodes)
			add_owners(inode, tap->receivers);
		std::sort(tap->receivers.begin(), tap->receivers.end(),
		          [](const socket_process &a, const socket_process &b) { return a.pid < b.pid; });
		// A process holding two of a tap's sockets is one receiver.
		tap->receivers.erase(std::unique(tap->receivers.begin(), tap->receivers.end(),
		                                 [](const socket_process &a, const socket_process &b) { return a.pid == b.pid; }),
		                     tap->receivers.end());
	}
}

void name_socket_owners(std::span<packet_socket *> sockets, std::span<link_tap *> taps)
{
	process_table table;
	name_socket_owners(table, sockets, taps);
}
