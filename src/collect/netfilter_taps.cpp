#include "collect/netfilter_taps.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nf_tables_compat.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_log.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink_diag.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <linux/sock_diag.h>
#include <string_view>
#include <sys/socket.h>
#include <utility>

#include "diagnostics.h"
#include "netlink.h"
#include "unique_fd.h"

namespace {

// How many times the rules and chains are read again when the ruleset
// changed between the two dumps.
constexpr int view_attempts = 8;

// A tap as its rule shows it, before its chain tells which links it is on.
struct rule_tap {
	unsigned family = 0;
	std::string table, chain;
	link_tap tap;
};

struct hooked_chain {
	unsigned family = 0;
	std::string table, chain;
	std::vector<std::string> devices;
};

// nftables writes these in network order.
unsigned long be32(const nlattr *attribute, unsigned long fallback)
{
	return attribute == nullptr ? fallback
	                            : ntohl(static_cast<uint32_t>(netlink_u32(attribute, 0)));
}

unsigned be16(const nlattr *attribute, unsigned fallback)
{
	return attribute == nullptr ? fallback
	                            : ntohs(static_cast<uint16_t>(netlink_u16(attribute, 0)));
}

// The 16 bits of the ruleset's generation that each nftables reply carries
// (nfgenmsg.res_id), so that two dumps can be told to show one ruleset.
unsigned reply_generation(const nlmsghdr *message)
{
	return ntohs(static_cast<const nfgenmsg *>(NLMSG_DATA(message))->res_id);
}

// A dump of the whole ruleset, or with table, of that table's family, the
// kernel keeping that table's alone where it can (rules; chains are kept by
// family only, and told by table here).
int nftables_dump(unsigned message_type, const nft_table *table, restart_handler restart, message_handler handle)
{
	nfgenmsg generation{};
	generation.nfgen_family = static_cast<uint8_t>(table == nullptr ? AF_UNSPEC : table->family);
	generation.version = NFNETLINK_V0;
	netlink_message request =
		make_dump_request(static_cast<uint16_t>((NFNL_SUBSYS_NFTABLES << 8) | message_type), generation);
	// NFTA_RULE_TABLE and NFTA_CHAIN_TABLE are one attribute number.
	if (table != nullptr)
		request.put_string(NFTA_RULE_TABLE, table->name.c_str());
	return netlink_dump(NETLINK_NETFILTER, request, restart, handle);
}

unsigned message_family(const nlmsghdr *message)
{
	return static_cast<const nfgenmsg *>(NLMSG_DATA(message))->nfgen_family;
}

bool is_nftables(const nlmsghdr *message, unsigned message_type)
{
	return message->nlmsg_type == ((NFNL_SUBSYS_NFTABLES << 8) | message_type) &&
	       message->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg));
}

std::optional<std::string> link_name(const std::vector<net_link> &links, unsigned long ifindex)
{
	const net_link *link = find_link(links, static_cast<int>(ifindex));
	if (link == nullptr)
		return std::nullopt;
	return link->name;
}

// The gateway of an xt TEE target, as inet_ntop writes it for the rule's
// family; the blob is struct xt_tee_tginfo, whose address comes first.
std::string tee_gateway(const nlattr *info, unsigned family)
{
	if (info == nullptr || netlink_payload_size(info) < 16)
		return {};
	char text[INET6_ADDRSTRLEN] = "";
	int address_family = family == NFPROTO_IPV6 ? AF_INET6 : AF_INET;
	if (inet_ntop(address_family, netlink_payload(info), text, sizeof text) == nullptr)
		return {};
	return text;
}

// The first field of the xt blob at offset, host order: NFQUEUE's queuenum
// heads every revision of xt_NFQ_info; NFLOG's group follows its u32 len.
unsigned xt_u16(const nlattr *info, size_t offset)
{
	uint16_t value = 0;
	if (info == nullptr || netlink_payload_size(info) < offset + sizeof value)
		return 0;
	memcpy(&value, static_cast<const char *>(netlink_payload(info)) + offset, sizeof value);
	return value;
}

