#include "collect/socket_namespace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <string>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "collect/given_up_children.h"
#include "parallel_runs.h"
#include "diagnostics.h"

namespace {

// How long one socket may take before its taker is abandoned, and how many
// takers may be abandoned before the rest is left untaken.
constexpr int answer_ms = 1000;
constexpr int abandons = 3;
// How many abandoned children may still be stuck, across the surveys of a
// watch, before no more takers are started: each is a process the kernel
// keeps.
constexpr size_t stuck_at_most = 6;

// sockfs names a protocol in at most 15 bytes ("NETLINK", "PACKET", "XDP").
constexpr size_t kind_size = 16;

struct answer {
	uint32_t index; // the count of sockets for the last, which says the taker is done
	int32_t error;
	char kind[kind_size];
};

// The socket the taker is at, which it writes in memory it shares with the
// tool: it answers only for the sockets it takes, so this tells which one
// held it up when it stops answering.
struct taker_progress {
	volatile uint32_t at;
	// What the socket at named its protocol, once asked: a socket whose
	// taking never ends is still told by its kind.
	volatile char kind[kind_size];
};

void keep_kind(taker_progress *progress, const char *kind)
{
	size_t i = 0;
	for (; kind[i] != '\0' && i + 1 < kind_size; i++)
		progress->kind[i] = kind[i];
	progress->kind[i] = '\0';
}

std::string kept_kind(const taker_progress *progress)
{
	std::string kind;
	for (size_t i = 0; i + 1 < kind_size && progress->kind[i] != '\0'; i++)
		kind += progress->kind[i];
	return kind;
}

// getxattrat(2) (Linux 6.13), which the C library's headers of the oldest
// systems served do not have; its number is the same on every architecture.
constexpr long getxattrat_call = 464;
struct xattr_args {
	uint64_t value; // cppcheck-suppress unusedStructMember
	uint32_t size; // cppcheck-suppress unusedStructMember
	uint32_t flags; // cppcheck-suppress unusedStructMember
};
// Learnt by whichever of the taker's threads asks first.
std::atomic<bool> no_getxattrat{false};

// The descriptor table directory (/proc/PID/fd) of the holder whose
// sockets the taker is asking, kept while the next socket is that holder's
// too: asked from it, each socket costs the lookup of its own name and not
// of the whole path, which is most of the asking's cost.
struct holder_directory {
	int pid = 0;
	int thread_of = 0;
	unique_fd fds;
};

bool same_holder(const held_socket &a, const held_socket &b)
{
	return a.pid == b.pid && a.thread_of == b.thread_of;
}

void holder_path(const held_socket &socket, char *path, size_t size)
{
	if (socket.thread_of != 0)
		snprintf(path, size, "/proc/%d/task/%d/fd", socket.thread_of, socket.pid);
	else
		snprintf(path, size, "/proc/%d/fd", socket.pid);
}

// The directory of socket's holder, opened when the socket after it
// (next, when there is one) is that holder's too; -1 when it is not kept.
int directory_of(holder_directory &directory, const held_socket &socket, const held_socket *next)
{
	if (directory.fds && directory.pid == socket.pid && directory.thread_of == socket.thread_of)
		return directory.fds.get();
	directory.fds.reset();
	if (no_getxattrat.load(std::memory_order_relaxed) || next == nullptr || !same_holder(socket, *next))
		return -1;
	char path[64];
	holder_path(socket, path, sizeof path);
	directory.fds.reset(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	directory.pid = socket.pid;
	directory.thread_of = socket.thread_of;
	return directory.fds.get();
}

// The kind of socket descriptor fd of process pid is, by name, as the
// socket says; empty when it cannot say (no socket there any more).
bool protocol_name_of(const held_socket &socket, const held_socket *next, holder_directory &directory,
                      char *name, size_t size)
{
	int fds = directory_of(directory, socket, next);
	ssize_t got = -1;
	if (fds >= 0) {
		char fd[16];
		snprintf(fd, sizeof fd, "%d", socket.fd);
		xattr_args args{reinterpret_cast<uintptr_t>(name), static_cast<uint32_t>(size - 1), 0};
		got = syscall(getxattrat_call, fds, fd, 0, "system.sockprotoname", &args, sizeof args);
		if (got < 0 && errno == ENOSYS) {
			no_getxattrat.store(true, std::memory_order_relaxed);
			directory.fds.reset();
			fds = -1;
		}
	}
	if (fds < 0) {
		char path[80];
		holder_path(socket, path, 64);
		size_t at = strlen(path);
		snprintf(path + at, sizeof path - at, "/%d", socket.fd);
		got = getxattr(path, "system.sockprotoname", name, size - 1);
	}
	if (got <= 0)
		return false;
	name[got] = '\0';
	return true;
}

// The namespace of one socket, in the taker: a descriptor, or -1 with errno.
int take_one(const held_socket &socket)
{
	// The C library of the oldest systems served has no wrappers for these.
	// A thread that holds a table of its own is opened as one (PIDFD_THREAD,
	// Linux 6.9): as its process, the process's table would be read.
	constexpr unsigned pidfd_thread = O_EXCL;
	unique_fd pidfd(static_cast<int>(
		syscall(SYS_pidfd_open, socket.pid, socket.thread_of != 0 ? pidfd_thread : 0U)));
	if (!pidfd)
		return -1;
	unique_fd taken(static_cast<int>(syscall(SYS_pidfd_getfd, pidfd.get(), socket.fd, 0)));
	if (!taken)
		return -1;
	// The descriptor may have been swapped since /proc showed it.
	struct stat about;
	if (fstat(taken.get(), &about) < 0 || !S_ISSOCK(about.st_mode) || about.st_ino != socket.inode) {
		errno = ESTALE;
		return -1;
	}
	return ioctl(taken.get(), SIOCGSKNS);
}

bool send_answer(int channel, answer said, int netns)
{
	iovec vector{&said, sizeof said};
	msghdr message{};
	message.msg_iov = &vector;
	message.msg_iovlen = 1;
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	if (netns >= 0) {
		message.msg_control = control;
		message.msg_controllen = sizeof control;
		cmsghdr *rights = CMSG_FIRSTHDR(&message);
		rights->cmsg_level = SOL_SOCKET;
		rights->cmsg_type = SCM_RIGHTS;
		rights->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(rights), &netns, sizeof netns);
	}
	return sendmsg(channel, &message, MSG_NOSIGNAL) >= 0;
}

// The kinds of the sockets the taker goes through, asked ahead of it by a
// few threads of its own, each a run of consecutive sockets into that run's
// slots, when there are enough sockets (a node's 100,000) that starting
// them pays. The taker itself goes through the sockets in order as before:
// it waits at a socket whose kind a thread is still asking, so that one
// that never answers (a descriptor swapped for a file of a FUSE mount)
// holds the taker at that very socket, and its progress tells which; a run
// that no thread has begun it asks itself, socket by socket, and so does
// it all where no thread can be made.
constexpr size_t kinds_a_run = 64;
constexpr size_t sockets_for_threads = 1024;
constexpr size_t kind_threads_at_most = 8;

struct kind_asked {
	std::atomic<bool> asked{false};
	bool named = false;
	int error = 0;
	char kind[kind_size] = "";
};

struct kinds_ahead {
	std::span<const held_socket> sockets;
	size_t first;
	size_t runs;
	std::unique_ptr<kind_asked[]> kinds;         // from first
	std::unique_ptr<std::atomic<bool>[]> claimed; // by run
	std::atomic<size_t> next_run{0};
};

void ask_kind(const kinds_ahead &ahead, size_t i, holder_directory &directory, size_t end, kind_asked &into)
{
	const held_socket *next = i + 1 < end ? &ahead.sockets[i + 1] : nullptr;
	into.named = protocol_name_of(ahead.sockets[i], next, directory, into.kind, sizeof into.kind);
	into.error = errno;
}

size_t run_end(const kinds_ahead &ahead, size_t run)
{
	return std::min(ahead.first + (run + 1) * kinds_a_run, ahead.sockets.size());
}

void ask_runs_ahead(kinds_ahead &ahead)
{
	for (;;) {
		size_t run = ahead.next_run.fetch_add(1, std::memory_order_relaxed);
		if (run >= ahead.runs)
			return;
		if (ahead.claimed[run].exchange(true, std::memory_order_acq_rel))
			continue;
		holder_directory directory;
		size_t end = run_end(ahead, run);
		for (size_t i = ahead.first + run * kinds_a_run; i < end; i++) {
			kind_asked &into = ahead.kinds[i - ahead.first];
			ask_kind(ahead, i, directory, end, into);
			into.asked.store(true, std::memory_order_release);
		}
	}
}

// The kind of socket i, for the taker going through them in order: asked
// by itself in a run it has claimed (own_run, claimed at the run's first
// socket), else waited for.
const kind_asked &kind_in_order(kinds_ahead &ahead, size_t i, bool &own_run, holder_directory &directory)
{
	size_t run = (i - ahead.first) / kinds_a_run;
	if ((i - ahead.first) % kinds_a_run == 0)
		own_run = !ahead.claimed[run].exchange(true, std::memory_order_acq_rel);
	kind_asked &asked = ahead.kinds[i - ahead.first];
	if (own_run) {
		ask_kind(ahead, i, directory, run_end(ahead, run), asked);
		return asked;
	}
	while (!asked.asked.load(std::memory_order_acquire)) {
		timespec pause{0, 50000};
		nanosleep(&pause, nullptr);
	}
	return asked;
}

[[noreturn]] void take_in_order(int channel, kinds_ahead &ahead, bool copy_taking_only, taker_progress *progress)
{
	std::span<const held_socket> sockets = ahead.sockets;
	holder_directory directory;
	bool own_run = false;
	for (size_t i = ahead.first; i < sockets.size(); i++) {
		progress->kind[0] = '\0';
		progress->at = static_cast<uint32_t>(i);
		int netns = -1;
		int error = 0;
		char kind[kind_size] = "";
		bool named = true;
		if (copy_taking_only) {
			const kind_asked &asked = kind_in_order(ahead, i, own_run, directory);
			named = asked.named;
			memcpy(kind, asked.kind, sizeof kind);
			errno = asked.error;
		}
		if (!named) {
			// Gone, or swapped for something that is no socket.
			error = errno == ENOENT ? EBADF : ESTALE;
		} else if (copy_taking_only && !is_copy_taking(kind)) {
			continue;
		} else {
			keep_kind(progress, kind);
			netns = take_one(sockets[i]);
			error = netns < 0 ? errno : 0;
		}
		answer said{static_cast<uint32_t>(i), error, {}};
		memcpy(said.kind, kind, sizeof said.kind);
		if (!send_answer(channel, said, netns))
			_exit(1);
		if (netns >= 0)
			close(netns);
	}
	progress->at = static_cast<uint32_t>(sockets.size());
	if (!send_answer(channel, answer{static_cast<uint32_t>(sockets.size()), 0, {}}, -1))
		_exit(1);
	// The threads asking ahead have nothing left to ask.
	_exit(0);
}

[[noreturn]] void run_taker(int channel, std::span<const held_socket> sockets, size_t first,
                            bool copy_taking_only, taker_progress *progress)
{
	kinds_ahead ahead{sockets, first, 0, {}, {}, {}};
	size_t count = sockets.size() - first;
	ahead.runs = (count + kinds_a_run - 1) / kinds_a_run;
	ahead.kinds = std::make_unique<kind_asked[]>(count);
	ahead.claimed = std::make_unique<std::atomic<bool>[]>(ahead.runs);
	size_t threads = copy_taking_only && count >= sockets_for_threads
	                         ? parallel_threads_available(kind_threads_at_most)
	                         : 1;
	// One piece takes, in order; the others ask kinds ahead of it.
	run_pieces(threads, threads, [&](size_t piece) {
		if (piece == 0)
			take_in_order(channel, ahead, copy_taking_only, progress);
		ask_runs_ahead(ahead);
	});
	_exit(1);
}

// One answer from the taker, with its descriptor; false when none came in
// time or the taker is gone. A taker that has gone on to another socket in
// the last second is waited for: it answers only for the sockets it takes,
// and asking the kind of a host's 100,000 others can take longer.
bool read_answer(int channel, const taker_progress *progress, answer &said, unique_fd &netns)
{
	pollfd ready{channel, POLLIN, 0};
	uint32_t at = progress->at;
	int got;
	for (;;) {
		got = poll(&ready, 1, answer_ms);
		if (got < 0 && errno == EINTR)
			continue;
		if (got != 0 || progress->at == at)
			break;
		at = progress->at;
	}
	if (got <= 0)
		return false;
	iovec vector{&said, sizeof said};
	msghdr message{};
	message.msg_iov = &vector;
	message.msg_iovlen = 1;
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	if (recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != sizeof said)
		return false;
	for (cmsghdr *rights = CMSG_FIRSTHDR(&message); rights; rights = CMSG_NXTHDR(&message, rights)) {
		if (rights->cmsg_level == SOL_SOCKET && rights->cmsg_type == SCM_RIGHTS) {
			int fd;
			memcpy(&fd, CMSG_DATA(rights), sizeof fd);
			netns.reset(fd);
		}
	}
	return true;
}

} // namespace

