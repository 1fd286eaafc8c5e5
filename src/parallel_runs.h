#ifndef SNIFFWATCH_PARALLEL_RUNS_H
#define SNIFFWATCH_PARALLEL_RUNS_H

// Pieces of one walk run on a few threads of this process, for walks whose
// cost is the kernel answering one request after another (every BPF object
// of the host, every process's descriptors). The threads share only the
// counter they take pieces by: a piece writes its own slot and nothing else,
// never the diagnostics, so what the walk gives is the same, in the same
// order, as on one thread. Where a thread cannot be made (a limit on tasks,
// a system-call filter), the caller's thread runs what is left. The threads
// take no signal: the process's signals stay with its first thread.

#include <cstddef>
#include <type_traits>

// The CPUs this process may run on, at most `ceiling`, at least one.
size_t parallel_threads_available(size_t ceiling);

namespace parallel_runs_detail {
using piece_function = void (*)(void *context, size_t piece);
void run(size_t pieces, size_t threads, piece_function function, void *context);
}

// Runs piece(i) once for each i below `pieces`, on up to `threads` threads
// counting the caller's, and returns once every piece has run.
template <class Piece> void run_pieces(size_t pieces, size_t threads, Piece &&piece)
{
	auto trampoline = [](void *context, size_t i) { (*static_cast<std::remove_reference_t<Piece> *>(context))(i); };
	parallel_runs_detail::run(pieces, threads, trampoline, static_cast<void *>(&piece));
}

#endif
