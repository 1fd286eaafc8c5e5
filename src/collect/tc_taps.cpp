#include "collect/tc_taps.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <linux/bpf.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diagnostics.h"
#include "netlink.h"

namespace {

// The attach types of tcx, newer than the headers this builds with; their
// values are the kernel's ABI.
constexpr unsigned bpf_tcx_ingress = 46;
constexpr unsigned bpf_tcx_egress = 47;

constexpr unsigned ingress_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_INGRESS);
constexpr unsigned egress_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS);
// A u32 filter's handle names its hash table in its top 12 bits, and the
// table with the top bits all set stands for the filter's own root.
constexpr unsigned u32_table_mask = 0xfff00000U;
constexpr unsigned u32_key_mask = 0xfffU;
constexpr unsigned u32_root = 0xfff00000U;
// Larger than any classifier's highest option attribute.
constexpr unsigned options_max = 128;
constexpr size_t kind_length = 15;


// Where filters may be attached, with the hook their frames pass.
struct filter_parent {
	int ifindex;
	unsigned parent;
	const char *direction;
};

// Qdiscs that hand their frames to filters attached at their handle.
bool classful(const std::string &kind)
{
	static constexpr const char *kinds[] = {"htb", "hfsc", "prio", "drr", "qfq", "cbq",
	                                        "ets", "multiq", "atm", "dsmark"};
	return std::any_of(std::begin(kinds), std::end(kinds),
	                   [&kind](const char *name) { return kind == name; });
}

void say_filters_miss(const char *request)
{
	say_note_once("tc filters", "sniffwatch: tc filters cannot be read (netlink: " +
	                                with_error(request, errno) + ")");
}

// A tc request of type about what header names, the attributes to be put
// after it.
netlink_message tc_request(uint16_t type, uint16_t flags, tcmsg header = {})
{
	header.tcm_family = AF_UNSPEC;
	netlink_message request(type, flags);
	request.put_header(header);
	return request;
}

// A qdisc or filter message of type, its attributes and its kind; null for
// any other message.
const tcmsg *read_tc_message(const nlmsghdr *message, int type, const nlattr *attributes[],
                             std::string &kind)
{
	if (message->nlmsg_type != type || message->nlmsg_len < NLMSG_LENGTH(sizeof(tcmsg)))
		return nullptr;
	const auto *header = static_cast<const tcmsg *>(NLMSG_DATA(message));
	netlink_message_attributes(message, sizeof *header, attributes, TCA_MAX);
	netlink_string(attributes[TCA_KIND], kind_length, kind);
	return header;
}

// The classes of the classful qdiscs of a link, each of which holds filters
// of its own that the frames it classifies pass; appended to parents.
void add_class_parents(int ifindex, const std::vector<unsigned> &majors,
                       std::vector<filter_parent> &parents)
{
	tcmsg about{};
	about.tcm_ifindex = ifindex;
	netlink_message request = tc_request(RTM_GETTCLASS, NLM_F_REQUEST | NLM_F_DUMP, about);
	size_t before = parents.size();
	auto add = [&](const nlmsghdr *message) {
		const nlattr *attributes[TCA_MAX + 1];
		std::string kind;
		const tcmsg *header = read_tc_message(message, RTM_NEWTCLASS, attributes, kind);
		if (header == nullptr || header->tcm_ifindex != ifindex ||
		    std::find(majors.begin(), majors.end(), TC_H_MAJ(header->tcm_handle)) == majors.end())
			return 0;
		parents.push_back({ifindex, header->tcm_handle, "egress"});
		return 0;
	};
	if (netlink_dump(NETLINK_ROUTE, request, [&parents, before] { parents.resize(before); }, add) < 0) {
		parents.resize(before);
		// A link gone meanwhile has no classes left.
		if (errno != ENODEV && errno != EINVAL)
			say_filters_miss("RTM_GETTCLASS");
	}
}

// A link's tie as (ifindex, block or action index), many to a link.
using link_tie = std::pair<int, unsigned>;

bool among(const std::vector<int> *some, int ifindex)
{
	return some == nullptr || std::binary_search(some->begin(), some->end(), ifindex);
}

// The handles of each link's classful qdiscs, whose classes are asked for
// only where there are any.
using classful_handles = std::vector<std::pair<int, std::vector<unsigned>>>;