namespace {


// One taker for the sockets from next on: the answers it gives in time go
// into found, the sockets it passed over unanswered are of a kind that takes
// no copy; next becomes the place of the one it did not get past in time,
// killed, or of the end. False when no taker could be started (the rest
// then has errno).
bool run_one_taker(std::span<const held_socket> sockets, std::vector<socket_namespace> &found,
                   size_t &next, bool copy_taking_only, taker_progress *progress)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
		return false;
	unique_fd channel(pair[0]);
	unique_fd theirs(pair[1]);
	progress->at = static_cast<uint32_t>(next);
	pid_t taker = fork();
	if (taker == 0) {
		close_all_but(theirs.get());
		run_taker(theirs.get(), sockets, next, copy_taking_only, progress);
	}
	theirs.reset();
	if (taker < 0)
		return false;
	auto passed_over = [&](size_t end) {
		for (; next < end && next < sockets.size(); next++)
			found[next].error = EPROTOTYPE;
	};
	while (next < sockets.size()) {
		answer said{};
		unique_fd netns;
		if (!read_answer(channel.get(), progress, said, netns) || said.index < next || said.index > sockets.size()) {
			// Where it stopped, as far as it got.
			size_t at = progress->at;
			passed_over(at < sockets.size() ? at : sockets.size());
			break;
		}
		passed_over(said.index);
		if (said.index == sockets.size())
			break;
		found[next].error = said.error;
		said.kind[kind_size - 1] = '\0';
		found[next].kind = said.kind;
		found[next].netns = std::move(netns);
		next++;
	}
	if (next == sockets.size()) {
		waitpid(taker, nullptr, 0);
		return true;
	}
	if (next < sockets.size() && progress->at == next)
		found[next].kind = kept_kind(progress);
	// Killed, it may still be stuck in the kernel: it is reaped when it ends,
	// by a later survey, never waited for.
	give_up_on(taker);
	return true;
}

} // namespace

