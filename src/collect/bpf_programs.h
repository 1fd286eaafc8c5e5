#ifndef SNIFFWATCH_COLLECT_BPF_PROGRAMS_H
#define SNIFFWATCH_COLLECT_BPF_PROGRAMS_H

// What the BPF program of a tap can hand on, from the kernel's own record of
// it: its name, the types of its maps and the helpers its translated
// instructions call. BPF objects belong to no namespace, so this runs
// anywhere; reading them takes real root.

#include <cstdint>
#include <linux/bpf.h>
#include <span>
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

// A program's record as first read, with room for the ids of most
// programs' maps: asking for them costs the kernel a copy of a few words, so
// the one request that tells the program's type tells its maps too.
struct program_record {
	bpf_prog_info info{};
	uint32_t map_ids[16] = {};
};
// Fills record from the program behind fd; false, with errno, when it
// cannot be read.
bool read_program_record(int fd, program_record &record);

// A program of the host already open, for describing its taps.
struct open_program {
	uint32_t id;
	int fd;
	const program_record *record;
};

// Names the program of each tap that has one (tc_bpf, xdp, tcx), where it
// has no name yet, sets its map types and whether it hands frames on: true
// when a map or a helper it calls can, or when it cannot be read, which is
// said once on standard error. A tap whose program was unloaded since its
// hook was read is gone with it, and left out.
void describe_bpf_programs(std::vector<link_tap> &taps);
// The same for the host's taps, from their programs as the walk of the
// host's programs opened and first read them (by id, sorted): map types and
// whether they hand packets or their bytes on. Each map is read once, however
// many programs share it; one unloaded since it was listed is left out, as it
// is no longer the host's.
void describe_host_taps(std::vector<host_tap> &taps, std::span<const open_program> programs);

#endif
