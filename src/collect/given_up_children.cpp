/*
 * Kills children without blocking and lists those not yet reaped, for a later count to prune.
 */
#include "collect/given_up_children.h"

#include <csignal>
#include <sys/wait.h>
#include <vector>

namespace {

std::vector<pid_t> given_up;

} // namespace

void give_up_on(pid_t child)
{
	kill(child, SIGKILL);
	if (waitpid(child, nullptr, WNOHANG) != child)
		given_up.push_back(child);
}

size_t children_still_stuck()
{
	// Zero means not ended yet; a pid (just reaped) or -1 drops the entry.
	std::erase_if(given_up, [](pid_t child) { return waitpid(child, nullptr, WNOHANG) != 0; });
	return given_up.size();
}
