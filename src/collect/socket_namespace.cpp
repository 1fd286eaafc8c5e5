#include "collect/socket_namespace.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

// How long one socket may take before its taker is abandoned, and how many
// takers may be abandoned before the rest is left untaken.
constexpr int answer_ms = 1000;
constexpr int abandons = 3;

struct answer {
	uint32_t index;
	int32_t error;
};

// The namespace of one socket, in the taker: a descriptor, or -1 with errno.
int take_one(const held_socket &socket)
{
	// The C library of the oldest systems served has no wrappers for these.
	unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, socket.pid, 0)));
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

[[noreturn]] void run_taker(int channel, std::span<const held_socket> sockets, size_t first)
{
	for (size_t i = first; i < sockets.size(); i++) {
		int netns = take_one(sockets[i]);
		answer said{static_cast<uint32_t>(i), netns < 0 ? errno : 0};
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
		if (sendmsg(channel, &message, MSG_NOSIGNAL) < 0)
			_exit(1);
		if (netns >= 0)
			close(netns);
	}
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

// Takers abandoned while still in the kernel, not yet reaped.
std::vector<pid_t> stuck_takers;

void reap_stuck_takers()
{
	std::erase_if(stuck_takers, [](pid_t taker) { return waitpid(taker, nullptr, WNOHANG) != 0; });
}

// One taker for the sockets from next on: the answers it gives in time go
// into found; the place of the first it did not answer, killed, or of the
// end. False when no taker could be started (the rest then has errno).
bool run_one_taker(std::span<const held_socket> sockets, std::vector<socket_namespace> &found,
                   size_t &next)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
		return false;
	unique_fd channel(pair[0]);
	unique_fd theirs(pair[1]);
	pid_t taker = fork();
	if (taker == 0) {
		channel.reset();
		run_taker(theirs.get(), sockets, next);
	}
	theirs.reset();
	if (taker < 0)
		return false;
	for (; next < sockets.size(); next++) {
		answer said{};
		unique_fd netns;
		if (!read_answer(channel.get(), said, netns) || said.index != next)
			break;
		found[next].error = said.error;
		found[next].netns = std::move(netns);
	}
	if (next == sockets.size()) {
		waitpid(taker, nullptr, 0);
		return true;
	}
	kill(taker, SIGKILL);
	// Killed, it may still be stuck in the kernel: it is reaped when it ends,
	// by a later survey, never waited for.
	if (waitpid(taker, nullptr, WNOHANG) != taker)
		stuck_takers.push_back(taker);
	return true;
}

} // namespace

std::vector<socket_namespace> take_socket_namespaces(std::span<const held_socket> sockets)
{
	std::vector<socket_namespace> found(sockets.size());
	if (sockets.empty())
		return found;
	reap_stuck_takers();
	size_t next = 0;
	for (int abandoned = 0; next < sockets.size(); next++) {
		if (!run_one_taker(sockets, found, next)) {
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
			found[i].error = ETIMEDOUT;
		if (next + 1 < sockets.size())
			say_note("sniffwatch: " + std::to_string(sockets.size() - next - 1) + " more sockets not taken");
		break;
	}
	return found;
}
