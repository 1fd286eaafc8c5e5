#include "collect/bpf_programs.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/bpf.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>

#include "diagnostics.h"
#include "unique_fd.h"

namespace {

// The kernel's names of map types, by enum bpf_map_type, as bpftool writes them.
constexpr const char *map_type_names[] = {
	"unspec",          "hash",          "array",           "prog_array",
	"perf_event_array", "percpu_hash",  "percpu_array",    "stack_trace",
	"cgroup_array",    "lru_hash",      "lru_percpu_hash", "lpm_trie",
	"array_of_maps",   "hash_of_maps",  "devmap",          "sockmap",
	"cpumap",          "xskmap",        "sockhash",        "cgroup_storage",
	"reuseport_sockarray", "percpu_cgroup_storage", "queue", "stack",
	"sk_storage",      "devmap_hash",   "struct_ops",      "ringbuf",
	"inode_storage",   "task_storage",  "bloom_filter",    "user_ringbuf",
	"cgrp_storage",    "arena"};

// Maps through which a program hands frames or their bytes to someone else:
// user space, another link, a CPU's queue; and those that reach maps or
// programs this does not follow (tail calls, maps of maps), counted as
// handing on what they might.
bool hands_on(std::string_view type)
{
	static constexpr std::string_view types[] = {
		"ringbuf", "perf_event_array", "xskmap", "devmap", "devmap_hash", "cpumap",
		"sockmap", "sockhash", "prog_array", "array_of_maps", "hash_of_maps"};
	return std::find(std::begin(types), std::end(types), type) != std::end(types);
}

// The kernel functions behind the helpers that copy or redirect frames, as
// /proc/kallsyms names them; a redirect through a map's own function is
// named by the map's type instead.
bool copying_function(std::string_view name)
{
	static constexpr std::string_view functions[] = {
		"bpf_clone_redirect",  "bpf_redirect",         "bpf_redirect_peer",
		"bpf_redirect_neigh",  "bpf_xdp_redirect",     "bpf_xdp_redirect_map",
		"bpf_skb_event_output", "bpf_xdp_event_output", "bpf_perf_event_output",
		"bpf_perf_event_output_tp", "bpf_perf_event_output_raw_tp",
		"bpf_ringbuf_output",  "bpf_ringbuf_reserve",  "bpf_ringbuf_reserve_dynptr",
		"bpf_skb_output",      "bpf_xdp_output",       "bpf_sk_redirect_map",
		"bpf_sk_redirect_hash", "bpf_msg_redirect_map", "bpf_msg_redirect_hash",
		"bpf_trace_printk",    "bpf_trace_vprintk"};
	return std::find(std::begin(functions), std::end(functions), name) != std::end(functions);
}


// The addresses of the copying functions and of the base helper calls are
// counted from, read once from /proc/kallsyms when a program needs them.
struct kernel_symbols {
	bool read = false;
	bool usable = false;
	unsigned long long call_base = 0;
	std::vector<unsigned long long> copying; // sorted
};

void read_symbols(kernel_symbols &symbols)
{
	symbols.read = true;
	FILE *file = fopen("/proc/kallsyms", "re");
	if (file == nullptr)
		return;
	char line[512];
	while (fgets(line, sizeof line, file) != nullptr) {
		// ADDRESS TYPE NAME [MODULE]
		char *end = nullptr;
		unsigned long long address = strtoull(line, &end, 16);
		if (end == line || end[0] != ' ' || end[1] == '\0' || end[2] != ' ')
			continue;
		char *name = end + 3;
		name[strcspn(name, " \t\n")] = '\0';
		if (strcmp(name, "__bpf_call_base") == 0)
			symbols.call_base = address;
		else if (copying_function(name))
			symbols.copying.push_back(address);
	}
	fclose(file);
	std::sort(symbols.copying.begin(), symbols.copying.end());
	// To a caller the kernel hides its addresses from, every one reads 0.
	symbols.usable = symbols.call_base != 0;
}

// Whether the translated instructions call a copying helper; nullopt when
// the calls cannot be resolved.
std::optional<bool> calls_copying_helper(const std::vector<bpf_insn> &insns, kernel_symbols &symbols)
{
	bool calls = false;
	for (const bpf_insn &insn : insns) {
		// Helpers only: calls of the program's own functions and of kernel
		// functions are no helper.
		if (insn.code != (BPF_JMP | BPF_CALL) || insn.src_reg != 0)
			continue;
		if (!symbols.read)
			read_symbols(symbols);
		if (!symbols.usable)
			return std::nullopt;
		unsigned long long address = symbols.call_base + static_cast<unsigned long long>(
		                                                         static_cast<long long>(insn.imm));
		if (std::binary_search(symbols.copying.begin(), symbols.copying.end(), address))
			calls = true;
	}
	return calls;
}

// A program's translated instructions, of the length its first record
// gave; false when they cannot be had, with the failed request's errno, or
// 0 when the kernel withheld them: none to a caller it gives no length, and
// of a blinded program, to one it hides its addresses from, the length but
// nothing written, the buffer's pointer zeroed in its answer.
bool read_instructions(int fd, uint32_t length, std::vector<bpf_insn> &insns, int &error)
{
	insns.assign(length / sizeof(bpf_insn), bpf_insn{});
	if (insns.empty())
		return false;
	bpf_prog_info info{};
	info.xlated_prog_len = static_cast<uint32_t>(insns.size() * sizeof(bpf_insn));
	info.xlated_prog_insns = reinterpret_cast<uintptr_t>(insns.data());
	if (!object_info(fd, info)) {
		error = errno;
		return false;
	}
	return info.xlated_prog_insns != 0 && info.xlated_prog_len != 0;
}

std::optional<std::string> map_type(unsigned id, int &error)
{
	bpf_attr attr{};
	attr.map_id = id;
	unique_fd fd(static_cast<int>(bpf(BPF_MAP_GET_FD_BY_ID, attr)));
	bpf_map_info info{};
	if (!fd || !object_info(fd.get(), info)) {
		error = errno;
		return std::nullopt;
	}
	if (info.type < std::size(map_type_names))
		return map_type_names[info.type];
	return "type " + std::to_string(info.type);
}

// Why a program could not be read whole: the errno of the request that
// failed, or none when every request answered but the instructions were
// withheld; gone when the kernel no longer knew its id.
struct read_failure {
	int error = 0;
	bool gone = false;
};

// Fills what the program shows: its name where it has none, its map types
// and whether it hands on; false, with why, when it cannot be read whole.
// Once the program is open it stays loaded, and its maps with it, so only
// the opening can find it gone.
bool describe(unsigned prog_id, std::optional<std::string> &prog_name,
              std::optional<std::vector<std::string>> &map_types, bool &hands_on_traffic,
              kernel_symbols &symbols, read_failure &failure)
{
	failure = read_failure{};
	bpf_attr attr{};
	attr.prog_id = prog_id;
	unique_fd fd(static_cast<int>(bpf(BPF_PROG_GET_FD_BY_ID, attr)));
	if (!fd) {
		failure.error = errno;
		failure.gone = errno == ENOENT;
		return false;
	}
	// Room for the maps of most programs in the first read, which says how
	// many there are: a second only for more, and one for the instructions
	// only when the maps do not settle it.
	std::vector<uint32_t> map_ids(16);
	bpf_prog_info info{};
	info.nr_map_ids = static_cast<uint32_t>(map_ids.size());
	info.map_ids = reinterpret_cast<uintptr_t>(map_ids.data());
	if (!object_info(fd.get(), info)) {
		failure.error = errno;
		return false;
	}
	if (!prog_name) {
		std::string name(info.name, strnlen(info.name, sizeof info.name));
		prog_name = std::move(name);
	}
	uint32_t xlated_length = info.xlated_prog_len;
	if (info.nr_map_ids > map_ids.size()) {
		// A program replaced meanwhile is a new id, so its count stays.
		map_ids.resize(info.nr_map_ids);
		info = bpf_prog_info{};
		info.nr_map_ids = static_cast<uint32_t>(map_ids.size());
		info.map_ids = reinterpret_cast<uintptr_t>(map_ids.data());
		if (!object_info(fd.get(), info)) {
			failure.error = errno;
			return false;
		}
	}
	map_ids.resize(std::min<size_t>(info.nr_map_ids, map_ids.size()));
	std::vector<std::string> types;
	bool traffic = false;
	for (uint32_t id : map_ids) {
		std::optional<std::string> type = map_type(id, failure.error);
		if (!type)
			return false;
		traffic = traffic || hands_on(*type) || type->rfind("type ", 0) == 0;
		types.push_back(std::move(*type));
	}
	map_types = std::move(types);
	// A map that hands on settles it, with no need of the kernel's symbols,
	// whose one read costs more than every other request of a survey.
	if (traffic) {
		hands_on_traffic = true;
		return true;
	}
	std::vector<bpf_insn> insns;
	if (!read_instructions(fd.get(), xlated_length, insns, failure.error))
		return false;
	std::optional<bool> copies = calls_copying_helper(insns, symbols);
	if (!copies)
		return false;
	hands_on_traffic = traffic || *copies;
	return true;
}

// Whether a program the walk did not open is still loaded: ids are not
// handed out again soon, so one the kernel no longer knows is gone, not
// unreadable.
read_failure opened_again(unsigned prog_id)
{
	bpf_attr attr{};
	attr.prog_id = prog_id;
	unique_fd fd(static_cast<int>(bpf(BPF_PROG_GET_FD_BY_ID, attr)));
	read_failure failure;
	if (!fd) {
		failure.error = errno;
		failure.gone = errno == ENOENT;
	}
	return failure;
}

} // namespace

