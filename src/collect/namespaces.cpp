#include "collect/namespaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/net_namespace.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <map>
#include <optional>
#include <memory>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "collect/process_owners.h"
#include "collect/socket_namespace.h"
#include "netlink.h"
#include "diagnostics.h"
#include "output_escape.h"

namespace {

struct directory_closer {
	void operator()(DIR *directory) const { closedir(directory); }
};
using directory = std::unique_ptr<DIR, directory_closer>;

// Misses of one kind, said once with the first example and how many more.
struct miss_tally {
	const char *request;
	std::string first;
	int error = 0;
	unsigned long count = 0;
};

void tally_miss(miss_tally &tally, std::string what, int error)
{
	if (tally.count++ == 0) {
		tally.first = std::move(what);
		tally.error = error;
	}
}

void report_tally(const miss_tally &tally)
{
	if (tally.count == 0)
		return;
	std::string line = std::string(tally.request) + " " + with_error(tally.first, tally.error);
	if (tally.count > 1)
		line += " (and " + std::to_string(tally.count - 1) + " more like it)";
	say_misses(line, tally.count);
}

// A descriptor of the network namespace of process pid's socket fd, taken
// as its discovery took it.
unique_fd socket_netns(int pid, int fd, unsigned long long inode, int thread_of)
{
	held_socket socket{pid, fd, inode, thread_of};
	std::vector<socket_namespace> found = take_socket_namespaces(std::span(&socket, 1));
	errno = found.front().error;
	return std::move(found.front().netns);
}

// The places found so far, and where each is in the list.
class place_finder {
public:
	explicit place_finder(netns_list &list) : list_(list)
	{
		for (size_t i = 0; i < list.places.size(); i++)
			at_.emplace(key(list.places[i].about.dev, list.places[i].about.inode), i);
	}

	netns_place *find(const struct stat &about)
	{
		auto found = at_.find(key(about.st_dev, about.st_ino));
		return found == at_.end() ? nullptr : &list_.places[found->second];
	}

	netns_place &add(const struct stat &about)
	{
		auto found = at_.find(key(about.st_dev, about.st_ino));
		if (found != at_.end())
			return list_.places[found->second];
		at_.emplace(key(about.st_dev, about.st_ino), list_.places.size());
		netns_place &place = list_.places.emplace_back();
		place.about.dev = about.st_dev;
		place.about.inode = about.st_ino;
		place.about.label = "net:[" + std::to_string(place.about.inode) + "]";
		return place;
	}

