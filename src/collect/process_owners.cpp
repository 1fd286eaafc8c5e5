#include "collect/process_owners.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <memory>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <unistd.h>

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

struct owned_socket {
	unsigned long long inode;
	socket_process process;
};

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

std::vector<socket_descriptor> socket_descriptors(int pid)
{
	std::vector<socket_descriptor> sockets;
	char path[48];
	snprintf(path, sizeof path, "/proc/%d/fd", pid);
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
			unsigned long long inode = socket_inode(target);
			if (inode != 0)
				sockets.push_back(
					socket_descriptor{static_cast<int>(strtol(fd->d_name, nullptr, 10)), inode});
		}
	}
	return sockets;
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

// The sockets wanted, sorted by inode, with their holders.
struct owners {
	std::vector<owned_socket> owned;
	std::vector<unsigned long long> xdp_found; // AF_XDP sockets found by their type, sorted

	void add_to(unsigned long long inode, std::vector<socket_process> &processes) const
	{
		auto first = std::lower_bound(
			owned.begin(), owned.end(), inode,
			[](const owned_socket &o, unsigned long long key) { return o.inode < key; });
		for (auto at = first; at != owned.end() && at->inode == inode; ++at)
			processes.push_back(at->process);
	}
};

// One process's descriptors of the wanted sockets, each once, and with
// find_xdp its AF_XDP sockets too.
void add_process_sockets(int pid, const std::vector<unsigned long long> &wanted, bool find_xdp,
                         owners &found)
{
	size_t first_of_process = found.owned.size();
	for (const socket_descriptor &descriptor : socket_descriptors(pid)) {
		bool xdp = !std::binary_search(wanted.begin(), wanted.end(), descriptor.inode);
		if (xdp && (!find_xdp || !is_xdp_socket(pid, descriptor.fd)))
			continue;
		if (xdp)
			found.xdp_found.push_back(descriptor.inode);
		bool again = std::any_of(found.owned.begin() + static_cast<long>(first_of_process), found.owned.end(),
		                         [&](const owned_socket &o) { return o.inode == descriptor.inode; });
		if (!again)
			found.owned.push_back(owned_socket{descriptor.inode, socket_process{pid, {}, {}, -1}});
	}
	if (found.owned.size() > first_of_process) {
		socket_process process{pid, read_comm(pid), read_exe(pid), read_effective_uid(pid)};
		for (size_t i = first_of_process; i < found.owned.size(); i++)
			found.owned[i].process = process;
	}
}

// A tap's receivers, and the holders of its AF_XDP sockets: every one found
// where their links are not known.
void name_receivers(link_tap &tap, const owners &found)
{
	if (finds_xdp_sockets(&tap)) {
		tap.xdp_sockets.clear();
		for (unsigned long long inode : found.xdp_found)
			tap.xdp_sockets.push_back(xdp_socket{inode, -1, {}});
	}
	tap.receivers.clear();
	for (xdp_socket &socket : tap.xdp_sockets) {
		socket.processes.clear();
		found.add_to(socket.inode, socket.processes);
		tap.receivers.insert(tap.receivers.end(), socket.processes.begin(), socket.processes.end());
	}
	for (unsigned long long inode : tap.receiver_inodes)
		found.add_to(inode, tap.receivers);
	std::sort(tap.receivers.begin(), tap.receivers.end(),
	          [](const socket_process &a, const socket_process &b) { return a.pid < b.pid; });
	// A process holding two of an XDP program's sockets is one receiver.
	tap.receivers.erase(std::unique(tap.receivers.begin(), tap.receivers.end(),
	                                [](const socket_process &a, const socket_process &b) { return a.pid == b.pid; }),
	                    tap.receivers.end());
}

} // namespace

void name_socket_owners(std::span<packet_socket *> sockets, std::span<link_tap *> taps)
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
	std::sort(wanted.begin(), wanted.end());

	owners found;
	for (int pid : list_pids().value_or(std::vector<int>{}))
		add_process_sockets(pid, wanted, find_xdp, found);
	std::sort(found.owned.begin(), found.owned.end(), [](const owned_socket &a, const owned_socket &b) {
		return a.inode != b.inode ? a.inode < b.inode : a.process.pid < b.process.pid;
	});
	std::sort(found.xdp_found.begin(), found.xdp_found.end());
	found.xdp_found.erase(std::unique(found.xdp_found.begin(), found.xdp_found.end()), found.xdp_found.end());
	for (packet_socket *socket : sockets) {
		socket->processes.clear();
		found.add_to(socket->inode, socket->processes);
	}
	for (link_tap *tap : taps)
		name_receivers(*tap, found);
}
