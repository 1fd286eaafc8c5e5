#ifndef SNIFFWATCH_COLLECT_GIVEN_UP_CHILDREN_H
#define SNIFFWATCH_COLLECT_GIVEN_UP_CHILDREN_H

// The children a run gave up on (a taker, a reader of maps): killed and
// never waited for, as one may be stuck in the kernel beyond any signal.
// Each is reaped once it has ended, by a later question of how many are
// left, so that a watch's surveys, however many, leave none behind that
// has ended, and can bound those still stuck.

#include <cstddef>
#include <sys/types.h>

// Kills child and keeps it to be reaped, unless it has ended already.
void give_up_on(pid_t child);

// How many of those given up on are still there, those that have ended reaped.
size_t children_still_stuck();

#endif
