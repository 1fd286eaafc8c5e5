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

// For links, the namespace's, sorted by ifindex: their taps, by link, the
// tcx hooks asked of the links tcx_of names. What cannot be read is said
// once on standard error and left out.
std::vector<link_tap> read_tc_taps(const std::vector<net_link> &links, const tcx_hooks &tcx_of);

#endif
