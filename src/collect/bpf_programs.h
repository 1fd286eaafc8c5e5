#ifndef SNIFFWATCH_COLLECT_BPF_PROGRAMS_H
#define SNIFFWATCH_COLLECT_BPF_PROGRAMS_H

// What the BPF program of a tap can hand on, from the kernel's own record of
// it: its name, the types of its maps and the helpers its translated
// instructions call. BPF objects belong to no namespace, so this runs
// anywhere; reading them takes real root.

#include <cstdint>
#include <linux/bpf.h>
#include <vector>

#include "model/host.h"

// bpf(2), which the C library does not wrap.
long bpf(int command, bpf_attr &attr);

// The kernel's record of the BPF object behind fd (a program's, a map's, a
// link's).
template <class Info> bool object_info(int fd, Info &info)
{
	bpf_attr attr{};
	attr.info.bpf_fd = static_cast<uint32_t>(fd);
	attr.info.info_len = sizeof info;
	attr.info.info = reinterpret_cast<uintptr_t>(&info);
	return bpf(BPF_OBJ_GET_INFO_BY_FD, attr) == 0;
}

// Names the program of each tap that has one (tc_bpf, xdp, tcx), where it
// has no name yet, sets its map types and whether it hands frames on: true
// when a map or a helper it calls can, or when it cannot be read, which is
// said once on standard error.
void describe_bpf_programs(std::vector<link_tap> &taps);
// The same for the host's taps: their names where they have none, map
// types and whether they hand packets or their bytes on; one unloaded since
// it was listed is left out, as it is no longer the host's.
void describe_host_taps(std::vector<host_tap> &taps);

#endif
