#ifndef SNIFFWATCH_COLLECT_HOST_BPF_H
#define SNIFFWATCH_COLLECT_HOST_BPF_H

// The host's BPF programs and links, walked once a run from the kernel's own
// lists (their ids are the host's, not a namespace's): the programs that see
// packets with no one link of their own (cgroup_skb, sk_skb, sk_msg, lwt,
// netfilter, and tracing programs whose function or tracepoint is handed a
// packet), each with where it is attached and what it can hand on; and where
// tcx programs can be, so that the tcx hooks are asked of those links alone
// and of none on a host without one. Only real root can read the lists;
// anyone else is told once on standard error that they were not surveyed.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "collect/lwt_routes.h"
#include "model/host.h"

// Which links' tcx hooks to ask: those with these ifindexes (sorted), or
// every link when a program may sit on a hook without a link to say so.
struct tcx_hooks {
	bool every_link = false;
	std::vector<int> ifindexes;
};

// The lightweight-tunnel routes of one namespace, by its label.
struct netns_lwt_routes {
	std::string netns;
	std::vector<lwt_route> routes;
};

struct host_bpf {
	bool surveyed = false;
	std::vector<host_tap> taps; // by program id
	tcx_hooks tcx;
	// The lightweight-tunnel programs (id and hook), whose routes each
	// surveyed namespace is asked for, and those routes.
	std::vector<std::pair<uint32_t, lwt_hook>> lwt_programs;
	std::vector<netns_lwt_routes> lwt_routes;
	bool lwt_routes_unread = false; // a namespace's could not be read
};

host_bpf survey_host_bpf();

// While inside a namespace: its lightweight-tunnel routes, asked only when
// the host has a program for them (a failed dump is said, and the taps keep
// their hooks unnamed).
void add_lwt_routes(host_bpf &host, const std::string &netns);
// Each lightweight-tunnel tap's attach point, with the routes of its hook
// found in the surveyed namespaces. An encap bpf route does not say which
// program it holds, so a tap whose hook other programs share lists every
// route of the hook and says how many programs share it; seg6local's routes
// name their program.
void name_lwt_routes(host_bpf &host);

#endif
