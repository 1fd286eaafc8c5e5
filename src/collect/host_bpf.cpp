#include "collect/host_bpf.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <linux/bpf.h>
#include <linux/magic.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include "collect/bpf_programs.h"
#include "collect/kernel_btf.h"
#include "diagnostics.h"
#include "netlink.h"
#include "unique_fd.h"

namespace {

// The kernel's numbers for what the headers this builds with may not have
// yet (enum bpf_prog_type, bpf_link_type, bpf_attach_type,
// bpf_perf_event_type): its ABI.
enum : uint32_t {
	prog_socket_filter = 1, prog_kprobe = 2, prog_sched_cls = 3, prog_sched_act = 4, prog_tracepoint = 5, prog_cgroup_skb = 8,
	prog_lwt_in = 10, prog_lwt_out = 11, prog_lwt_xmit = 12, prog_sk_skb = 14, prog_sk_msg = 16,
	prog_raw_tracepoint = 17, prog_lwt_seg6local = 19, prog_raw_tracepoint_writable = 24,
	prog_tracing = 26, prog_lsm = 29, prog_netfilter = 32
};
enum : uint32_t {
	link_raw_tracepoint = 1, link_tracing = 2, link_cgroup = 3, link_perf_event = 7,
	link_kprobe_multi = 8, link_netfilter = 10, link_tcx = 11, link_sockmap = 14
};
enum : uint32_t {
	attach_cgroup_ingress = 0, attach_cgroup_egress = 1, attach_sk_skb_parser = 4,
	attach_sk_skb_verdict_stream = 5, attach_sk_msg_verdict = 7, attach_trace_raw_tp = 24,
	attach_trace_fentry = 25, attach_trace_fexit = 26, attach_modify_return = 27,
	attach_lsm_mac = 28, attach_trace_iter = 29, attach_sk_skb_verdict = 38,
	attach_tcx_ingress = 46, attach_tcx_egress = 47
};
enum : uint32_t {
	perf_uprobe = 1, perf_uretprobe = 2, perf_kprobe = 3, perf_kretprobe = 4, perf_tracepoint = 5
};
// Longer than any kernel symbol (KSYM_NAME_LEN) or tracepoint name.
constexpr size_t name_room = 512;



// A link's record: its header, then the union of what each type tells, read
// by offset as the kernel lays it out (8-byte aligned after the header),
// with room past the largest the kernel writes, which it wants zero.
struct alignas(8) link_record {
	uint32_t type = 0, id = 0, prog_id = 0, pad = 0;
	unsigned char detail[112] = {};

	uint32_t u32(size_t at) const
	{
		uint32_t value;
		memcpy(&value, detail + at, sizeof value);
		return value;
	}
	uint64_t u64(size_t at) const
	{
		uint64_t value;
		memcpy(&value, detail + at, sizeof value);
		return value;
	}
	void set_u64(size_t at, uint64_t value) { memcpy(detail + at, &value, sizeof value); }
	void set_u32(size_t at, uint32_t value) { memcpy(detail + at, &value, sizeof value); }
};

// A program of the host. Only those that may be a host tap are read, and
// those stay open, with their first record, until their taps are described
// (their descriptors held by the walk, closed together).
struct program_entry {
	uint32_t id = 0;
	uint32_t type = 0;
	std::string name;
	bool linked = false;
	bool read = false;
	bool unreadable = false; // still loaded, but not read: of any kind
	int fd = -1;
	program_record record;
};

// What a tracing link is attached to, and whether that is handed a packet:
// nullopt when its types cannot tell, which counts as being handed one.
struct traced {
	std::string attach;
	std::optional<bool> packet;
	bool applies = true; // false for what traces nothing of the kernel's