// What an xt target hands on, when it is one that does.
std::optional<link_tap> xt_target_tap(const nlattr *data, unsigned family)
{
	const nlattr *target[NFTA_TARGET_MAX + 1];
	netlink_nested(data, target, NFTA_TARGET_MAX);
	std::string name;
	netlink_string(target[NFTA_TARGET_NAME], 32, name);
	link_tap tap;
	if (name == "TEE") {
		tap.kind = tap_kind::xt_tee;
		tap.gateway = tee_gateway(target[NFTA_TARGET_INFO], family);
	} else if (name == "NFQUEUE") {
		tap.kind = tap_kind::nfqueue;
		tap.group = xt_u16(target[NFTA_TARGET_INFO], 0);
	} else if (name == "NFLOG") {
		tap.kind = tap_kind::nflog;
		tap.group = xt_u16(target[NFTA_TARGET_INFO], sizeof(uint32_t));
	} else {
		return std::nullopt;
	}
	return tap;
}

// What registers hold, as immediates loaded them: a link's ifindex, or an
// address, whose bytes are kept as they are.
struct loaded_register {
	unsigned long number; // cppcheck-suppress unusedStructMember
	unsigned long value;
	std::string bytes;
};
using loaded_registers = std::vector<loaded_register>;

void load_register(loaded_registers &registers, const nlattr *data)
{
	const nlattr *immediate[NFTA_IMMEDIATE_MAX + 1];
	netlink_nested(data, immediate, NFTA_IMMEDIATE_MAX);
	const nlattr *value[NFTA_DATA_MAX + 1];
	netlink_nested(immediate[NFTA_IMMEDIATE_DATA], value, NFTA_DATA_MAX);
	if (immediate[NFTA_IMMEDIATE_DREG] == nullptr || value[NFTA_DATA_VALUE] == nullptr)
		return;
	unsigned long number = be32(immediate[NFTA_IMMEDIATE_DREG], 0);
	std::erase_if(registers, [number](const auto &held) { return held.number == number; });
	// An address is at most 16 bytes, the largest register.
	size_t size = std::min<size_t>(netlink_payload_size(value[NFTA_DATA_VALUE]), 16);
	registers.push_back({number, netlink_u32(value[NFTA_DATA_VALUE], 0),
	                     std::string(static_cast<const char *>(netlink_payload(value[NFTA_DATA_VALUE])), size)});
}

const loaded_register *loaded_from(const loaded_registers &registers, const nlattr *source)
{
	if (source == nullptr)
		return nullptr;
	unsigned long number = be32(source, 0);
	auto value = std::find_if(registers.begin(), registers.end(),
	                          [number](const auto &held) { return held.number == number; });
	return value == registers.end() ? nullptr : &*value;
}

std::optional<unsigned long> loaded(const loaded_registers &registers, const nlattr *source)
{
	const loaded_register *value = loaded_from(registers, source);
	if (value == nullptr)
		return std::nullopt;
	return value->value;
}

