#include "watch/process_poll.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "collect/process_owners.h"

namespace {

// New pids looked at one by one up to this many, or half the processes
// known if more: past it, one listing of /proc costs less.
constexpr size_t fewest_probed = 256;

unsigned long long netns_of(int pid, dev_t nsfs_dev)
{
	char path[40];
	snprintf(path, sizeof path, "/proc/%d/ns/net", pid);
	struct stat netns;
	if (stat(path, &netns) == 0 && netns.st_dev == nsfs_dev)
		return netns.st_ino;
	return 0;
}

// What /proc/loadavg says of the pids: the last one given out in the
// caller's pid namespace (its last field) and the tasks of the whole host
// (after the slash of its fourth). last is -1 when it cannot be read.
struct pid_use {
	int last = -1;
	unsigned long long tasks = 0;
};

pid_use read_pid_use()
{
	unique_fd loadavg(open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
	char text[128];
	ssize_t got = loadavg ? read(loadavg.get(), text, sizeof text - 1) : -1;
	if (got <= 0)
		return {};
	text[got] = '\0';
	pid_use use;
	if (const char *slash = strchr(text, '/'))
		use.tasks = strtoull(slash + 1, nullptr, 10);
	const char *field = text + got;
	while (field > text && (field[-1] == '\n' || field[-1] == ' '))
		field--;
	while (field > text && field[-1] >= '0' && field[-1] <= '9')
		field--;
	char *end;
	long pid = strtol(field, &end, 10);
	if (end != field && pid >= 0 && pid < 1L << 30)
		use.last = static_cast<int>(pid);
	return use;
}

// One number of a small /proc file, after key where key is given: -1 when
// it cannot be read.
long long proc_number(const char *path, const char *key)
{
	unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
	if (!file)
		return -1;
	// /proc/stat has a line of every interrupt's count before its forks:
	// tens of KiB on a large host.
	std::string text(size_t{1} << 16, '\0');
	size_t filled = 0;
	for (ssize_t got; filled + 1 < text.size() &&
	                  (got = read(file.get(), text.data() + filled, text.size() - 1 - filled)) > 0;)
		filled += static_cast<size_t>(got);
	text.resize(filled);
	const char *at = text.c_str();
	if (key != nullptr) {
		at = strstr(text.c_str(), key);
		if (at == nullptr)
			return -1;
		at += strlen(key);
	}
	char *end;
	long long number = strtoll(at, &end, 10);
	return end != at && number >= 0 ? number : -1;
}

// Whether the pid numbers of this namespace may have gone round since the
// last poll, so that a last pid just past the one seen then hides every pid
// given out below it. Going round gives out each pid not in use once: at
// least pid_max less the reserved low pids less the tasks alive meanwhile,
// who were alive at the last poll or were forked since; each fork of the
// host counts once in /proc/stat, whatever its namespace.
bool may_have_wrapped(process_netns_poll &poll, const pid_use &use)
{
	long long forks = proc_number("/proc/stat", "\nprocesses ");
	long long pid_max = proc_number("/proc/sys/kernel/pid_max", nullptr);
	long long since = forks >= 0 && poll.forks >= 0 ? forks - poll.forks : -1;
	unsigned long long tasks_before = poll.tasks;
	poll.forks = forks;
	poll.tasks = use.tasks;
	constexpr long long reserved_pids = 300;
	return since < 0 || pid_max <= 0 ||
	       2 * since + static_cast<long long>(tasks_before) + reserved_pids >= pid_max;
}

bool pids_are_ours()
{
	char self[32] = {};
	return readlink("/proc/self", self, sizeof self - 1) > 0 && std::to_string(getpid()) == self;
}

enum class watched { yes, not_a_process, unwatched };

// A pidfd of pid, which is in inode, polled by exits. A pid that is no
// process (a thread's, or one gone) cannot stand for the namespace.
watched watch_exit(process_netns_poll &poll, unsigned long long inode, int pid, dev_t nsfs_dev)
{
	unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
	if (!pidfd)
		return errno == EINVAL || errno == ESRCH ? watched::not_a_process : watched::unwatched;
	if (pidfd.get() >= poll.pidfd_ceiling)
		return watched::unwatched;
	// Read after the pidfd was had: the process it holds is the one seen.
	if (netns_of(pid, nsfs_dev) != inode)
		return watched::not_a_process;
	epoll_event event{};
	event.events = EPOLLIN;
	event.data.u64 = inode;
	if (epoll_ctl(poll.exits.get(), EPOLL_CTL_ADD, pidfd.get(), &event) < 0)
		return watched::unwatched;
	poll.exit_watch.insert_or_assign(inode, process_netns_poll::held{pid, std::move(pidfd)});
	return watched::yes;
}

// The namespace's process held by a pidfd exited or left: another known
// there stands for it, or it is lived in no more. True when it is not.
bool stand_in(process_netns_poll &poll, unsigned long long inode, dev_t nsfs_dev)
{
	poll.exit_watch.erase(inode);
	std::vector<int> others;
	for (const auto &[pid, known] : poll.netns_of_pid)
		if (known.inode == inode)
			others.push_back(pid);
	for (int pid : others) {
		if (netns_of(pid, nsfs_dev) == inode) {
			watched standing = watch_exit(poll, inode, pid, nsfs_dev);
			if (standing == watched::not_a_process) {
				poll.netns_of_pid.erase(pid);
				continue;
			}
			poll.exits_unwatched |= standing == watched::unwatched;
			poll.lived_in.insert_or_assign(inode, pid);
			return false;
		}
		// Gone, or moved unannounced: the next listing sees where.
		poll.netns_of_pid.erase(pid);
	}
	poll.lived_in.erase(inode);
	return true;
}

// A process of inode that the namespaces known so far may lack: true when
// inode is new to them.
bool lived_in_by(process_netns_poll &poll, unsigned long long inode, int pid, dev_t nsfs_dev)
{
	if (poll.lived_in.contains(inode))
		return false;
	watched standing = watch_exit(poll, inode, pid, nsfs_dev);
	if (standing == watched::not_a_process) {
		poll.netns_of_pid.erase(pid);
		return false;
	}
	poll.exits_unwatched |= standing == watched::unwatched;
	poll.lived_in.emplace(inode, pid);
	return true;
}

// pid looked at, new or for the second time: true when lived_in changed.
bool look_at(process_netns_poll &poll, int pid, bool second, dev_t nsfs_dev)
{
	unsigned long long inode = netns_of(pid, nsfs_dev);
	auto known = poll.netns_of_pid.find(pid);
	bool changed = false;
	if (known != poll.netns_of_pid.end() && known->second.inode != inode) {
		unsigned long long left = known->second.inode;
		poll.netns_of_pid.erase(known);
		auto standing = poll.exit_watch.find(left);
		if (standing != poll.exit_watch.end() && standing->second.pid == pid)
			changed |= stand_in(poll, left, nsfs_dev);
		known = poll.netns_of_pid.end();
	}
	if (inode == 0) {
		// A pid just given out may not be in /proc yet.
		if (!second)
			poll.look_again.push_back(pid);
		return changed;
	}
	if (known != poll.netns_of_pid.end()) {
		known->second.again = known->second.again || second;
		return changed;
	}
	poll.netns_of_pid.emplace(pid, process_netns_poll::learnt{inode, second});
	if (!second)
		poll.look_again.push_back(pid);
	return lived_in_by(poll, inode, pid, nsfs_dev) || changed;
}

// The pidfds' exits since the last poll: true when a namespace was let go.
bool take_exits(process_netns_poll &poll, dev_t nsfs_dev)
{
	bool changed = false;
	epoll_event ready[64];
	for (;;) {
		int count = epoll_wait(poll.exits.get(), ready, 64, 0);
		if (count < 0 && errno == EINTR)
			continue;
		for (int i = 0; i < count; i++) {
			unsigned long long inode = ready[i].data.u64;
			auto standing = poll.exit_watch.find(inode);
			if (standing == poll.exit_watch.end())
				continue;
			poll.netns_of_pid.erase(standing->second.pid);
			changed |= stand_in(poll, inode, nsfs_dev);
		}
		if (count < 64)
			return changed;
	}
}

// /proc listed as a whole: each process new since the last listing looked
// at, and those of the last one's again; true when lived_in changed.
bool list_all(process_netns_poll &poll, dev_t nsfs_dev)
{
	std::optional<std::vector<int>> pids = list_pids();
	if (!pids)
		return false;
	std::unordered_map<int, process_netns_poll::learnt> seen;
	seen.reserve(pids->size());
	std::vector<int> again;
	for (int pid : *pids) {
		auto known = poll.netns_of_pid.find(pid);
		process_netns_poll::learnt now;
		if (known != poll.netns_of_pid.end() && known->second.again) {
			now = known->second;
		} else {
			now.inode = netns_of(pid, nsfs_dev);
			now.again = known != poll.netns_of_pid.end();
		}
		if (!now.again)
			again.push_back(pid);
		seen.emplace(pid, now);
	}
	poll.netns_of_pid = std::move(seen);
	poll.look_again = std::move(again);
	std::map<unsigned long long, int> lived_in;
	for (const auto &[pid, known] : poll.netns_of_pid)
		if (known.inode != 0)
			lived_in.emplace(known.inode, pid);
	// The pidfds kept where their process is still there, made for the
	// namespaces new to them, let go of the rest.
	poll.exits_unwatched = !poll.exits;
	for (auto at = poll.exit_watch.begin(); at != poll.exit_watch.end();) {
		auto in = poll.netns_of_pid.find(at->second.pid);
		if (in != poll.netns_of_pid.end() && in->second.inode == at->first && lived_in.contains(at->first)) {
			lived_in[at->first] = at->second.pid;
			++at;
		} else {
			at = poll.exit_watch.erase(at);
		}
	}
	if (poll.exits)
		for (const auto &[inode, pid] : lived_in)
			if (!poll.exit_watch.contains(inode) && watch_exit(poll, inode, pid, nsfs_dev) != watched::yes)
				poll.exits_unwatched = true;
	bool changed = lived_in.size() != poll.lived_in.size() ||
	               !std::equal(lived_in.begin(), lived_in.end(), poll.lived_in.begin(),
	                           [](const auto &a, const auto &b) { return a.first == b.first; });
	poll.lived_in = std::move(lived_in);
	poll.listings++;
	return changed;
}

} // namespace

bool poll_process_netns(process_netns_poll &poll, dev_t nsfs_dev, long long now_ms)
{
	if (!poll.started) {
		poll.started = true;
		poll.pids_trusted = pids_are_ours();
		if (poll.pids_trusted)
			poll.exits.reset(epoll_create1(EPOLL_CLOEXEC));
		rlimit limit{};
		getrlimit(RLIMIT_NOFILE, &limit);
		poll.pidfd_ceiling = static_cast<int>(std::min<rlim_t>(limit.rlim_cur / 2, 1 << 30));
		poll.listed_ms = now_ms;
		pid_use use = poll.pids_trusted ? read_pid_use() : pid_use{};
		poll.last_pid = use.last;
		may_have_wrapped(poll, use);
		return list_all(poll, nsfs_dev);
	}
	pid_use use = poll.pids_trusted ? read_pid_use() : pid_use{};
	int last = use.last;
	size_t probe_limit = std::max(fewest_probed, poll.netns_of_pid.size() / 2);
	bool listing = last < 0 || poll.last_pid < 0 || !poll.exits || poll.exits_unwatched ||
	               now_ms - poll.listed_ms >= full_listing_seconds * 1000LL || last < poll.last_pid ||
	               static_cast<size_t>(last - poll.last_pid) > probe_limit;
	// Asked even when listing, so that the next poll counts from this one.
	listing = may_have_wrapped(poll, use) || listing;
	int from = poll.last_pid;
	poll.last_pid = last;
	if (listing) {
		poll.listed_ms = now_ms;
		bool changed = poll.exits && take_exits(poll, nsfs_dev);
		return list_all(poll, nsfs_dev) || changed;
	}
	bool changed = take_exits(poll, nsfs_dev);
	std::vector<int> again;
	again.swap(poll.look_again);
	for (int pid = from + 1; pid > from && pid <= last; pid++)
		changed |= look_at(poll, pid, false, nsfs_dev);
	for (int pid : again)
		changed |= look_at(poll, pid, true, nsfs_dev);
	return changed;
}
