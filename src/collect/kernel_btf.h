#ifndef SNIFFWATCH_COLLECT_KERNEL_BTF_H
#define SNIFFWATCH_COLLECT_KERNEL_BTF_H

// Whether a kernel function or tracepoint is handed a packet, from the
// kernel's own type information (/sys/kernel/btf/vmlinux): one of its
// arguments is a pointer to struct sk_buff, xdp_buff or xdp_frame. The file
// is read only when a question is asked, once, and then only as far as the
// questions need: one walk of the types' records (a kernel has some 140,000,
// in 3.5 MiB), which keeps where every 32nd starts and which are typedefs,
// and a second walk for the functions only when a function is asked about.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The file mapped where the kernel lets it be (6.16 and later), else read.
class btf_bytes {
public:
	btf_bytes() = default;
	~btf_bytes();
	btf_bytes(const btf_bytes &) = delete;
	btf_bytes &operator=(const btf_bytes &) = delete;
	bool load(int fd, size_t size);
	const unsigned char *data() const { return data_; }
	size_t size() const { return size_; }

private:
	void *mapped_ = nullptr;
	std::vector<unsigned char> copy_;
	const unsigned char *data_ = nullptr;
	size_t size_ = 0;
};

struct kernel_btf {
	bool read = false;
	bool usable = false;
	btf_bytes data;
	// The records in a few stretches, each walked beside the others (a
	// record's size is read from it, so one walk waits on each read in turn,
	// and several hide each other's waits): each stretch's first id and where
	// the record of every type_stride-th id from it starts in data. ids run
	// from 1 to count - 1.
	struct stretch {
		uint32_t first_id = 1;
		std::vector<uint32_t> checkpoints;
	};
	std::vector<stretch> stretches;
	uint32_t types = 0, types_end = 0, count = 0;
	uint32_t strings = 0, strings_length = 0;
	std::vector<std::pair<uint32_t, uint32_t>> typedefs; // id and record's place, as the types are read
	// FUNC and btf_trace_ TYPEDEF ids by a hash of their names (open
	// addressing, 0 for a free slot), each built at its first question: a
	// name is a read far into the strings, and the functions are many.
	// A slot holds the id and where its record starts.
	std::vector<std::pair<uint32_t, uint32_t>> functions, tracepoints;
};

constexpr uint32_t type_stride = 32;

// The answer for the function or tracepoint of this name (a tracepoint by its
// btf_trace_ typedef), or for BTF type id (a FUNC, or a btf_trace_ TYPEDEF)
// with its name; nullopt when the types cannot be read or do not hold it.
std::optional<bool> function_takes_packet(kernel_btf &btf, std::string_view function);
std::optional<bool> tracepoint_takes_packet(kernel_btf &btf, std::string_view tracepoint);
std::optional<bool> type_takes_packet(kernel_btf &btf, uint32_t id, std::string &name);

#endif