bool is_copy_taking(const char *protocol_name)
{
	return strcmp(protocol_name, "PACKET") == 0 || strcmp(protocol_name, "XDP") == 0 ||
	       strcmp(protocol_name, "NETLINK") == 0 || strcmp(protocol_name, "RAW") == 0 ||
	       strcmp(protocol_name, "RAWv6") == 0;
}

std::vector<socket_namespace> take_socket_namespaces(std::span<const held_socket> sockets,
                                                     bool copy_taking_only)
{
	std::vector<socket_namespace> found(sockets.size());
	if (sockets.empty())
		return found;
	void *shared = mmap(nullptr, sizeof(taker_progress), PROT_READ | PROT_WRITE,
	                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (shared == MAP_FAILED) {
		for (socket_namespace &each : found)
			each.error = errno;
		return found;
	}
	auto *progress = static_cast<taker_progress *>(shared);
	if (size_t stuck = children_still_stuck(); stuck >= stuck_at_most) {
		for (socket_namespace &each : found)
			each.error = ECANCELED;
		say_note("sniffwatch: " + std::to_string(stuck) +
		         " takers abandoned earlier are still stuck; " + std::to_string(sockets.size()) +
		         " sockets not taken");
		munmap(shared, sizeof(taker_progress));
		return found;
	}
	size_t next = 0;
	for (int abandoned = 0; next < sockets.size(); next++) {
		if (!run_one_taker(sockets, found, next, copy_taking_only, progress)) {
			for (size_t i = next; i < sockets.size(); i++)
				found[i].error = errno;
			break;
		}
		if (next == sockets.size())
			break;
		found[next].error = ETIMEDOUT;
		say_note("sniffwatch: taking descriptor " + std::to_string(sockets[next].fd) + " of pid " +
		         std::to_string(sockets[next].pid) +
		         " did not end within a second; its socket's namespace is not surveyed");
		if (++abandoned < abandons)
			continue;
		for (size_t i = next + 1; i < sockets.size(); i++)
			found[i].error = ECANCELED;
		if (next + 1 < sockets.size())
			say_note("sniffwatch: " + std::to_string(sockets.size() - next - 1) + " more sockets not taken");
		break;
	}
	munmap(shared, sizeof(taker_progress));
	return found;
}