// The link the namespace's route to address (4 or 16 bytes) leaves by, as
// the kernel's route lookup answers; 0 when there is none.
int route_link(const std::string &address)
{
	rtmsg route{};
	route.rtm_family = address.size() == 4 ? AF_INET : AF_INET6;
	route.rtm_dst_len = static_cast<unsigned char>(address.size() * 8);
	netlink_message request(RTM_GETROUTE, NLM_F_REQUEST);
	request.put_header(route);
	request.put(RTA_DST, address.data(), address.size());
	int ifindex = 0;
	auto read = [&ifindex](const nlmsghdr *message) {
		if (message->nlmsg_type != RTM_NEWROUTE || message->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
			return 0;
		const nlattr *attributes[RTA_MAX + 1];
		netlink_message_attributes(message, sizeof(rtmsg), attributes, RTA_MAX);
		ifindex = static_cast<int>(netlink_u32(attributes[RTA_OIF], 0));
		return 0;
	};
	// No route (ENETUNREACH, EHOSTUNREACH) is the answer for that address.
	if (netlink_ask(NETLINK_ROUTE, request, read) < 0)
		return 0;
	return ifindex;
}

link_tap copy_tap(bool dup, const nlattr *data, const loaded_registers &registers,
                  const std::vector<net_link> &links)
{
	constexpr unsigned most = NFTA_DUP_MAX > NFTA_FWD_MAX ? NFTA_DUP_MAX : NFTA_FWD_MAX;
	const nlattr *copy[most + 1];
	netlink_nested(data, copy, most);
	link_tap tap;
	tap.kind = dup ? tap_kind::nft_dup : tap_kind::nft_fwd;
	unsigned device = dup ? static_cast<unsigned>(NFTA_DUP_SREG_DEV)
	                      : static_cast<unsigned>(NFTA_FWD_SREG_DEV);
	std::optional<unsigned long> ifindex = loaded(registers, copy[device]);
	if (ifindex)
		tap.target = link_name(links, *ifindex);
	// A dup to an address alone is routed as the host routes it.
	const loaded_register *address = dup ? loaded_from(registers, copy[NFTA_DUP_SREG_ADDR]) : nullptr;
	if (address != nullptr && (address->bytes.size() == 4 || address->bytes.size() == 16)) {
		char text[INET6_ADDRSTRLEN];
		if (inet_ntop(address->bytes.size() == 4 ? AF_INET : AF_INET6, address->bytes.data(), text,
		              sizeof text) != nullptr)
			tap.address = text;
		// Its route is asked for once the rules are read.
		tap.routed = !ifindex;
	}
	return tap;
}

std::optional<link_tap> group_tap(tap_kind kind, const nlattr *data)
{
	link_tap tap;
	tap.kind = kind;
	if (kind == tap_kind::nflog) {
		const nlattr *log[NFTA_LOG_MAX + 1];
		netlink_nested(data, log, NFTA_LOG_MAX);
		// Without a group it writes to the kernel's log alone.
		if (log[NFTA_LOG_GROUP] == nullptr)
			return std::nullopt;
		tap.group = be16(log[NFTA_LOG_GROUP], 0);
	} else {
		const nlattr *queue[NFTA_QUEUE_MAX + 1];
		netlink_nested(data, queue, NFTA_QUEUE_MAX);
		tap.group = be16(queue[NFTA_QUEUE_NUM], 0);
	}
	return tap;
}

// The taps of one rule's expressions: a device a dup or fwd sends to is the
// value an immediate loaded into its register before it.
void add_rule_taps(std::vector<rule_tap> &taps, const nlmsghdr *message,
                   const std::vector<net_link> &links)
{
	if (!is_nftables(message, NFT_MSG_NEWRULE))
		return;
	const nlattr *rule[NFTA_RULE_MAX + 1];
	netlink_message_attributes(message, sizeof(nfgenmsg), rule, NFTA_RULE_MAX);
	rule_tap place;
	place.family = message_family(message);
	netlink_string(rule[NFTA_RULE_TABLE], NFT_TABLE_MAXNAMELEN, place.table);
	netlink_string(rule[NFTA_RULE_CHAIN], NFT_CHAIN_MAXNAMELEN, place.chain);
	loaded_registers registers;
	netlink_each_nested(rule[NFTA_RULE_EXPRESSIONS], [&](const nlattr *element) {
		const nlattr *expression[NFTA_EXPR_MAX + 1];
		netlink_nested(element, expression, NFTA_EXPR_MAX);
		std::string name;
		netlink_string(expression[NFTA_EXPR_NAME], 32, name);
		const nlattr *data = expression[NFTA_EXPR_DATA];
		std::optional<link_tap> tap;
		if (name == "immediate")
			load_register(registers, data);
		else if (name == "dup" || name == "fwd")
			tap = copy_tap(name == "dup", data, registers, links);
		else if (name == "log")
			tap = group_tap(tap_kind::nflog, data);
		else if (name == "queue")
			tap = group_tap(tap_kind::nfqueue, data);
		else if (name == "target")
			tap = xt_target_tap(data, place.family);
		if (!tap)
			return;
		rule_tap &found = taps.emplace_back(place);
		found.tap = std::move(*tap);
		found.tap.table = place.table;
		found.tap.chain = place.chain;
		found.tap.family = static_cast<int>(place.family);
	});
}

void add_chain(std::vector<hooked_chain> &chains, const nlmsghdr *message)
{
	if (!is_nftables(message, NFT_MSG_NEWCHAIN))
		return;
	const nlattr *chain[NFTA_CHAIN_MAX + 1];
	netlink_message_attributes(message, sizeof(nfgenmsg), chain, NFTA_CHAIN_MAX);
	const nlattr *hook[NFTA_HOOK_MAX + 1];
	netlink_nested(chain[NFTA_CHAIN_HOOK], hook, NFTA_HOOK_MAX);
	if (hook[NFTA_HOOK_DEV] == nullptr && hook[NFTA_HOOK_DEVS] == nullptr)
		return;
	hooked_chain &hooked = chains.emplace_back();
	hooked.family = message_family(message);
	netlink_string(chain[NFTA_CHAIN_TABLE], NFT_TABLE_MAXNAMELEN, hooked.table);
	netlink_string(chain[NFTA_CHAIN_NAME], NFT_CHAIN_MAXNAMELEN, hooked.chain);
	if (hook[NFTA_HOOK_DEV] != nullptr)
		netlink_string(hook[NFTA_HOOK_DEV], IFNAMSIZ, hooked.devices.emplace_back());
	netlink_each_nested(hook[NFTA_HOOK_DEVS], [&hooked](const nlattr *device) {
		std::string name;
		netlink_string(device, IFNAMSIZ, name);
		if (std::find(hooked.devices.begin(), hooked.devices.end(), name) == hooked.devices.end())
			hooked.devices.push_back(std::move(name));
	});
}

// One dump of the ruleset (or of table) into collected, after what it holds;
// the generation its replies carried is noted in generations (none when it
// had none). 0, or -1 with errno.
template <class Collect>
int dump_of(unsigned message_type, const nft_table *table, Collect &collected, std::vector<unsigned> &generations)
{
	size_t before = generations.size();
	size_t held = collected.size();
	auto restart = [&] {
		collected.resize(held);
		generations.resize(before);
	};
	auto add = [&](const nlmsghdr *message) {
		if (message->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg)) &&
		    (message->nlmsg_type >> 8) == NFNL_SUBSYS_NFTABLES &&
		    (generations.size() == before || generations.back() != reply_generation(message)))
			generations.push_back(reply_generation(message));
		collected.add(message, table);
		return 0;
	};
	restart();
	return nftables_dump(message_type, table, restart, add);
}

