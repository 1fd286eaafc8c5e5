#include "collect/unreachable_sockets.h"

#include <algorithm>
#include <string>
#include <utility>

#include "collect/process_owners.h"
#include "collect/socket_inodes.h"
#include "collect/socket_namespace.h"
#include "diagnostics.h"

namespace {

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
	return "socket of a kind not known";
}

void say_unreachable(const unreachable_socket &socket)
{
	say_miss("sniffwatch: " + std::string(kind_words(socket.kind)) + " inode " + std::to_string(socket.inode) +
	         " of pid " + std::to_string(socket.pid) + ", " + socket.why +
	         ", is in no namespace surveyed; its namespace cannot be reached");
}

} // namespace

std::vector<unreachable_socket> find_unreachable_sockets(netns_list &list, std::vector<unsigned long long> known,
                                                         int home, std::span<const unsigned long long> said_before)
{
	std::sort(known.begin(), known.end());
	std::vector<socket_held_elsewhere> elsewhere = sockets_held_elsewhere(list.processes);
	auto out_of_sight = [&known](const socket_held_elsewhere &held) {
		return !among(known, held.inode) && (held.kind.empty() || is_copy_taking(held.kind.c_str()));
	};
	std::erase_if(elsewhere, [&](const socket_held_elsewhere &held) { return !out_of_sight(held); });
	if (!elsewhere.empty()) {
		known = known_again(list, home);
		std::erase_if(elsewhere, [&](const socket_held_elsewhere &held) { return !out_of_sight(held); });
	}
	std::vector<unreachable_socket> found = std::move(list.unreachable);
	list.unreachable.clear();
	for (const socket_held_elsewhere &held : elsewhere) {
		bool mapped = held.through == held_through::mapping;
		found.push_back(unreachable_socket{held.inode, held.kind, held.through, -1, 0,
		                                   mapped ? "held only mapped into memory"
		                                          : "held only as an io_uring's registered file",
		                                   {}, held.pid});
		if (std::binary_search(said_before.begin(), said_before.end(), held.inode))
			count_miss();
		else
			say_unreachable(found.back());
	}
	// One entry an inode, with every holder: the descriptors' from the
	// walk, the others' as found.
	std::stable_sort(found.begin(), found.end(),
	                 [](const unreachable_socket &a, const unreachable_socket &b) { return a.inode < b.inode; });
	std::vector<unsigned long long> by_descriptor;
	for (const unreachable_socket &socket : found)
		if (socket.through == held_through::descriptor)
			by_descriptor.push_back(socket.inode);
	std::vector<inode_owners> owners = owners_of(list.processes, by_descriptor);
	std::vector<unreachable_socket> merged;
	for (unreachable_socket &socket : found) {
		if (!merged.empty() && merged.back().inode == socket.inode) {
			unreachable_socket &first = merged.back();
			if (first.kind.empty())
				first.kind = socket.kind;
			if (socket.through != held_through::descriptor)
				first.processes.push_back(describe_process(socket.pid));
			continue;
		}
		if (socket.through == held_through::descriptor) {
			auto of = std::lower_bound(owners.begin(), owners.end(), socket.inode,
			                           [](const inode_owners &o, unsigned long long key) { return o.inode < key; });
			if (of != owners.end() && of->inode == socket.inode)
				socket.processes = of->processes;
		} else {
			socket.processes.push_back(describe_process(socket.pid));
		}
		merged.push_back(std::move(socket));
	}
	for (unreachable_socket &socket : merged) {
		std::sort(socket.processes.begin(), socket.processes.end(),
		          [](const socket_process &a, const socket_process &b) { return a.pid < b.pid; });
		socket.processes.erase(std::unique(socket.processes.begin(), socket.processes.end(),
		                                   [](const socket_process &a, const socket_process &b) {
			                                   return a.pid == b.pid;
		                                   }),
		                       socket.processes.end());
	}
	return merged;
}
