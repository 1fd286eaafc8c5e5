#include "collect/kernel_btf.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "unique_fd.h"

namespace {

// The BTF format's own numbers (include/uapi/linux/btf.h).
constexpr uint16_t btf_magic = 0xeb9f;
enum : unsigned {
	kind_int = 1, kind_ptr, kind_array, kind_struct, kind_union, kind_enum, kind_fwd, kind_typedef,
	kind_volatile, kind_const, kind_restrict, kind_func, kind_func_proto, kind_var, kind_datasec,
	kind_float, kind_decl_tag, kind_type_tag, kind_enum64
};
constexpr size_t type_record = 12;
// The vmlinux types of a large kernel are some 6 MiB; no kernel's are near this.
constexpr off_t largest_file = 256L << 20;

struct btf_header {
	uint16_t magic;
	uint8_t version; // cppcheck-suppress unusedStructMember
	uint8_t flags;   // cppcheck-suppress unusedStructMember
	uint32_t header_length, type_offset, type_length, string_offset, string_length;
};

uint32_t word(const kernel_btf &btf, size_t at)
{
	uint32_t value;
	memcpy(&value, btf.data.data() + at, sizeof value);
	return value;
}

unsigned kind_of(uint32_t info) { return (info >> 24) & 0x1f; }
unsigned count_of(uint32_t info) { return info & 0xffff; }

// The bytes that follow a type's record: a fixed part and a part for each
// of its vlen members, by kind. Tables, not a switch: the walk over every
// record is the cost of a question, and the kinds come in no order a branch
// could learn.
struct extra_table {
	std::array<uint8_t, 32> fixed{}, each{};
};
constexpr extra_table extra_sizes = [] {
	extra_table table;
	for (unsigned kind : {kind_int, kind_var, kind_decl_tag})
		table.fixed[kind] = 4;
	table.fixed[kind_array] = 12;
	for (unsigned kind : {kind_struct, kind_union, kind_datasec, kind_enum64})
		table.each[kind] = 12;
	for (unsigned kind : {kind_enum, kind_func_proto})
		table.each[kind] = 8;
	return table;
}();

size_t record_size(uint32_t info)
{
	unsigned kind = kind_of(info);
	return type_record + extra_sizes.fixed[kind] + size_t{extra_sizes.each[kind]} * count_of(info);
}

// Whether a record can start at "at": a known kind, the bits the format
// leaves zero zero, no members where the kind has none, a name within the
// strings. A stretch starts where several records in a row look so.
bool plausible_record(const kernel_btf &btf, size_t at)
{
	uint32_t info = word(btf, at + 4);
	unsigned kind = kind_of(info);
	if (kind == 0 || kind > kind_enum64 || (info & 0x60ff0000U) != 0 || word(btf, at) >= btf.strings_length)
		return false;
	switch (kind) {
	case kind_struct:
	case kind_union:
	case kind_enum:
	case kind_func_proto:
	case kind_datasec:
	case kind_enum64:
		return true;
	case kind_func:
		return count_of(info) <= 2;
	default:
		return count_of(info) == 0;
	}
}

// A place near at where a record seems to start; 0 when none is found.
size_t stretch_start(const kernel_btf &btf, size_t at)
{
	constexpr int run = 16;
	for (size_t candidate = at; candidate < at + 4096 && candidate + type_record <= btf.types_end; candidate += 4) {
		size_t next = candidate;
		int seen = 0;
		while (seen < run && next + type_record <= btf.types_end && plausible_record(btf, next)) {
			next += record_size(word(btf, next + 4));
			seen++;
		}
		if (seen == run)
			return candidate;
	}
	return 0;
}

struct type_walk {
	size_t at, end;
	uint32_t count = 0;
	std::vector<uint32_t> checkpoints;
	std::vector<std::pair<uint32_t, uint32_t>> typedefs; // by their number in the stretch, and place
};

[[gnu::always_inline]] inline void walk_record(const kernel_btf &btf, type_walk &walk)
{
	if (walk.count % type_stride == 0)
		walk.checkpoints.push_back(static_cast<uint32_t>(walk.at));
	uint32_t info = word(btf, walk.at + 4);
	if (kind_of(info) == kind_typedef)
		walk.typedefs.emplace_back(walk.count, static_cast<uint32_t>(walk.at));
	walk.count++;
	walk.at += record_size(info);
}

// Every record, in four stretches walked side by side. A stretch's start
// is only a guess until the stretch before it ends exactly there; when one
// does not, the records are walked again in one stretch.
void walk_types(kernel_btf &btf)
{
	constexpr size_t parts = 4;
	// A small file's records are walked in one stretch.
	constexpr size_t split_above = size_t{64} << 10;
	std::array<type_walk, parts> walks{};
	size_t length = btf.types_end - btf.types;
	size_t used = 1;
	walks[0].at = btf.types;
	for (size_t i = 1; i < parts && length > split_above; i++) {
		size_t start = stretch_start(btf, btf.types + (length * i / parts) / 4 * 4);
		if (start <= walks[used - 1].at)
			break;
		walks[used++].at = start;
	}
	for (size_t i = 0; i < used; i++)
		walks[i].end = i + 1 < used ? walks[i + 1].at : btf.types_end;
	auto going = [&btf](const type_walk &walk) { return walk.at < walk.end && walk.at + type_record <= btf.types_end; };
	if (used == parts)
		while (going(walks[0]) && going(walks[1]) && going(walks[2]) && going(walks[3])) {
			walk_record(btf, walks[0]);
			walk_record(btf, walks[1]);
			walk_record(btf, walks[2]);
			walk_record(btf, walks[3]);
		}
	for (size_t i = 0; i < used; i++)
		while (going(walks[i]))
			walk_record(btf, walks[i]);
	bool joined = true;
	for (size_t i = 0; i + 1 < used; i++)
		joined = joined && walks[i].at == walks[i].end;
	if (!joined) {
		walks[0] = type_walk{btf.types, btf.types_end, 0, {}, {}};
		while (going(walks[0]))
			walk_record(btf, walks[0]);
		used = 1;
	}
	uint32_t first_id = 1;
	for (size_t i = 0; i < used; i++) {
		btf.stretches.push_back({first_id, std::move(walks[i].checkpoints)});
		for (const auto &[number, at] : walks[i].typedefs)
			btf.typedefs.emplace_back(first_id + number, at);
		first_id += walks[i].count;
	}
	btf.count = first_id;
}

constexpr const char vmlinux_path[] = "/sys/kernel/btf/vmlinux";

// error is the errno of an open or a read that failed, 0 when the file was
// read but is no kernel's types.
bool load(kernel_btf &btf, int &error)
{
	btf.read = true;
	error = 0;
	unique_fd fd(open(vmlinux_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	struct stat about;
	if (!fd || fstat(fd.get(), &about) < 0) {
		error = errno;
		return false;
	}
	if (!S_ISREG(about.st_mode) || about.st_size <= 0 || about.st_size > largest_file)
		return false;
	if (!btf.data.load(fd.get(), static_cast<size_t>(about.st_size))) {
		error = errno;
		return false;
	}
	size_t got = btf.data.size();
	btf_header header;
	if (got < sizeof header)
		return false;
	memcpy(&header, btf.data.data(), sizeof header);
	uint64_t types = uint64_t{header.header_length} + header.type_offset;
	uint64_t types_end = types + header.type_length;
	uint64_t strings = uint64_t{header.header_length} + header.string_offset;
	if (header.magic != btf_magic || types_end > got || strings + header.string_length > got)
		return false;
	btf.strings = static_cast<uint32_t>(strings);
	btf.strings_length = header.string_length;
	btf.types = static_cast<uint32_t>(types);
	btf.types_end = static_cast<uint32_t>(types_end);
	walk_types(btf);
	btf.usable = true;
	return true;
}

// Without the types no target can be told from one handed a packet, so
// every tracing program counts as handed one: said once, no part missed.
bool ready(kernel_btf &btf)
{
	int error = 0;
	if (!btf.read && !load(btf, error))
		say_note_once("kernel types", std::string("sniffwatch: kernel types cannot be read (") +
		                                  (error != 0 ? with_error(vmlinux_path, error)
		                                              : std::string(vmlinux_path) + ": not the kernel's types") +
		                                  "); tracing programs count as handed packets");
	return btf.usable;
}

std::string_view name_at(const kernel_btf &btf, uint32_t offset)
{
	if (offset >= btf.strings_length)
		return {};
	const char *start = reinterpret_cast<const char *>(btf.data.data()) + btf.strings + offset;
	return {start, strnlen(start, btf.strings_length - offset)};
}

struct type_view {
	unsigned kind = 0;
	unsigned count = 0;
	uint32_t name = 0;
	uint32_t type = 0; // size or referred type
	size_t extra = 0;  // where the bytes after the record start
};

// Where id's record starts: from the checkpoint before it, record by record.
std::optional<size_t> record_of(const kernel_btf &btf, uint32_t id)
{
	if (id == 0 || id >= btf.count)
		return std::nullopt;
	auto stretch = std::find_if(btf.stretches.rbegin(), btf.stretches.rend(),
	                            [id](const kernel_btf::stretch &s) { return s.first_id <= id; });
	uint32_t place = id - stretch->first_id;
	size_t at = stretch->checkpoints[place / type_stride];
	for (uint32_t step = place % type_stride; step > 0; step--)
		at += record_size(word(btf, at + 4));
	return at + type_record <= btf.types_end ? std::optional<size_t>(at) : std::nullopt;
}

type_view view_at(const kernel_btf &btf, size_t at)
{
	uint32_t info = word(btf, at + 4);
	return type_view{kind_of(info), count_of(info), word(btf, at), word(btf, at + 8), at + type_record};
}

std::optional<type_view> type_at(const kernel_btf &btf, uint32_t id)
{
	std::optional<size_t> at = record_of(btf, id);
	if (!at)
		return std::nullopt;
	return view_at(btf, *at);
}

// The type behind typedefs and qualifiers.
std::optional<type_view> resolved(const kernel_btf &btf, uint32_t id)
{
	for (int depth = 0; depth < 32; depth++) {
		std::optional<type_view> type = type_at(btf, id);
		if (!type)
			return std::nullopt;
		switch (type->kind) {
		case kind_typedef:
		case kind_volatile:
		case kind_const:
		case kind_restrict:
		case kind_type_tag:
			id = type->type;
			continue;
		default:
			return type;
		}
	}
	return std::nullopt;
}

bool is_packet(const kernel_btf &btf, uint32_t id)
{
	std::optional<type_view> pointer = resolved(btf, id);
	if (!pointer || pointer->kind != kind_ptr)
		return false;
	std::optional<type_view> target = resolved(btf, pointer->type);
	if (!target || (target->kind != kind_struct && target->kind != kind_fwd))
		return false;
	std::string_view name = name_at(btf, target->name);
	return name == "sk_buff" || name == "xdp_buff" || name == "xdp_frame";
}

std::optional<bool> proto_takes_packet(const kernel_btf &btf, const type_view &proto)
{
	if (proto.kind != kind_func_proto || proto.extra + 8UL * proto.count > btf.types_end)
		return std::nullopt;
	for (unsigned i = 0; i < proto.count; i++)
		if (is_packet(btf, word(btf, proto.extra + 8UL * i + 4)))
			return true;
	return false;
}

// A FUNC's prototype, or a btf_trace_ typedef's pointed-to one.
std::optional<bool> answer_for(const kernel_btf &btf, const type_view &type)
{
	if (type.kind == kind_func) {
		std::optional<type_view> proto = type_at(btf, type.type);
		return proto ? proto_takes_packet(btf, *proto) : std::nullopt;
	}
	if (type.kind == kind_typedef) {
		std::optional<type_view> pointer = resolved(btf, type.type);
		if (!pointer || pointer->kind != kind_ptr)
			return std::nullopt;
		std::optional<type_view> proto = resolved(btf, pointer->type);
		return proto ? proto_takes_packet(btf, *proto) : std::nullopt;
	}
	return std::nullopt;
}

uint32_t name_hash(std::string_view name)
{
	// FNV-1a
	return std::accumulate(name.begin(), name.end(), 2166136261U, [](uint32_t hash, char c) {
		return (hash ^ static_cast<unsigned char>(c)) * 16777619U;
	});
}

constexpr std::string_view trace_prefix = "btf_trace_";

using name_slots = std::vector<std::pair<uint32_t, uint32_t>>;

void insert(name_slots &slots, uint32_t hash, uint32_t id, uint32_t at)
{
	size_t mask = slots.size() - 1;
	for (size_t slot = hash & mask;; slot = (slot + 1) & mask)
		if (slots[slot].first == 0) {
			slots[slot] = {id, at};
			return;
		}
}

// Twice the names and one, so that the probes stay short and end.
void size_slots(name_slots &slots, size_t names)
{
	size_t size = 1;
	while (size <= 2 * names)
		size *= 2;
	slots.assign(size, {0, 0});
}

// The tracepoints' typedefs, by their names without the prefix.
void index_tracepoints(const kernel_btf &btf, name_slots &slots)
{
	size_slots(slots, btf.typedefs.size());
	for (const auto &[id, at] : btf.typedefs) {
		// The prefix first: most typedefs are not a tracepoint's.
		uint32_t name = word(btf, at);
		if (name >= btf.strings_length || btf.strings_length - name < trace_prefix.size() ||
		    memcmp(btf.data.data() + btf.strings + name, trace_prefix.data(), trace_prefix.size()) != 0)
			continue;
		insert(slots, name_hash(name_at(btf, name).substr(trace_prefix.size())), id, at);
	}
}

// The functions, read in a walk of their own: they are some 60,000, and
// only a kprobe or fentry program asks about one.
void index_functions(const kernel_btf &btf, name_slots &slots)
{
	std::vector<std::pair<uint32_t, uint32_t>> found;
	uint32_t id = 1;
	for (size_t at = btf.types; at + type_record <= btf.types_end; id++) {
		uint32_t info = word(btf, at + 4);
		if (kind_of(info) == kind_func)
			found.emplace_back(id, static_cast<uint32_t>(at));
		at += record_size(info);
	}
	size_slots(slots, found.size());
	for (const auto &[function, at] : found)
		insert(slots, name_hash(name_at(btf, word(btf, at))), function, at);
}

std::optional<bool> named_takes_packet(kernel_btf &btf, bool function, std::string_view name)
{
	if (!ready(btf))
		return std::nullopt;
	name_slots &slots = function ? btf.functions : btf.tracepoints;
	if (slots.empty()) {
		if (function)
			index_functions(btf, slots);
		else
			index_tracepoints(btf, slots);
	}
	size_t mask = slots.size() - 1;
	for (size_t slot = name_hash(name) & mask; slots[slot].first != 0; slot = (slot + 1) & mask) {
		std::string_view found = name_at(btf, word(btf, slots[slot].second));
		if (!function)
			found.remove_prefix(trace_prefix.size());
		if (found == name)
			return answer_for(btf, view_at(btf, slots[slot].second));
	}
	return std::nullopt;
}

} // namespace

btf_bytes::~btf_bytes()
{
	if (mapped_ != nullptr)
		munmap(mapped_, size_);
}

bool btf_bytes::load(int fd, size_t size)
{
	void *mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
	if (mapped != MAP_FAILED) {
		mapped_ = mapped;
		data_ = static_cast<const unsigned char *>(mapped);
		size_ = size;
		return true;
	}
	// sysfs hands out a page a read.
	errno = 0;
	copy_.resize(size);
	size_t got = 0;
	while (got < size) {
		ssize_t n = read(fd, copy_.data() + got, size - got);
		if (n <= 0)
			break;
		got += static_cast<size_t>(n);
	}
	copy_.resize(got);
	data_ = copy_.data();
	size_ = got;
	return got > 0;
}

std::optional<bool> function_takes_packet(kernel_btf &btf, std::string_view function)
{
	// A compiler's local copy (ip_rcv.isra.0) has the original's arguments, or fewer.
	return named_takes_packet(btf, true, function.substr(0, function.find('.')));
}

std::optional<bool> tracepoint_takes_packet(kernel_btf &btf, std::string_view tracepoint)
{
	size_t group = tracepoint.find(':');
	return named_takes_packet(btf, false, group == std::string_view::npos ? tracepoint : tracepoint.substr(group + 1));
}

std::optional<bool> type_takes_packet(kernel_btf &btf, uint32_t id, std::string &name)
{
	if (!ready(btf))
		return std::nullopt;
	std::optional<type_view> type = type_at(btf, id);
	if (!type)
		return std::nullopt;
	std::string_view text = name_at(btf, type->name);
	if (type->kind == kind_typedef && text.rfind("btf_trace_", 0) == 0)
		text.remove_prefix(10);
	name = text;
	return answer_for(btf, *type);
}