// A qdisc's filter parents, and the shared blocks its hooks are bound to.
void add_qdisc_parents(const tcmsg &header, const std::string &kind, const nlattr *const *attributes,
                       std::vector<filter_parent> &parents, classful_handles &classful_qdiscs,
                       std::vector<link_tie> &blocks)
{
	if (kind == "clsact" || kind == "ingress")
		for (int block : {TCA_INGRESS_BLOCK, TCA_EGRESS_BLOCK})
			if (unsigned index = static_cast<unsigned>(netlink_u32(attributes[block], 0)); index != 0)
				blocks.emplace_back(header.tcm_ifindex, index);
	if (kind == "clsact") {
		parents.push_back({header.tcm_ifindex, ingress_parent, "ingress"});
		parents.push_back({header.tcm_ifindex, egress_parent, "egress"});
	} else if (kind == "ingress") {
		parents.push_back({header.tcm_ifindex, ingress_parent, "ingress"});
	} else if (classful(kind)) {
		parents.push_back({header.tcm_ifindex, header.tcm_handle, "egress"});
		if (classful_qdiscs.empty() || classful_qdiscs.back().first != header.tcm_ifindex)
			classful_qdiscs.emplace_back(header.tcm_ifindex, std::vector<unsigned>{});
		classful_qdiscs.back().second.push_back(TC_H_MAJ(header.tcm_handle));
	}
}

// The kernel dumps each link's qdiscs together; a link met twice all the
// same has its classes asked for once.
void add_classful_parents(classful_handles &classful_qdiscs, std::vector<filter_parent> &parents)
{
	std::stable_sort(classful_qdiscs.begin(), classful_qdiscs.end(),
	                 [](const auto &a, const auto &b) { return a.first < b.first; });
	for (size_t i = 0; i < classful_qdiscs.size();) {
		std::vector<unsigned> majors;
		size_t next = i;
		for (; next < classful_qdiscs.size() && classful_qdiscs[next].first == classful_qdiscs[i].first; next++)
			majors.insert(majors.end(), classful_qdiscs[next].second.begin(), classful_qdiscs[next].second.end());
		add_class_parents(classful_qdiscs[i].first, majors, parents);
		i = next;
	}
}

// The filter parents of the links of some (every link's when null), with
// the shared blocks their hooks are bound to.
std::vector<filter_parent> read_filter_parents(const std::vector<int> *some, std::vector<link_tie> &blocks)
{
	std::vector<filter_parent> parents;
	classful_handles classful_qdiscs;
	size_t blocks_before = blocks.size();
	// A kernel that does not dump the qdiscs of the one link asked for
	// (older ones list every link's all the same) has shown every link of
	// some in the first dump: no further one is needed.
	bool whole = false;
	auto add = [&](const nlmsghdr *message, int asked) {
		const nlattr *attributes[TCA_MAX + 1];
		std::string kind;
		const tcmsg *header = read_tc_message(message, RTM_NEWQDISC, attributes, kind);
		if (header == nullptr)
			return 0;
		whole |= asked != 0 && header->tcm_ifindex != asked;
		if (among(some, header->tcm_ifindex))
			add_qdisc_parents(*header, kind, attributes, parents, classful_qdiscs, blocks);
		return 0;
	};
	std::vector<int> asked = some == nullptr ? std::vector<int>{0} : *some;
	for (int ifindex : asked) {
		tcmsg about{};
		about.tcm_ifindex = ifindex;
		netlink_message request = tc_request(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, about);
		size_t parents_before = parents.size();
		size_t classful_before = classful_qdiscs.size();
		size_t blocks_of_link = blocks.size();
		auto restart = [&] {
			parents.resize(parents_before);
			classful_qdiscs.resize(classful_before);
			blocks.resize(blocks_of_link);
			whole = false;
		};
		if (netlink_dump(NETLINK_ROUTE, request, restart,
		                 [&](const nlmsghdr *message) { return add(message, ifindex); }) < 0) {
			// A link gone meanwhile has no qdiscs left.
			if (ifindex != 0 && (errno == ENODEV || errno == EINVAL)) {
				restart();
				continue;
			}
			say_filters_miss("RTM_GETQDISC");
			parents.clear();
			blocks.resize(blocks_before);
			return parents;
		}
		if (whole)
			break;
	}
	add_classful_parents(classful_qdiscs, parents);
	return parents;
}

const char *mirred_action(int eaction)
{
	switch (eaction) {
	case TCA_EGRESS_REDIR:
	case TCA_INGRESS_REDIR:
		return "redirect";
	case TCA_EGRESS_MIRROR:
	case TCA_INGRESS_MIRROR:
		return "mirror";
	default:
		return nullptr;
	}
}