// Whether every reply of the dumps came from one generation of the ruleset.
bool one_generation(const std::vector<unsigned> &generations)
{
	return std::all_of(generations.begin(), generations.end(),
	                   [&generations](unsigned seen) { return seen == generations.front(); });
}

bool of_table(unsigned family, const std::string &name, const nft_table *table)
{
	return table == nullptr || (family == table->family && name == table->name);
}

struct rule_dump {
	const std::vector<net_link> *links;
	std::vector<rule_tap> taps;
	size_t size() const { return taps.size(); }
	void resize(size_t size) { taps.resize(size); }
	void add(const nlmsghdr *message, const nft_table *table)
	{
		size_t before = taps.size();
		add_rule_taps(taps, message, *links);
		if (taps.size() > before && !of_table(taps.back().family, taps.back().table, table))
			taps.resize(before);
	}
};

struct chain_dump {
	std::vector<hooked_chain> chains;
	size_t size() const { return chains.size(); }
	void resize(size_t size) { chains.resize(size); }
	void add(const nlmsghdr *message, const nft_table *table)
	{
		size_t before = chains.size();
		add_chain(chains, message);
		if (chains.size() > before && !of_table(chains.back().family, chains.back().table, table))
			chains.resize(before);
	}
};

struct table_dump {
	std::vector<nft_table> tables;
	size_t size() const { return tables.size(); }
	void resize(size_t size) { tables.resize(size); }
	void add(const nlmsghdr *message, const nft_table * /*table*/)
	{
		if (!is_nftables(message, NFT_MSG_NEWTABLE))
			return;
		const nlattr *table[NFTA_TABLE_MAX + 1];
		netlink_message_attributes(message, sizeof(nfgenmsg), table, NFTA_TABLE_MAX);
		nft_table &found = tables.emplace_back();
		found.family = message_family(message);
		netlink_string(table[NFTA_TABLE_NAME], NFT_TABLE_MAXNAMELEN, found.name);
	}
};

