#ifndef SNIFFWATCH_COLLECT_PROCESS_OWNERS_H
#define SNIFFWATCH_COLLECT_PROCESS_OWNERS_H

// What /proc tells of processes and the sockets they hold, as far as this
// user may see: another user's descriptors are hidden unless we are root.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <ctime>
#include <sys/types.h>

#include "model/host.h"
#include "unique_fd.h"

struct socket_descriptor {
	int fd;
	unsigned long long inode;
};

// Process pid's descriptors that are sockets. A process gone, or hidden
// from this user, has none.
std::vector<socket_descriptor> socket_descriptors(int pid);

// The process's command name, without the newline the kernel ends it with;
// empty when it cannot be read.
std::string read_comm(int pid);

// Every pid under /proc, in the order the directory lists them; none, with
// errno, when /proc cannot be read.
std::optional<std::vector<int>> list_pids();

// One walk of every process's descriptors for a run: each socket descriptor
// by the socket's inode, so that every collector that asks who holds a
// socket, or which sockets there are, asks it and not /proc again. A thread
// whose descriptor table is not its process's (it unshared it, or its leader
// has exited) is walked too, and holds its sockets under its own id.
struct socket_holding {
	unsigned long long inode;
	int pid; // the process, or the thread holding a table of its own
	int fd;
	int thread_of = 0; // that thread's process, 0 for a process's own table
};
struct process_table {
	std::vector<socket_holding> sockets; // by inode, then pid, then fd
	// The io_uring instances seen (fd is the ring's), whose registered files
	// are read only when a socket is held by no descriptor.
	std::vector<socket_holding> rings;
	bool read = false;
};

// Walks /proc into table, anew: on a host of a few hundred processes or
// more, on a few threads, each a run of processes, the table the same as
// one thread's.
void read_process_table(process_table &table);

// The processes holding a socket, in the order of their pids, each once
// however many descriptors it holds, with its command, executable and
// effective uid: the owners of the inodes asked, into owners (by the
// inodes' order). Read from table, which is walked first when it was not,
// and once again when a socket asked of it is in none of its processes, as
// one opened since the walk would be. A socket still held by no descriptor
// is looked for where else a process can hold one: mapped into its memory
// (a packet socket's ring, its descriptor closed: /proc/PID/maps) and among
// the files registered with an io_uring it holds (its fdinfo). A descriptor
// in flight in a unix socket's queue is held by no process and not seen.
struct inode_owners {
	unsigned long long inode;
	std::vector<socket_process> processes;
};
std::vector<inode_owners> owners_of(process_table &table, std::vector<unsigned long long> inodes);

// Every socket that a process holds other than by a descriptor of table:
// mapped into its memory, its kind asked through /proc/PID/map_files (which
// takes CAP_SYS_ADMIN; empty when it cannot be told), or registered with an
// io_uring of table's (its kind never told), by inode. The maps are read by
// a child, begun before the walk that makes table so that it runs beside
// the walk and the survey of the namespaces, and abandoned when it has not
// ended two seconds after it began (reading a process's maps waits for a
// lock of its memory that the process can keep); the rings' files by
// another, when there is any ring: none then, nor when one could not be
// begun.
struct held_elsewhere_reading {
	pid_t reader = -1;
	unique_fd channel;
	timespec start{};

	held_elsewhere_reading() = default;
	held_elsewhere_reading(held_elsewhere_reading &&other) noexcept
		: reader(other.reader), channel(std::move(other.channel)), start(other.start)
	{
		other.reader = -1;
	}
	held_elsewhere_reading &operator=(held_elsewhere_reading &&) = delete;
	~held_elsewhere_reading();
};
struct socket_held_elsewhere {
	unsigned long long inode;
	int pid;
	held_through through;
	std::string kind;
};
held_elsewhere_reading begin_sockets_held_elsewhere();
std::optional<std::vector<socket_held_elsewhere>> sockets_held_elsewhere(held_elsewhere_reading &reading,
                                                                         const process_table &table);

// A process as a socket's holder: its command, executable and effective uid.
socket_process describe_process(int pid);

// The holders of each socket and the receivers of the taps, from table;
// the holders of their AF_XDP sockets too, and for an XDP tap whose sockets'
// links are not known, every AF_XDP socket of the table, found by the
// protocol name of each socket descriptor (asked only then).
void name_socket_owners(process_table &table, std::span<packet_socket *> sockets,
                        std::span<link_tap *> taps = {});
// The same from a walk of its own.
void name_socket_owners(std::span<packet_socket *> sockets, std::span<link_tap *> taps = {});

#endif
