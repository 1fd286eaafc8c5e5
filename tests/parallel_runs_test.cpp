// Pieces of a walk run on several threads: each exactly once, whatever the
// number of pieces against threads, truly side by side, on threads that
// take no signal, and no more threads than the CPUs allowed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "parallel_runs.h"

namespace {

TEST(ParallelRuns, RunsEachPieceOnce)
{
	for (size_t pieces : {0, 1, 3, 1000}) {
		for (size_t threads : {0, 1, 2, 8}) {
			std::vector<std::atomic<int>> runs(pieces);
			run_pieces(pieces, threads, [&](size_t i) { runs[i].fetch_add(1); });
			for (size_t i = 0; i < pieces; ++i)
				EXPECT_EQ(runs[i].load(), 1) << "piece " << i << " of " << pieces << " on " << threads << " threads";
		}
	}
}

TEST(ParallelRuns, RunsPiecesSideBySideOnThreadsThatTakeNoSignal)
{
	// Each piece waits for the other to start: on one thread they could not
	// both start.
	std::atomic<int> started{0};
	std::atomic<int> met{0};
	std::atomic<int> unblocked_signals{0};
	pthread_t caller = pthread_self();
	run_pieces(2, 2, [&](size_t) {
		started.fetch_add(1);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
		while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
			std::this_thread::yield();
		if (started.load() == 2)
			met.fetch_add(1);
		if (!pthread_equal(pthread_self(), caller)) {
			sigset_t mask;
			pthread_sigmask(SIG_SETMASK, nullptr, &mask);
			for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGCHLD, SIGALRM})
				if (!sigismember(&mask, sig))
					unblocked_signals.fetch_add(1);
		}
	});
	EXPECT_EQ(met.load(), 2);
	EXPECT_EQ(unblocked_signals.load(), 0);
	sigset_t mask;
	pthread_sigmask(SIG_SETMASK, nullptr, &mask);
	EXPECT_FALSE(sigismember(&mask, SIGTERM)) << "the caller's own mask came back changed";
}

TEST(ParallelRuns, CountsOnlyTheCpusAllowed)
{
	cpu_set_t before;
	ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
	EXPECT_EQ(parallel_threads_available(1), 1U);
	EXPECT_LE(parallel_threads_available(4), 4U);
	EXPECT_EQ(parallel_threads_available(0), 1U);
	int first = 0;
	while (!CPU_ISSET(first, &before))
		++first;
	cpu_set_t one;
	CPU_ZERO(&one);
	CPU_SET(first, &one);
	ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
	size_t on_one_cpu = parallel_threads_available(8);
	ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
	EXPECT_EQ(on_one_cpu, 1U);
}

}