// The attribute of each classifier's options that lists its actions.
int actions_attribute(const std::string &kind)
{
	struct classifier {
		const char *kind;
		int actions;
	};
	static constexpr classifier classifiers[] = {
		{"u32", TCA_U32_ACT},     {"flower", TCA_FLOWER_ACT}, {"basic", TCA_BASIC_ACT},
		{"matchall", TCA_MATCHALL_ACT}, {"bpf", TCA_BPF_ACT}, {"fw", TCA_FW_ACT},
		{"route", TCA_ROUTE4_ACT}, {"flow", TCA_FLOW_ACT},  {"cgroup", TCA_CGROUP_ACT}};
	const classifier *found = std::find_if(std::begin(classifiers), std::end(classifiers),
	                                       [&kind](const classifier &c) { return kind == c.kind; });
	return found == std::end(classifiers) ? -1 : found->actions;
}

// A u32 filter, whose hash tables all filters of its priority on the link
// share, so that each of their dumps shows the others' entries too.
struct u32_entry {
	filter_parent at;
	unsigned info = 0;
	unsigned chain = 0;
	unsigned handle = 0;
	size_t first = 0, end = 0; // its taps
};

struct filter_walk {
	const std::vector<net_link> &links;
	std::vector<link_tap> taps;
	std::vector<u32_entry> u32;
	std::vector<link_tie> mirred; // every mirred action's index, a tap or not
};

// A filter's mirred actions, each a tap of the link.
void read_actions(const nlattr *list, const filter_parent &at, filter_walk &walk)
{
	if (list == nullptr)
		return;
	const nlattr *actions[TCA_ACT_MAX_PRIO + 1];
	netlink_nested(list, actions, TCA_ACT_MAX_PRIO);
	for (unsigned order = 1; order <= TCA_ACT_MAX_PRIO; order++) {
		if (actions[order] == nullptr)
			continue;
		const nlattr *action[TCA_ACT_MAX + 1];
		netlink_nested(actions[order], action, TCA_ACT_MAX);
		std::string kind;
		netlink_string(action[TCA_ACT_KIND], kind_length, kind);
		if (kind != "mirred" || action[TCA_ACT_OPTIONS] == nullptr)
			continue;
		const nlattr *options[TCA_MIRRED_MAX + 1];
		netlink_nested(action[TCA_ACT_OPTIONS], options, TCA_MIRRED_MAX);
		tc_mirred parms;
		if (options[TCA_MIRRED_PARMS] == nullptr ||
		    netlink_payload_size(options[TCA_MIRRED_PARMS]) < sizeof parms)
			continue;
		memcpy(&parms, netlink_payload(options[TCA_MIRRED_PARMS]), sizeof parms);
		walk.mirred.emplace_back(at.ifindex, parms.index);
		const char *name = mirred_action(parms.eaction);
		if (name == nullptr)
			continue;
		link_tap tap;
		tap.kind = tap_kind::tc_mirred;
		tap.ifindex = at.ifindex;
		tap.direction = at.direction;
		tap.action = name;
		// A target moved to another namespace keeps no ifindex of this one.
		if (const net_link *target = find_link(walk.links, static_cast<int>(parms.ifindex)))
			tap.target = target->name;
		tap.traffic = true;
		walk.taps.push_back(std::move(tap));
	}
}

int read_filter(const nlmsghdr *message, const filter_parent &at, filter_walk &walk)
{
	const nlattr *attributes[TCA_MAX + 1];
	std::string kind;
	const tcmsg *header = read_tc_message(message, RTM_NEWTFILTER, attributes, kind);
	if (header == nullptr)
		return 0;
	int actions = actions_attribute(kind);
	if (actions < 0 || attributes[TCA_OPTIONS] == nullptr)
		return 0;
	const nlattr *options[options_max + 1];
	netlink_nested(attributes[TCA_OPTIONS], options, options_max);
	size_t first = walk.taps.size();
	if (kind == "bpf" && options[TCA_BPF_ID] != nullptr) {
		link_tap tap;
		tap.kind = tap_kind::tc_bpf;
		tap.ifindex = at.ifindex;
		tap.direction = at.direction;
		tap.prog_id = static_cast<unsigned>(netlink_u32(options[TCA_BPF_ID], 0));
		if (options[TCA_BPF_NAME] != nullptr) {
			std::string name;
			netlink_string(options[TCA_BPF_NAME], netlink_payload_size(options[TCA_BPF_NAME]), name);
			tap.prog_name = std::move(name);
		}
		walk.taps.push_back(std::move(tap));
	}
	read_actions(options[actions], at, walk);
	if (kind == "u32" && (header->tcm_handle & u32_key_mask) != 0 && walk.taps.size() > first)
		walk.u32.push_back({at, header->tcm_info,
		                    static_cast<unsigned>(netlink_u32(attributes[TCA_CHAIN], 0)),
		                    header->tcm_handle, first, walk.taps.size()});
	return 0;
}

