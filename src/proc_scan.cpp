/*
 * Reads two things about a process from /proc: which of its descriptors are sockets, found by
 * their link text, and its command name. A process that cannot be read yields no sockets and an
 * empty name, not an error.
 */
#include "proc_scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The inode of a descriptor's link text "socket:[INODE]", or 0.
unsigned long long socket_inode(const char *target)
{
	if (strncmp(target, "socket:[", 8) != 0)
		return 0;
	char *end;
	unsigned long long inode = strtoull(target + 8, &end, 10);
	return *end == ']' ? inode : 0;
}

} // namespace

int for_each_socket(int pid, int (*visit)(int fd, unsigned long long inode, void *context),
                    void *context)
{
	char path[48];
	snprintf(path, sizeof path, "/proc/%d/fd", pid);
	DIR *fds = opendir(path);
	if (fds == nullptr)
		return 0;
	int result = 0;
	while (dirent *fd = readdir(fds)) {
		char target[64];
		// readlinkat adds no NUL, so one byte is kept back for it; "." and ".." are no links, fail
		// here and are skipped.
		ssize_t len = readlinkat(dirfd(fds), fd->d_name, target, sizeof target - 1);
		if (len <= 0)
			continue;
		target[len] = '\0';
		unsigned long long inode = socket_inode(target);
		if (inode == 0)
			continue;
		result = visit(static_cast<int>(strtol(fd->d_name, nullptr, 10)), inode, context);
		if (result < 0)
			break;
	}
	closedir(fds);
	return result < 0 ? -1 : 0;
}

void read_comm(int pid, char *comm, size_t size)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/comm", pid);
	// Set first, so the early return leaves an empty string; size must be at least 1.
	comm[0] = '\0';
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return;
	ssize_t got = read(fd, comm, size - 1);
	close(fd);
	if (got < 0)
		got = 0;
	// The kernel ends the name with a newline; one inside it is the name's own.
	if (got > 0 && comm[got - 1] == '\n')
		got--;
	comm[got] = '\0';
}
