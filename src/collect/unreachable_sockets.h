#ifndef SNIFFWATCH_COLLECT_UNREACHABLE_SOCKETS_H
#define SNIFFWATCH_COLLECT_UNREACHABLE_SOCKETS_H

// The sockets that can take copies of frames, or may, whose network
// namespace no survey of the run reached (see unreachable_socket in
// model/host.h): those the discovery could not take or enter, which it
// listed as it went, and those held with no descriptor at all, mapped into
// a process's memory or registered with an io_uring, which only the one
// reading of every process's maps and rings shows. Each of the latter is
// said on standard error as a miss; the former were said when their taking
// or entering failed.

#include <span>
#include <vector>

#include "collect/namespaces.h"
#include "model/host.h"

// Adds to list.unreachable every socket held only by a mapping or an
// io_uring, as the reading begun before the process walk (see
// process_owners.h) found them, that is not among known (the copy-taking
// sockets that the surveyed namespaces' diagnostics showed) and not, when
// asked again, in any surveyed namespace reached from home, unless its kind
// is known to take no copy; then names every one's holders and returns
// them, one entry an inode, by inode. One among said_before (sorted) is
// counted as a miss but not said again.
std::vector<unreachable_socket> find_unreachable_sockets(netns_list &list, held_elsewhere_reading &elsewhere,
                                                         std::vector<unsigned long long> known, int home,
                                                         std::span<const unsigned long long> said_before = {});

#endif
