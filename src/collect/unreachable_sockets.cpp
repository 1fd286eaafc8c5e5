/*
 * Turns two lists into one report: the sockets already listed in list.unreachable, and those found
 * held only by a memory mapping or an io_uring. The second list is first filtered against the
 * inodes the surveyed namespaces showed, and what remains is checked against a fresh reading of
 * those namespaces before it is reported. Both then go through one merge by inode, which also
 * attaches the holding processes. The inode lookups are binary searches, so the sorting steps
 * before them must stay.
 */
#include "collect/unreachable_sockets.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "collect/process_owners.h"
#include "collect/socket_inodes.h"
#include "collect/socket_namespace.h"
#include "diagnostics.h"

namespace {

// sorted must be in ascending order, or the search can miss an inode that is there.
bool among(const std::vector<unsigned long long> &sorted, unsigned long long inode)
{
	return std::binary_search(sorted.begin(), sorted.end(), inode);
}

// The copy-taking sockets that the surveyed namespaces' diagnostics show
// now: a socket made and mapped after its namespace's dump, its descriptor
// closed, is there, and no socket out of sight.
std::vector<unsigned long long> known_again(netns_list &list, int home)
{
	std::vector<unsigned long long> known;
	for (const netns_place &place : list.places) {
		// A socket in a place skipped here, or one that cannot be entered, stays out of the result
		// and so still counts as out of sight.
		if (!place.about.surveyed)
			continue;
		netns_visit visit(list, place, home);
		if (visit.entered())
			add_socket_inodes(known);
	}
	std::sort(known.begin(), known.end());
	return known;
}

const char *kind_words(const std::string &kind)
{
	if (kind == "PACKET")
		return "packet socket";
	if (kind == "XDP")
		return "AF_XDP socket";
	if (kind == "NETLINK")
		return "netlink socket";
	if (kind == "RAW" || kind == "RAWv6")
		return "raw IP socket";
	// Reached with an empty kind too, since the filter on sockets held without a descriptor lets
	// those through.
	return "socket of a kind not known";
}

void say_unreachable(const unreachable_socket &socket)
{
	say_miss("sniffwatch: " + std::string(kind_words(socket.kind)) + " inode " + std::to_string(socket.inode) +
	         " of pid " + std::to_string(socket.pid) + ", " + socket.why +
	         ", is in no namespace surveyed; its namespace cannot be reached");
}

// The sockets held with no descriptor that are out of sight, each said
// unless among said_before, into found.
void add_held_without_descriptor(netns_list &list, held_elsewhere_reading &reading,
                                 std::vector<unsigned long long> known, int home,
                                 std::span<const unsigned long long> said_before,
                                 std::vector<unreachable_socket> &found)
{
	std::sort(known.begin(), known.end());
	std::optional<std::vector<socket_held_elsewhere>> read = sockets_held_elsewhere(reading, list.processes);
	// Nothing has been added to found yet, so the entries already in it still go on to be merged
	// and returned.
	if (!read) {
		say_miss("sniffwatch: reading the memory maps of processes did not end within 2 seconds; "
		         "a capture held only there is not seen");
		return;
	}
	std::vector<socket_held_elsewhere> elsewhere = std::move(*read);
	// Holds known by reference, so the second pass below tests against the fresh list without a
	// new lambda. An empty kind proves nothing, so such a socket stays unless its inode is known.
	auto in_sight = [&known](const socket_held_elsewhere &held) {
		return among(known, held.inode) || (!held.kind.empty() && !is_copy_taking(held.kind.c_str()));
	};
	std::erase_if(elsewhere, in_sight);
	// The namespaces are visited again only if something is left over. Replacing known loses
	// nothing, as what the old list matched is already erased.
	if (!elsewhere.empty()) {
		known = known_again(list, home);
		std::erase_if(elsewhere, in_sight);
	}
	for (const socket_held_elsewhere &held : elsewhere) {
		const char *why = held.through == held_through::mapping ? "held only mapped into memory"
		                                                        : "held only as an io_uring's registered file";
		// Added before it is said, because the message is built from found.back().
		found.push_back(unreachable_socket{held.inode, held.kind, held.through, -1, 0, why, {}, held.pid});
		if (std::binary_search(said_before.begin(), said_before.end(), held.inode))
			count_miss();
		else
			say_unreachable(found.back());
	}
}

void sort_processes(std::vector<socket_process> &processes)
{
	std::sort(processes.begin(), processes.end(),
	          [](const socket_process &a, const socket_process &b) { return a.pid < b.pid; });
	// unique drops only neighbours, hence the sort by pid first: pids 40, 12, 40 become 12, 40. A
	// process that holds a socket in two ways is thus listed once.
	processes.erase(std::unique(processes.begin(), processes.end(),
	                            [](const socket_process &a, const socket_process &b) { return a.pid == b.pid; }),
	                processes.end());
}

// One entry an inode, with every holder: the descriptors' from the walk,
// the others' as found.
std::vector<unreachable_socket> with_holders(process_table &processes, std::vector<unreachable_socket> found)
{
	// Stable, so within an inode the entries keep the order they were found in, and the first
	// one's reason and way of holding survive the merge.
	std::stable_sort(found.begin(), found.end(),
	                 [](const unreachable_socket &a, const unreachable_socket &b) { return a.inode < b.inode; });
	std::vector<unsigned long long> by_descriptor;
	for (const unreachable_socket &socket : found)
		if (socket.through == held_through::descriptor)
			by_descriptor.push_back(socket.inode);
	std::vector<inode_owners> owners = owners_of(processes, by_descriptor);
	auto owners_of_inode = [&owners](unsigned long long inode) -> const std::vector<socket_process> * {
		// Relies on owners being in ascending inode order.
		auto of = std::lower_bound(owners.begin(), owners.end(), inode,
		                           [](const inode_owners &o, unsigned long long key) { return o.inode < key; });
		return of != owners.end() && of->inode == inode ? &of->processes : nullptr;
	};
	// through and pid are passed separately because a folded entry may be held in another way than
	// the one it joins. A descriptor's inode without owners adds no process.
	auto add_holders = [&](unreachable_socket &entry, held_through through, int pid) {
		if (through != held_through::descriptor) {
			entry.processes.push_back(describe_process(pid));
		} else if (const std::vector<socket_process> *holders = owners_of_inode(entry.inode)) {
			entry.processes.insert(entry.processes.end(), holders->begin(), holders->end());
		}
	};
	std::vector<unreachable_socket> merged;
	for (unreachable_socket &socket : found) {
		// Equal inodes are neighbours after the sort, so comparing with the last entry is enough.
		// Inode 7 by descriptor, 7 mapped by pid 40 and 9 give two entries, the first with the
		// walk's holders and pid 40.
		if (merged.empty() || merged.back().inode != socket.inode) {
			merged.push_back(std::move(socket));
			// Read from merged.back(), since socket has just been moved from.
			add_holders(merged.back(), merged.back().through, merged.back().pid);
			continue;
		}
		unreachable_socket &entry = merged.back();
		// A later entry may know the kind where the first did not; a kind already set is kept.
		if (entry.kind.empty())
			entry.kind = socket.kind;
		add_holders(entry, socket.through, socket.pid);
	}
	for (unreachable_socket &socket : merged)
		sort_processes(socket.processes);
	return merged;
}

} // namespace

std::vector<unreachable_socket> find_unreachable_sockets(netns_list &list, held_elsewhere_reading &elsewhere,
                                                         std::vector<unsigned long long> known, int home,
                                                         std::span<const unsigned long long> said_before)
{
	std::vector<unreachable_socket> found = std::move(list.unreachable);
	// A moved-from vector has no guaranteed content; clearing it leaves the list definitely empty.
	list.unreachable.clear();
	add_held_without_descriptor(list, elsewhere, std::move(known), home, said_before, found);
	return with_holders(list.processes, std::move(found));
}