	bool is_tap() const { return applies && packet.value_or(true); }
};

struct link_entry {
	link_record record;
	std::string name; // a tracepoint's or function's, for the types that have one
	traced target;    // for a tracing link, what it traces
};

// A program not read may be of any kind, a tap among them, so it is a miss;
// a link not read leaves its program to be placed as one of no link.
void say_unreadable(const char *what, uint32_t id, int error)
{
	std::string line = "sniffwatch: BPF " + std::string(what) + " " + std::to_string(id) + " cannot be read (" +
	                   strerror(error) + ")";
	if (strcmp(what, "program") == 0)
		say_miss_once("BPF programs not read", line);
	else
		say_note_once("BPF objects", line);
}

// Misses of one kind, said once a run with the first of them and how many
// more like it (a user may make cgroups by the thousand), each counted: what
// a cgroup or a map that cannot be read holds is out of the survey's sight.
struct miss_tally {
	std::string first;
	unsigned long count = 0;
};

void tally_miss(miss_tally &tally, std::string line)
{
	if (tally.count++ == 0)
		tally.first = std::move(line);
}

void say_tally(const miss_tally &tally)
{
	if (tally.count == 0)
		return;
	std::string line = tally.first;
	if (tally.count > 1)
		line += " (and " + std::to_string(tally.count - 1) + " more like it)";
	say_misses(line, tally.count);
}

// Every id of a list; nullopt, with errno, when the list cannot be read.
std::optional<std::vector<uint32_t>> list_ids(int command)
{
	std::vector<uint32_t> ids;
	uint32_t next = 0;
	for (;;) {
		bpf_attr attr{};
		attr.start_id = next;
		if (bpf(command, attr) < 0) {
			if (errno == ENOENT)
				return ids;
			return std::nullopt;
		}
		// A kernel that never moves on would keep this going forever.
		if (attr.next_id <= next)
			return ids;
		next = attr.next_id;
		ids.push_back(next);
	}
}


bool is_tracing(uint32_t type)
{
	return type == prog_kprobe || type == prog_tracepoint || type == prog_raw_tracepoint ||
	       type == prog_raw_tracepoint_writable || type == prog_tracing || type == prog_lsm;
}

// The kinds that may be a host tap, whose programs are kept open once read.
bool may_be_host_tap(uint32_t type)
{
	switch (type) {
	case prog_socket_filter:
	case prog_cgroup_skb:
	case prog_sk_skb:
	case prog_sk_msg:
	case prog_lwt_in:
	case prog_lwt_out:
	case prog_lwt_xmit:
	case prog_lwt_seg6local:
	case prog_netfilter:
		return true;
	default:
		return is_tracing(type);
	}
}

// Where the walk's descriptors go: the programs that may be a host tap
// stay open until their taps are described, the rest are done with once read.
struct walk_descriptors {
	descriptor_batch held{~size_t{0}};
	descriptor_batch spent;
};

// Opens and reads a program: false when it cannot be (one unloaded
// meanwhile sees nothing), said on standard error for any other reason.
bool read_program(program_entry &program, walk_descriptors &descriptors)
{
	bpf_attr attr{};
	attr.prog_id = program.id;
	int fd = static_cast<int>(bpf(BPF_PROG_GET_FD_BY_ID, attr));
	if (fd < 0 || !read_program_record(fd, program.record)) {
		program.unreadable = errno != ENOENT;
		if (program.unreadable)
			say_unreadable("program", program.id, errno);
		descriptors.spent.add(fd);
		return false;
	}
	const bpf_prog_info &info = program.record.info;
	program.type = info.type;
	program.name.assign(info.name, strnlen(info.name, sizeof info.name));
	program.read = true;
	if (may_be_host_tap(program.type)) {
		program.fd = fd;
		descriptors.held.add(fd);
	} else {
		descriptors.spent.add(fd);
	}
	return true;
}

// Where each type keeps the name it was attached by, and its length.
bool name_place(const link_record &record, size_t &pointer, size_t &length)
{
	switch (record.type) {
	case link_raw_tracepoint:
		pointer = 0;
		length = 8;
		return true;
	case link_perf_event:
		switch (record.u32(0)) {
		case perf_kprobe:
		case perf_kretprobe:
		case perf_tracepoint:
			pointer = 8;
			length = 16;
			return true;
		default:
			return false;
		}
	default:
		return false;
	}
}

// A link's record, with room for the name its type keeps (a perf event's
// function or tracepoint) in the same request: the kernel reads from the
// caller's record only what the link's type takes there, a buffer and its
// length, and fills in the rest. A type that takes a buffer of its own at
// other places (a raw tracepoint's name, kprobe_multi's addresses, an
// iterator's target) refuses the request as malformed and is asked with the
// buffer where a raw tracepoint wants it, then with none; one whose name is
// kept elsewhere than asked is asked again there. The buffer holds as many
// 8-byte entries as its length says, so that no type writes past it.
bool read_link(int fd, link_entry &link)
{
	char name[8 * name_room] = {};
	auto ask = [fd, &link, &name](size_t pointer, size_t length) {
		link_record record;
		record.set_u64(pointer, reinterpret_cast<uintptr_t>(name));
		record.set_u32(length, name_room);
		if (!object_info(fd, record))
			return false;
		link.record = record;
		return true;
	};
	size_t asked = 8;
	if (!ask(8, 16)) {
		asked = 0;
		if (errno != EINVAL || !ask(0, 8)) {
			link.record = link_record{};
			if (!object_info(fd, link.record))
				return false;
			asked = ~size_t{0};
		}
	}
	size_t pointer = 0;
	size_t length = 0;
	// Asked with none, each place was refused.
	if (asked == ~size_t{0} || !name_place(link.record, pointer, length))
		return true;
	if (pointer != asked) {
		name[0] = '\0';
		if (!ask(pointer, length))
			return true;
	}
	link.name.assign(name, strnlen(name, name_room));
	return true;
}

std::vector<link_entry> read_links(const std::vector<uint32_t> &ids)
{
	std::vector<link_entry> links;
	descriptor_batch spent;
	for (uint32_t id : ids) {
		bpf_attr attr{};
		attr.link_id = id;
		int fd = static_cast<int>(bpf(BPF_LINK_GET_FD_BY_ID, attr));
		link_entry link;
		bool read = fd >= 0 && read_link(fd, link);
		// Gone since it was listed, or still being made: the kernel lists a
		// link's id before its attachment settles (EAGAIN till then), and one
		// that fails to settle never was.
		if (!read && errno != ENOENT && errno != EAGAIN)
			say_unreadable("link", id, errno);
		spent.add(fd);
		if (read)
			links.push_back(std::move(link));
	}
	return links;
}

const char *direction_name(uint32_t attach_type)
{
	return attach_type == attach_cgroup_egress ? "egress" : "ingress";
}

const char *sockmap_hook_name(uint32_t attach_type)
{
	switch (attach_type) {
	case attach_sk_skb_parser:
		return "stream_parser";
	case attach_sk_skb_verdict_stream:
		return "stream_verdict";
	case attach_sk_msg_verdict:
		return "msg_verdict";
	case attach_sk_skb_verdict:
		return "skb_verdict";
	default:
		return "attach type";
	}
}

// NFPROTO_* and the hooks of each family, as nft names them.
constexpr uint32_t nfproto_netdev = 5;

std::string netfilter_family(uint32_t family)
{
	struct named {
		uint32_t family;
		const char *name;
	};
	static constexpr named families[] = {{1, "inet"},   {2, "ipv4"},   {3, "arp"},
	                                     {nfproto_netdev, "netdev"}, {7, "bridge"}, {10, "ipv6"}};
	const named *found = std::find_if(std::begin(families), std::end(families),
	                                  [family](const named &f) { return f.family == family; });
	return found != std::end(families) ? found->name : "family " + std::to_string(family);
}

std::string netfilter_hook(uint32_t family, uint32_t hook)
{
	if (family == nfproto_netdev) {
		static constexpr const char *netdev_hooks[] = {"ingress", "egress"};
		return hook < std::size(netdev_hooks) ? netdev_hooks[hook] : "hook " + std::to_string(hook);
	}
	static constexpr const char *inet_hooks[] = {"prerouting", "input", "forward", "output", "postrouting"};
	return hook < std::size(inet_hooks) ? inet_hooks[hook] : "hook " + std::to_string(hook);
}

std::string netfilter_attach(const link_record &record)
{
	uint32_t family = record.u32(0);
	auto priority = static_cast<int32_t>(record.u32(8));
	return "netfilter " + netfilter_family(family) + " " + netfilter_hook(family, record.u32(4)) + " priority " +
	       std::to_string(priority);
}

// A cgroup of the unified hierarchy, by its id (its directory's inode).
struct cgroup_entry {
	unsigned long long id;
	std::string path; // cppcheck-suppress unusedStructMember
};

// The programs attached to each cgroup at its ingress and egress hooks, as
// the cgroup's own query tells, with or without a link.
struct cgroup_attachment {
	uint32_t prog_id;
	std::string path;
	uint32_t attach_type;
};

bool is_cgroup2(const std::string &path)
{
	struct statfs filesystem;
	return statfs(path.c_str(), &filesystem) == 0 && filesystem.f_type == CGROUP2_SUPER_MAGIC;
}

// Where the unified hierarchy is mounted: /sys/fs/cgroup, or on a host of
// both hierarchies where systemd puts it, else the first cgroup2 mount
// /proc/self/mountinfo lists (its mount point with blanks and backslashes
// as octal escapes; the kernel writes the whole table for a read of it,
// some 80 µs on a host of few mounts); empty for none.
std::string unified_root()
{
	static constexpr const char *usual[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
	const char *const *found = std::find_if(std::begin(usual), std::end(usual), [](const char *root) { return is_cgroup2(root); });
	if (found != std::end(usual))
		return *found;
	FILE *mounts = fopen("/proc/self/mountinfo", "re");
	if (mounts == nullptr)
		return {};
	std::string root;
	char line[4096];
	while (root.empty() && fgets(line, sizeof line, mounts) != nullptr) {
		const char *separator = strstr(line, " - cgroup2 ");
		char point[4096];
		// ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...
		if (separator == nullptr || sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1)
			continue;
		std::string path;
		for (size_t i = 0; point[i] != '\0'; i++) {
			if (point[i] == '\\' && point[i + 1] >= '0' && point[i + 1] <= '3' && point[i + 2] != '\0' &&
			    point[i + 3] != '\0') {
				path += static_cast<char>((point[i + 1] - '0') * 64 + (point[i + 2] - '0') * 8 + (point[i + 3] - '0'));
				i += 3;
			} else {
				path += point[i];
			}
		}
		if (is_cgroup2(path))
			root = std::move(path);
	}
	fclose(mounts);
	return root;
}

// The programs attached at a hook of the object fd (a cgroup, a map), each
// handed to found; false, with errno, when the kernel does not tell.
bool query_programs(int fd, uint32_t hook, function_ref<void(uint32_t)> found)
{
	std::array<uint32_t, 8> first;
	std::vector<uint32_t> more;
	uint32_t *ids = first.data();
	size_t room = first.size();
	// The count can grow between asking and asking again; a few tries do.
	for (int tries = 0; tries < 4; tries++) {
		bpf_attr attr{};
		attr.query.target_fd = static_cast<uint32_t>(fd);
		attr.query.attach_type = hook;
		attr.query.prog_ids = reinterpret_cast<uintptr_t>(ids);
		attr.query.prog_cnt = static_cast<uint32_t>(room);
		if (bpf(BPF_PROG_QUERY, attr) == 0) {
			std::for_each(ids, ids + std::min<size_t>(attr.query.prog_cnt, room), [&found](uint32_t id) { found(id); });
			return true;
		}
		if (errno != ENOSPC)
			return false;
		more.resize(attr.query.prog_cnt);
		ids = more.data();
		room = more.size();
	}
	errno = ENOSPC;
	return false;
}

// A cgroup whose subdirectories are being walked: its descriptor, each
// subdirectory opened from it by its one name (a lookup of the whole path
// costs several times as much), and their names.
struct cgroup_level {
	unique_fd fd;
	std::string path;
	std::vector<std::string> children;
	size_t next = 0;
};

// Deeper than any hierarchy a host delegates: past it a cgroup is walked
// afresh from its whole path, so that the walk holds no more descriptors
// however deep a user nests cgroups.
constexpr size_t held_levels = 32;

// A directory's subdirectories; with error set to the errno of a read that
// failed, those read before it.
std::vector<std::string> subdirectories(int fd, int &error)
{
	std::vector<std::string> names;
	alignas(dirent64) char entries[4096];
	for (;;) {
		ssize_t length = getdents64(fd, entries, sizeof entries);
		error = length < 0 ? errno : 0;
		if (length <= 0)
			return names;
		for (ssize_t at = 0; at < length;) {
			const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
			at += entry->d_reclen;
			if (entry->d_type == DT_DIR && strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
				names.emplace_back(entry->d_name);
		}
	}
}

struct cgroup_walk {
	bool query;
	std::vector<cgroup_attachment> &attached;
	std::vector<cgroup_entry> cgroups;
	std::vector<std::string> deeper; // to walk from their whole paths
	std::vector<cgroup_level> levels;
	descriptor_batch spent;
	miss_tally unread;
};

// A cgroup removed since its parent was listed is gone, no miss.
void cgroup_unread(cgroup_walk &walk, const std::string &path, const char *request, int error)
{
	if (error != ENOENT)
		tally_miss(walk.unread, "sniffwatch: cgroup " + text_name(path) + " cannot be read (" +
		                                with_error(request, error) + ")");
}

// One cgroup, opened from its parent's descriptor (or by its path when
// parent is -1); its subdirectories are walked next.
void visit_cgroup(cgroup_walk &walk, int parent, const std::string &name, std::string path)
{
	unique_fd fd(parent >= 0 ? openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
	                         : open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	struct stat about;
	if (!fd || fstat(fd.get(), &about) < 0) {
		cgroup_unread(walk, path, fd ? "fstat" : "open", errno);
		return;
	}
	if (walk.query)
		for (uint32_t hook : {attach_cgroup_ingress, attach_cgroup_egress})
			if (!query_programs(fd.get(), hook, [&walk, &path, hook](uint32_t id) {
				    walk.attached.push_back(cgroup_attachment{id, path, hook});
			    })) {
				cgroup_unread(walk, path, "BPF_PROG_QUERY", errno);
				break;
			}
	walk.cgroups.push_back({static_cast<unsigned long long>(about.st_ino), path});
	// A cgroup directory counts its subdirectories in its links (kernfs: two
	// and one for each), so a leaf, which most are, is not read.
	if (about.st_nlink == 2 || walk.levels.size() >= held_levels) {
		if (about.st_nlink != 2)
			walk.deeper.push_back(std::move(path));
		walk.spent.add(fd.release());
		return;
	}
	int error = 0;
	std::vector<std::string> children = subdirectories(fd.get(), error);
	if (error != 0)
		cgroup_unread(walk, path, "getdents64", error);
	walk.levels.push_back({std::move(fd), std::move(path), std::move(children), 0});
}

// Every cgroup of the unified hierarchy, and with query, the programs at
// their packet hooks.
std::vector<cgroup_entry> walk_cgroups(bool query, std::vector<cgroup_attachment> &attached)
{
	cgroup_walk walk{query, attached, {}, {}, {}, {}, {}};
	std::string root = unified_root();
	// The hierarchy is there whether or not it is mounted here.
	if (root.empty())
		tally_miss(walk.unread, "sniffwatch: cgroups cannot be read (no cgroup2 hierarchy is mounted)");
	else
		walk.deeper.push_back(std::move(root));
	while (!walk.deeper.empty()) {
		std::string path = std::move(walk.deeper.back());
		walk.deeper.pop_back();
		visit_cgroup(walk, -1, {}, std::move(path));
		while (!walk.levels.empty()) {
			cgroup_level &level = walk.levels.back();
			if (level.next == level.children.size()) {
				walk.spent.add(level.fd.release());
				walk.levels.pop_back();
				continue;
			}
			const std::string &name = level.children[level.next++];
			visit_cgroup(walk, level.fd.get(), name, level.path + "/" + name);
		}
	}
	say_tally(walk.unread);
	return std::move(walk.cgroups);
}

// The sk_skb and sk_msg programs attached to sockmaps without a link, as
// each map's own query tells.
struct sockmap_attachment {
	uint32_t prog_id;
	uint32_t map_id;
	uint32_t attach_type;
};

// A sockmap's hook the kernel refuses to be asked of for want of a program
// there: of the two verdict hooks a map holds one at most, and the other
// answers EBUSY; a kernel built without stream parsers has no such hook.
bool hook_absent(uint32_t hook, int error)
{
	return (error == EBUSY && (hook == attach_sk_skb_verdict_stream || hook == attach_sk_skb_verdict)) ||
	       (error == EOPNOTSUPP && hook == attach_sk_skb_parser);
}

std::vector<sockmap_attachment> query_sockmaps()
{
	std::vector<sockmap_attachment> attached;
	std::optional<std::vector<uint32_t>> ids = list_ids(BPF_MAP_GET_NEXT_ID);
	if (!ids) {
		say_miss("sniffwatch: BPF maps cannot be read (" + with_error("BPF_MAP_GET_NEXT_ID", errno) + ")");
		return attached;
	}
	miss_tally unread;
	auto map_unread = [&unread](uint32_t map_id, const char *request) {
		tally_miss(unread, "sniffwatch: BPF map " + std::to_string(map_id) + " cannot be read (" +
		                           with_error(request, errno) + ")");
	};
	descriptor_batch spent;
	for (uint32_t map_id : *ids) {
		bpf_attr attr{};
		attr.map_id = map_id;
		int fd = static_cast<int>(bpf(BPF_MAP_GET_FD_BY_ID, attr));
		bpf_map_info info{};
		// One freed since it was listed is gone.
		if (fd < 0 && errno != ENOENT)
			map_unread(map_id, "BPF_MAP_GET_FD_BY_ID");
		else if (fd >= 0 && !object_info(fd, info))
			map_unread(map_id, "BPF_OBJ_GET_INFO_BY_FD");
		else if (fd >= 0 && (info.type == BPF_MAP_TYPE_SOCKMAP || info.type == BPF_MAP_TYPE_SOCKHASH))
			for (uint32_t hook : {attach_sk_skb_parser, attach_sk_skb_verdict_stream, attach_sk_msg_verdict,
			                      attach_sk_skb_verdict})
				if (!query_programs(fd, hook, [&attached, map_id, hook](uint32_t id) {
					    attached.push_back({id, map_id, hook});
				    }) &&
				    !hook_absent(hook, errno)) {
					map_unread(map_id, "BPF_PROG_QUERY");
					break;
				}
		// Only once done with: a full batch closes what it holds.
		spent.add(fd);
	}
	say_tally(unread);
	return attached;
}


const char *tracing_kind(uint32_t attach_type)
{
	switch (attach_type) {
	case attach_trace_fentry:
		return "fentry";
	case attach_trace_fexit:
		return "fexit";
	case attach_modify_return:
		return "fmod_ret";
	case attach_trace_raw_tp:
		return "tp_btf";
	case attach_lsm_mac:
		return "lsm";
	default:
		return "tracing";
	}
}

// A function or tracepoint named by its BTF type.
traced btf_target(const link_record &record, kernel_btf &btf)
{
	traced what;
	uint32_t attach_type = record.u32(0);
	// An iterator walks kernel objects, and is handed no packet.
	if (attach_type == attach_trace_iter) {
		what.applies = false;
		return what;
	}
	std::string name;
	what.packet = type_takes_packet(btf, record.u32(8), name);
	what.attach = std::string(tracing_kind(attach_type)) + " " +
	              (name.empty() ? "btf id " + std::to_string(record.u32(8)) : name);
	return what;
}

// A kprobe or tracepoint of perf; user space probes and hardware or
// software events trace nothing the kernel is handed.
traced perf_target(const link_entry &link, kernel_btf &btf)
{
	traced what;
	uint32_t type = link.record.u32(0);
	if (type == perf_kprobe || type == perf_kretprobe) {
		what.attach = (type == perf_kprobe ? "kprobe " : "kretprobe ") + link.name;
		what.packet = function_takes_packet(btf, link.name);
	} else if (type == perf_tracepoint) {
		what.attach = "tracepoint " + link.name;
		what.packet = tracepoint_takes_packet(btf, link.name);
	} else {
		what.applies = false;
	}
	return what;
}

traced trace_target(const link_entry &link, kernel_btf &btf)
{
	traced what;
	switch (link.record.type) {
	case link_raw_tracepoint:
		what.attach = "raw_tracepoint " + link.name;
		what.packet = tracepoint_takes_packet(btf, link.name);
		return what;
	case link_tracing:
		return btf_target(link.record, btf);
	case link_perf_event:
		return perf_target(link, btf);
	case link_kprobe_multi:
		// Named by address only; which of them is handed a packet is not told.
		what.attach = "kprobe_multi " + std::to_string(link.record.u32(8)) + " functions";
		return what;
	default:
		what.applies = false;
		return what;
	}
}

void say_unsurveyed(const char *request)
{
	say_note_once("BPF lists", "sniffwatch: BPF programs were not surveyed (" + with_error(request, errno) + ")");
}

// The program of that id, when it is still loaded.
program_entry *find_program(std::vector<program_entry> &programs, uint32_t id)
{
	auto at = std::lower_bound(programs.begin(), programs.end(), id,
	                           [](const program_entry &p, uint32_t key) { return p.id < key; });
	return at != programs.end() && at->id == id ? &*at : nullptr;
}

host_tap tap_of(const program_entry &program, host_tap_kind kind, std::string attach)
{
	host_tap tap;
	tap.kind = kind;
	tap.prog_id = program.id;
	tap.name = program.name;
	tap.attach = std::move(attach);
	return tap;
}

// The walk's state: the host's programs (by id) and links, and its taps.
struct bpf_walk {
	std::vector<program_entry> programs;
	std::vector<link_entry> links;
	host_bpf &host;
	std::vector<std::pair<uint32_t, std::string>> placed; // (program, attach) listed
	bool cgroup_any = false, cgroup_unlinked = false, sockmap_unlinked = false;
	bool tracing_unlinked = false;
	std::vector<cgroup_entry> cgroups;
	std::vector<uint32_t> held_by_events; // placed through a perf event's holder, sorted
	walk_descriptors descriptors;
};

void add_tap(bpf_walk &walk, const program_entry &program, host_tap_kind kind, std::string attach)
{
	std::pair<uint32_t, std::string> key{program.id, attach};
	if (std::find(walk.placed.begin(), walk.placed.end(), key) != walk.placed.end())
		return;
	walk.placed.push_back(std::move(key));
	walk.host.taps.push_back(tap_of(program, kind, std::move(attach)));
}

bool is_tracing_link(uint32_t type)
{
	return type == link_raw_tracepoint || type == link_tracing || type == link_perf_event || type == link_kprobe_multi;
}

// Which programs have links, which links are tcx's, and which programs are
// to be read: those of a link that may make a tap (a cgroup's, a netfilter
// hook's, a sockmap's, a tracing link's whose target is handed a packet)
// and every one without a link, whose type alone tells what it may be. The
// rest, such as the programs of tracepoints that see no packet, are known
// well enough by their links.
void read_linked_programs(bpf_walk &walk, kernel_btf &btf)
{
	for (link_entry &link : walk.links) {
		program_entry *program = find_program(walk.programs, link.record.prog_id);
		if (link.record.type == link_tcx)
			walk.host.tcx.ifindexes.push_back(static_cast<int>(link.record.u32(0)));
		if (program == nullptr)
			continue;
		program->linked = true;
		bool wanted = link.record.type == link_cgroup || link.record.type == link_netfilter ||
		              link.record.type == link_sockmap;
		if (is_tracing_link(link.record.type)) {
			link.target = trace_target(link, btf);
			wanted = link.target.is_tap();
		}
		if (wanted && !program->read)
			read_program(*program, walk.descriptors);
	}
	std::vector<int> &ifindexes = walk.host.tcx.ifindexes;
	std::sort(ifindexes.begin(), ifindexes.end());
	ifindexes.erase(std::unique(ifindexes.begin(), ifindexes.end()), ifindexes.end());
}

void sort_out_links(bpf_walk &walk, kernel_btf &btf)
{
	read_linked_programs(walk, btf);
	for (program_entry &program : walk.programs) {
		if (!program.linked && !program.read)
			read_program(program, walk.descriptors);
		// One of a kind not known may sit on a cgroup's or a sockmap's
		// hook, which only their own queries tell.
		if (program.unreadable) {
			walk.cgroup_any = walk.cgroup_unlinked = true;
			walk.sockmap_unlinked = true;
		}
		if (!program.read)
			continue;
		// A tc filter's program has no link, nor has one put on a tcx hook
		// without one: only the hooks themselves tell.
		if ((program.type == prog_sched_cls || program.type == prog_sched_act) && !program.linked)
			walk.host.tcx.every_link = true;
		if (program.type == prog_cgroup_skb) {
			walk.cgroup_any = true;
			walk.cgroup_unlinked = walk.cgroup_unlinked || !program.linked;
		}
		if ((program.type == prog_sk_skb || program.type == prog_sk_msg) && !program.linked)
			walk.sockmap_unlinked = true;
		if (is_tracing(program.type) && !program.linked)
			walk.tracing_unlinked = true;
	}
}

std::string cgroup_path(const bpf_walk &walk, unsigned long long id)
{
	auto found = std::find_if(walk.cgroups.begin(), walk.cgroups.end(),
	                          [id](const cgroup_entry &c) { return c.id == id; });
	return found != walk.cgroups.end() ? found->path : "id " + std::to_string(id);
}

host_tap_kind sockmap_kind(const program_entry &program)
{
	return program.type == prog_sk_skb ? host_tap_kind::sk_skb : host_tap_kind::sk_msg;
}

void place_linked(bpf_walk &walk)
{
	for (const link_entry &link : walk.links) {
		const program_entry *program = find_program(walk.programs, link.record.prog_id);
		if (program == nullptr || !program->read)
			continue;
		const link_record &record = link.record;
		if (program->type == prog_cgroup_skb && record.type == link_cgroup) {
			add_tap(walk, *program, host_tap_kind::cgroup_skb,
			        "cgroup " + cgroup_path(walk, record.u64(0)) + " " + direction_name(record.u32(8)));
		} else if ((program->type == prog_sk_skb || program->type == prog_sk_msg) && record.type == link_sockmap) {
			add_tap(walk, *program, sockmap_kind(*program),
			        "sockmap map " + std::to_string(record.u32(0)) + " " + sockmap_hook_name(record.u32(4)));
		} else if (program->type == prog_netfilter && record.type == link_netfilter) {
			add_tap(walk, *program, host_tap_kind::netfilter, netfilter_attach(record));
		} else if (is_tracing(program->type) && is_tracing_link(record.type) && link.target.is_tap()) {
			add_tap(walk, *program, host_tap_kind::tracing, link.target.attach);
		}
	}
}

void place_queried(bpf_walk &walk)
{
	std::vector<cgroup_attachment> cgroup_attached;
	if (walk.cgroup_any)
		walk.cgroups = walk_cgroups(walk.cgroup_unlinked, cgroup_attached);
	for (const cgroup_attachment &at : cgroup_attached)
		if (const program_entry *program = find_program(walk.programs, at.prog_id))
			add_tap(walk, *program, host_tap_kind::cgroup_skb,
			        "cgroup " + at.path + " " + direction_name(at.attach_type));
	if (!walk.sockmap_unlinked)
		return;
	// The hook tells the kind, also of a program that could not be read.
	for (const sockmap_attachment &at : query_sockmaps())
		if (const program_entry *program = find_program(walk.programs, at.prog_id))
			add_tap(walk, *program, at.attach_type == attach_sk_msg_verdict ? host_tap_kind::sk_msg : host_tap_kind::sk_skb,
			        "sockmap map " + std::to_string(at.map_id) + " " + sockmap_hook_name(at.attach_type));
}

// A perf event a process holds, with the program its own ioctl gave it, as
// BPF_TASK_FD_QUERY tells: what it traces, and whether that is handed a
// packet.
void place_event(bpf_walk &walk, kernel_btf &btf, int pid, int fd)
{
	char name[name_room] = {};
	bpf_attr attr{};
	attr.task_fd_query.pid = static_cast<uint32_t>(pid);
	attr.task_fd_query.fd = static_cast<uint32_t>(fd);
	attr.task_fd_query.buf = reinterpret_cast<uintptr_t>(name);
	attr.task_fd_query.buf_len = sizeof name - 1;
	if (bpf(BPF_TASK_FD_QUERY, attr) < 0)
		return;
	const program_entry *program = find_program(walk.programs, attr.task_fd_query.prog_id);
	if (program == nullptr || program->linked || !program->read)
		return;
	traced what;
	switch (attr.task_fd_query.fd_type) {
	case BPF_FD_TYPE_RAW_TRACEPOINT:
	case BPF_FD_TYPE_TRACEPOINT:
		what.attach = std::string(attr.task_fd_query.fd_type == BPF_FD_TYPE_TRACEPOINT ? "tracepoint " : "raw_tracepoint ") + name;
		what.packet = tracepoint_takes_packet(btf, name);
		break;
	case BPF_FD_TYPE_KPROBE:
	case BPF_FD_TYPE_KRETPROBE:
		what.attach = std::string(attr.task_fd_query.fd_type == BPF_FD_TYPE_KPROBE ? "kprobe " : "kretprobe ") + name;
		what.packet = function_takes_packet(btf, name);
		break;
	default:
		what.applies = false;
		break;
	}
	walk.held_by_events.push_back(program->id);
	if (what.applies && what.packet.value_or(true))
		add_tap(walk, *program, host_tap_kind::tracing, what.attach);
}

// Tracing programs put on a perf event through its own ioctl have no link:
// the processes that hold such events are found by their descriptors'
// names, which reading never blocks on.
void place_held_by_events(bpf_walk &walk, kernel_btf &btf)
{
	if (!walk.tracing_unlinked)
		return;
	DIR *processes = opendir("/proc");
	if (processes == nullptr)
		return;
	while (const dirent *process = readdir(processes)) {
		char *end = nullptr;
		long pid = strtol(process->d_name, &end, 10);
		if (end == process->d_name || *end != '\0' || pid <= 0)
			continue;
		std::string directory = std::string("/proc/") + process->d_name + "/fd";
		DIR *fds = opendir(directory.c_str());
		if (fds == nullptr)
			continue;
		while (const dirent *entry = readdir(fds)) {
			long fd = strtol(entry->d_name, &end, 10);
			if (end == entry->d_name || *end != '\0')
				continue;
			char target[64];
			ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
			if (length <= 0)
				continue;
			target[length] = '\0';
			if (strcmp(target, "anon_inode:[perf_event]") == 0)
				place_event(walk, btf, static_cast<int>(pid), static_cast<int>(fd));
		}
		closedir(fds);
	}
	closedir(processes);
	std::sort(walk.held_by_events.begin(), walk.held_by_events.end());
}

const char *lwt_attach(uint32_t type)
{
	switch (type) {
	case prog_lwt_in:
		return "routes, in";
	case prog_lwt_out:
		return "routes, out";
	case prog_lwt_xmit:
		return "routes, xmit";
	default:
		return "routes, seg6local";
	}
}

lwt_hook lwt_hook_of(uint32_t type)
{
	switch (type) {
	case prog_lwt_in:
		return lwt_hook::in;
	case prog_lwt_out:
		return lwt_hook::out;
	case prog_lwt_xmit:
		return lwt_hook::xmit;
	default:
		return lwt_hook::seg6local;
	}
}

// What no link, query or perf event placed: routes hold lightweight-tunnel
// programs, which no list names, sockets hold socket filters, and the rest
// may be attached where nothing shows them (a perf event that no process
// holds any more), counted as seeing packets.
void place_unlisted(bpf_walk &walk)
{
	std::vector<uint32_t> listed(walk.placed.size());
	std::transform(walk.placed.begin(), walk.placed.end(), listed.begin(), [](const auto &placed) { return placed.first; });
	std::sort(listed.begin(), listed.end());
	for (const program_entry &program : walk.programs) {
		if (std::binary_search(listed.begin(), listed.end(), program.id) || program.linked || !program.read ||
		    std::binary_search(walk.held_by_events.begin(), walk.held_by_events.end(), program.id))
			continue;
		switch (program.type) {
		case prog_lwt_in:
		case prog_lwt_out:
		case prog_lwt_xmit:
		case prog_lwt_seg6local:
			add_tap(walk, program, host_tap_kind::lwt, lwt_attach(program.type));
			walk.host.lwt_programs.emplace_back(program.id, lwt_hook_of(program.type));
			break;
		case prog_sk_skb:
		case prog_sk_msg:
			add_tap(walk, program, sockmap_kind(program), "not found");
			break;
		case prog_socket_filter:
			// Put on a socket with SO_ATTACH_BPF, which no dump of sockets
			// names, nor any reply of the socket's own (SO_GET_FILTER
			// refuses an eBPF program): which socket holds it cannot be told.
			add_tap(walk, program, host_tap_kind::socket_filter, "socket");
			break;
		case prog_kprobe:
		case prog_tracepoint:
		case prog_raw_tracepoint:
		case prog_raw_tracepoint_writable:
			add_tap(walk, program, host_tap_kind::tracing, "not found");
			break;
		default:
			break;
		}
	}
}

} // namespace

host_bpf survey_host_bpf()
{
	host_bpf host;
	std::optional<std::vector<uint32_t>> prog_ids = list_ids(BPF_PROG_GET_NEXT_ID);
	if (!prog_ids) {
		say_unsurveyed("BPF_PROG_GET_NEXT_ID");
		return host;
	}
	host.surveyed = true;
	if (prog_ids->empty())
		return host;
	std::optional<std::vector<uint32_t>> link_ids = list_ids(BPF_LINK_GET_NEXT_ID);
	if (!link_ids) {
		say_unsurveyed("BPF_LINK_GET_NEXT_ID");
		host.surveyed = false;
		return host;
	}
	bpf_walk walk{{}, read_links(*link_ids), host, {}, false, false, false, false, {}, {}, {}};
	walk.programs.resize(prog_ids->size());
	for (size_t i = 0; i < prog_ids->size(); i++)
		walk.programs[i].id = (*prog_ids)[i];
	kernel_btf btf;
	sort_out_links(walk, btf);
	place_queried(walk);
	place_linked(walk);
	place_held_by_events(walk, btf);
	place_unlisted(walk);
	std::stable_sort(host.taps.begin(), host.taps.end(),
	                 [](const host_tap &a, const host_tap &b) { return a.prog_id < b.prog_id; });
	std::vector<open_program> open;
	for (const program_entry &program : walk.programs)
		if (program.fd >= 0)
			open.push_back({program.id, program.fd, &program.record});
	describe_host_taps(host.taps, open);
	return host;
}

void add_lwt_routes(host_bpf &host, const std::string &netns)
{
	if (host.lwt_programs.empty())
		return;
	std::optional<std::vector<lwt_route>> routes = read_lwt_routes();
	if (!routes) {
		say_miss("netlink: RTM_GETROUTE in netns " + with_error(text_name(netns), errno));
		host.lwt_routes_unread = true;
		return;
	}
	if (!routes->empty())
		host.lwt_routes.push_back({netns, std::move(*routes)});
}

namespace {

// The routes of a hook (of one program for seg6local), as "DEST table
// TABLE netns NETNS", each after ": " or "; ".
std::string routes_of(const host_bpf &host, uint32_t id, lwt_hook hook)
{
	std::string named;
	for (const netns_lwt_routes &of_netns : host.lwt_routes)
		for (const lwt_route &route : of_netns.routes)
			if (route.hook == hook && (hook != lwt_hook::seg6local || route.prog_id == id))
				named += (named.empty() ? ": " : "; ") + route.destination + " table " +
				         route_table_name(route.table) + " netns " + of_netns.netns;
	return named;
}

} // namespace

void name_lwt_routes(host_bpf &host)
{
	for (const auto &[id, hook] : host.lwt_programs) {
		auto tap = std::find_if(host.taps.begin(), host.taps.end(), [id = id](const host_tap &t) {
			return t.prog_id == id && t.kind == host_tap_kind::lwt;
		});
		if (tap == host.taps.end())
			continue;
		auto sharing = std::count_if(host.lwt_programs.begin(), host.lwt_programs.end(),
		                             [hook = hook](const auto &p) { return p.second == hook; });
		std::string named = routes_of(host, id, hook);
		if (hook != lwt_hook::seg6local && sharing > 1)
			tap->attach += ", one of " + std::to_string(sharing) + " programs";
		if (named.empty())
			tap->attach += host.lwt_routes_unread ? ": routes not read" : ": none found";
		else
			tap->attach += named + (host.lwt_routes_unread ? "; not every namespace's routes read" : "");
	}
}
