/*
 * Finds the host's network namespaces, enters them in turn to read links and packet-socket
 * memberships, and passes the result to a metrics, JSON or text report. Entries are keyed by
 * device and inode and gathered from the tool itself, names, threads and then sockets, so a
 * namespace met again gets no second entry. discover_netns sorts the list at the end; from then on
 * an entry's index is its namespace number and the order must stay. Surveying switches the calling
 * thread's namespace and returns through a home descriptor opened beforehand. Misses set
 * list.incomplete, which run_netns_survey turns into the exit status.
 */
#include "netns_survey.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "growable.h"
#include "metrics_report.h"
#include "output_escape.h"
#include "proc_scan.h"
#include "promisc_holders.h"
#include "survey_report.h"

namespace {

// Misses of one kind, said once with the first example and how many more.
struct miss_tally {
	const char *request;
	char first[64];
	int error;
	unsigned long count;
};

void tally_miss(netns_list &list, miss_tally &tally, const char *what, int error)
{
	list.incomplete = true;
	// The count rises even when the text is dropped: with three misses the first is named and
	// report_tally adds "(and 2 more like it)".
	if (tally.count++ == 0) {
		snprintf(tally.first, sizeof tally.first, "%s", what);
		tally.error = error;
	}
}

void report_tally(const miss_tally &tally)
{
	if (tally.count == 0)
		return;
	fprintf(stderr, "%s %s: %s", tally.request, tally.first, strerror(tally.error));
	if (tally.count > 1)
		fprintf(stderr, " (and %lu more like it)", tally.count - 1);
	fputc('\n', stderr);
}

// The C library of the oldest systems served has no wrappers for these.
int open_pidfd(int pid)
{
	return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int take_descriptor(int pidfd, int fd)
{
	return static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
}

// A descriptor of the network namespace of process pid's socket fd, or -1.
int socket_netns(int pid, int fd)
{
	int pidfd = open_pidfd(pid);
	if (pidfd < 0)
		return -1;
	int sock = take_descriptor(pidfd, fd);
	// close may change errno, and callers tell a process that is gone (ESRCH, EBADF) from a
	// refusal by the errno of the failed step.
	int saved_errno = errno;
	close(pidfd);
	if (sock < 0) {
		errno = saved_errno;
		return -1;
	}
	// The ioctl gives a new descriptor for the socket's namespace, which the caller must close;
	// our copy of the socket is not needed after it.
	int netns = ioctl(sock, SIOCGSKNS);
	saved_errno = errno;
	close(sock);
	errno = saved_errno;
	return netns;
}

netns_entry *find_netns(netns_list &list, dev_t dev, unsigned long long inode)
{
	for (size_t i = 0; i < list.count; i++)
		if (list.entries[i].inode == inode && list.entries[i].dev == dev)
			return &list.entries[i];
	return nullptr;
}

// Returns the entry of this device and inode, adding one if there is none. The pointer is into
// list.entries, which may move as it grows, so it must not be kept past the next add.
netns_entry *add_netns(netns_list &list, const struct stat &about)
{
	if (netns_entry *known = find_netns(list, about.st_dev, about.st_ino))
		return known;
	make_room_or_exit(list.entries, list.count, list.capacity);
	netns_entry &entry = list.entries[list.count++];
	memset(&entry, 0, sizeof entry);
	entry.dev = about.st_dev;
	entry.inode = about.st_ino;
	// Zero is a valid descriptor number, and open_netns takes 0 or more to mean a namespace
	// reached through a socket.
	entry.socket_fd = -1;
	snprintf(entry.label, sizeof entry.label, "net:[%llu]", entry.inode);
	return &entry;
}

void add_own(netns_list &list, int home)
{
	struct stat about;
	if (fstat(home, &about) < 0) {
		perror("sniffwatch: /proc/self/ns/net");
		exit(1);
	}
	netns_entry *own = add_netns(list, about);
	own->own = true;
	snprintf(own->path, sizeof own->path, "/proc/self/ns/net");
}

int by_name(const void *a, const void *b)
{
	return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

void add_name(netns_list &list, const char *name)
{
	char path[sizeof netns_entry::path];
	snprintf(path, sizeof path, "/run/netns/%s", name);
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	struct stat about;
	if (fd < 0 || fstat(fd, &about) < 0) {
		list.incomplete = true;
		fputs("open /run/netns/", stderr);
		write_text_name(stderr, name);
		fprintf(stderr, ": %s\n", strerror(errno));
	} else if (ioctl(fd, NS_GET_NSTYPE) != CLONE_NEWNET) {
		// A plain file under /run/netns ends here too, as the ioctl fails on it and -1 is not
		// CLONE_NEWNET.
		list.incomplete = true;
		fputs("netns ", stderr);
		write_text_name(stderr, name);
		fputs(": not a network namespace\n", stderr);
	} else {
		netns_entry *entry = add_netns(list, about);
		// Names arrive in byte order, so with "blue" and "red" on one namespace the label stays
		// "blue" and the second name is ignored.
		if (!entry->named) {
			entry->named = true;
			snprintf(entry->label, sizeof entry->label, "%s", name);
			if (!entry->own)
				snprintf(entry->path, sizeof entry->path, "%s", path);
		}
	}
	if (fd >= 0)
		close(fd);
}

// Named namespaces, in byte order of their names: the first name of each is
// its label.
void add_named(netns_list &list)
{
	DIR *names = opendir("/run/netns");
	if (names == nullptr) {
		// Without the directory there are no named namespaces, which is no miss.
		if (errno != ENOENT) {
			list.incomplete = true;
			perror("opendir /run/netns");
		}
		return;
	}
	char **sorted = nullptr;
	size_t count = 0;
	size_t capacity = 0;
	while (dirent *entry = readdir(names)) {
		if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
			continue;
		char *name = strdup(entry->d_name);
		if (name == nullptr || !make_room(sorted, count, capacity)) {
			perror("sniffwatch");
			exit(1);
		}
		sorted[count++] = name;
	}
	closedir(names);
	if (count > 1)
		qsort(sorted, count, sizeof *sorted, by_name);

	for (size_t i = 0; i < count; i++) {
		add_name(list, sorted[i]);
		free(sorted[i]);
	}
	free(sorted);
}

// Keeps the lowest pid seen, with 0 standing for none yet; a process living there replaces a
// socket's holder whatever its pid. The path is set once, so a named namespace is still opened by
// its name, and path and pid may belong to different processes.
void note_living(netns_entry &entry, int pid, const char *path)
{
	if (entry.pid == 0 || entry.held_by_socket || pid < entry.pid) {
		entry.pid = pid;
		entry.held_by_socket = false;
	}
	if (entry.path[0] == '\0')
		snprintf(entry.path, sizeof entry.path, "%s", path);
}

struct process_walk {
	netns_list &list;
	miss_tally unreadable_netns;
	miss_tally unreadable_sockets;
};

// The namespaces that the threads of process pid live in.
void add_threads(process_walk &walk, int pid)
{
	char path[64];
	snprintf(path, sizeof path, "/proc/%d/task", pid);
	DIR *tasks = opendir(path);
	if (tasks == nullptr)
		return;
	while (dirent *task = readdir(tasks)) {
		if (task->d_name[0] == '.')
			continue;
		char ns_path[sizeof netns_entry::path];
		snprintf(ns_path, sizeof ns_path, "/proc/%d/task/%s/ns/net", pid, task->d_name);
		struct stat about;
		if (stat(ns_path, &about) < 0) {
			if (errno == ENOENT || errno == ESRCH)
				continue;
			// One thread refused is the whole process refused.
			char what[64];
			snprintf(what, sizeof what, "/proc/%d/ns/net", pid);
			tally_miss(walk.list, walk.unreadable_netns, what, errno);
			break;
		}
		note_living(*add_netns(walk.list, about), pid, ns_path);
	}
	closedir(tasks);
}

struct socket_walk {
	process_walk &walk;
	int pid;
};

// The namespace of one socket of a process, when nothing else has shown it.
int add_socket_netns(int fd, unsigned long long /*inode*/, void *context)
{
	auto &at = *static_cast<socket_walk *>(context);
	int netns = socket_netns(at.pid, fd);
	struct stat about;
	if (netns < 0 || fstat(netns, &about) < 0) {
		// A process gone, or a descriptor closed meanwhile, hides nothing.
		if (errno != ESRCH && errno != EBADF) {
			char what[64];
			snprintf(what, sizeof what, "pid %d fd %d", at.pid, fd);
			tally_miss(at.walk.list, at.walk.unreadable_sockets, what, errno);
		}
		if (netns >= 0)
			close(netns);
		return 0;
	}
	close(netns);
	if (find_netns(at.walk.list, about.st_dev, about.st_ino) == nullptr) {
		netns_entry *entry = add_netns(at.walk.list, about);
		// There is no path to open later, so pid and descriptor number are kept and open_netns
		// takes the same socket again.
		entry->held_by_socket = true;
		entry->pid = at.pid;
		entry->socket_fd = fd;
	}
	return 0;
}

// The namespaces of process pid's sockets that nothing else has shown.
void add_sockets(process_walk &walk, int pid)
{
	socket_walk at{walk, pid};
	for_each_socket(pid, add_socket_netns, &at);
}

void add_processes(netns_list &list)
{
	process_walk walk{list, {"stat", "", 0, 0}, {"pidfd_getfd", "", 0, 0}};
	int self = getpid();
	// Threads first, so that a namespace some process lives in is never
	// taken for one only a socket holds.
	for (int pass = 0; pass < 2; pass++) {
		DIR *proc = opendir("/proc");
		if (proc == nullptr) {
			perror("opendir /proc");
			exit(1);
		}
		while (dirent *entry = readdir(proc)) {
			char *end;
			long pid = strtol(entry->d_name, &end, 10);
			if (*end != '\0' || pid <= 0 || pid > INT_MAX)
				continue;
			if (pass == 0)
				add_threads(walk, static_cast<int>(pid));
			else if (pid != self)
				add_sockets(walk, static_cast<int>(pid));
		}
		closedir(proc);
	}
	report_tally(walk.unreadable_netns);
	report_tally(walk.unreadable_sockets);
}

int survey_order(const void *a, const void *b)
{
	const auto *left = static_cast<const netns_entry *>(a);
	const auto *right = static_cast<const netns_entry *>(b);
	if (left->own != right->own)
		return left->own ? -1 : 1;
	if (left->named != right->named)
		return left->named ? -1 : 1;
	if (left->named)
		return strcmp(left->label, right->label);
	// Two comparisons give -1, 0 or 1; the difference of two 64-bit inodes might not fit the int
	// returned.
	return (left->inode > right->inode) - (left->inode < right->inode);
}

void report_entry_miss(const char *request, const netns_entry &entry, int error)
{
	fprintf(stderr, "%s ", request);
	write_text_name(stderr, entry.label);
	fprintf(stderr, ": %s\n", strerror(error));
}

// A descriptor of entry's namespace, opened the way it was found, or -1.
int open_netns(const netns_entry &entry)
{
	int fd = entry.socket_fd >= 0 ? socket_netns(entry.pid, entry.socket_fd)
	                               : open(entry.path, O_RDONLY | O_CLOEXEC);
	struct stat about;
	// The pid, descriptor or name may have passed to something else since discovery, so device and
	// inode are checked again. ESRCH, set after close, makes enter_netns treat the entry as gone
	// and not as a miss.
	if (fd >= 0 && (fstat(fd, &about) < 0 || about.st_ino != entry.inode ||
	                about.st_dev != entry.dev)) {
		close(fd);
		errno = ESRCH;
		return -1;
	}
	return fd;
}

} // namespace

// Must run before the first setns, as the path names whatever namespace the process is in when it
// is opened. The caller closes the descriptor.
int open_home_netns()
{
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	if (home < 0) {
		perror("sniffwatch: /proc/self/ns/net");
		exit(1);
	}
	return home;
}

void label_own_netns(char (&label)[NAME_MAX + 1])
{
	int home = open_home_netns();
	netns_list list{};
	add_own(list, home);
	close(home);
	add_named(list);
	// Entry 0 is the tool's own, since add_own ran on an empty list and nothing has sorted it;
	// add_named may have replaced its net:[INODE] label.
	memcpy(label, list.entries[0].label, sizeof label);
	free(list.entries);
}

void add_own_netns(netns_list &list, int home)
{
	add_own(list, home);
}

void discover_netns(netns_list &list, int home)
{
	add_own(list, home);
	add_named(list);
	add_processes(list);
	qsort(list.entries, list.count, sizeof *list.entries, survey_order);
	// Commands are read once the pids are settled, as note_living may lower a pid several times
	// during the walk.
	for (size_t i = 0; i < list.count; i++)
		if (list.entries[i].pid > 0)
			read_comm(list.entries[i].pid, list.entries[i].comm, sizeof list.entries[i].comm);
}

bool enter_netns(netns_list &list, const netns_entry &entry)
{
	if (entry.own)
		return true;
	int fd = open_netns(entry);
	if (fd < 0) {
		// Gone since it was found: whatever held it has let go.
		if (errno == ESRCH || errno == ENOENT)
			return false;
		list.incomplete = true;
		report_entry_miss("open", entry, errno);
		return false;
	}
	if (setns(fd, CLONE_NEWNET) < 0) {
		list.incomplete = true;
		report_entry_miss("setns", entry, errno);
		close(fd);
		return false;
	}
	close(fd);
	return true;
}

// A failed return ends the run: the next readings would come from the wrong namespace.
void leave_netns(const netns_entry &entry, int home)
{
	if (!entry.own && setns(home, CLONE_NEWNET) < 0) {
		perror("setns to the tool's own network namespace");
		exit(1);
	}
}

void survey_netns_list(netns_list &list, holder_table &holders, int home)
{
	for (size_t i = 0; i < list.count; i++) {
		netns_entry &entry = list.entries[i];
		if (entry.skip || !enter_netns(list, entry))
			continue;
		survey_links(entry.links);
		read_packet_memberships(holders, static_cast<int>(i));
		entry.surveyed = true;
		leave_netns(entry, home);
	}
	// Has to follow the last namespace and precede attribution: it sorts the memberships, and the
	// holder records made next refer to them by index.
	name_socket_processes(holders);
	for (size_t i = 0; i < list.count; i++)
		if (list.entries[i].surveyed)
			attribute_holders(list.entries[i].links, holders, static_cast<int>(i));
}

void release_netns_list(netns_list &list)
{
	for (size_t i = 0; i < list.count; i++)
		free(list.entries[i].links.links);
	free(list.entries);
	list = netns_list{};
}

void run_netns_survey(bool quiet, bool json, bool metrics)
{
	timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int home = open_home_netns();
	netns_list list{};
	discover_netns(list, home);
	holder_table holders{};
	survey_netns_list(list, holders, home);
	close(home);

	if (metrics)
		report_netns_metrics(list.entries, list.count, holders, seconds_since(start));
	else if (json)
		report_netns_json(list.entries, list.count, holders);
	else
		report_netns_text(list.entries, list.count, holders, quiet);

	// release_netns_list clears the whole list, this flag with it, so it is copied first.
	bool incomplete = list.incomplete;
	release_netns_list(list);
	release_holders(holders);
	// Output is buffered, so a failed write may show only at the flush; without this check the run
	// could lose output and still exit 0.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
	exit(incomplete ? 1 : 0);
}
