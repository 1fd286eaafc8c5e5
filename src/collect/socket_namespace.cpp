#include "collect/socket_namespace.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// The kind of socket descriptor fd of process pid is, by name, as the
// socket says; empty when it cannot say (no socket there any more).
bool protocol_name_of(const held_socket &socket, char *name, size_t size)
{
	char path[80];
	if (socket.thread_of != 0)
		snprintf(path, sizeof path, "/proc/%d/task/%d/fd/%d", socket.thread_of, socket.pid, socket.fd);
	else
		snprintf(path, sizeof path, "/proc/%d/fd/%d", socket.pid, socket.fd);
	ssize_t got = getxattr(path, "system.sockprotoname", name, size - 1);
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

[[noreturn]] void run_taker(int channel, std::span<const held_socket> sockets, size_t first,
                            bool copy_taking_only, taker_progress *progress)
{
	for (size_t i = first; i < sockets.size(); i++) {
		progress->kind[0] = '\0';
		progress->at = static_cast<uint32_t>(i);
		int netns = -1;
		int error = 0;
		char kind[kind_size] = "";
		if (copy_taking_only && !protocol_name_of(sockets[i], kind, sizeof kind)) {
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
	_exit(0);
}

// One answer from the taker, with its descriptor; false when none came in
// time or the taker is gone.
bool read_answer(int channel, answer &said, unique_fd &netns)
{
	pollfd ready{channel, POLLIN, 0};
	int got;
	do
		got = poll(&ready, 1, answer_ms);
	while (got < 0 && errno == EINTR);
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
		if (!read_answer(channel.get(), said, netns) || said.index < next || said.index > sockets.size()) {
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