// The hash table that is the root of the u32 filter of this priority,
// protocol and chain at the parent, which the kernel names when asked for
// the root by its stand-in handle; 0 when it does not say.
unsigned u32_root_table(const u32_entry &entry)
{
	tcmsg filter{};
	filter.tcm_ifindex = entry.at.ifindex;
	filter.tcm_parent = entry.at.parent;
	filter.tcm_info = entry.info;
	filter.tcm_handle = u32_root;
	netlink_message request = tc_request(RTM_GETTFILTER, NLM_F_REQUEST, filter);
	request.put_string(TCA_KIND, "u32");
	if (entry.chain != 0)
		request.put_u32(TCA_CHAIN, entry.chain);
	unsigned table = 0;
	auto read = [&table](const nlmsghdr *message) {
		if (message->nlmsg_type == RTM_NEWTFILTER && message->nlmsg_len >= NLMSG_LENGTH(sizeof(tcmsg)))
			table = static_cast<const tcmsg *>(NLMSG_DATA(message))->tcm_handle & u32_table_mask;
		return 0;
	};
	if (netlink_ask(NETLINK_ROUTE, request, read) < 0)
		return 0;
	return table;
}

// Keeps each u32 entry's taps under the one parent whose filter roots the
// table it is in; an entry of a table no filter roots (reached through a
// link from one) under the first parent that showed it.
void keep_u32_entries_once(filter_walk &walk)
{
	if (walk.u32.empty())
		return;
	std::vector<unsigned> roots(walk.u32.size());
	std::vector<bool> drop(walk.taps.size(), false);
	for (size_t i = 0; i < walk.u32.size(); i++)
		roots[i] = u32_root_table(walk.u32[i]);
	auto same_filter = [](const u32_entry &a, const u32_entry &b) {
		return a.at.ifindex == b.at.ifindex && a.info == b.info && a.chain == b.chain &&
		       a.handle == b.handle;
	};
	for (size_t i = 0; i < walk.u32.size(); i++) {
		const u32_entry &entry = walk.u32[i];
		unsigned table = entry.handle & u32_table_mask;
		bool rooted_here = roots[i] == table;
		bool rooted_elsewhere = false;
		bool shown_before = false;
		for (size_t j = 0; j < walk.u32.size(); j++) {
			if (j == i || !same_filter(entry, walk.u32[j]))
				continue;
			if (roots[j] == table)
				rooted_elsewhere = true;
			if (j < i)
				shown_before = true;
		}
		bool keep = rooted_here || (!rooted_elsewhere && !shown_before);
		for (size_t t = entry.first; t < entry.end; t++)
			drop[t] = !keep;
	}
	size_t at = 0;
	std::vector<link_tap> kept;
	kept.reserve(walk.taps.size());
	for (link_tap &tap : walk.taps)
		if (!drop[at++])
			kept.push_back(std::move(tap));
	walk.taps = std::move(kept);
}

long bpf(int command, bpf_attr &attr)
{
	return syscall(SYS_bpf, command, &attr, sizeof attr);
}

// The programs attached at a link's tcx hooks; false when the kernel
// cannot answer for any link.
bool read_tcx(int ifindex, std::vector<link_tap> &taps)
{
	for (unsigned hook : {bpf_tcx_ingress, bpf_tcx_egress}) {
		std::vector<uint32_t> ids(16);
		for (;;) {
			bpf_attr attr{};
			attr.query.target_fd = static_cast<uint32_t>(ifindex);
			attr.query.attach_type = hook;
			attr.query.prog_ids = reinterpret_cast<uintptr_t>(ids.data());
			attr.query.prog_cnt = static_cast<uint32_t>(ids.size());
			if (bpf(BPF_PROG_QUERY, attr) == 0) {
				ids.resize(std::min<size_t>(attr.query.prog_cnt, ids.size()));
				break;
			}
			if (errno == ENOSPC && attr.query.prog_cnt > ids.size()) {
				ids.resize(attr.query.prog_cnt);
				continue;
			}
			// Whether the kernel refuses the caller, knows no such hook
			// (before tcx) or no bpf(2) at all, it says so for every link.
			if (errno != ENODEV)
				return false;
			ids.clear();
			break;
		}
		for (uint32_t id : ids) {
			link_tap tap;
			tap.kind = tap_kind::tcx;
			tap.ifindex = ifindex;
			tap.direction = hook == bpf_tcx_ingress ? "ingress" : "egress";
			tap.prog_id = id;
			taps.push_back(std::move(tap));
		}
	}
	return true;
}

