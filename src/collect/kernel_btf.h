#ifndef SNIFFWATCH_COLLECT_KERNEL_BTF_H
#define SNIFFWATCH_COLLECT_KERNEL_BTF_H

// Whether a kernel function or tracepoint is handed a packet, from the
// kernel's own type information (/sys/kernel/btf/vmlinux): one of its
// arguments is a pointer to struct sk_buff, xdp_buff or xdp_frame. The file
// is read only when a question is asked, once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct kernel_btf {
	bool read = false;
	bool usable = false;
	std::vector<unsigned char> data;
	std::vector<uint32_t> offsets; // of each type's record in data, by id (0 unused)
	uint32_t strings = 0, strings_length = 0;
	// FUNC and btf_trace_ TYPEDEF names, built at the first question by name.
	std::unordered_map<std::string_view, uint32_t> functions, tracepoints;
	bool indexed = false;
};

// The answer for the function or tracepoint of this name (a tracepoint by its
// btf_trace_ typedef), or for BTF type id (a FUNC, or a btf_trace_ TYPEDEF)
// with its name; nullopt when the types cannot be read or do not hold it.
std::optional<bool> function_takes_packet(kernel_btf &btf, std::string_view function);
std::optional<bool> tracepoint_takes_packet(kernel_btf &btf, std::string_view tracepoint);
std::optional<bool> type_takes_packet(kernel_btf &btf, uint32_t id, std::string &name);

#endif
