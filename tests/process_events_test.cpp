// The watch's process events (the proc connector) on the real kernel: a
// namespace made by a new process is learnt within a second and let go once
// its last process is gone; a flood of forks in a throwaway user and pid
// namespace neither grows what is kept nor hides a new namespace. Only real
// root in the first pid, user and network namespaces is given the events:
// anywhere else these tests skip, and the watch's /proc poll (watch_test)
// stands in.
#include <csignal>
#include <ctime>
#include <sstream>
#include <poll.h>
#include <spawn.h>
#include <string>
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
	// makes them, until done says so: the milliseconds it took, or -1.
	template <class Done> long long take_until(long long ms, Done done)
	{
		long long start = monotonic_ms(), tick = start + 1000;
		for (long long now = start; now - start <= ms; now = monotonic_ms()) {
			if (done())
				return now - start;
			pollfd ready{events.sock.get(), POLLIN, 0};
			poll(&ready, 1, 10);
			EXPECT_NE(take_process_events(events), events_turn::failed) << strerror(errno);
			if (monotonic_ms() >= tick) {
				take_process_tick(events, monotonic_ms());
				tick += 1000;
			}
		}
		return done() ? ms : -1;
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
	long long took = take_until(1000, [&] {
		made = made != 0 ? made : new_netns_of(maker.pid());
		return made != 0 && process_netns_of(events).contains(made);
	});
	EXPECT_GE(took, 0) << "the namespace of a new process was not learnt within a second";
	ASSERT_NE(made, 0u);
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
	long long took = take_until(1000, [&] {
		most_looked_again = std::max(most_looked_again, events.look_again.size());
		made = made != 0 ? made : new_netns_of(maker.pid());
		return made != 0 && process_netns_of(events).contains(made);
	});
	EXPECT_GE(took, 0) << "under a flood of forks, a new namespace was not learnt within a second";
	flood.end();
	take_until(1100, [] { return false; });
	EXPECT_LE(most_looked_again, look_again_cap);
	std::optional<std::vector<int>> pids = list_pids();
	ASSERT_TRUE(pids.has_value());
	// Processes of other programs on this machine come and go meanwhile.
	EXPECT_LE(events.netns_of_pid.size(), pids->size() + 200);
	EXPECT_TRUE(process_netns_of(events).contains(made));
}

// The real binary, as the service runs it (real root in the host's first
// namespaces, in a mount namespace of its own with a private /run, so that
// no named namespace of the host is watched): a namespace made by a new
// process after the start, with a promiscuous lo, is reported within a
// second, and released within two of its last process's exit. The /proc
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
	long long made_at = monotonic_ms();
	child maker({"unshare", "--net", "sh", "-c", "ip link set lo promisc on && exec sleep 30"});
	ASSERT_GT(maker.pid(), 0);
	unsigned long long made = 0;
	// The events of one namespace, in the order written.
	auto events_of = [&](unsigned long long inode) {
		std::vector<std::string> seen;
		std::string label = "net:[" + std::to_string(inode) + "]";
		std::string text = read_file(out);
		std::istringstream lines(text);
		for (std::string line; std::getline(lines, line);) {
			nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
			if (event.is_object() && event.value("netns", "") == label)
				seen.push_back(event.value("event", "") + " " + event.value("ifname", "-") +
				               (event.value("promiscuous", false) ? " promiscuous" : ""));
		}
		return seen;
	};
	auto reported = [&](const std::vector<std::string> &expected, long long ms) {
		for (long long start = monotonic_ms(); monotonic_ms() - start <= ms; usleep(10000)) {
			made = made != 0 ? made : new_netns_of(maker.pid());
			if (made != 0 && events_of(made) == expected)
				return true;
		}
		return false;
	};
	EXPECT_TRUE(reported({"change lo promiscuous"}, 1000))
		<< "no event of the new namespace's lo within a second; its events: "
		<< testing::PrintToString(events_of(made));
	EXPECT_LE(monotonic_ms() - made_at, 1500);
	ASSERT_NE(made, 0u);
	maker.end();
	EXPECT_TRUE(reported({"change lo promiscuous", "removed -"}, 2000))
		<< "the namespace was not released within two seconds of its last process; its events: "
		<< testing::PrintToString(events_of(made));
	watch.end();
	unlink(out.c_str());
	unlink(err.c_str());
}

} // namespace