long bpf(int command, bpf_attr &attr)
{
	return syscall(SYS_bpf, command, &attr, sizeof attr);
}

// error is the failed request's errno, 0 when none failed, -1 for a
// program the walk of the host could not open (said there, with its errno).
void say_unreadable(const kernel_symbols &symbols, int error)
{
	const char *reason = error < 0    ? "not opened"
	                     : error != 0 ? strerror(error)
	                     : symbols.read && !symbols.usable ? "kernel addresses are hidden"
	                                                       : "instructions withheld";
	say_note_once("BPF programs", std::string("sniffwatch: BPF programs cannot be read (") + reason + ")");
}

void describe_bpf_programs(std::vector<link_tap> &taps)
{
	kernel_symbols symbols;
	for (auto at = taps.begin(); at != taps.end();) {
		link_tap &tap = *at;
		read_failure failure;
		if ((tap.kind != tap_kind::tc_bpf && tap.kind != tap_kind::xdp && tap.kind != tap_kind::tcx) ||
		    describe(tap.prog_id, tap.prog_name, tap.map_types, tap.traffic, symbols, failure)) {
			++at;
			continue;
		}
		// Its filter or hook went with it.
		if (failure.gone) {
			at = taps.erase(at);
			continue;
		}
		tap.traffic = true;
		say_unreadable(symbols, failure.error);
		++at;
	}
}