// Whether the dump could be read; a kernel without nf_tables has no rules.
bool readable(int status, const char *request)
{
	if (status == 0)
		return true;
	if (errno == EPROTONOSUPPORT || errno == ENOENT)
		return false;
	// Said once a run, however many namespaces refuse.
	say_note_once("netfilter rules",
	              "sniffwatch: netfilter rules cannot be read (" + with_error(request, errno) + ")");
	return false;
}

// A group's receiver as the kernel lists it under /proc/net/netfilter.
struct group_receiver {
	unsigned group = 0;
	unsigned long portid = 0;
	unsigned copy_mode = 0;
	unsigned long copy_range = 0;
};

// nfnetlink_log's lines are "group portid qlen copy_mode copy_range ...",
// nfnetlink_queue's "queue portid total copy_mode copy_range ...": the
// same first five fields.
std::vector<group_receiver> read_group_receivers(const char *path)
{
	std::vector<group_receiver> receivers;
	FILE *file = fopen(path, "re");
	if (file == nullptr)
		return receivers;
	char line[256];
	while (fgets(line, sizeof line, file) != nullptr) {
		unsigned long fields[5];
		const char *at = line;
		size_t read = 0;
		for (; read < 5; read++) {
			char *end;
			fields[read] = strtoul(at, &end, 10);
			if (end == at)
				break;
			at = end;
		}
		if (read == 5)
			receivers.push_back(group_receiver{static_cast<unsigned>(fields[0]), fields[1],
			                                   static_cast<unsigned>(fields[3]), fields[4]});
	}
	fclose(file);
	return receivers;
}

// The inodes of the namespace's nfnetlink sockets, by portid.
std::vector<std::pair<unsigned long, unsigned long long>> netfilter_socket_inodes()
{
	netlink_diag_req netlink{};
	netlink.sdiag_family = AF_NETLINK;
	netlink.sdiag_protocol = NETLINK_NETFILTER;
	netlink_message request = make_dump_request(SOCK_DIAG_BY_FAMILY, netlink);
	std::vector<std::pair<unsigned long, unsigned long long>> inodes;
	auto add = [&inodes](const nlmsghdr *message) {
		if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
		    message->nlmsg_len < NLMSG_LENGTH(sizeof(netlink_diag_msg)))
			return 0;
		const auto *socket = static_cast<const netlink_diag_msg *>(NLMSG_DATA(message));
		inodes.emplace_back(socket->ndiag_portid, socket->ndiag_ino);
		return 0;
	};
	if (netlink_dump(NETLINK_SOCK_DIAG, request, [&inodes] { inodes.clear(); }, add) < 0)
		inodes.clear();
	return inodes;
}

// Whether a group's copies carry whole frames: only a receiver that asked
// for packets with room for some says no; none, or one not seen, may.
bool hands_on_frames(const group_receiver *receiver, unsigned copy_packet)
{
	if (receiver == nullptr)
		return true;
	return receiver->copy_mode == copy_packet && receiver->copy_range > 0;
}

void add_receivers(std::vector<rule_tap> &taps)
{
	bool any = std::any_of(taps.begin(), taps.end(), [](const rule_tap &found) {
		return found.tap.kind == tap_kind::nflog || found.tap.kind == tap_kind::nfqueue;
	});
	if (!any)
		return;
	std::vector<group_receiver> logs = read_group_receivers("/proc/net/netfilter/nfnetlink_log");
	std::vector<group_receiver> queues =
		read_group_receivers("/proc/net/netfilter/nfnetlink_queue");
	std::vector<std::pair<unsigned long, unsigned long long>> inodes;
	if (!logs.empty() || !queues.empty())
		inodes = netfilter_socket_inodes();
	for (rule_tap &found : taps) {
		link_tap &tap = found.tap;
		if (tap.kind != tap_kind::nflog && tap.kind != tap_kind::nfqueue)
			continue;
		const std::vector<group_receiver> &of_kind = tap.kind == tap_kind::nflog ? logs : queues;
		auto receiver = std::find_if(of_kind.begin(), of_kind.end(),
		                             [&tap](const group_receiver &r) { return r.group == tap.group; });
		const group_receiver *seen = receiver == of_kind.end() ? nullptr : &*receiver;
		tap.traffic = hands_on_frames(seen, tap.kind == tap_kind::nflog
		                                            ? static_cast<unsigned>(NFULNL_COPY_PACKET)
		                                            : static_cast<unsigned>(NFQNL_COPY_PACKET));
		if (seen == nullptr)
			continue;
		for (const auto &[portid, inode] : inodes)
			if (portid == seen->portid)
				tap.receiver_inodes.push_back(inode);
		std::sort(tap.receiver_inodes.begin(), tap.receiver_inodes.end());
	}
}