	netns_list &list() { return list_; }

private:
	static std::pair<dev_t, unsigned long long> key(dev_t dev, unsigned long long inode)
	{
		return {dev, inode};
	}
	netns_list &list_;
	std::map<std::pair<dev_t, unsigned long long>, size_t> at_;
};

void add_own(place_finder &finder, int home)
{
	struct stat about;
	if (fstat(home, &about) < 0) {
		say_failure(with_error("sniffwatch: /proc/self/ns/net", errno));
		return;
	}
	netns_place &own = finder.add(about);
	own.about.own = true;
	own.path = "/proc/self/ns/net";
}

// Why a file under /run/netns is no way into a network namespace.
enum class named_file { network, gone, empty, link, other_kind, unreadable };

// Whether an empty file under /run/netns has been there longer than an ip
// netns add or delete takes to mount or unmount it, seconds under load.
bool left_behind(const struct stat &about)
{
	constexpr time_t settled_seconds = 5;
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return now.tv_sec - about.st_mtim.tv_sec > settled_seconds;
}

// A descriptor of the network namespace that the file at path is, checked
// before anything is read through it: the path is taken as it is, never
// followed, and opened for reading only once it is known to be a namespace
// file, so that a FIFO, a device or a link put there opens nothing. Not
// valid, with why, when it is something else.
unique_fd open_named_netns(const std::string &path, named_file &why)
{
	unique_fd place(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
	struct stat about;
	struct statfs filesystem;
	if (!place || fstat(place.get(), &about) < 0 || fstatfs(place.get(), &filesystem) < 0) {
		why = errno == ENOENT ? named_file::gone : named_file::unreadable;
		return unique_fd();
	}
	if (S_ISLNK(about.st_mode)) {
		why = named_file::link;
		return unique_fd();
	}
	// ip netns makes an empty file and mounts the namespace on it, and
	// unmounts it before it removes the file: a name seen in between is one
	// coming or going, no namespace hidden. One older than the moments that
	// takes was left behind (by an add that failed), and is said.
	if (filesystem.f_type != NSFS_MAGIC) {
		bool empty = S_ISREG(about.st_mode) && about.st_size == 0;
		why = !empty ? named_file::other_kind : left_behind(about) ? named_file::empty : named_file::gone;
		return unique_fd();
	}
	// The namespace that place pins, opened through it and not by the name
	// again, which may be another file by now.
	std::string pinned = "/proc/self/fd/" + std::to_string(place.get());
	unique_fd netns(open(pinned.c_str(), O_RDONLY | O_CLOEXEC));
	if (!netns) {
		why = named_file::unreadable;
		return netns;
	}
	if (ioctl(netns.get(), NS_GET_NSTYPE) != CLONE_NEWNET) {
		why = named_file::other_kind;
		netns.reset();
	}
	return netns;
}

void add_name(place_finder &finder, const std::string &name)
{
	std::string path = "/run/netns/" + name;
	named_file why = named_file::network;
	unique_fd fd = open_named_netns(path, why);
	struct stat about;
	if (fd && fstat(fd.get(), &about) < 0)
		why = named_file::unreadable;
	if (why == named_file::network) {
		netns_place &place = finder.add(about);
		if (!place.about.named) {
			place.about.named = true;
			place.about.label = name;
			if (!place.about.own)
				place.path = path;
		}
		return;
	}
	// A namespace that went away since the list was read hides nothing.
	if (why == named_file::gone)
		return;
	// Each said once a run, however often the names are read.
	std::string key = "/run/netns/" + name;
	if (why == named_file::empty) {
		say_note_once(key, "netns " + text_name(name) + ": an empty file, no namespace mounted on it");
		return;
	}
	if (why == named_file::unreadable) {
		int error = errno;
		say_miss_once(key, "open /run/netns/" + with_error(text_name(name), error));
		return;
	}
	say_miss_once(key, "netns " + text_name(name) +
	                       (why == named_file::link ? ": a symbolic link, not followed"
	                                                : ": not a network namespace"));
}

// Named namespaces, in byte order of their names: the first name of each is
// its label.
void add_named(place_finder &finder)
{
	directory names(opendir("/run/netns"));
	if (names == nullptr) {
		if (errno != ENOENT)
			say_miss(with_error("opendir /run/netns", errno));
		return;
	}
	std::vector<std::string> sorted;
	while (dirent *entry = readdir(names.get()))
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			sorted.emplace_back(entry->d_name);
	names.reset();
	std::sort(sorted.begin(), sorted.end());
	for (const std::string &name : sorted)
		add_name(finder, name);
}

// The flags of process pid from /proc/PID/stat, or none when it has gone.
std::optional<unsigned long> task_flags(int pid)
{
	std::string path = "/proc/" + std::to_string(pid) + "/stat";
	unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
	char stat[512];
	ssize_t got = fd ? read(fd.get(), stat, sizeof stat - 1) : -1;
	if (got <= 0)
		return std::nullopt;
	stat[got] = '\0';
	// The command in parentheses may hold anything, parentheses too.
	const char *after_comm = strrchr(stat, ')');
	if (after_comm == nullptr)
		return std::nullopt;
	// The flags are the seventh field after the command.
	const char *field = after_comm + 1;
	for (int skipped = 0; skipped < 6 && field != nullptr; skipped++)
		field = strchr(field + 1, ' ');
	if (field == nullptr)
		return std::nullopt;
	char *end;
	unsigned long flags = strtoul(field + 1, &end, 10);
	if (end == field + 1)
		return std::nullopt;
	return flags;
}

// Whether process pid is one of the kernel's own threads (PF_KTHREAD), which
// no one would know a namespace by.
bool is_kernel_thread(int pid)
{
	constexpr unsigned long kernel_thread = 0x00200000;
	return (task_flags(pid).value_or(0) & kernel_thread) != 0;
}

// Whether process pid has gone or is on its way out (PF_EXITING): the kernel
// refuses its namespace to anyone once its memory is let go.
bool is_ending(int pid)
{
	constexpr unsigned long exiting = 0x00000004;
	std::optional<unsigned long> flags = task_flags(pid);
	return !flags || (*flags & exiting) != 0;
}

void note_living(netns_place &place, int pid, const std::string &path)
{
	bool lower = place.about.pid == 0 || place.about.held_by_socket || pid < place.about.pid;
	if (lower && !is_kernel_thread(pid)) {
		place.about.pid = pid;
		place.about.held_by_socket = false;
	}
	if (place.path.empty())
		place.path = path;
}

struct process_walk {
	place_finder &finder;
	miss_tally unreadable_netns{"stat", {}, 0, 0};
};

// The namespace that thread tid of process pid lives in; false when the
// process is refused (said once for the walk).
bool add_thread(process_walk &walk, int pid, const std::string &tasks_path, const char *tid)
{
	std::string ns_path = tasks_path + "/" + tid + "/ns/net";
	struct stat about;
	if (stat(ns_path.c_str(), &about) < 0) {
		int error = errno;
		// A process ending while it is read hides nothing.
		if (error == ENOENT || error == ESRCH || is_ending(pid))
			return true;
		tally_miss(walk.unreadable_netns, "/proc/" + std::to_string(pid) + "/ns/net", error);
		return false;
	}
	note_living(walk.finder.add(about), pid, ns_path);
	return true;
}

// The namespaces that the threads of process pid live in.
void add_threads(process_walk &walk, int pid)
{
	std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
	// /proc counts a task directory's links as two and one a thread: a
	// process of one thread, as most are, is asked without its directory
	// read. A leader that has exited counts as long as its threads live.
	struct stat counted;
	if (stat(tasks_path.c_str(), &counted) == 0 && counted.st_nlink == 3) {
		add_thread(walk, pid, tasks_path, std::to_string(pid).c_str());
		return;
	}
	directory tasks(opendir(tasks_path.c_str()));
	if (tasks == nullptr)
		return;
	while (dirent *task = readdir(tasks.get())) {
		if (task->d_name[0] == '.')
			continue;
		// One thread refused is the whole process refused.
		if (!add_thread(walk, pid, tasks_path, task->d_name))
			break;
	}
}

void add_lived_in(place_finder &finder)
{
	process_walk walk{finder};
	std::optional<std::vector<int>> pids = list_pids();
	if (!pids) {
		say_failure(with_error("opendir /proc", errno));
		return;
	}
	for (int pid : *pids)
		add_threads(walk, pid);
	report_tally(walk.unreadable_netns);
}

// Every descriptor of each socket not among the known inodes, by inode, so
// that one swapped for a file under the taking leaves the others to show the
// socket's namespace.
std::vector<held_socket> unknown_sockets(const process_table &processes,
                                         std::vector<unsigned long long> known)
{
	std::sort(known.begin(), known.end());
	int self = getpid();
	std::vector<held_socket> unknown;
	for (const socket_holding &socket : processes.sockets)
		if (socket.pid != self && !std::binary_search(known.begin(), known.end(), socket.inode))
			unknown.push_back(held_socket{socket.pid, socket.fd, socket.inode, socket.thread_of});
	return unknown;
}

// The round-th descriptor of each socket not placed yet.
std::vector<held_socket> to_take(const std::vector<held_socket> &unknown, size_t round,
                                 const std::vector<unsigned long long> &placed)
{
	std::vector<held_socket> taking;
	for (size_t i = 0; i < unknown.size();) {
		size_t end = i;
		while (end < unknown.size() && unknown[end].inode == unknown[i].inode)
			end++;
		if (i + round < end && !std::binary_search(placed.begin(), placed.end(), unknown[i].inode))
			taking.push_back(unknown[i + round]);
		i = end;
	}
	return taking;
}

struct taking_results {
	place_finder &finder;
	std::vector<unsigned long long> placed;
	miss_tally unreadable{"pidfd_getfd", {}, 0, 0};
};

// What taking one socket showed. A process gone, a descriptor closed or
// swapped meanwhile hides nothing; a taking abandoned was said already.
void take_result(taking_results &results, const held_socket &socket, socket_namespace &found)
{
	struct stat about;
	int error = found.error;
	if (error == 0 && fstat(found.netns.get(), &about) < 0)
		error = errno;
	if (error != ESTALE && error != EPROTOTYPE)
		results.placed.insert(std::lower_bound(results.placed.begin(), results.placed.end(), socket.inode),
		                      socket.inode);
	if (error == ETIMEDOUT || error == ECANCELED)
		count_miss();
	// A socket that could not be taken is itself reported: the one whose
	// taking never ended too, by its kind when it had told it.
	if (error == ETIMEDOUT || (error != 0 && error != ESRCH && error != EBADF && error != ESTALE &&
	                           error != EPROTOTYPE && error != ECANCELED))
		results.finder.list().unreachable.push_back(unreachable_socket{
			socket.inode, found.kind, held_through::descriptor, socket.fd, 0,
			error == ETIMEDOUT ? "its taking did not end within a second" : with_error("not taken", error),
			{}, socket.pid});
	if (error == ESRCH || error == EBADF || error == ESTALE || error == ETIMEDOUT || error == EPROTOTYPE ||
	    error == ECANCELED)
		return;
	if (error != 0) {
		tally_miss(results.unreadable,
		           "pid " + std::to_string(socket.pid) + " fd " + std::to_string(socket.fd), error);
		return;
	}
	if (netns_place *known = results.finder.find(about)) {
		// Found before, by a process that left it before it was reached:
		// the socket keeps it, and it is reached through that now.
		if (!known->about.surveyed && !known->skip && known->taken < 0) {
			known->taken = found.netns.get();
			known->revisit = true;
			results.finder.list().taken.push_back(std::move(found.netns));
		}
		return;
	}
	netns_place &place = results.finder.add(about);
	place.about.held_by_socket = true;
	place.about.pid = socket.pid;
	place.socket_fd = socket.fd;
	place.socket_inode = socket.inode;
	place.socket_thread_of = socket.thread_of;
	place.socket_kind = found.kind;
	place.taken = found.netns.get();
	results.finder.list().taken.push_back(std::move(found.netns));
}

void add_socket_held(place_finder &finder, std::vector<unsigned long long> known)
{
	std::vector<held_socket> unknown = unknown_sockets(finder.list().processes, std::move(known));
	taking_results results{finder, {}, {"pidfd_getfd", {}, 0, 0}};
	// In rounds: the first descriptor of each socket, then the next of those
	// swapped under the taking, a few times at most, as a process can swap
	// them as fast as they are taken.
	constexpr size_t rounds = 4;
	for (size_t round = 0; round < rounds; round++) {
		std::vector<held_socket> taking = to_take(unknown, round, results.placed);
		if (taking.empty())
			break;
		std::vector<socket_namespace> found = take_socket_namespaces(taking, true);
		for (size_t i = 0; i < taking.size(); i++)
			take_result(results, taking[i], found[i]);
	}
	report_tally(results.unreadable);
}

bool survey_order(const netns_place &a, const netns_place &b)
{
	if (a.about.own != b.about.own)
		return a.about.own;
	if (a.about.named != b.about.named)
		return a.about.named;
	if (a.about.named)
		return a.about.label < b.about.label;
	return a.about.inode < b.about.inode;
}

void report_place_miss(const char *request, const netns_place &place, int error)
{
	say_miss(std::string(request) + " " + with_error(text_name(place.about.label), error));
}

// A descriptor of place's namespace, opened the way it was found: a name
// under /run/netns as carefully as when it was found, since it may have
// become anything since.
unique_fd open_netns(const netns_place &place)
{
	unique_fd fd;
	if (place.taken >= 0) {
		fd.reset(fcntl(place.taken, F_DUPFD_CLOEXEC, 0));
	} else if (place.socket_fd >= 0) {
		fd = socket_netns(place.about.pid, place.socket_fd, place.socket_inode, place.socket_thread_of);
	} else if (place.path.rfind("/run/netns/", 0) == 0) {
		named_file why = named_file::network;
		fd = open_named_netns(place.path, why);
		if (!fd && why != named_file::unreadable)
			errno = ESRCH;
	} else {
		fd.reset(open(place.path.c_str(), O_RDONLY | O_CLOEXEC));
	}
	struct stat about;
	if (fd && (fstat(fd.get(), &about) < 0 || about.st_ino != place.about.inode ||
	           about.st_dev != place.about.dev)) {
		fd.reset();
		errno = ESRCH;
	}
	return fd;
}

} // namespace

unique_fd open_place(const netns_place &place, int home)
{
	if (place.about.own)
		return unique_fd(fcntl(home, F_DUPFD_CLOEXEC, 0));
	return open_netns(place);
}

int netns_id_of(int netns)
{
	return netns_id_of(netlink_current(), netns);
}

int netns_id_of(netlink_session &session, int netns)
{
	rtgenmsg family{};
	family.rtgen_family = AF_UNSPEC;
	netlink_message request(RTM_GETNSID, NLM_F_REQUEST);
	request.put_header(family);
	request.put_u32(NETNSA_FD, static_cast<uint32_t>(netns));
	int id = -1;
	auto take = [&id](const nlmsghdr *message) {
		if (message->nlmsg_type != RTM_NEWNSID)
			return 0;
		const nlattr *attributes[NETNSA_MAX + 1];
		netlink_message_attributes(message, sizeof(rtgenmsg), attributes, NETNSA_MAX);
		id = static_cast<int>(netlink_u32(attributes[NETNSA_NSID], static_cast<unsigned long>(-1)));
		return 0;
	};
	return netlink_ask(session, NETLINK_ROUTE, request, take) == 0 ? id : -1;
}

std::vector<netns_id_pair> netns_ids_of_target(int target)
{
	rtgenmsg family{};
	family.rtgen_family = AF_UNSPEC;
	netlink_message request(RTM_GETNSID, NLM_F_REQUEST | NLM_F_DUMP);
	request.put_header(family);
	request.put_u32(NETNSA_TARGET_NSID, static_cast<uint32_t>(target));
	std::vector<netns_id_pair> pairs;
	auto take = [&pairs](const nlmsghdr *message) {
		if (message->nlmsg_type != RTM_NEWNSID)
			return 0;
		const nlattr *attributes[NETNSA_MAX + 1];
		netlink_message_attributes(message, sizeof(rtgenmsg), attributes, NETNSA_MAX);
		auto none = static_cast<unsigned long>(-1);
		pairs.push_back(netns_id_pair{static_cast<int>(netlink_u32(attributes[NETNSA_NSID], none)),
		                              static_cast<int>(netlink_u32(attributes[NETNSA_CURRENT_NSID], none))});
		return 0;
	};
	if (netlink_dump(NETLINK_ROUTE, request, [&pairs] { pairs.clear(); }, take) < 0)
		pairs.clear();
	return pairs;
}

long long unprivileged_owner_of_current_netns()
{
	struct stat own;
	unique_fd netns(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
	if (!netns || stat("/proc/self/ns/user", &own) < 0)
		return -1;
	unique_fd user(ioctl(netns.get(), NS_GET_USERNS));
	// Up to the child of the tool's own user namespace: whoever made that one
	// made all below it possible.
	long long owner = -1;
	for (int depth = 0; user && depth < 33; depth++) {
		struct stat about;
		if (fstat(user.get(), &about) < 0 || (about.st_dev == own.st_dev && about.st_ino == own.st_ino))
			break;
		uid_t uid;
		if (ioctl(user.get(), NS_GET_OWNER_UID, &uid) < 0)
			return -1;
		owner = uid;
		user.reset(ioctl(user.get(), NS_GET_PARENT));
	}
	return owner > 0 ? owner : -1;
}

unique_fd open_home_netns()
{
	unique_fd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
	if (!home)
		say_failure(with_error("sniffwatch: /proc/self/ns/net", errno));
	return home;
}

std::string label_own_netns()
{
	diagnostics &run = run_diagnostics();
	netns_list list;
	{
		// Names that are no namespace are said, but the survey of this one
		// namespace missed nothing on their account.
		diagnostics names_only;
		names_only.out = run.out;
		diagnostics_scope scope(names_only);
		unique_fd home = open_home_netns();
		place_finder finder(list);
		add_own(finder, home.get());
		home.reset();
		if (!list.places.empty())
			add_named(finder);
		// Its own namespace unreadable, the run has failed.
		if (names_only.failed) {
			run.failed = true;
			if (run.first_line.empty())
				run.first_line = names_only.first_line;
		}
	}
	return list.places.empty() ? std::string() : list.places.front().about.label;
}

network_namespace about_own_netns()
{
	unique_fd home = open_home_netns();
	netns_list list;
	place_finder finder(list);
	add_own(finder, home.get());
	home.reset();
	add_named(finder);
	return std::move(list.places.front().about);
}

void add_own_netns(netns_list &list, int home)
{
	place_finder finder(list);
	add_own(finder, home);
}

void discover_netns(netns_list &list, int home)
{
	place_finder finder(list);
	add_own(finder, home);
	add_named(finder);
	add_lived_in(finder);
	read_process_table(list.processes);
	std::sort(list.places.begin(), list.places.end(), survey_order);
	for (netns_place &place : list.places)
		if (place.about.pid > 0)
			place.about.comm = read_comm(place.about.pid);
}

size_t discover_socket_held_netns(netns_list &list, const std::vector<unsigned long long> &known)
{
	size_t before = list.places.size();
	place_finder finder(list);
	add_socket_held(finder, known);
	for (size_t i = before; i < list.places.size(); i++)
		list.places[i].about.comm = read_comm(list.places[i].about.pid);
	return before;
}

void sort_netns_list(netns_list &list)
{
	std::stable_sort(list.places.begin(), list.places.end(), survey_order);
}

netns_visit::netns_visit(netns_list & /*list*/, const netns_place &place, int home) : home_(home)
{
	if (place.about.own) {
		entered_ = true;
		return;
	}
	unique_fd fd = open_netns(place);
	if (!fd) {
		// Gone since it was found: whatever held it has let go. A process
		// on its way out is refused its namespace before it has gone; a
		// socket that still holds the namespace leads to it again.
		bool ending = place.taken < 0 && place.socket_fd < 0 && place.path.rfind("/proc/", 0) == 0 &&
		              is_ending(static_cast<int>(strtol(place.path.c_str() + 6, nullptr, 10)));
		if (errno != ESRCH && errno != ENOENT && !ending) {
			failed_call_ = "open";
			error_ = errno;
			report_place_miss("open", place, errno);
		}
		return;
	}
	if (setns(fd.get(), CLONE_NEWNET) < 0) {
		failed_call_ = "setns";
		error_ = errno;
		report_place_miss("setns", place, errno);
		return;
	}
	entered_ = moved_ = true;
	netns_ = std::move(fd);
	scope_.emplace(session_);
}

netns_visit::~netns_visit()
{
	scope_.reset();
	if (moved_ && setns(home_, CLONE_NEWNET) < 0)
		say_failure(with_error("setns to the tool's own network namespace", errno));
}
