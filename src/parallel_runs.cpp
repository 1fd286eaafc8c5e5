/*
 * Spreads numbered pieces of work over the caller's thread and some helpers. Each thread draws the
 * next number from one atomic counter until the pieces run out, and run joins the helpers before
 * returning, as the shared walk lives on its stack.
 */
#include "parallel_runs.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <vector>

size_t parallel_threads_available(size_t ceiling)
{
	cpu_set_t cpus;
	CPU_ZERO(&cpus);
	size_t available = 1;
	if (sched_getaffinity(0, sizeof cpus, &cpus) == 0)
		available = static_cast<size_t>(std::max(CPU_COUNT(&cpus), 1));
	return std::clamp<size_t>(available, 1, std::max<size_t>(ceiling, 1));
}

namespace parallel_runs_detail {
namespace {

struct shared_walk {
	size_t pieces;
	piece_function function;
	void *context;
	std::atomic<size_t> next{0};
};

void take_pieces(shared_walk &walk)
{
	for (;;) {
		// Relaxed order is enough: fetch_add gives out a number once, and pthread_join makes the
		// results visible to the caller.
		size_t piece = walk.next.fetch_add(1, std::memory_order_relaxed);
		if (piece >= walk.pieces)
			return;
		walk.function(walk.context, piece);
	}
}

void *thread_main(void *walk)
{
	take_pieces(*static_cast<shared_walk *>(walk));
	return nullptr;
}

}

void run(size_t pieces, size_t threads, piece_function function, void *context)
{
	shared_walk walk{pieces, function, context};
	// The caller counts as one thread: 8 threads for 3 pieces makes 2 helpers.
	size_t helpers = std::min(threads, pieces);
	helpers = helpers > 0 ? helpers - 1 : 0;
	std::vector<pthread_t> started;
	if (helpers > 0) {
		started.reserve(helpers);
		// A new thread starts with its creator's mask: every signal blocked.
		sigset_t all;
		sigset_t before;
		sigfillset(&all);
		pthread_sigmask(SIG_SETMASK, &all, &before);
		for (size_t i = 0; i < helpers; ++i) {
			pthread_t thread;
			if (pthread_create(&thread, nullptr, thread_main, &walk) != 0)
				break;
			started.push_back(thread);
		}
		pthread_sigmask(SIG_SETMASK, &before, nullptr);
	}
	take_pieces(walk);
	for (pthread_t thread : started)
		pthread_join(thread, nullptr);
}

}
