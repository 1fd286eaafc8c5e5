#ifndef SNIFFWATCH_COLLECT_TC_TAPS_H
#define SNIFFWATCH_COLLECT_TC_TAPS_H

// What tc and the XDP and tcx hooks of the current network namespace's links
// hand on: mirred actions of tc filters, tc BPF programs, XDP programs and
// tcx programs, each a tap of the link it copies from, at the clsact and
// ingress hooks, at every classful qdisc and at each of its classes, in every
// chain. The qdisc dump tells which links can hold filters at all, so that a
// host with none pays that one dump, and a link's classes are asked for only
// where it has a classful qdisc; BPF programs are named here by id only
// (see bpf_programs).

#include <vector>

#include "collect/host_bpf.h"
#include "model/host.h"

// What ties a link's tc state to other links': the shared filter blocks
// its hooks are bound to (whose filters each of the block's links shows, and
// which a message may name by block alone), and the indexes of the mirred
// actions its filters use (which `tc actions` changes by index alone).
struct link_tc_ties {
	int ifindex = 0;
	std::vector<unsigned> blocks;         // sorted
	std::vector<unsigned> mirred_actions; // sorted
};

// For links, the namespace's, sorted by ifindex: their taps, by link, the
// tcx hooks asked of the links tcx_of names; with ties, the ties of every
// link that has any, by ifindex. What cannot be read is said once on
// standard error and left out.
std::vector<link_tap> read_tc_taps(const std::vector<net_link> &links, const tcx_hooks &tcx_of,
                                   std::vector<link_tc_ties> *ties = nullptr);
// The same of the links of some (sorted) alone, their tcx hooks asked: a
// qdisc dump of each (one of the namespace where the kernel does not dump
// by link) and their own filters, classes and hooks.
std::vector<link_tap> read_link_tc_taps(const std::vector<net_link> &links, const std::vector<int> &some,
                                        std::vector<link_tc_ties> &ties);
// The ties of every link, without its tcx hooks or programs.
std::vector<link_tc_ties> read_tc_ties(const std::vector<net_link> &links);

#endif