bool read_program_record(int fd, program_record &record)
{
	record.info = bpf_prog_info{};
	record.info.nr_map_ids = static_cast<uint32_t>(std::size(record.map_ids));
	record.info.map_ids = reinterpret_cast<uintptr_t>(record.map_ids);
	bool read = object_info(fd, record.info);
	record.info.map_ids = 0;
	return read;
}

namespace {

// Each map's type by id, read once for every program that has it.
struct map_type_table {
	std::vector<uint32_t> ids; // sorted
	std::vector<std::optional<uint32_t>> types;
	std::vector<int> errors; // of those not read

	const std::optional<uint32_t> *find(uint32_t id) const
	{
		auto at = std::lower_bound(ids.begin(), ids.end(), id);
		return at != ids.end() && *at == id ? &types[static_cast<size_t>(at - ids.begin())] : nullptr;
	}
};

std::optional<uint32_t> read_map_type(uint32_t id, descriptor_batch &spent, int &error)
{
	bpf_attr attr{};
	attr.map_id = id;
	int fd = static_cast<int>(bpf(BPF_MAP_GET_FD_BY_ID, attr));
	bpf_map_info info{};
	bool read = fd >= 0 && object_info(fd, info);
	error = read ? 0 : errno;
	spent.add(fd);
	if (!read)
		return std::nullopt;
	return info.type;
}

std::string map_type_name(uint32_t type)
{
	return type < std::size(map_type_names) ? map_type_names[type] : "type " + std::to_string(type);
}

// A program's map ids: those of its first record, or read again when it
// has more than the record had room for.
bool program_map_ids(const open_program &program, std::vector<uint32_t> &ids, int &error)
{
	const bpf_prog_info &first = program.record->info;
	if (first.nr_map_ids <= std::size(program.record->map_ids)) {
		ids.assign(program.record->map_ids, program.record->map_ids + first.nr_map_ids);
		return true;
	}
	// A program replaced meanwhile is a new id, so its count stays.
	ids.resize(first.nr_map_ids);
	bpf_prog_info info{};
	info.nr_map_ids = first.nr_map_ids;
	info.map_ids = reinterpret_cast<uintptr_t>(ids.data());
	if (!object_info(program.fd, info)) {
		error = errno;
		return false;
	}
	ids.resize(std::min<size_t>(info.nr_map_ids, ids.size()));
	return true;
}

map_type_table read_map_types(const std::vector<host_tap> &taps, std::span<const open_program> programs,
                              std::vector<std::vector<uint32_t>> &map_ids, std::vector<bool> &ids_read,
                              std::vector<int> &ids_errors)
{
	map_type_table table;
	map_ids.resize(programs.size());
	ids_read.assign(programs.size(), false);
	ids_errors.assign(programs.size(), 0);
	for (const host_tap &tap : taps) {
		auto program = std::lower_bound(programs.begin(), programs.end(), tap.prog_id,
		                                [](const open_program &p, uint32_t id) { return p.id < id; });
		if (program == programs.end() || program->id != tap.prog_id)
			continue;
		auto at = static_cast<size_t>(program - programs.begin());
		if (ids_read[at])
			continue;
		ids_read[at] = program_map_ids(*program, map_ids[at], ids_errors[at]);
		table.ids.insert(table.ids.end(), map_ids[at].begin(), map_ids[at].end());
	}
	std::sort(table.ids.begin(), table.ids.end());
	table.ids.erase(std::unique(table.ids.begin(), table.ids.end()), table.ids.end());
	table.types.reserve(table.ids.size());
	table.errors.assign(table.ids.size(), 0);
	descriptor_batch spent;
	for (size_t i = 0; i < table.ids.size(); i++)
		table.types.push_back(read_map_type(table.ids[i], spent, table.errors[i]));
	return table;
}

// What one open program shows: its map types and whether it hands on;
// false, with the errno of the request that failed (0 for none), when it
// cannot be read whole.
bool describe_open(const open_program &program, const std::vector<uint32_t> &map_ids, const map_type_table &maps,
                   host_tap &tap, kernel_symbols &symbols, int &error)
{
	error = 0;
	std::vector<std::string> types;
	types.reserve(map_ids.size());
	bool traffic = false;
	for (uint32_t id : map_ids) {
		const std::optional<uint32_t> *type = maps.find(id);
		if (type == nullptr)
			return false;
		if (!*type) {
			error = maps.errors[static_cast<size_t>(type - maps.types.data())];
			return false;
		}
		std::string name = map_type_name(**type);
		traffic = traffic || hands_on(name) || **type >= std::size(map_type_names);
		types.push_back(std::move(name));
	}
	tap.map_types = std::move(types);
	if (traffic) {
		tap.traffic = true;
		return true;
	}
	std::vector<bpf_insn> insns;
	if (!read_instructions(program.fd, program.record->info.xlated_prog_len, insns, error))
		return false;
	std::optional<bool> copies = calls_copying_helper(insns, symbols);
	if (!copies)
		return false;
	tap.traffic = *copies;
	return true;
}

} // namespace

void describe_host_taps(std::vector<host_tap> &taps, std::span<const open_program> programs)
{
	kernel_symbols symbols;
	std::vector<std::vector<uint32_t>> map_ids;
	std::vector<bool> ids_read;
	std::vector<int> ids_errors;
	map_type_table maps = read_map_types(taps, programs, map_ids, ids_read, ids_errors);
	for (auto at = taps.begin(); at != taps.end();) {
		host_tap &tap = *at;
		auto program = std::lower_bound(programs.begin(), programs.end(), tap.prog_id,
		                                [](const open_program &p, uint32_t id) { return p.id < id; });
		bool found = program != programs.end() && program->id == tap.prog_id;
		auto index = static_cast<size_t>(program - programs.begin());
		int error = 0;
		if (found && !ids_read[index])
			error = ids_errors[index];
		else if (found && describe_open(*program, map_ids[index], maps, tap, symbols, error)) {
			++at;
			continue;
		}
		if (!found) {
			read_failure again = opened_again(tap.prog_id);
			if (again.gone) {
				at = taps.erase(at);
				continue;
			}
			error = again.error != 0 ? again.error : -1;
		}
		tap.traffic = true;
		say_unreadable(symbols, error);
		++at;
	}
}
