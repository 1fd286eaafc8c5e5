// The watch's process events (the proc connector) on the real kernel: a
// namespace made by a new process is learnt within a second and let go once
// its last process is gone; a flood of forks in a throwaway user and pid
// namespace neither grows what is kept nor hides a new namespace. Only real
// root in the first pid, user and network namespaces is given the events:
// anywhere else these tests skip, and the watch's /proc poll (watch_test)
// stands in.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <linux/sock_diag.h>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "collect/process_owners.h"
#include "tool_run.h"
#include "watch/process_events.h"

extern char **environ;

namespace {

long long monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

long long realtime_ms()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A watch event's time stamp, as 2026-12-22T17:08:41.123Z, in milliseconds
// since the epoch, or -1.
long long stamp_ms(const std::string &stamp)
{
	tm utc{};
	int ms = 0;
	if (sscanf(stamp.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday, &utc.tm_hour,
	           &utc.tm_min, &utc.tm_sec, &ms) != 7)
		return -1;
	utc.tm_year -= 1900;
	utc.tm_mon -= 1;
	return static_cast<long long>(timegm(&utc)) * 1000 + ms;
}

struct stat netns_of(const std::string &pid)
{
	struct stat netns{};
	stat(("/proc/" + pid + "/ns/net").c_str(), &netns);
	return netns;
}

// A process left running, killed and reaped when the test is done with it.
class child {
public:
	explicit child(const std::vector<std::string> &command)
	{
		std::vector<char *> argv;
		for (const std::string &word : command)
			argv.push_back(const_cast<char *>(word.c_str()));
		argv.push_back(nullptr);
		if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
			pid_ = -1;
	}
	~child() { end(); }
	child(const child &) = delete;
	child &operator=(const child &) = delete;
	pid_t pid() const { return pid_; }
	// Whether it ended by itself with status 0.
	bool ended_well()
	{
		int status = 0;
		bool well = pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
		pid_ = -1;
		return well;
	}
	void end()
	{
		if (pid_ <= 0)
			return;
		kill(pid_, SIGKILL);
		waitpid(pid_, nullptr, 0);
		pid_ = -1;
	}

private:
	pid_t pid_ = -1;
};

class ProcessEvents : public testing::Test {
protected:
	void SetUp() override
	{
		own = netns_of("self");
		REQUIRE_CAPABILITY(open_process_events(events, own.st_dev),
		                   "the kernel gives its process events only to real root in the first pid, user "
		                   "and network namespaces");
	}
	void TearDown() override { close_process_events(events); }

	// The events that wait for up to ms, a tick each second as the watch
	// makes them, until done says so: when the turn and tick after which it
	// did began, in milliseconds from the start, or -1.
	template <class Done> long long take_until(long long ms, Done done)
	{
		long long start = monotonic_ms(), tick = start + 1000, step = start;
		for (long long now = start; now - start <= ms; now = monotonic_ms()) {
			if (done())
				return step - start;
			step = now;
			pollfd ready{events.sock.get(), POLLIN, 0};
			poll(&ready, 1, 10);
			EXPECT_NE(take_process_events(events), events_turn::failed) << strerror(errno);
			if (monotonic_ms() >= tick) {
				take_process_tick(events, monotonic_ms());
				tick += 1000;
			}
		}
		return done() ? step - start : -1;
	}

	// The events taken until the namespace that maker makes is learnt: the
	// milliseconds from when the test first saw it made to the start of the
	// turn and tick that learnt it, or -1 when none did within a second.
	// On a loaded host the kernel can take many seconds over a new namespace
	// (up to two minutes are waited): the second counts from when it is
	// there. each is called at every turn.
	template <class Each> long long learn_made(pid_t maker, unsigned long long &made, Each each)
	{
		long long start = monotonic_ms(), made_at = -1;
		long long learnt = take_until(120000, [&] {
			each();
			if (made == 0 && (made = new_netns_of(maker)) != 0)
				made_at = monotonic_ms() - start;
			return made != 0 && (process_netns_of(events).contains(made) || monotonic_ms() - start - made_at > 1000);
		});
		if (made == 0 || learnt < 0 || !process_netns_of(events).contains(made))
			return -1;
		return std::max(learnt - made_at, 0LL);
	}

	// Every event queued taken, and a full pass made if one is due, so that
	// what is kept stands for every process there was when it began.
	void settle()
	{
		for (long long start = monotonic_ms(); monotonic_ms() - start < 30000;) {
			events_turn turn = take_process_events(events);
			ASSERT_NE(turn, events_turn::failed) << strerror(errno);
			if (turn == events_turn::more_waiting)
				continue;
			if (!events.full_pass_due)
				return;
			take_process_tick(events, monotonic_ms());
		}
		ADD_FAILURE() << "the process events were never all taken in 30 s";
	}