// A copy sent to an address with no device leaves by the link the route to
// that address takes.
void name_routed_targets(std::vector<rule_tap> &taps, const std::vector<net_link> &links)
{
	for (rule_tap &found : taps) {
		unsigned char bytes[16];
		link_tap &tap = found.tap;
		if (!tap.routed)
			continue;
		bool v4 = inet_pton(AF_INET, tap.address.c_str(), bytes) == 1;
		if (!v4 && inet_pton(AF_INET6, tap.address.c_str(), bytes) != 1)
			continue;
		if (int out = route_link(std::string(reinterpret_cast<char *>(bytes), v4 ? 4 : 16)); out != 0)
			tap.target = link_name(links, static_cast<unsigned long>(out));
	}
}

// The rules and the chains that hook them, of one ruleset: read again when
// it changed between the dumps. False when they cannot be read (said); no
// chain is read when there is no rule that taps.
bool read_ruleset(rule_dump &rules, chain_dump &chains, const std::vector<const nft_table *> &tables)
{
	for (int attempt = 1;; attempt++) {
		std::vector<unsigned> generations;
		rules.resize(0);
		chains.resize(0);
		// A table deleted since it was named has nothing left.
		auto read = [&](unsigned type, const nft_table *table, auto &collected, const char *request) {
			int status = dump_of(type, table, collected, generations);
			return (status < 0 && table != nullptr && errno == ENOENT) || readable(status, request);
		};
		for (const nft_table *table : tables)
			if (!read(NFT_MSG_GETRULE, table, rules, "NFT_MSG_GETRULE"))
				return false;
		if (rules.taps.empty())
			return true;
		for (const nft_table *table : tables)
			if (!read(NFT_MSG_GETCHAIN, table, chains, "NFT_MSG_GETCHAIN"))
				return false;
		if (one_generation(generations))
			return true;
		if (attempt == view_attempts) {
			errno = EINTR;
			readable(-1, "NFT_MSG_GETCHAIN");
			return false;
		}
	}
}

} // namespace

std::vector<link_tap> read_netfilter_taps(const std::vector<net_link> &links, const std::vector<nft_table> *some)
{
	rule_dump rules{&links, {}};
	chain_dump chains;
	std::vector<const nft_table *> tables{nullptr};
	if (some != nullptr) {
		tables.resize(some->size());
		std::transform(some->begin(), some->end(), tables.begin(), [](const nft_table &table) { return &table; });
	}
	if (!read_ruleset(rules, chains, tables) || rules.taps.empty())
		return {};
	add_receivers(rules.taps);
	name_routed_targets(rules.taps, links);

	std::vector<link_tap> taps;
	for (rule_tap &found : rules.taps) {
		auto hooked = std::find_if(chains.chains.begin(), chains.chains.end(),
		                           [&found](const hooked_chain &chain) {
			                           return chain.family == found.family &&
			                                  chain.table == found.table &&
			                                  chain.chain == found.chain;
		                           });
		if (hooked == chains.chains.end()) {
			taps.push_back(std::move(found.tap));
			continue;
		}
		for (const std::string &device : hooked->devices) {
			auto link = std::find_if(links.begin(), links.end(),
			                         [&device](const net_link &l) { return l.name == device; });
			// A chain may name a device that is not there: it copies nothing.
			if (link == links.end())
				continue;
			link_tap &tap = taps.emplace_back(found.tap);
			tap.ifindex = link->ifindex;
		}
	}
	return taps;
}

std::optional<std::vector<nft_table>> read_nft_tables()
{
	table_dump tables;
	std::vector<unsigned> generations;
	if (!readable(dump_of(NFT_MSG_GETTABLE, nullptr, tables, generations), "NFT_MSG_GETTABLE"))
		return std::nullopt;
	return std::move(tables.tables);
}
