#ifndef SNIFFWATCH_COLLECT_SOCKET_NAMESPACE_H
#define SNIFFWATCH_COLLECT_SOCKET_NAMESPACE_H

// The network namespaces of sockets that other processes hold. The only way
// to learn one is to take the descriptor (pidfd_getfd) and ask the socket
// (SIOCGSKNS). Taking a socket changes it (the kernel gives it the taker's
// cgroup marks, such as its net_cls classid), and closing a descriptor that
// its process swapped for a file on a FUSE mount can block without end, so
// the caller asks only for sockets it cannot place otherwise, and the taking
// is done by a child process, which is abandoned when it does not answer.

#include <span>
#include <string>
#include <vector>

#include "unique_fd.h"

struct held_socket {
	int pid; // the process, or a thread holding a table of its own
	int fd;
	unsigned long long inode;
	int thread_of = 0; // that thread's process, 0 for a process's own table
};

// For each socket, a descriptor of its network namespace, or the reason
// there is none: ESRCH for a process gone, EBADF for a descriptor closed,
// ESTALE for one that no longer is that socket (all three meaning nothing
// is hidden), EPROTOTYPE for a socket of a kind that takes no copy of
// frames, not taken (when only those that can are to be), ETIMEDOUT when
// the taking did not end within a second and was abandoned (said on
// standard error), ECANCELED for one left untaken after takers were
// abandoned (none asked), else the failed call's error. kind is what the
// socket named its protocol (system.sockprotoname) when the taker asked
// it, empty when not asked or not answered.
//
// Only copy-taking sockets (packet, AF_XDP, netlink, raw: see is_copy_taking)
// are taken when copy_taking_only is set; the kind of each is asked of the
// socket itself (its system.sockprotoname), by the taker, as the descriptor
// may be a file on a mount that never answers by then.
struct socket_namespace {
	unique_fd netns;
	int error = 0;
	std::string kind;
};
std::vector<socket_namespace> take_socket_namespaces(std::span<const held_socket> sockets,
                                                     bool copy_taking_only = false);

// Whether a socket of the kind its system.sockprotoname names can receive
// copies of frames: a packet socket, an AF_XDP socket, a netlink socket
// (which an NFLOG or NFQUEUE group sends copies to), or a raw IP socket
// (every packet of its protocol).
bool is_copy_taking(const char *protocol_name);

#endif
