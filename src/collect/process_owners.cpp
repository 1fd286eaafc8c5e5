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

void read_process_table(process_table &table)
{
	table.sockets.clear();
	for (int pid : list_pids().value_or(std::vector<int>{}))
		for (const socket_descriptor &descriptor : socket_descriptors(pid))
			table.sockets.push_back(socket_holding{descriptor.inode, pid, descriptor.fd});
	std::sort(table.sockets.begin(), table.sockets.end(), [](const socket_holding &a, const socket_holding &b) {
		if (a.inode != b.inode)
			return a.inode < b.inode;
		return a.pid != b.pid ? a.pid < b.pid : a.fd < b.fd;
	});
	table.read = true;
}

namespace {

bool all_held(const process_table &table, const std::vector<unsigned long long> &inodes)
{
	return std::all_of(inodes.begin(), inodes.end(), [&table](unsigned long long inode) {
		return std::binary_search(table.sockets.begin(), table.sockets.end(),
		                          socket_holding{inode, 0, 0},
		                          [](const socket_holding &a, const socket_holding &b) { return a.inode < b.inode; });
	});
}

} // namespace

std::vector<inode_owners> owners_of(process_table &table, std::vector<unsigned long long> inodes)
{
	std::sort(inodes.begin(), inodes.end());
	inodes.erase(std::unique(inodes.begin(), inodes.end()), inodes.end());
	std::vector<inode_owners> owners;
	if (inodes.empty())
		return owners;
	if (!table.read || !all_held(table, inodes))
		read_process_table(table);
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
		                                     socket_holding{inode, 0, 0}, by_inode);
		for (auto at = first; at != end; ++at)
			if (of.processes.empty() || of.processes.back().pid != at->pid)
				of.processes.push_back(process_of(at->pid));
	}
	return owners;
}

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
		if (!table.read)
			read_process_table(table);
		std::sort(wanted.begin(), wanted.end());
		for (const socket_holding &held : table.sockets)
			if ((xdp_found.empty() || xdp_found.back() != held.inode) &&
			    !std::binary_search(wanted.begin(), wanted.end(), held.inode) && is_xdp_socket(held.pid, held.fd))
				xdp_found.push_back(held.inode);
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
