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

#include <vector>

#include "model/host.h"

// Which links' tcx hooks to ask: those with these ifindexes (sorted), or
// every link when a program may sit on a hook without a link to say so.
struct tcx_hooks {
	bool every_link = false;
	std::vector<int> ifindexes;
};

struct host_bpf {
	bool surveyed = false;
	std::vector<host_tap> taps; // by program id
	tcx_hooks tcx;
};

host_bpf survey_host_bpf();

#endif