	// The namespace that pid lives in once it is no longer the test's own,
	// or 0 while it is.
	unsigned long long new_netns_of(pid_t pid) const
	{
		struct stat netns = netns_of(std::to_string(pid));
		return netns.st_ino == own.st_ino ? 0 : netns.st_ino;
	}

	struct stat own{};
	process_events events;
};

TEST_F(ProcessEvents, LearnsANewProcesssNamespaceAndLetsItGoWithItsLastProcess)
{
	child maker({"unshare", "--net", "sleep", "30"});
	ASSERT_GT(maker.pid(), 0);
	unsigned long long made = 0;
	long long took = learn_made(maker.pid(), made, [] {});
	ASSERT_NE(made, 0u) << "no namespace was made in two minutes";
	EXPECT_GE(took, 0) << "the namespace of a new process was not learnt within a second";
	maker.end();
	// Its last process gone, at once.
	took = take_until(2000, [&] { return !process_netns_of(events).contains(made); });
	EXPECT_GE(took, 0) << "a namespace with no process left was still listed after two seconds";
}

// A shell in a user and pid namespace of its own forking as fast as it can
// (what any user may do): a namespace made meanwhile is still learnt within
// a second, and once the flood is over what is kept is one entry a live
// process, the processes to look at again no more than the cap.
TEST_F(ProcessEvents, AForkFloodNeitherGrowsTheStateNorHidesANewNamespace)
{
	child flood({"unshare", "--user", "--map-root-user", "--pid", "--fork", "--kill-child", "sh", "-c",
	             "for j in 1 2 3; do (while :; do /bin/true; done) & done; wait"});
	ASSERT_GT(flood.pid(), 0);
	size_t most_looked_again = 0;
	take_until(500, [&] {
		most_looked_again = std::max(most_looked_again, events.look_again.size());
		return false;
	});
	child maker({"unshare", "--net", "sleep", "30"});
	ASSERT_GT(maker.pid(), 0);
	unsigned long long made = 0;
	long long took = learn_made(maker.pid(), made, [&] {
		most_looked_again = std::max(most_looked_again, events.look_again.size());
	});
	ASSERT_NE(made, 0u) << "no namespace was made in two minutes";
	EXPECT_GE(took, 0) << "under a flood of forks, a new namespace was not learnt within a second";
	flood.end();
	take_until(1100, [&] {
		most_looked_again = std::max(most_looked_again, events.look_again.size());
		return false;
	});
	EXPECT_LE(most_looked_again, look_again_cap);
	// Processes of other programs on this machine come and go meanwhile:
	// one kept that is gone now may have its exit queued still, and is
	// looked at again once that is taken too.
	settle();
	std::vector<int> gone_now;
	for (const auto &[pid, inode] : events.netns_of_pid)
		if (kill(pid, 0) < 0 && errno == ESRCH)
			gone_now.push_back(pid);
	settle();
	std::vector<int> kept_gone;
	for (int pid : gone_now)
		if (events.netns_of_pid.contains(pid) && kill(pid, 0) < 0 && errno == ESRCH)
			kept_gone.push_back(pid);
	EXPECT_EQ(kept_gone, std::vector<int>{}) << "kept of " << events.netns_of_pid.size();
	EXPECT_TRUE(process_netns_of(events).contains(made));
}

// Once its socket overran, the kernel drops every event until the queue is
// emptied, and says so only once: a namespace made after the full pass the
// overrun called for, while the queue was never emptied, is learnt all the
// same. A burst of forks with no exec, some eight thousand events, none taken
// meanwhile, overruns it.
TEST_F(ProcessEvents, ANamespaceMadeAfterAnOverrunIsLearnt)
{
	child burst({"sh", "-c", "i=0; while [ $i -lt 4000 ]; do ( : ); i=$((i + 1)); done"});
	ASSERT_TRUE(burst.ended_well());
	uint32_t meminfo[SK_MEMINFO_VARS] = {};
	socklen_t length = sizeof meminfo;
	ASSERT_EQ(getsockopt(events.sock.get(), SOL_SOCKET, SO_MEMINFO, meminfo, &length), 0) << strerror(errno);
	ASSERT_GT(meminfo[SK_MEMINFO_DROPS], 0u) << "the burst did not overrun the socket";
	ASSERT_EQ(take_process_events(events), events_turn::more_waiting);
	ASSERT_TRUE(events.full_pass_due);
	take_process_tick(events, monotonic_ms());
	child maker({"unshare", "--net", "sleep", "30"});
	ASSERT_GT(maker.pid(), 0);
	unsigned long long made = 0;
	long long took = learn_made(maker.pid(), made, [] {});
	ASSERT_NE(made, 0u) << "no namespace was made in two minutes";
	EXPECT_GE(took, 0) << "a namespace made after an overrun was not learnt within a second";
}

// The real binary, as the service runs it (real root in the host's first
// namespaces, in a mount namespace of its own with a private /run, so that
// no named namespace of the host is watched): a namespace made by a new
// process after the start, with a promiscuous lo, is reported within a
// second of lo made so, and released within two of its last process's exit,
// by the time stamps of its events. The /proc
// poll that stands in where the kernel gives no process events runs at the
// packet-socket poll, here every 30 seconds: found sooner, the namespace
// came through the process events. The watch sees every namespace of the
// host, which other programs make and end meanwhile: only the test's own
// are looked at.
TEST_F(ProcessEvents, TellTheWatchOfANewProcesssNamespaceAtOnce)
{
	std::string out = scratch_path("watch-out"), err = scratch_path("watch-err");
	child watch({"unshare", "--mount", "sh", "-c",
	             "mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec \"$0\" -w -n -j -i 30 >\"$1\" 2>\"$2\"",
	             SNIFFWATCH_PATH, out, err});
	ASSERT_GT(watch.pid(), 0);
	// Its state, however many namespaces the host has: written at once when
	// the survey is done (what it could not read is said on standard error
	// meanwhile), so ready once nothing has come for a second.
	size_t written = 0;
	for (long long start = monotonic_ms(), quiet = 0; monotonic_ms() - start < 120000;) {
		size_t now = read_file(out).size();
		quiet = now > 0 && now == written ? quiet + 100 : 0;
		written = now;
		if (quiet >= 1000)
			break;
		usleep(100000);
	}
	ASSERT_GT(written, 0u) << "the watch wrote no state within two minutes";
	// When lo was made promiscuous, by the maker in the new namespace: on a
	// loaded host, making a namespace and starting ip there can take longer
	// than the second the watch has from then.
	std::string times = scratch_path("times");
	size_t before = read_file(out).size();
	child maker({"unshare", "--net", "sh", "-c",
	             "ip link set lo promisc on && date +%s%3N >\"$0\" && exec sleep 30", times});
	ASSERT_GT(maker.pid(), 0);
	unsigned long long made = 0;
	// The events of one namespace since the maker started, in the order
	// written, each with its time stamp in milliseconds since the epoch. The
	// kernel gives a new namespace the inode of one freed before: the
	// removal of that one, which the watch said before it let go of it, is
	// not the new one's.
	auto events_of = [&](unsigned long long inode) {
		std::vector<std::pair<std::string, long long>> seen;
		std::string label = "net:[" + std::to_string(inode) + "]";
		std::string text = read_file(out);
		std::istringstream lines(text.substr(std::min(before, text.size())));
		for (std::string line; std::getline(lines, line);) {
			nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
			if (event.is_object() && event.value("netns", "") == label)
				seen.emplace_back(event.value("event", "") + " " + event.value("ifname", "-") +
				                          (event.value("promiscuous", false) ? " promiscuous" : ""),
				                  stamp_ms(event.value("time", "")));
		}
		if (!seen.empty() && seen.front().first == "removed -")
			seen.erase(seen.begin());
		return seen;
	};
	auto names_of = [&](unsigned long long inode) {
		std::vector<std::string> names;
		for (const auto &[name, stamp] : events_of(inode))
			names.push_back(name);
		return names;
	};
	// The time of the last of the expected events, once they are all out.
	auto reported = [&](const std::vector<std::string> &expected) -> long long {
		for (long long start = monotonic_ms(); monotonic_ms() - start <= 30000; usleep(10000)) {
			made = made != 0 ? made : new_netns_of(maker.pid());
			if (made != 0 && names_of(made) == expected)
				return events_of(made).back().second;
		}
		return -1;
	};
	long long promiscuous_at = reported({"change lo promiscuous"});
	ASSERT_NE(made, 0u) << "no namespace was made in two minutes";
	ASSERT_GE(promiscuous_at, 0) << "no event of the new namespace's lo in 30 s; its events: "
	                             << testing::PrintToString(names_of(made));
	// The watch may have said it before the maker wrote when it set it.
	std::vector<long long> set;
	for (long long start = monotonic_ms(); set.empty() && monotonic_ms() - start < 30000; usleep(10000))
		set = numbers_in(read_file(times));
	ASSERT_EQ(set.size(), 1u);
	EXPECT_LE(promiscuous_at - set[0], 1000) << "the new namespace's lo was reported " << promiscuous_at - set[0]
	                                         << " ms after it was made promiscuous";
	long long ended_at = realtime_ms();
	maker.end();
	long long removed_at = reported({"change lo promiscuous", "removed -"});
	ASSERT_GE(removed_at, 0) << "the namespace was never released; its events: "
	                         << testing::PrintToString(names_of(made));
	EXPECT_LE(removed_at - ended_at, 2000) << "the namespace was released " << removed_at - ended_at
	                                       << " ms after its last process";
	unlink(times.c_str());
	watch.end();
	unlink(out.c_str());
	unlink(err.c_str());
}

} // namespace