// Each link's ties, from the (ifindex, index) pairs met, sorted by link.
std::vector<link_tc_ties> gather_ties(std::vector<link_tie> &blocks, std::vector<link_tie> &mirred)
{
	std::vector<link_tc_ties> ties;
	for (auto *pairs : {&blocks, &mirred}) {
		std::sort(pairs->begin(), pairs->end());
		pairs->erase(std::unique(pairs->begin(), pairs->end()), pairs->end());
	}
	auto tie_of = [&ties](int ifindex) -> link_tc_ties & {
		auto at = std::lower_bound(ties.begin(), ties.end(), ifindex,
		                           [](const link_tc_ties &t, int key) { return t.ifindex < key; });
		if (at == ties.end() || at->ifindex != ifindex)
			at = ties.insert(at, link_tc_ties{ifindex, {}, {}});
		return *at;
	};
	for (const auto &[ifindex, block] : blocks)
		tie_of(ifindex).blocks.push_back(block);
	for (const auto &[ifindex, action] : mirred)
		tie_of(ifindex).mirred_actions.push_back(action);
	return ties;
}

// The filters of the links of some (every link when null) and, unless
// tcx_of is null, their XDP and tcx programs.
std::vector<link_tap> read_tc(const std::vector<net_link> &links, const std::vector<int> *some,
                              const tcx_hooks *tcx_of, std::vector<link_tc_ties> *ties)
{
	filter_walk walk{links, {}, {}, {}};
	std::vector<link_tie> blocks;
	for (const filter_parent &at : read_filter_parents(some, blocks)) {
		tcmsg filters{};
		filters.tcm_ifindex = at.ifindex;
		filters.tcm_parent = at.parent;
		netlink_message request = tc_request(RTM_GETTFILTER, NLM_F_REQUEST | NLM_F_DUMP, filters);
		size_t before = walk.taps.size();
		size_t u32_before = walk.u32.size();
		size_t mirred_before = walk.mirred.size();
		auto read = [&at, &walk](const nlmsghdr *message) { return read_filter(message, at, walk); };
		auto restart = [&] {
			walk.taps.resize(before);
			walk.u32.resize(u32_before);
			walk.mirred.resize(mirred_before);
		};
		if (netlink_dump(NETLINK_ROUTE, request, restart, read) < 0) {
			// A link gone meanwhile has nothing left to tap.
			if (errno != ENODEV && errno != EINVAL)
				say_filters_miss("RTM_GETTFILTER");
			restart();
		}
	}
	if (ties != nullptr)
		*ties = gather_ties(blocks, walk.mirred);
	if (tcx_of == nullptr)
		return {};
	keep_u32_entries_once(walk);
	for (const net_link &link : links) {
		if (link.xdp_prog_id == 0 || !among(some, link.ifindex))
			continue;
		link_tap tap;
		tap.kind = tap_kind::xdp;
		tap.ifindex = link.ifindex;
		tap.mode = link.xdp_mode;
		tap.prog_id = link.xdp_prog_id;
		walk.taps.push_back(std::move(tap));
	}
	// The host's list of links names the tcx hooks in use, by ifindex in
	// their own namespaces; those links are asked here, every link only when
	// a program may sit on a hook without a link, and none when the list
	// could not be read (only real root may ask, as it may read the list).
	(void)std::all_of(links.begin(), links.end(), [&walk, tcx_of, some](const net_link &link) {
		if (!among(some, link.ifindex) ||
		    (!tcx_of->every_link &&
		     !std::binary_search(tcx_of->ifindexes.begin(), tcx_of->ifindexes.end(), link.ifindex)))
			return true;
		return read_tcx(link.ifindex, walk.taps);
	});
	std::stable_sort(walk.taps.begin(), walk.taps.end(),
	                 [](const link_tap &a, const link_tap &b) { return a.ifindex < b.ifindex; });
	return std::move(walk.taps);
}

} // namespace

std::vector<link_tap> read_tc_taps(const std::vector<net_link> &links, const tcx_hooks &tcx_of,
                                   std::vector<link_tc_ties> *ties)
{
	return read_tc(links, nullptr, &tcx_of, ties);
}

std::vector<link_tap> read_link_tc_taps(const std::vector<net_link> &links, const std::vector<int> &some,
                                        std::vector<link_tc_ties> &ties)
{
	tcx_hooks every_link{true, {}};
	return read_tc(links, &some, &every_link, &ties);
}

std::vector<link_tc_ties> read_tc_ties(const std::vector<net_link> &links)
{
	std::vector<link_tc_ties> ties;
	read_tc(links, nullptr, nullptr, &ties);
	return ties;
}
