// The watch's two ways of learning the network namespaces of new processes,
// run alone with the watch's own code (src/watch/process_events.*,
// src/watch/event_sources.*): the kernel's process events and the light
// /proc poll, each with the watch's tick of one second.
//
//   process_discovery poll|events idle SECONDS
//       prints: MODE idle WALL_MS CPU_NS TURNS PROCESSES EVENTS
//   process_discovery poll|events latency COUNT
//       makes COUNT namespaces, one at a time, each by a new process
//       (unshare --net sleep), and times each from the spawn to the moment
//       the namespace is learnt; prints: MODE latency MEDIAN_US MAX_US MISSED
//   process_discovery events flood SECONDS
//       while the caller floods the host with forks: the longest turn of
//       events, the largest state, the peak memory, and the latency of a
//       namespace made meanwhile; prints:
//       events flood LONGEST_TURN_US MOST_PIDS MOST_LOOK_AGAIN VMHWM_KIB LATENCY_US
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "collect/process_owners.h"
#include "watch/event_sources.h"
#include "watch/process_events.h"
#include "watch/process_poll.h"

extern char **environ;

namespace {

long long now_ns(clockid_t clock)
{
	timespec t;
	clock_gettime(clock, &t);
	return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long long monotonic_ms() { return now_ns(CLOCK_MONOTONIC) / 1000000; }

struct discovery {
	bool events = false;
	dev_t nsfs_dev = 0;
	process_events kernel;
	process_netns_poll poll;
	std::map<unsigned long long, int> lived_in;
	long long next_tick = 0;
	long long resting_until = 0;
	long long turns = 0;
	long long longest_turn_ns = 0;
	size_t most_pids = 0;
	size_t most_look_again = 0;
};

bool open_discovery(discovery &d, bool events)
{
	struct stat own;
	if (stat("/proc/self/ns/net", &own) < 0)
		return false;
	d.events = events;
	d.nsfs_dev = own.st_dev;
	if (events && !open_process_events(d.kernel, d.nsfs_dev)) {
		perror("process events");
		return false;
	}
	if (!events)
		poll_process_netns(d.poll, d.nsfs_dev, monotonic_ms());
		d.lived_in = d.poll.lived_in;
	d.next_tick = monotonic_ms() + 1000;
	return true;
}

// Waits up to ms for what the watch would take: the events, or the tick.
void step(discovery &d, int ms)
{
	long long left = d.next_tick - monotonic_ms();
	int wait = static_cast<int>(std::max(0LL, std::min<long long>(left, ms)));
	if (d.events) {
		// As the watch does: after a turn that emptied the socket, a rest.
		long long rest = d.resting_until - monotonic_ms();
		pollfd ready{d.kernel.sock.get(), POLLIN, 0};
		if (rest > 0)
			poll(nullptr, 0, static_cast<int>(std::min<long long>(rest, wait)));
		else if (poll(&ready, 1, wait) > 0) {
			long long start = now_ns(CLOCK_MONOTONIC);
			if (take_process_events(d.kernel) == events_turn::emptied)
				d.resting_until = monotonic_ms() + events_rest_ms;
			d.longest_turn_ns = std::max(d.longest_turn_ns, now_ns(CLOCK_MONOTONIC) - start);
			d.turns++;
			d.most_pids = std::max(d.most_pids, d.kernel.netns_of_pid.size());
			d.most_look_again = std::max(d.most_look_again, d.kernel.look_again.size());
		}
	} else if (wait > 0) {
		poll(nullptr, 0, wait);
	}
	if (monotonic_ms() < d.next_tick)
		return;
	d.turns++;
	if (d.events)
		take_process_tick(d.kernel, monotonic_ms());
	else
		poll_process_netns(d.poll, d.nsfs_dev, monotonic_ms());
		d.lived_in = d.poll.lived_in;
	d.next_tick += 1000;
}

bool learnt(const discovery &d, unsigned long long inode)
{
	return d.events ? d.kernel.lived_in.contains(inode) : d.lived_in.contains(inode);
}

pid_t spawn(std::vector<const char *> argv)
{
	argv.push_back(nullptr);
	pid_t pid;
	if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv.data()), environ) != 0)
		return -1;
	return pid;
}

// From the spawn of a process that makes a namespace to the moment it is
// learnt, in µs; -1 when not within 5 s.
long long one_latency(discovery &d, ino_t own)
{
	long long start = now_ns(CLOCK_MONOTONIC);
	pid_t maker = spawn({"unshare", "--net", "sleep", "1000"});
	if (maker < 0)
		return -1;
	std::string path = "/proc/" + std::to_string(maker) + "/ns/net";
	long long took = -1;
	unsigned long long inode = 0;
	while (now_ns(CLOCK_MONOTONIC) - start < 5000000000LL) {
		struct stat netns;
		if (inode == 0 && stat(path.c_str(), &netns) == 0 && netns.st_ino != own)
			inode = netns.st_ino;
		if (inode != 0 && learnt(d, inode)) {
			took = (now_ns(CLOCK_MONOTONIC) - start) / 1000;
			break;
		}
		step(d, 1);
	}
	kill(maker, SIGKILL);
	waitpid(maker, nullptr, 0);
	return took;
}

long vmhwm_kib()
{
	FILE *status = fopen("/proc/self/status", "r");
	if (status == nullptr)
		return -1;
	char line[256];
	long kib = -1;
	while (fgets(line, sizeof line, status) != nullptr)
		if (strncmp(line, "VmHWM:", 6) == 0)
			kib = strtol(line + 6, nullptr, 10);
	fclose(status);
	return kib;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4 || (strcmp(argv[1], "poll") != 0 && strcmp(argv[1], "events") != 0)) {
		fprintf(stderr, "usage: process_discovery poll|events idle|latency|flood N\n");
		return 2;
	}
	discovery d;
	if (!open_discovery(d, strcmp(argv[1], "events") == 0))
		return 1;
	struct stat own;
	stat("/proc/self/ns/net", &own);
	long n = strtol(argv[3], nullptr, 10);
	if (strcmp(argv[2], "idle") == 0) {
		// From the first tick, as the start's own pass is not idle.
		for (long long first = d.next_tick; monotonic_ms() < first;)
			step(d, 1000);
		d.turns = 0;
		unsigned long long taken0 = d.kernel.taken;
		long long wall0 = now_ns(CLOCK_MONOTONIC), cpu0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
		while (now_ns(CLOCK_MONOTONIC) - wall0 < n * 1000000000LL)
			step(d, 1000);
		std::optional<std::vector<int>> pids = list_pids();
		printf("%s idle %lld %lld %lld %zu %llu\n", argv[1], (now_ns(CLOCK_MONOTONIC) - wall0) / 1000000,
		       now_ns(CLOCK_PROCESS_CPUTIME_ID) - cpu0, d.turns, pids ? pids->size() : 0, d.kernel.taken - taken0);
	} else if (strcmp(argv[2], "latency") == 0) {
		std::vector<long long> took;
		long missed = 0;
		for (long i = 0; i < n; i++) {
			long long us = one_latency(d, own.st_ino);
			if (us < 0)
				missed++;
			else
				took.push_back(us);
			// Apart from the tick, as a new process is at any moment.
			for (long long until = monotonic_ms() + 137 + (i * 211) % 700; monotonic_ms() < until;)
				step(d, 10);
		}
		std::sort(took.begin(), took.end());
		printf("%s latency %lld %lld %ld\n", argv[1], took.empty() ? -1 : took[took.size() / 2],
		       took.empty() ? -1 : took.back(), missed);
	} else if (strcmp(argv[2], "flood") == 0 && d.events) {
		long long start = now_ns(CLOCK_MONOTONIC), latency = -1;
		while (now_ns(CLOCK_MONOTONIC) - start < n * 1000000000LL) {
			if (latency < 0 && now_ns(CLOCK_MONOTONIC) - start > n * 500000000LL)
				latency = one_latency(d, own.st_ino);
			step(d, 10);
		}
		printf("events flood %lld %zu %zu %ld %lld\n", d.longest_turn_ns / 1000, d.most_pids, d.most_look_again,
		       vmhwm_kib(), latency);
	} else {
		fprintf(stderr, "usage: process_discovery poll|events idle|latency|flood N\n");
		return 2;
	}
	return 0;
}
