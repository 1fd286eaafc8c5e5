#include "collect/filter_paths.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <bitset>
#include <cstdio>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace {

// Where the frame's fields are, from its Ethernet header as the filter sees
// it after the kernel has taken a VLAN tag off.
constexpr size_t ethertype_at = 12;
constexpr size_t network_at = ETH_HLEN;
constexpr size_t ipv4_protocol_at = network_at + 9;
constexpr size_t ipv4_fragment_at = network_at + 6;
constexpr size_t ipv4_source_at = network_at + 12;
constexpr size_t ipv4_destination_at = network_at + 16;
constexpr size_t ipv6_next_at = network_at + 6;
constexpr size_t ipv6_source_at = network_at + 8;
constexpr size_t ipv6_destination_at = network_at + 24;
constexpr size_t ipv6_payload_at = network_at + 40;

// The longest frame a packet socket is handed: an IPv4 datagram's limit with
// its link header; GRO's larger ones do not make a filter keep more.
constexpr uint32_t longest_frame = 65535 + ETH_HLEN;

// What one judgement may spend: instructions stepped over every path, paths
// begun, and values tried when solving one path's constraints.
constexpr unsigned long step_budget = 100000;
constexpr unsigned long path_budget = 4096;
constexpr unsigned long solve_budget = 20000;

// The words beside the frame, each a run of byte variables after the
// frame's own (whose variable is their offset).
constexpr uint32_t word_base = 1U << 20;
constexpr uint32_t mark_var = word_base;
constexpr uint32_t queue_var = word_base + 4;
constexpr uint32_t rxhash_var = word_base + 8;
constexpr uint32_t cpu_var = word_base + 12;
constexpr uint32_t tci_var = word_base + 16;
constexpr uint32_t ifindex_var = word_base + 20;
constexpr uint32_t random_base = word_base + 24; // 4 bytes a load
constexpr unsigned max_random = 64;

// What a socket without a filter runs, as it were.
constexpr std::array<sock_filter, 1> keep_all = {{{BPF_RET | BPF_K, 0, 0, 0xffffffffU}}};

enum class node_kind : uint8_t { constant, field, length, alu };

// An expression over the frame: a constant, n bytes from variable var on
// (big-endian), the frame's length, or an operation of two expressions.
struct node {
	node_kind kind = node_kind::constant;
	uint16_t op = 0;
	uint32_t k = 0;   // constant; field: bytes
	uint32_t var = 0; // field
	uint32_t a = 0;
	uint32_t b = 0;
	uint32_t depth = 0;
};

// How deep an expression is followed: the walks over it recurse, and no
// filter a compiler writes computes a value in more steps.
constexpr uint32_t deepest_expression = 64;

enum class relation : uint8_t { eq, gt, ge, set };

// lhs relation rhs is truth.
struct atom {
	uint32_t lhs = 0, rhs = 0;
	relation rel = relation::eq;
	bool truth = true;
};

using byte_set = std::bitset<256>;

struct domain {
	uint32_t var;
	byte_set values;
};

enum class vlan_state : uint8_t { open, untagged, tagged_8021q, tagged_8021ad };

struct path {
	size_t pc = 0;
	uint32_t a = 0, x = 0; // nodes
	std::array<uint32_t, BPF_MEMWORDS> scratch{};
	std::vector<domain> domains; // by var; a var not here may be any byte
	uint32_t length_low = ETH_HLEN, length_high = longest_frame;
	std::vector<atom> pending; // those not taken into the domains
	int pkt_type = -1;         // once a load asked for it
	vlan_state vlan = vlan_state::open;
	unsigned random_loads = 0;
	bool protocol_loaded = false;
};

uint32_t alu_value(uint16_t op, uint32_t a, uint32_t b)
{
	switch (op) {
	case BPF_ADD:
		return a + b;
	case BPF_SUB:
		return a - b;
	case BPF_MUL:
		return a * b;
	case BPF_DIV:
		return b == 0 ? 0 : a / b;
	case BPF_MOD:
		return b == 0 ? 0 : a % b;
	case BPF_AND:
		return a & b;
	case BPF_OR:
		return a | b;
	case BPF_XOR:
		return a ^ b;
	case BPF_LSH:
		return b >= 32 ? 0 : a << b;
	case BPF_RSH:
		return b >= 32 ? 0 : a >> b;
	default: // BPF_NEG, with b unused
		return 0U - a;
	}
}

bool related(relation rel, uint32_t a, uint32_t b)
{
	switch (rel) {
	case relation::eq:
		return a == b;
	case relation::gt:
		return a > b;
	case relation::ge:
		return a >= b;
	case relation::set:
		return (a & b) != 0;
	}
	return false;
}

const domain *find_domain(const path &p, uint32_t var)
{
	auto at = std::lower_bound(p.domains.begin(), p.domains.end(), var,
	                           [](const domain &d, uint32_t v) { return d.var < v; });
	return at != p.domains.end() && at->var == var ? &*at : nullptr;
}

byte_set &domain_of(path &p, uint32_t var)
{
	auto at = std::lower_bound(p.domains.begin(), p.domains.end(), var,
	                           [](const domain &d, uint32_t v) { return d.var < v; });
	if (at == p.domains.end() || at->var != var)
		at = p.domains.insert(at, domain{var, byte_set{}.set()});
	return at->values;
}

std::optional<uint8_t> single_value(const byte_set &values)
{
	if (values.count() != 1)
		return std::nullopt;
	return static_cast<uint8_t>(values._Find_first());
}

uint32_t read_be(std::span<const unsigned char> frame, size_t at, size_t bytes)
{
	uint32_t value = 0;
	for (size_t i = 0; i < bytes; i++)
		value = value << 8 | frame[at + i];
	return value;
}

unsigned highest(const byte_set &values)
{
	for (unsigned v = 256; v-- > 0;)
		if (values.test(v))
			return v;
	return 0;
}

// The bytes whose bits under mask are want's.
byte_set matching(uint8_t mask, uint8_t want)
{
	byte_set values;
	const unsigned fixed = want & mask;
	const unsigned open = 0xffU & ~unsigned{mask};
	// Every subset of the open bits, open itself first and last.
	unsigned sub = open;
	do {
		values.set(fixed | sub);
		sub = (sub - 1) & open;
	} while (sub != open);
	return values;
}

struct analysis {
	std::span<const sock_filter> program;
	unsigned protocol;
	int ifindex;
	size_t view_at; // where the socket's view starts in the frame
	std::vector<node> nodes;
	unsigned long steps = 0, paths = 0;
	bool over_budget = false;
	bool too_deep = false; // the path being followed computed past deepest_expression
	std::string unjudged;  // why a path could not be followed, when one could not

	uint32_t add(node n)
	{
		nodes.push_back(n);
		return static_cast<uint32_t>(nodes.size() - 1);
	}
	uint32_t constant(uint32_t k) { return add({node_kind::constant, 0, k, 0, 0, 0, 0}); }
	uint32_t field(uint32_t var, uint32_t bytes) { return add({node_kind::field, 0, bytes, var, 0, 0, 0}); }
	uint32_t length_node() { return add({node_kind::length, 0, 0, 0, 0, 0, 0}); }
	uint32_t operation(uint16_t op, uint32_t a, uint32_t b)
	{
		if (nodes[a].kind == node_kind::constant && nodes[b].kind == node_kind::constant)
			return constant(alu_value(op, nodes[a].k, nodes[b].k));
		uint32_t depth = 1 + std::max(nodes[a].depth, nodes[b].depth);
		if (depth > deepest_expression) {
			too_deep = true;
			unjudged = "a value computed in more steps than are followed";
		}
		return add({node_kind::alu, op, 0, 0, a, b, depth});
	}
	bool is_constant(uint32_t n) const { return nodes[n].kind == node_kind::constant; }
};

// The byte a variable holds under an assignment: chosen, else its domain's
// only value, else nullopt.
std::optional<uint8_t> byte_value(const path &p, const std::vector<std::pair<uint32_t, uint8_t>> *chosen,
                                  uint32_t var)
{
	if (chosen != nullptr)
		for (const auto &[v, value] : *chosen)
			if (v == var)
				return value;
	if (const domain *d = find_domain(p, var))
		return single_value(d->values);
	return std::nullopt;
}

// The value of an expression where every variable it reads is known.
// NOLINTNEXTLINE(misc-no-recursion): as deep as the expression, at most deepest_expression
std::optional<uint32_t> evaluate(const analysis &an, uint32_t n, const path &p,
                                 const std::vector<std::pair<uint32_t, uint8_t>> *chosen,
                                 std::optional<uint32_t> length)
{
	const node &e = an.nodes[n];
	switch (e.kind) {
	case node_kind::constant:
		return e.k;
	case node_kind::length:
		if (!length && p.length_low == p.length_high)
			return p.length_low;
		return length;
	case node_kind::field: {
		uint32_t value = 0;
		for (uint32_t i = 0; i < e.k; i++) {
			std::optional<uint8_t> b = byte_value(p, chosen, e.var + i);
			if (!b)
				return std::nullopt;
			value = value << 8 | *b;
		}
		return value;
	}
	case node_kind::alu: {
		std::optional<uint32_t> a = evaluate(an, e.a, p, chosen, length);
		std::optional<uint32_t> b = evaluate(an, e.b, p, chosen, length);
		if (!a || !b)
			return std::nullopt;
		return alu_value(e.op, *a, *b);
	}
	}
	return std::nullopt;
}

// The variables an expression reads that hold no single value yet (the
// length as length_var).
constexpr uint32_t length_var = 0xffffffffU;

// NOLINTNEXTLINE(misc-no-recursion): as deep as the expression, at most deepest_expression
void unresolved(const analysis &an, uint32_t n, const path &p, std::vector<uint32_t> &vars)
{
	const node &e = an.nodes[n];
	switch (e.kind) {
	case node_kind::constant:
		return;
	case node_kind::length:
		if (p.length_low != p.length_high &&
		    std::find(vars.begin(), vars.end(), length_var) == vars.end())
			vars.push_back(length_var);
		return;
	case node_kind::field:
		for (uint32_t i = 0; i < e.k; i++) {
			const domain *d = find_domain(p, e.var + i);
			if ((d == nullptr || d->values.count() != 1) &&
			    std::find(vars.begin(), vars.end(), e.var + i) == vars.end())
				vars.push_back(e.var + i);
		}
		return;
	case node_kind::alu:
		unresolved(an, e.a, p, vars);
		unresolved(an, e.b, p, vars);
		return;
	}
}

bool holds(const analysis &an, const atom &c, const path &p,
           const std::vector<std::pair<uint32_t, uint8_t>> *chosen, std::optional<uint32_t> length,
           bool &known)
{
	std::optional<uint32_t> l = evaluate(an, c.lhs, p, chosen, length);
	std::optional<uint32_t> r = evaluate(an, c.rhs, p, chosen, length);
	known = l && r;
	return known && related(c.rel, *l, *r) == c.truth;
}

// A field, or a field under a constant mask: its bytes, taken one by one.
bool masked_field(const analysis &an, uint32_t n, uint32_t &var, uint32_t &bytes, uint32_t &mask)
{
	const node &e = an.nodes[n];
	if (e.kind == node_kind::field) {
		var = e.var;
		bytes = e.k;
		mask = 0xffffffffU;
		return true;
	}
	if (e.kind == node_kind::alu && e.op == BPF_AND && an.nodes[e.a].kind == node_kind::field &&
	    an.is_constant(e.b)) {
		var = an.nodes[e.a].var;
		bytes = an.nodes[e.a].k;
		mask = an.nodes[e.b].k;
		return true;
	}
	return false;
}

// The atoms that fall apart byte by byte: a masked field equal to a
// constant, or one with no bit of a constant set. Returns false when they
// cannot hold.
bool by_bytes(const analysis &an, const atom &c, path &p, bool &taken)
{
	taken = false;
	uint32_t var = 0;
	uint32_t bytes = 0;
	uint32_t mask = 0;
	if (!an.is_constant(c.rhs) || !masked_field(an, c.lhs, var, bytes, mask))
		return true;
	const uint32_t k = an.nodes[c.rhs].k;
	const uint32_t width = bytes == 4 ? 0xffffffffU : (1U << (8 * bytes)) - 1;
	mask &= width;
	bool equal = c.rel == relation::eq && c.truth;
	bool clear = c.rel == relation::set && !c.truth;
	if (!equal && !clear)
		return true;
	taken = true;
	if (equal && (k & ~mask) != 0)
		return false;
	for (uint32_t i = 0; i < bytes; i++) {
		unsigned shift = 8 * (bytes - 1 - i);
		auto byte_mask = static_cast<uint8_t>(mask >> shift);
		auto want = static_cast<uint8_t>(equal ? k >> shift : 0);
		if (clear)
			byte_mask &= static_cast<uint8_t>(k >> shift);
		if (byte_mask == 0)
			continue;
		if ((want & ~byte_mask) != 0)
			return false;
		byte_set &values = domain_of(p, var + i);
		values &= matching(byte_mask, want);
		if (values.none())
			return false;
	}
	return true;
}

// The length alone, plus or minus a constant, against a constant: a new
// range for it. Returns false when the range is empty.
bool by_length(const analysis &an, const atom &c, path &p, bool &taken)
{
	taken = false;
	if (!an.is_constant(c.rhs))
		return true;
	const node &e = an.nodes[c.lhs];
	int64_t offset = 0;
	if (e.kind == node_kind::alu && (e.op == BPF_SUB || e.op == BPF_ADD) &&
	    an.nodes[e.a].kind == node_kind::length && an.is_constant(e.b))
		offset = e.op == BPF_SUB ? -int64_t{an.nodes[e.b].k} : int64_t{an.nodes[e.b].k};
	else if (e.kind != node_kind::length)
		return true;
	// The view's length is never below the offset taken off it.
	const int64_t k = int64_t{an.nodes[c.rhs].k} - offset;
	int64_t low = p.length_low;
	int64_t high = p.length_high;
	switch (c.rel) {
	case relation::eq:
		if (!c.truth)
			return true;
		low = std::max(low, k);
		high = std::min(high, k);
		break;
	case relation::gt:
		if (c.truth)
			low = std::max(low, k + 1);
		else
			high = std::min(high, k);
		break;
	case relation::ge:
		if (c.truth)
			low = std::max(low, k);
		else
			high = std::min(high, k - 1);
		break;
	case relation::set:
		return true;
	}
	taken = true;
	if (low > high)
		return false;
	p.length_low = static_cast<uint32_t>(low);
	p.length_high = static_cast<uint32_t>(high);
	return true;
}

// Bounds of an unmasked field from its bytes' domains.
bool field_bounds(const analysis &an, uint32_t n, const path &p, uint32_t &low, uint32_t &high)
{
	const node &e = an.nodes[n];
	if (e.kind == node_kind::constant) {
		low = high = e.k;
		return true;
	}
	if (e.kind != node_kind::field)
		return false;
	low = high = 0;
	for (uint32_t i = 0; i < e.k; i++) {
		unsigned lo = 0;
		unsigned hi = 255;
		if (const domain *d = find_domain(p, e.var + i)) {
			lo = static_cast<unsigned>(d->values._Find_first());
			hi = highest(d->values);
		}
		low = low << 8 | lo;
		high = high << 8 | hi;
	}
	return true;
}

bool cannot_hold(const analysis &an, const atom &c, const path &p)
{
	uint32_t l_low = 0;
	uint32_t l_high = 0;
	uint32_t r_low = 0;
	uint32_t r_high = 0;
	if (!field_bounds(an, c.lhs, p, l_low, l_high) || !field_bounds(an, c.rhs, p, r_low, r_high))
		return false;
	switch (c.rel) {
	case relation::gt:
		return c.truth ? l_high <= r_low : l_low > r_high;
	case relation::ge:
		return c.truth ? l_high < r_low : l_low >= r_high;
	case relation::eq:
		return c.truth ? l_high < r_low || l_low > r_high
		               : l_low == l_high && r_low == r_high && l_low == r_low;
	case relation::set:
		return false;
	}
	return false;
}

// Keeps in the domain of var, the one variable of c not yet settled, the
// values for which c holds; false when none is left. A masked field against
// a constant is reckoned directly, anything else by evaluating it.
bool filter_one(const analysis &an, const atom &c, path &p, uint32_t var)
{
	byte_set &values = domain_of(p, var);
	uint32_t first = 0;
	uint32_t bytes = 0;
	uint32_t mask = 0;
	if (an.is_constant(c.rhs) && masked_field(an, c.lhs, first, bytes, mask)) {
		uint32_t rest = 0;
		unsigned shift = 0;
		for (uint32_t i = 0; i < bytes; i++) {
			rest <<= 8;
			if (first + i == var)
				shift = 8 * (bytes - 1 - i);
			else
				rest |= single_value(find_domain(p, first + i)->values).value_or(0);
		}
		const uint32_t k = an.nodes[c.rhs].k;
		for (size_t v = values._Find_first(); v < 256; v = values._Find_next(v))
			if (related(c.rel, (rest | static_cast<uint32_t>(v) << shift) & mask, k) != c.truth)
				values.reset(v);
		return values.any();
	}
	std::vector<std::pair<uint32_t, uint8_t>> one{{var, 0}};
	for (size_t v = values._Find_first(); v < 256; v = values._Find_next(v)) {
		one[0].second = static_cast<uint8_t>(v);
		bool known = false;
		if (!holds(an, c, p, &one, std::nullopt, known))
			values.reset(v);
	}
	return values.any();
}

enum class absorbed { no, yes, broken };

// Takes one atom into the domains when it can be: every variable it reads
// settled, one left, or one that falls apart byte by byte or bounds the
// length. changed says whether a domain or the length's range narrowed.
absorbed absorb(const analysis &an, const atom &c, path &p, bool &changed)
{
	std::vector<uint32_t> vars;
	vars.reserve(8);
	unresolved(an, c.lhs, p, vars);
	unresolved(an, c.rhs, p, vars);
	bool taken = false;
	if (vars.empty()) {
		bool known = false;
		if (!holds(an, c, p, nullptr, std::nullopt, known) && known)
			return absorbed::broken;
		return known ? absorbed::yes : absorbed::no;
	}
	if (!by_bytes(an, c, p, taken))
		return absorbed::broken;
	if (taken) {
		changed = true;
		return absorbed::yes;
	}
	if (vars.size() == 1 && vars[0] != length_var) {
		changed = true;
		return filter_one(an, c, p, vars[0]) ? absorbed::yes : absorbed::broken;
	}
	if (!by_length(an, c, p, taken))
		return absorbed::broken;
	if (taken) {
		changed = true;
		return absorbed::yes;
	}
	return cannot_hold(an, c, p) ? absorbed::broken : absorbed::no;
}

// Takes what the pending atoms say into the domains, until nothing more
// follows; false when some atom cannot hold.
bool settle(const analysis &an, path &p)
{
	for (bool changed = true; changed;) {
		changed = false;
		for (size_t i = 0; i < p.pending.size();) {
			switch (absorb(an, p.pending[i], p, changed)) {
			case absorbed::broken:
				return false;
			case absorbed::yes:
				p.pending.erase(p.pending.begin() + static_cast<std::ptrdiff_t>(i));
				break;
			case absorbed::no:
				i++;
				break;
			}
		}
	}
	return true;
}

bool constrain(const analysis &an, path &p, uint32_t lhs, relation rel, uint32_t rhs, bool truth)
{
	const atom c{lhs, rhs, rel, truth};
	bool changed = false;
	switch (absorb(an, c, p, changed)) {
	case absorbed::broken:
		return false;
	case absorbed::yes:
		return !changed || p.pending.empty() || settle(an, p);
	case absorbed::no:
		p.pending.push_back(c);
		return true;
	}
	return false;
}

// The ordinary frame a witness is drawn from, by what is known of it: an
// IPv4 TCP segment to port 443 from 192.0.2.1 to 192.0.2.2, or its IPv6 or
// UDP kin, between two locally administered addresses.
struct template_view {
	unsigned ethertype = ETH_P_IP;
	unsigned protocol = 6;
	unsigned header = 20; // IPv4 header length
	uint32_t shift = 0;   // 4 for each VLAN tag in the frame itself
};

// 802.1Q, 802.1ad, and the 0x9100 of older double tagging.
constexpr std::array<uint32_t, 3> vlan_types = {ETH_P_8021Q, ETH_P_8021AD, ETH_P_QINQ1};

bool is_vlan_type(unsigned type)
{
	return std::find(vlan_types.begin(), vlan_types.end(), type) != vlan_types.end();
}
// Tags a frame carries in its bytes (on its way out, or inside another
// tag) before its ethertype; a third is taken for ordinary traffic.
constexpr uint32_t most_tags = 2;

uint8_t transport_byte(unsigned protocol, size_t at)
{
	static constexpr std::array<uint8_t, 20> tcp = {0x9c, 0x40, 0x01, 0xbb, 0, 0, 0, 1, 0, 0, 0, 0,
	                                                0x50, 0x02, 0xfa, 0xf0, 0, 0, 0, 0};
	static constexpr std::array<uint8_t, 8> udp = {0x9c, 0x41, 0x00, 0x35, 0, 0, 0, 0};
	static constexpr std::array<uint8_t, 8> icmp = {8, 0, 0, 0, 0x42, 0x42, 0, 1};
	static constexpr std::array<uint8_t, 8> icmp6 = {128, 0, 0, 0, 0x42, 0x42, 0, 1};
	switch (protocol) {
	case 6:
		return at < tcp.size() ? tcp[at] : 0;
	case 17:
		return at < udp.size() ? udp[at] : 0;
	case 1:
		return at < icmp.size() ? icmp[at] : 0;
	case 58:
		return at < icmp6.size() ? icmp6[at] : 0;
	default:
		return 0;
	}
}

uint8_t preferred_byte(const template_view &t, uint32_t var)
{
	static constexpr std::array<uint8_t, 12> addresses = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
	if (var >= word_base)
		return 0;
	size_t at = var;
	if (at < 12)
		return addresses[at];
	if (at < ethertype_at + t.shift) {
		static constexpr std::array<uint8_t, 4> tag = {0x81, 0x00, 0x00, 0x01};
		return tag[(at - ethertype_at) % 4];
	}
	if (at < network_at + t.shift)
		return static_cast<uint8_t>(at == ethertype_at + t.shift ? t.ethertype >> 8 : t.ethertype);
	size_t in = at - network_at - t.shift;
	if (t.ethertype == ETH_P_IP) {
		static constexpr std::array<uint8_t, 20> ipv4 = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6,
		                                                 0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
		if (in == 0)
			return static_cast<uint8_t>(0x40 | (t.header / 4 & 0xf));
		if (in == 9)
			return static_cast<uint8_t>(t.protocol);
		if (in < ipv4.size())
			return ipv4[in];
		if (in < t.header)
			return 1; // options: no-operation
		return transport_byte(t.protocol, in - t.header);
	}
	if (t.ethertype == ETH_P_IPV6) {
		static constexpr std::array<uint8_t, 8> ipv6 = {0x60, 0, 0, 0, 0, 0, 6, 64};
		if (in == 6)
			return static_cast<uint8_t>(t.protocol);
		if (in < ipv6.size())
			return ipv6[in];
		if (in < 40) {
			static constexpr std::array<uint8_t, 16> source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
			                                                   0,    0,    0,    0,    0, 0, 0, 1};
			uint8_t byte = source[(in - 8) % 16];
			return in == 39 ? 2 : byte;
		}
		return transport_byte(t.protocol, in - 40);
	}
	return 0;
}

// What the witness looks like so far: the ethertype, protocol and header
// length it has where the path fixed them, else the template's.
template_view view_of(const path &p, const std::vector<std::pair<uint32_t, uint8_t>> *chosen)
{
	template_view t;
	auto value = [&](uint32_t var) { return byte_value(p, chosen, var + t.shift); };
	for (;;) {
		std::optional<uint8_t> hi = value(ethertype_at);
		std::optional<uint8_t> lo = value(ethertype_at + 1);
		if (hi && lo)
			t.ethertype = static_cast<unsigned>(*hi << 8 | *lo);
		else if (hi)
			t.ethertype = *hi == 0x86 ? ETH_P_IPV6 : *hi == 0x08 ? ETH_P_IP : t.ethertype;
		if (!is_vlan_type(t.ethertype) || t.shift == 4 * most_tags)
			break;
		t.shift += 4;
		t.ethertype = ETH_P_IP;
	}
	if (t.ethertype == ETH_P_IP) {
		if (std::optional<uint8_t> first = value(network_at); first && (*first & 0xf) >= 5)
			t.header = (*first & 0xfU) * 4;
		if (std::optional<uint8_t> protocol = value(ipv4_protocol_at))
			t.protocol = *protocol;
	} else if (t.ethertype == ETH_P_IPV6) {
		if (std::optional<uint8_t> next = value(ipv6_next_at))
			t.protocol = *next;
	}
	return t;
}

// Where the template's own byte is ruled out, the next plainest: another
// common transport, the other IP version.
std::span<const uint8_t> plain_alternatives(const template_view &t, uint32_t var)
{
	static constexpr std::array<uint8_t, 3> ipv4_transports = {6, 17, 1};
	static constexpr std::array<uint8_t, 3> ipv6_transports = {6, 17, 58};
	static constexpr std::array<uint8_t, 2> ethertype_high = {0x08, 0x86};
	if (var == ethertype_at + t.shift)
		return ethertype_high;
	if (t.ethertype == ETH_P_IP && var == ipv4_protocol_at + t.shift)
		return ipv4_transports;
	if (t.ethertype == ETH_P_IPV6 && var == ipv6_next_at + t.shift)
		return ipv6_transports;
	return {};
}

// The byte a variable gets in the witness: the template's when its domain
// has it, else the lowest it has.
uint8_t pick(const path &p, const template_view &t, uint32_t var)
{
	uint8_t want = preferred_byte(t, var);
	const domain *d = find_domain(p, var);
	if (d == nullptr || d->values.test(want))
		return want;
	for (uint8_t plain : plain_alternatives(t, var))
		if (d->values.test(plain))
			return plain;
	return static_cast<uint8_t>(d->values._Find_first());
}

uint32_t preferred_length(const template_view &t)
{
	if (t.ethertype == ETH_P_IP)
		return static_cast<uint32_t>(t.shift + network_at + t.header + (t.protocol == 6 ? 20 : 8));
	if (t.ethertype == ETH_P_IPV6)
		return static_cast<uint32_t>(t.shift + ipv6_payload_at + (t.protocol == 6 ? 20 : 8));
	return 60;
}

struct solution {
	std::vector<std::pair<uint32_t, uint8_t>> chosen;
	uint32_t length = 0;
};

struct solver {
	const analysis &an;
	const path &p;
	std::vector<uint32_t> vars;
	std::vector<byte_set> domains;
	std::vector<std::pair<uint32_t, uint8_t>> chosen;
	std::optional<uint32_t> length;
	unsigned long &spent;
	bool out_of_budget = false;

	bool all_hold()
	{
		for (const atom &c : p.pending) {
			bool known = false;
			if (!holds(an, c, p, &chosen, length, known))
				return false;
		}
		return true;
	}

	// Whether an atom can no longer hold with what is chosen.
	bool broken()
	{
		for (const atom &c : p.pending) {
			bool known = false;
			if (!holds(an, c, p, &chosen, length, known) && known)
				return true;
		}
		return false;
	}

	// NOLINTNEXTLINE(misc-no-recursion): one level a variable, within solve_budget
	bool assign(size_t i)
	{
		if (i == vars.size())
			return all_hold();
		template_view t = view_of(p, &chosen);
		uint8_t want = preferred_byte(t, vars[i]);
		for (unsigned n = 0; n <= 256; n++) {
			unsigned v = n == 0 ? want : n - 1;
			if ((n > 0 && v == want) || !domains[i].test(v))
				continue;
			if (++spent > solve_budget) {
				out_of_budget = true;
				return false;
			}
			chosen.emplace_back(vars[i], static_cast<uint8_t>(v));
			if (!broken() && assign(i + 1))
				return true;
			chosen.pop_back();
			if (out_of_budget)
				return false;
		}
		return false;
	}
};

// One frame, its length and the variables the pending atoms read, that
// meets every constraint of the path; nullopt when there is none, or when
// finding it would cost more than the budget (over_budget then set).
std::optional<solution> solve(analysis &an, const path &p)
{
	std::vector<uint32_t> vars;
	vars.reserve(16);
	bool reads_length = false;
	for (const atom &c : p.pending) {
		unresolved(an, c.lhs, p, vars);
		unresolved(an, c.rhs, p, vars);
	}
	auto length_at = std::find(vars.begin(), vars.end(), length_var);
	if (length_at != vars.end()) {
		reads_length = true;
		vars.erase(length_at);
	}
	std::sort(vars.begin(), vars.end());
	unsigned long spent = 0;
	solver s{an, p, vars, {}, {}, std::nullopt, spent};
	for (uint32_t var : vars) {
		const domain *d = find_domain(p, var);
		s.domains.push_back(d ? d->values : byte_set{}.set());
	}
	template_view t = view_of(p, nullptr);
	uint32_t want = std::clamp(preferred_length(t), p.length_low, p.length_high);
	std::vector<uint32_t> lengths{want};
	if (reads_length)
		for (uint32_t l = p.length_low; l <= p.length_high && lengths.size() < 512; l++)
			if (l != want)
				lengths.push_back(l);
	for (uint32_t l : lengths) {
		s.length = l;
		s.chosen.clear();
		if (s.assign(0))
			return solution{s.chosen, l};
		if (s.out_of_budget) {
			an.over_budget = true;
			return std::nullopt;
		}
	}
	if (reads_length && p.length_high - p.length_low >= 512)
		an.over_budget = true;
	return std::nullopt;
}

void put_checksum(std::vector<unsigned char> &frame, size_t from, size_t bytes, size_t at)
{
	uint32_t sum = 0;
	for (size_t i = 0; i < bytes; i += 2)
		sum += static_cast<uint32_t>(frame[from + i] << 8 | (i + 1 < bytes ? frame[from + i + 1] : 0));
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	frame[at] = static_cast<unsigned char>(~sum >> 8);
	frame[at + 1] = static_cast<unsigned char>(~sum);
}

// Whether any constraint of the path reads the variable.
bool touched(const analysis &an, const path &p, uint32_t var)
{
	if (find_domain(p, var) != nullptr)
		return true;
	std::vector<uint32_t> vars;
	for (const atom &c : p.pending) {
		unresolved(an, c.lhs, p, vars);
		unresolved(an, c.rhs, p, vars);
	}
	return std::find(vars.begin(), vars.end(), var) != vars.end();
}

uint32_t word(const path &p, const solution &s, uint32_t var, unsigned bytes)
{
	uint32_t value = 0;
	for (unsigned i = 0; i < bytes; i++) {
		std::optional<uint8_t> b = byte_value(p, &s.chosen, var + i);
		value = value << 8 | (b ? *b : pick(p, template_view{}, var + i));
	}
	return value;
}

// The witness's bytes: the solved and fixed ones, the rest the template's,
// chosen once the fields that choose the template are.
std::vector<unsigned char> witness_bytes(const path &p, const solution &s, template_view &t)
{
	std::vector<std::pair<uint32_t, uint8_t>> known = s.chosen;
	auto fill = [&](uint32_t var) {
		if (var < s.length && !byte_value(p, &known, var))
			known.emplace_back(var, pick(p, view_of(p, &known), var));
	};
	uint32_t shift = 0;
	for (;;) {
		fill(ethertype_at + shift);
		fill(ethertype_at + shift + 1);
		if (view_of(p, &known).shift == shift)
			break;
		shift = view_of(p, &known).shift;
	}
	fill(static_cast<uint32_t>(network_at + shift));
	fill(static_cast<uint32_t>(shift + (view_of(p, &known).ethertype == ETH_P_IPV6 ? ipv6_next_at : ipv4_protocol_at)));
	t = view_of(p, &known);
	std::vector<unsigned char> frame(s.length);
	for (uint32_t at = 0; at < s.length; at++)
		frame[at] = pick(p, t, at);
	for (const auto &[var, value] : known)
		if (var < s.length)
			frame[var] = value;
	return frame;
}

// Lengths and the IPv4 header's checksum, where the filter left them be.
// The variables a path reads: in its domains or its pending atoms.
struct read_vars {
	const path &p;
	std::vector<uint32_t> pending;

	bool operator()(uint32_t var) const
	{
		return find_domain(p, var) != nullptr || std::find(pending.begin(), pending.end(), var) != pending.end();
	}
};

void fix_lengths(std::vector<unsigned char> &frame, const template_view &t, const read_vars &touched)
{
	const size_t net = network_at + t.shift;
	auto set16 = [&](size_t at, size_t value) {
		if (at + 1 < frame.size() && !touched(static_cast<uint32_t>(at)) && !touched(static_cast<uint32_t>(at + 1))) {
			frame[at] = static_cast<unsigned char>(value >> 8);
			frame[at + 1] = static_cast<unsigned char>(value);
		}
	};
	if (t.ethertype == ETH_P_IP && frame.size() >= net + 20) {
		set16(net + 2, frame.size() - net);
		if (t.protocol == 17)
			set16(net + t.header + 4, frame.size() - net - t.header);
		if (!touched(static_cast<uint32_t>(net + 10)) && !touched(static_cast<uint32_t>(net + 11))) {
			frame[net + 10] = frame[net + 11] = 0;
			put_checksum(frame, net, std::min<size_t>(t.header, frame.size() - net), net + 10);
		}
	} else if (t.ethertype == ETH_P_IPV6 && frame.size() >= net + 40) {
		set16(net + 4, frame.size() - (net + 40));
		if (t.protocol == 17)
			set16(net + 44, frame.size() - (net + 40));
	}
}

// What the kernel keeps beside the witness: its protocol and packet type
// as its bytes make them, the words as solved.
void witness_words(const analysis &an, const path &p, const solution &s, filter_witness &w,
                   const read_vars &touched)
{
	unsigned ethertype = read_be(w.frame, ethertype_at, 2);
	bool raw_802_3 = w.frame.size() >= 16 && w.frame[14] == 0xff && w.frame[15] == 0xff;
	w.protocol = ethertype >= ETH_P_802_3_MIN ? ethertype : raw_802_3 ? ETH_P_802_3 : ETH_P_802_2;
	bool broadcast =
		std::all_of(w.frame.begin(), w.frame.begin() + ETH_ALEN, [](unsigned char b) { return b == 0xff; });
	w.pkt_type = p.pkt_type >= 0 ? static_cast<unsigned>(p.pkt_type)
	             : broadcast     ? PACKET_BROADCAST
	             : (w.frame[0] & 1) ? PACKET_MULTICAST
	                                : PACKET_OTHERHOST;
	w.words.mark = word(p, s, mark_var, 4);
	w.words.queue = word(p, s, queue_var, 2);
	w.words.rxhash = word(p, s, rxhash_var, 4);
	w.words.cpu = word(p, s, cpu_var, 4);
	if (p.vlan == vlan_state::tagged_8021q || p.vlan == vlan_state::tagged_8021ad) {
		w.words.vlan_present = 1;
		w.words.vlan_tpid = p.vlan == vlan_state::tagged_8021q ? ETH_P_8021Q : ETH_P_8021AD;
		w.words.vlan_tci = word(p, s, tci_var, 2);
	}
	w.ifindex = an.ifindex != 0       ? an.ifindex
	            : touched(ifindex_var) ? static_cast<int>(word(p, s, ifindex_var, 4))
	                                   : 1;
	for (unsigned i = 0; i < p.random_loads; i++)
		w.random.push_back(word(p, s, random_base + 4 * i, 4));
}

filter_witness build_witness(const analysis &an, const path &p, const solution &s)
{
	filter_witness w;
	template_view t;
	w.frame = witness_bytes(p, s, t);
	read_vars reads{p, {}};
	for (const atom &c : p.pending) {
		unresolved(an, c.lhs, p, reads.pending);
		unresolved(an, c.rhs, p, reads.pending);
	}
	fix_lengths(w.frame, t, reads);
	witness_words(an, p, s, w, reads);
	return w;
}

// ---- What the frames are: control protocols and ordinary traffic ----

constexpr std::array<std::pair<unsigned, const char *>, 7> control_ethertypes = {{
	{ETH_P_ARP, "ARP"},
	{ETH_P_RARP, "RARP"},
	{0x88cc, "LLDP"},
	{ETH_P_PAE, "EAPOL"},
	{ETH_P_SLOW, "slow protocols"},
	{0x88f7, "PTP"},
	{0x8902, "CFM"},
}};

bool is_mld_or_discovery(unsigned type)
{
	return (type >= 130 && type <= 137) || type == 143;
}


// The constraints of one kind of ordinary traffic, added to a path one at
// a time: a leaf is a set that, with the path's, leaves only frames no
// control protocol claims. Each is tried in turn until one is met.
struct cell_search {
	analysis &an;
	std::optional<std::pair<path, solution>> found;

	bool with(path p, std::initializer_list<atom> atoms, path &out) const
	{
		if (!std::all_of(atoms.begin(), atoms.end(),
		                 [&](const atom &c) { return constrain(an, p, c.lhs, c.rel, c.rhs, c.truth); }))
			return false;
		out = std::move(p);
		return true;
	}

	// lhs is none of values.
	bool differs_from_all(path &p, uint32_t lhs, std::span<const uint32_t> values)
	{
		return std::all_of(values.begin(), values.end(),
		                   [&](uint32_t v) { return constrain(an, p, lhs, relation::eq, k(v), false); });
	}
	uint32_t f(uint32_t var, uint32_t bytes) { return an.field(var, bytes); }
	uint32_t k(uint32_t value) { return an.constant(value); }
	uint32_t masked(uint32_t var, uint32_t bytes, uint32_t mask)
	{
		return an.operation(BPF_AND, f(var, bytes), k(mask));
	}
	atom eq(uint32_t lhs, uint32_t value, bool truth = true) { return {lhs, k(value), relation::eq, truth}; }
	atom length_below(uint32_t value) { return {an.length_node(), k(value), relation::ge, false}; }
	atom length_at_least(uint32_t value) { return {an.length_node(), k(value), relation::ge, true}; }

	// Not to the 802.1 reserved addresses, and a frame that meets it all.
	bool leaf(const path &p)
	{
		if (an.over_budget)
			return true;
		path q;
		for (int cell = 0; cell < 3; cell++) {
			bool met = cell == 0 ? with(p, {eq(f(0, 4), 0x0180c200, false)}, q)
			           : cell == 1
			                   ? with(p, {eq(f(0, 4), 0x0180c200), eq(f(4, 1), 0, false)}, q)
			                   : with(p, {eq(f(0, 4), 0x0180c200), eq(f(4, 1), 0), eq(masked(5, 1, 0xf0), 0, false)},
			                          q);
			if (!met)
				continue;
			if (std::optional<solution> s = solve(an, q)) {
				found.emplace(q, std::move(*s));
				return true;
			}
			if (an.over_budget)
				return true;
		}
		return false;
	}

	bool not_in(path p, uint32_t lhs, std::initializer_list<uint32_t> values, path &out)
	{
		if (!differs_from_all(p, lhs, std::span<const uint32_t>(values.begin(), values.size())))
			return false;
		out = std::move(p);
		return true;
	}

	// UDP whose ports at (an offset in the frame) are neither of two, as
	// far as the frame holds them.
	bool ports_not(const path &p, uint32_t at, uint32_t low, uint32_t high)
	{
		path q;
		if (with(p, {length_below(at + 2)}, q) && leaf(q))
			return true;
		path source;
		if (!with(p, {length_at_least(at + 2)}, source) || !not_in(source, f(at, 2), {low, high}, source))
			return false;
		if (with(source, {length_below(at + 4)}, q) && leaf(q))
			return true;
		return with(source, {length_at_least(at + 4)}, q) && not_in(q, f(at + 2, 2), {low, high}, q) &&
		       leaf(q);
	}

	bool icmp6_not_control(const path &p, uint32_t at)
	{
		path q;
		if (with(p, {length_below(at + 1)}, q) && leaf(q))
			return true;
		path r;
		return with(p, {length_at_least(at + 1)}, r) &&
		       not_in(r, f(at, 1), {130, 131, 132, 133, 134, 135, 136, 137, 143}, r) && leaf(r);
	}

	bool ipv4(const path &p, uint32_t shift)
	{
		path q;
		if (not_in(p, f((ipv4_protocol_at + shift), 1), {2, 17, 112}, q) && leaf(q))
			return true;
		path udp;
		if (!with(p, {eq(f((ipv4_protocol_at + shift), 1), 17)}, udp))
			return false;
		if (with(udp, {eq(masked((ipv4_fragment_at + shift), 2, 0x1fff), 0, false)}, q) && leaf(q))
			return true;
		path first;
		if (!with(udp, {eq(masked((ipv4_fragment_at + shift), 2, 0x1fff), 0)}, first))
			return false;
		// The ports are where the header's length puts them: 5 words first.
		const domain *first_byte = find_domain(first, network_at + shift);
		for (uint32_t n = 0; n < 16; n++) {
			uint32_t words = (n + 5) % 16;
			if (first_byte && (first_byte->values & matching(0xf, static_cast<uint8_t>(words))).none())
				continue;
			path h;
			if (with(first, {eq(masked(network_at + shift, 1, 0xf), words)}, h) &&
			    ports_not(h, static_cast<uint32_t>(network_at + shift) + 4 * words, 67, 68))
				return true;
			if (an.over_budget)
				return true;
		}
		return false;
	}

	bool ipv6(const path &p, uint32_t shift)
	{
		path q;
		if (not_in(p, f((ipv6_next_at + shift), 1), {0, 17, 58}, q) && leaf(q))
			return true;
		if (with(p, {eq(f((ipv6_next_at + shift), 1), 17)}, q) && ports_not(q, (ipv6_payload_at + shift), 546, 547))
			return true;
		if (with(p, {eq(f((ipv6_next_at + shift), 1), 58)}, q) && icmp6_not_control(q, (ipv6_payload_at + shift)))
			return true;
		path hop;
		if (!with(p, {eq(f((ipv6_next_at + shift), 1), 0)}, hop))
			return false;
		if (with(hop, {length_below((ipv6_payload_at + shift) + 1)}, q) && leaf(q))
			return true;
		if (with(hop, {length_at_least((ipv6_payload_at + shift) + 1), eq(f((ipv6_payload_at + shift), 1), 58, false)}, q) &&
		    leaf(q))
			return true;
		path icmp;
		if (!with(hop, {eq(f((ipv6_payload_at + shift), 1), 58)}, icmp))
			return false;
		if (with(icmp, {length_below((ipv6_payload_at + shift) + 2)}, q) && leaf(q))
			return true;
		for (uint32_t units = 0; units < 256; units++) {
			if (with(icmp, {eq(f((ipv6_payload_at + shift) + 1, 1), units)}, q) &&
			    icmp6_not_control(q, static_cast<uint32_t>(ipv6_payload_at + shift + size_t{8} * (units + 1))))
				return true;
			if (an.over_budget)
				return true;
		}
		return false;
	}

	// A tag in the frame's bytes: judged by what it carries, or, cut short
	// of its ethertype, carrying nothing.
	// NOLINTNEXTLINE(misc-no-recursion): one level a tag, at most most_tags
	bool tagged(const path &p, uint32_t type, uint32_t shift)
	{
		path q;
		for (uint32_t tag : vlan_types) {
			if (with(p, {eq(type, tag), length_at_least(network_at + shift + 4)}, q) && by_ethertype(q, shift + 4))
				return true;
			if (with(p, {eq(type, tag), length_below(network_at + shift + 4)}, q) && leaf(q))
				return true;
		}
		return false;
	}

	// NOLINTNEXTLINE(misc-no-recursion): one level a tag, at most most_tags
	bool by_ethertype(const path &p, uint32_t shift = 0)
	{
		const uint32_t type = f(ethertype_at + shift, 2);
		path q;
		if (with(p, {eq(type, ETH_P_IP)}, q) && ipv4(q, shift))
			return true;
		if (with(p, {eq(type, ETH_P_IPV6)}, q) && ipv6(q, shift))
			return true;
		// What a tag in the frame's bytes carries is judged as the frame.
		if (shift < 4 * most_tags && tagged(p, type, shift))
			return true;
		q = p;
		static constexpr std::array<uint32_t, 2 + control_ethertypes.size()> others = [] {
			std::array<uint32_t, 2 + control_ethertypes.size()> all{ETH_P_IP, ETH_P_IPV6};
			for (size_t i = 0; i < control_ethertypes.size(); i++)
				all[2 + i] = control_ethertypes[i].first;
			return all;
		}();
		if (!differs_from_all(q, type, others) || (shift < 4 * most_tags && !differs_from_all(q, type, vlan_types)))
			return false;
		return leaf(q);
	}

	bool search(const path &p)
	{
		// A path only to the 802.1 reserved addresses keeps no ordinary frame.
		path q;
		if (!with(p, {eq(f(0, 4), 0x0180c200, false)}, q) && !with(p, {eq(f(4, 1), 0, false)}, q) &&
		    !with(p, {eq(masked(5, 1, 0xf0), 0, false)}, q))
			return false;
		return by_ethertype(p);
	}
};

// ---- Running the program over its paths ----

// The byte every frame of the path has at var, if they all have one.
std::optional<uint8_t> fixed_byte(const path &p, uint32_t var)
{
	const domain *d = find_domain(p, var);
	return d ? single_value(d->values) : std::nullopt;
}

// Whether every value of var's domain has the bits of mask as want's.
bool all_have(const path &p, uint32_t var, uint8_t mask, uint8_t want)
{
	const domain *d = find_domain(p, var);
	return d != nullptr && (d->values & ~matching(mask, want)).none();
}

// Whether the two bytes at at are fixed, held by every frame, and one of
// two ports.
bool fixed_port_in(const path &p, uint32_t at, unsigned a, unsigned b)
{
	std::optional<uint8_t> high = fixed_byte(p, at);
	std::optional<uint8_t> low = fixed_byte(p, at + 1);
	if (!high || !low || p.length_low < at + 2)
		return false;
	unsigned port = static_cast<unsigned>(*high << 8 | *low);
	return port == a || port == b;
}

const char *forced_ipv4_control(const path &p)
{
	std::optional<uint8_t> protocol = fixed_byte(p, ipv4_protocol_at);
	if (protocol == 2)
		return "IGMP";
	if (protocol == 112)
		return "VRRP";
	if (protocol != 17 || !all_have(p, ipv4_fragment_at, 0x1f, 0) || fixed_byte(p, ipv4_fragment_at + 1) != 0)
		return nullptr;
	const domain *first = find_domain(p, network_at);
	if (first == nullptr)
		return nullptr;
	const auto words = static_cast<uint8_t>(first->values._Find_first() & 0xf);
	if (!all_have(p, network_at, 0x0f, words))
		return nullptr;
	const auto ports = static_cast<uint32_t>(network_at + size_t{4} * words);
	return fixed_port_in(p, ports, 67, 68) || fixed_port_in(p, ports + 2, 67, 68) ? "DHCPv4" : nullptr;
}

const char *forced_ipv6_control(const path &p)
{
	std::optional<uint8_t> next = fixed_byte(p, ipv6_next_at);
	if (next == 17)
		return fixed_port_in(p, ipv6_payload_at, 546, 547) || fixed_port_in(p, ipv6_payload_at + 2, 546, 547)
		               ? "DHCPv6"
		               : nullptr;
	if (next != 58 || p.length_low <= ipv6_payload_at)
		return nullptr;
	const domain *icmp = find_domain(p, ipv6_payload_at);
	if (icmp == nullptr)
		return nullptr;
	bool discovery = true;
	bool mld = true;
	for (size_t v = icmp->values._Find_first(); v < 256; v = icmp->values._Find_next(v)) {
		discovery = discovery && v >= 133 && v <= 137;
		mld = mld && is_mld_or_discovery(static_cast<unsigned>(v)) && !(v >= 133 && v <= 137);
	}
	return discovery ? "ICMPv6 router and neighbour discovery" : mld ? "MLD" : nullptr;
}

// The control protocol every frame of the path belongs to by the bytes its
// domains fix alone, or null when they do not settle it (the search of
// ordinary traffic then decides).
const char *forced_control(const path &p)
{
	std::optional<uint8_t> high = fixed_byte(p, ethertype_at);
	std::optional<uint8_t> low = fixed_byte(p, ethertype_at + 1);
	const unsigned type = high && low ? static_cast<unsigned>(*high << 8 | *low) : 0;
	for (const auto &[control, name] : control_ethertypes)
		if (type == control)
			return name;
	bool reserved = true;
	for (uint32_t at = 0; at < 5; at++)
		reserved = reserved && fixed_byte(p, at) == std::array<uint8_t, 5>{0x01, 0x80, 0xc2, 0, 0}[at];
	if (reserved && all_have(p, 5, 0xf0, 0))
		return "frames to the 802.1 reserved addresses";
	if (type == ETH_P_IP)
		return forced_ipv4_control(p);
	if (type == ETH_P_IPV6)
		return forced_ipv6_control(p);
	return nullptr;
}

// A frame of ordinary traffic found, with the path that keeps it as the
// program left it (what its words name) and with the kind of traffic added
// (what the frame was solved from).
struct found_capture {
	path kept;               // cppcheck-suppress unusedStructMember
	path solved;             // cppcheck-suppress unusedStructMember
	solution frame;          // cppcheck-suppress unusedStructMember
	filter_witness witness;  // cppcheck-suppress unusedStructMember
	int score = 0;
};

// How plainly a witness shows ordinary traffic: IP with a transport it names
// beats IP, which beats any other ethertype.
int plainness(const filter_witness &w)
{
	std::span<const unsigned char> f = w.frame;
	size_t shift = 0;
	while (shift < size_t{4} * most_tags && f.size() >= network_at + shift + 4 &&
	       is_vlan_type(read_be(f, ethertype_at + shift, 2)))
		shift += 4;
	unsigned type = read_be(f, ethertype_at + shift, 2);
	if (type == ETH_P_IP && f.size() > ipv4_protocol_at + shift) {
		unsigned protocol = f[ipv4_protocol_at + shift];
		bool first = (read_be(f, ipv4_fragment_at + shift, 2) & 0x1fff) == 0;
		return first && (protocol == 6 || protocol == 17 || protocol == 1) ? 3 : 2;
	}
	if (type == ETH_P_IPV6 && f.size() > ipv6_next_at + shift) {
		unsigned next = f[ipv6_next_at + shift];
		return next == 6 || next == 17 || next == 58 ? 3 : 2;
	}
	return 1;
}
constexpr int plainest = 3;
// Paths followed past the first capture in search of a plainer one.
constexpr unsigned long plainer_paths = 64;

struct explorer {
	analysis &an;
	std::vector<path> stack;
	std::optional<found_capture> capture;
	std::vector<std::string> control; // the listener's protocols, as found

	uint32_t k(uint32_t v) { return an.constant(v); }

	// A fork costs the copy of the state as well as the steps after it.
	void fork(path p)
	{
		an.steps += (p.domains.size() + p.pending.size()) / 2;
		stack.push_back(std::move(p));
	}

	// A load of bytes at a frame offset: past the frame the filter ends
	// with 0, so the path goes on only for frames that long.
	bool load_at(path &p, uint64_t at, uint32_t bytes, uint32_t &result)
	{
		if (at + bytes > longest_frame)
			return false;
		p.length_low = std::max(p.length_low, static_cast<uint32_t>(at + bytes));
		if (p.length_low > p.length_high)
			return false;
		result = an.field(static_cast<uint32_t>(at), bytes);
		return true;
	}

	// Where an offset of a load lands in the frame, as the kernel's helper
	// reads it; nullopt when it is no place.
	std::optional<uint64_t> place(uint32_t offset) const
	{
		auto signed_offset = static_cast<int32_t>(offset);
		if (signed_offset >= 0)
			return an.view_at + uint64_t{offset};
		if (signed_offset >= SKF_NET_OFF)
			return network_at + static_cast<uint64_t>(int64_t{signed_offset} - SKF_NET_OFF);
		if (signed_offset >= SKF_LL_OFF)
			return static_cast<uint64_t>(int64_t{signed_offset} - SKF_LL_OFF);
		return std::nullopt;
	}

	// The bits of var that an expression's value can depend on: those
	// under a constant mask, when the byte is read only through one.
	// NOLINTNEXTLINE(misc-no-recursion): as deep as the expression, at most deepest_expression
	uint8_t relevant_bits(uint32_t n, uint32_t var, uint32_t mask = 0xffffffffU) const
	{
		const node &e = an.nodes[n];
		if (e.kind == node_kind::field) {
			if (var < e.var || var >= e.var + e.k)
				return 0;
			return static_cast<uint8_t>(mask >> (8 * (e.var + e.k - 1 - var)));
		}
		if (e.kind != node_kind::alu)
			return 0;
		if (e.op == BPF_AND && an.is_constant(e.b))
			return relevant_bits(e.a, var, mask & an.nodes[e.b].k);
		return static_cast<uint8_t>(relevant_bits(e.a, var) | relevant_bits(e.b, var));
	}

	// One value of a domain for each its bits under mask can take.
	static std::vector<uint8_t> kinds_of(const byte_set &values, uint8_t mask)
	{
		std::vector<uint8_t> kinds;
		byte_set seen;
		for (size_t v = values._Find_first(); v < 256; v = values._Find_next(v))
			if (!seen.test(v & mask)) {
				seen.set(v & mask);
				kinds.push_back(static_cast<uint8_t>(v));
			}
		return kinds;
	}

	// The values an expression of at most two unsettled bytes can take,
	// the template's first, each with the values of the first byte that
	// give it; false when it reads more, or the length.
	bool values_of(const path &p, uint32_t n, std::vector<uint32_t> &values, std::vector<byte_set> &given,
	               std::vector<uint32_t> &vars) const
	{
		unresolved(an, n, p, vars);
		if (vars.size() > 2 || std::find(vars.begin(), vars.end(), length_var) != vars.end())
			return false;
		std::vector<std::pair<uint32_t, uint8_t>> chosen(vars.size());
		template_view t = view_of(p, nullptr);
		std::transform(vars.begin(), vars.end(), chosen.begin(),
		               [&](uint32_t var) { return std::make_pair(var, pick(p, t, var)); });
		if (std::optional<uint32_t> v = evaluate(an, n, p, &chosen, std::nullopt)) {
			values.push_back(*v);
			given.emplace_back();
		}
		// Each byte's values that differ in the bits the value reads.
		std::array<byte_set, 2> domains;
		std::array<uint8_t, 2> masks{0xff, 0xff};
		std::array<std::vector<uint8_t>, 2> kinds;
		for (size_t i = 0; i < vars.size(); i++) {
			const domain *d = find_domain(p, vars[i]);
			domains[i] = d ? d->values : byte_set{}.set();
			masks[i] = relevant_bits(n, vars[i]);
			kinds[i] = kinds_of(domains[i], masks[i]);
		}
		if (vars.size() == 1)
			kinds[1].push_back(0);
		for (uint8_t first : kinds[0]) {
			for (uint8_t second : kinds[1]) {
				chosen[0].second = first;
				if (vars.size() > 1)
					chosen[1].second = second;
				std::optional<uint32_t> v = evaluate(an, n, p, &chosen, std::nullopt);
				if (!v)
					continue;
				auto at = std::find(values.begin(), values.end(), *v);
				if (at == values.end()) {
					values.push_back(*v);
					given.emplace_back();
					at = values.end() - 1;
				}
				given[static_cast<size_t>(at - values.begin())] |=
					domains[0] & matching(masks[0], static_cast<uint8_t>(first & masks[0]));
				if (values.size() > 256)
					return false;
			}
		}
		return true;
	}

	// Makes an expression one value, a path for each it can take (the first
	// goes on in p, the rest are forked); false when it cannot.
	bool settle_value(path &p, uint32_t n, uint32_t &value)
	{
		if (an.is_constant(n)) {
			value = an.nodes[n].k;
			return true;
		}
		std::vector<uint32_t> values;
		std::vector<uint32_t> vars;
		std::vector<byte_set> given;
		if (!values_of(p, n, values, given, vars)) {
			an.unjudged = "an offset or operand taken from more of the frame than is followed";
			return false;
		}
		if (values.empty())
			return false;
		auto narrow = [&](path &q, size_t i) {
			if (vars.empty())
				return true;
			if (vars.size() == 1) {
				byte_set &values_there = domain_of(q, vars[0]);
				values_there &= given[i];
				return values_there.any() && settle(an, q);
			}
			return constrain(an, q, n, relation::eq, k(values[i]), true);
		};
		for (size_t i = values.size(); i-- > 1;) {
			path other = p;
			if (narrow(other, i))
				fork(std::move(other));
		}
		value = values[0];
		return narrow(p, 0);
	}

	// The VLAN tag's words: the first load of one decides, for the path,
	// whether the frame came tagged.
	void decide_vlan(path &p)
	{
		if (p.vlan != vlan_state::open)
			return;
		path tagged = p;
		path outer = p;
		tagged.vlan = vlan_state::tagged_8021q;
		outer.vlan = vlan_state::tagged_8021ad;
		p.vlan = vlan_state::untagged;
		fork(std::move(outer));
		fork(std::move(tagged));
	}

	// SKF_AD_PROTOCOL: the ethertype, or for an 802.3 frame (its type a
	// length) 802.2, or raw 802.3 when its payload starts with 0xffff.
	bool protocol_word(path &p, uint32_t &result)
	{
		uint32_t type = an.field(ethertype_at, 2);
		if (p.length_low < network_at)
			p.length_low = network_at;
		path llc = p;
		if (constrain(an, llc, type, relation::ge, k(ETH_P_802_3_MIN), false) &&
		    constrain(an, llc, an.length_node(), relation::ge, k(network_at + 2), true)) {
			path raw = llc;
			if (constrain(an, raw, an.field(network_at, 2), relation::eq, k(0xffff), true)) {
				raw.a = k(ETH_P_802_3);
				raw.pc++;
				fork(std::move(raw));
			}
			if (constrain(an, llc, an.field(network_at, 2), relation::eq, k(0xffff), false)) {
				llc.a = k(ETH_P_802_2);
				llc.pc++;
				fork(std::move(llc));
			}
		}
		p.protocol_loaded = true;
		result = type;
		return constrain(an, p, type, relation::ge, k(ETH_P_802_3_MIN), true);
	}

	// SKF_AD_PKTTYPE, with what each type says of the destination: one
	// path a type, to another host first.
	bool pkt_type_word(path &p, uint32_t &result)
	{
		if (p.pkt_type >= 0) {
			result = k(static_cast<uint32_t>(p.pkt_type));
			return true;
		}
		uint32_t group = an.operation(BPF_AND, an.field(0, 1), k(1));
		uint32_t first = an.field(0, 4);
		uint32_t last = an.field(4, 2);
		std::vector<path> types;
		path unicast = p;
		if (constrain(an, unicast, group, relation::eq, k(0), true)) {
			unicast.pkt_type = PACKET_OTHERHOST;
			types.push_back(unicast);
			unicast.pkt_type = PACKET_HOST;
			types.push_back(unicast);
		}
		path outgoing = p;
		outgoing.pkt_type = PACKET_OUTGOING;
		types.push_back(outgoing);
		path broadcast = p;
		if (constrain(an, broadcast, first, relation::eq, k(0xffffffff), true) &&
		    constrain(an, broadcast, last, relation::eq, k(0xffff), true)) {
			broadcast.pkt_type = PACKET_BROADCAST;
			types.push_back(broadcast);
		}
		path multicast = p;
		if (constrain(an, multicast, group, relation::eq, k(1), true)) {
			path not_first = multicast;
			if (constrain(an, not_first, first, relation::eq, k(0xffffffff), false)) {
				not_first.pkt_type = PACKET_MULTICAST;
				types.push_back(not_first);
			}
			if (constrain(an, multicast, first, relation::eq, k(0xffffffff), true) &&
			    constrain(an, multicast, last, relation::eq, k(0xffff), false)) {
				multicast.pkt_type = PACKET_MULTICAST;
				types.push_back(multicast);
			}
		}
		for (size_t i = types.size(); i-- > 1;) {
			types[i].a = k(static_cast<uint32_t>(types[i].pkt_type));
			types[i].pc++;
			fork(std::move(types[i]));
		}
		p = std::move(types[0]);
		result = k(static_cast<uint32_t>(p.pkt_type));
		return true;
	}

	// An ancillary load: false when the path ends here.
	bool ancillary(path &p, uint32_t offset, uint32_t &result)
	{
		switch (offset - static_cast<uint32_t>(SKF_AD_OFF)) {
		case SKF_AD_PROTOCOL:
			return protocol_word(p, result);
		case SKF_AD_PKTTYPE:
			return pkt_type_word(p, result);
		case SKF_AD_IFINDEX:
			result = an.ifindex != 0 ? k(static_cast<uint32_t>(an.ifindex)) : an.field(ifindex_var, 4);
			return true;
		case SKF_AD_HATYPE:
			result = k(1); // ARPHRD_ETHER: the frames are Ethernet's
			return true;
		case SKF_AD_MARK:
			result = an.field(mark_var, 4);
			return true;
		case SKF_AD_QUEUE:
			result = an.field(queue_var, 2);
			return true;
		case SKF_AD_RXHASH:
			result = an.field(rxhash_var, 4);
			return true;
		case SKF_AD_CPU:
			result = an.field(cpu_var, 4);
			return true;
		case SKF_AD_RANDOM:
			if (p.random_loads == max_random) {
				an.unjudged = "more random numbers than are followed";
				return false;
			}
			result = an.field(random_base + 4 * p.random_loads++, 4);
			return true;
		case SKF_AD_ALU_XOR_X:
			result = an.operation(BPF_XOR, p.a, p.x);
			return true;
		case SKF_AD_VLAN_TAG:
		case SKF_AD_VLAN_TAG_PRESENT:
		case SKF_AD_VLAN_TPID: {
			decide_vlan(p);
			bool tagged = p.vlan != vlan_state::untagged;
			uint32_t which = offset - static_cast<uint32_t>(SKF_AD_OFF);
			if (which == SKF_AD_VLAN_TAG)
				result = tagged ? an.field(tci_var, 2) : k(0);
			else if (which == SKF_AD_VLAN_TAG_PRESENT)
				result = k(tagged ? 1 : 0);
			else
				result = k(!tagged ? 0 : p.vlan == vlan_state::tagged_8021q ? ETH_P_8021Q : ETH_P_8021AD);
			return true;
		}
		default:
			an.unjudged = "an ancillary load that reads more than the frame (payload offset or netlink "
			              "attribute)";
			return false;
		}
	}

	// LD and LDX; false when the path ends.
	bool load(path &p, const sock_filter &insn)
	{
		uint32_t result = 0;
		const uint32_t bytes = BPF_SIZE(insn.code) == BPF_W ? 4 : BPF_SIZE(insn.code) == BPF_H ? 2 : 1;
		switch (BPF_MODE(insn.code)) {
		case BPF_ABS:
			if (insn.k >= static_cast<uint32_t>(SKF_AD_OFF)) {
				if (!ancillary(p, insn.k, result))
					return false;
				break;
			}
			[[fallthrough]];
		case BPF_IND: {
			uint32_t offset = insn.k;
			if (BPF_MODE(insn.code) == BPF_IND) {
				uint32_t x = 0;
				if (!settle_value(p, p.x, x))
					return false;
				offset += x;
			}
			std::optional<uint64_t> at = place(offset);
			if (!at || !load_at(p, *at, bytes, result))
				return false;
			break;
		}
		case BPF_MSH: {
			std::optional<uint64_t> at = place(insn.k);
			if (!at || !load_at(p, *at, 1, result))
				return false;
			result = an.operation(BPF_LSH, an.operation(BPF_AND, result, k(0xf)), k(2));
			break;
		}
		case BPF_LEN:
			result = an.operation(BPF_SUB, an.length_node(), k(static_cast<uint32_t>(an.view_at)));
			if (an.view_at == 0)
				result = an.length_node();
			break;
		case BPF_MEM:
			result = p.scratch[insn.k];
			break;
		default:
			result = k(insn.k);
			break;
		}
		(BPF_CLASS(insn.code) == BPF_LD ? p.a : p.x) = result;
		return true;
	}

	bool alu(path &p, const sock_filter &insn)
	{
		uint16_t op = BPF_OP(insn.code);
		uint32_t operand = BPF_SRC(insn.code) == BPF_X ? p.x : k(insn.k);
		if (op == BPF_NEG) {
			p.a = an.operation(BPF_NEG, p.a, k(0));
			return true;
		}
		if (op == BPF_DIV || op == BPF_MOD) {
			if (!an.is_constant(operand) && !constrain(an, p, operand, relation::eq, k(0), false))
				return false; // by 0 the filter ends with 0
			if (an.is_constant(operand) && an.nodes[operand].k == 0)
				return false;
		}
		if ((op == BPF_LSH || op == BPF_RSH) && !an.is_constant(operand)) {
			path wide = p;
			if (constrain(an, wide, operand, relation::ge, k(32), true) && solve(an, wide))
				an.unjudged = "a shift by X of 32 or more, which the kernel's JITs and interpreter run "
				              "differently";
			if (!constrain(an, p, operand, relation::ge, k(32), false))
				return false;
		} else if ((op == BPF_LSH || op == BPF_RSH) && an.nodes[operand].k >= 32) {
			an.unjudged = "a shift by X of 32 or more, which the kernel's JITs and interpreter run "
			              "differently";
			return false;
		}
		p.a = an.operation(op, p.a, operand);
		return true;
	}

	bool jump(path &p, const sock_filter &insn)
	{
		if (BPF_OP(insn.code) == BPF_JA) {
			p.pc += insn.k;
			return true;
		}
		uint32_t operand = BPF_SRC(insn.code) == BPF_X ? p.x : k(insn.k);
		relation rel = BPF_OP(insn.code) == BPF_JEQ   ? relation::eq
		               : BPF_OP(insn.code) == BPF_JGT ? relation::gt
		               : BPF_OP(insn.code) == BPF_JGE ? relation::ge
		                                              : relation::set;
		if (an.is_constant(p.a) && an.is_constant(operand)) {
			p.pc += related(rel, an.nodes[p.a].k, an.nodes[operand].k) ? insn.jt : insn.jf;
			return true;
		}
		if (insn.jt == insn.jf) {
			p.pc += insn.jt;
			return true;
		}
		path taken = p;
		if (constrain(an, taken, p.a, rel, operand, true)) {
			taken.pc += insn.jt + 1;
			fork(std::move(taken));
		}
		// The branch not taken first: a test for one value then reads as
		// every other, which shows what else the filter keeps.
		if (!constrain(an, p, p.a, rel, operand, false))
			return false;
		p.pc += insn.jf;
		return true;
	}

	// A path that keeps the frame: a capture when an ordinary frame meets it.
	void keep(const path &kept, const path &solved, solution frame)
	{
		filter_witness w = build_witness(an, solved, frame);
		int score = plainness(w);
		if (!capture || score > capture->score)
			capture = found_capture{kept, solved, std::move(frame), std::move(w), score};
	}

	void accepted(const path &p)
	{
		// Where the path's own bytes already make every frame of it one
		// control protocol, no search of ordinary traffic is needed; the
		// protocol is named once a frame shows the path can be taken.
		if (const char *forced = forced_control(p)) {
			if (std::find(control.begin(), control.end(), forced) != control.end() || solve(an, p))
				if (std::find(control.begin(), control.end(), forced) == control.end())
					control.emplace_back(forced);
			return;
		}
		cell_search cells{an, std::nullopt};
		cells.search(p);
		if (cells.found) {
			keep(p, cells.found->first, std::move(cells.found->second));
			return;
		}
		if (an.over_budget)
			return;
		if (std::optional<solution> s = solve(an, p)) {
			filter_witness w = build_witness(an, p, *s);
			const char *name = control_protocol(w.frame);
			// An ordinary frame the search of ordinary traffic missed: still
			// a capture, which the interpreter then checks.
			if (name == nullptr) {
				keep(p, p, std::move(*s));
				return;
			}
			if (std::find(control.begin(), control.end(), name) == control.end())
				control.emplace_back(name);
		}
	}

	// One instruction but RET: false when the path ends at it.
	bool step(path &p, const sock_filter &insn)
	{
		switch (BPF_CLASS(insn.code)) {
		case BPF_LD:
		case BPF_LDX:
			return load(p, insn);
		case BPF_ST:
			p.scratch[insn.k] = p.a;
			return true;
		case BPF_STX:
			p.scratch[insn.k] = p.x;
			return true;
		case BPF_ALU:
			return alu(p, insn) && !an.too_deep;
		case BPF_JMP:
			return jump(p, insn);
		default:
			if (BPF_MISCOP(insn.code) == BPF_TAX)
				p.x = p.a;
			else
				p.a = p.x;
			return true;
		}
	}

	void run(path p)
	{
		an.too_deep = false;
		for (; p.pc < an.program.size(); p.pc++) {
			if (++an.steps > step_budget) {
				an.over_budget = true;
				return;
			}
			const sock_filter &insn = an.program[p.pc];
			if (BPF_CLASS(insn.code) == BPF_RET) {
				uint32_t kept = BPF_RVAL(insn.code) == BPF_A ? p.a : k(insn.k);
				bool keeps = an.is_constant(kept) ? an.nodes[kept].k != 0
				                                  : constrain(an, p, kept, relation::eq, k(0), false);
				if (keeps)
					accepted(p);
				return;
			}
			if (!step(p, insn))
				return;
		}
	}

	void explore(path start)
	{
		stack.push_back(std::move(start));
		unsigned long since_capture = 0;
		while (!stack.empty() && !an.over_budget) {
			if (capture && (capture->score == plainest || ++since_capture > plainer_paths))
				return;
			if (++an.paths > path_budget) {
				an.over_budget = true;
				return;
			}
			path p = std::move(stack.back());
			stack.pop_back();
			run(std::move(p));
		}
	}
};

// The bound protocol, as SKF_AD_PROTOCOL would read it: false when no
// Ethernet frame has it.
bool bound_to(analysis &an, path &p)
{
	if (an.protocol == ETH_P_ALL)
		return true;
	uint32_t type = an.field(ethertype_at, 2);
	if (an.protocol >= ETH_P_802_3_MIN)
		return constrain(an, p, type, relation::eq, an.constant(an.protocol), true);
	if (an.protocol != ETH_P_802_2 && an.protocol != ETH_P_802_3)
		return false;
	p.length_low = network_at + 2;
	return constrain(an, p, type, relation::ge, an.constant(ETH_P_802_3_MIN), false) &&
	       constrain(an, p, an.field(network_at, 2), relation::eq, an.constant(0xffff),
	                 an.protocol == ETH_P_802_3);
}

void append_address(std::string &text, const char *direction, int family,
                    std::span<const unsigned char> bytes, unsigned prefix)
{
	char written[INET6_ADDRSTRLEN] = "";
	std::array<unsigned char, 16> masked{};
	for (size_t i = 0; i < bytes.size(); i++) {
		unsigned keep = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * static_cast<unsigned>(i) : 0;
		masked[i] = static_cast<unsigned char>(bytes[i] & (0xff00U >> keep));
	}
	inet_ntop(family, masked.data(), written, sizeof written);
	text += direction;
	text += written;
	if (prefix < 8 * bytes.size())
		text += "/" + std::to_string(prefix);
}

// How many leading bits of a field every frame of the path has alike, or
// 0 when the path reads none of it.
unsigned fixed_prefix(const path &p, uint32_t var, unsigned bytes)
{
	unsigned bits = 0;
	for (unsigned i = 0; i < bytes; i++) {
		const domain *d = find_domain(p, var + i);
		if (d == nullptr)
			return bits;
		for (unsigned bit = 8; bit-- > 0;) {
			bool ones = false;
			bool zeros = false;
			for (unsigned v = 0; v < 256; v++)
				if (d->values.test(v))
					((v >> bit & 1) ? ones : zeros) = true;
			if (ones && zeros)
				return bits;
			bits++;
		}
	}
	return bits;
}

bool reads_any(const analysis &an, const path &p, uint32_t var, unsigned bytes)
{
	for (unsigned i = 0; i < bytes; i++)
		if (touched(an, p, var + i))
			return true;
	return false;
}

const char *transport_name(unsigned protocol)
{
	switch (protocol) {
	case 1:
		return "ICMP";
	case 6:
		return "TCP";
	case 17:
		return "UDP";
	case 58:
		return "ICMPv6";
	case 132:
		return "SCTP";
	default:
		return nullptr;
	}
}

const char *ethertype_name(unsigned type)
{
	switch (type) {
	case ETH_P_8021Q:
	case ETH_P_8021AD:
		return "VLAN-tagged frames";
	case ETH_P_MPLS_UC:
	case ETH_P_MPLS_MC:
		return "MPLS";
	case ETH_P_PPP_SES:
		return "PPPoE sessions";
	case ETH_P_PPP_DISC:
		return "PPPoE discovery";
	default:
		return nullptr;
	}
}

// The witness in words, naming only what the path that keeps it reads.
// The tags in a frame's own bytes, 4 bytes each.
uint32_t tag_bytes(std::span<const unsigned char> frame)
{
	uint32_t shift = 0;
	while (shift < 4 * most_tags && frame.size() >= network_at + shift + 4 &&
	       is_vlan_type(read_be(frame, ethertype_at + shift, 2)))
		shift += 4;
	return shift;
}

// The addresses, and the ports at ports (0 for none), as far as every frame
// of the path has them alike.
void describe_ends(const path &p, std::span<const unsigned char> frame, uint32_t shift, bool ipv4, size_t ports,
                   std::string &text)
{
	const int family = ipv4 ? AF_INET : AF_INET6;
	const unsigned address_bytes = ipv4 ? 4 : 16;
	const size_t source = shift + (ipv4 ? ipv4_source_at : ipv6_source_at);
	const size_t destination = shift + (ipv4 ? ipv4_destination_at : ipv6_destination_at);
	for (size_t end = 0; end < 2; end++) {
		const size_t address = end == 0 ? source : destination;
		const size_t port = ports + 2 * end;
		const char *direction = end == 0 ? " from " : " to ";
		unsigned bits = fixed_prefix(p, static_cast<uint32_t>(address), address_bytes);
		if (bits)
			append_address(text, direction, family, frame.subspan(address, address_bytes), bits);
		if (ports != 0 && fixed_prefix(p, static_cast<uint32_t>(port), 2) == 16)
			text += (bits ? " port " : std::string(direction) + "port ") + std::to_string(read_be(frame, port, 2));
	}
}

// An IP witness in words: the version, the transport when the path reads
// it, the addresses and ports as far as every frame of the path has them.
std::string describe_ip(const analysis &an, const path &p, std::span<const unsigned char> frame, uint32_t shift,
                        bool ipv4)
{
	const auto protocol_at = static_cast<uint32_t>(shift + (ipv4 ? ipv4_protocol_at : ipv6_next_at));
	const unsigned protocol = frame[protocol_at];
	const bool any_transport = !reads_any(an, p, protocol_at, 1);
	std::string text = any_transport ? (ipv4 ? "any IPv4" : "any IPv6") : (ipv4 ? "IPv4 " : "IPv6 ");
	if (!any_transport) {
		const char *name = transport_name(protocol);
		text += name ? name : (ipv4 ? "protocol " : "next header ") + std::to_string(protocol);
	}
	const size_t header = ipv4 ? static_cast<size_t>(frame[network_at + shift] & 0xfU) * 4 : 40;
	const size_t ports = network_at + shift + header;
	const bool has_ports =
		!any_transport && (protocol == 6 || protocol == 17 || protocol == 132) && frame.size() >= ports + 4;
	describe_ends(p, frame, shift, ipv4, has_ports ? ports : 0, text);
	return text;
}

std::string mac_text(const char *direction, std::span<const unsigned char> address)
{
	char text[40];
	snprintf(text, sizeof text, "%s%02x:%02x:%02x:%02x:%02x:%02x", direction, address[0], address[1], address[2],
	         address[3], address[4], address[5]);
	return text;
}

// The witness in words, naming only what the path that keeps it reads.
std::string describe(const analysis &an, const path &p, const filter_witness &w)
{
	auto frame = std::span<const unsigned char>(w.frame);
	const uint32_t shift = tag_bytes(frame);
	const unsigned type = shift ? read_be(frame, ethertype_at + shift, 2) : w.protocol;
	std::string qualifiers;
	if (p.pkt_type == PACKET_OUTGOING)
		qualifiers += "outgoing ";
	else if (p.pkt_type >= 0)
		qualifiers += "incoming ";
	if (p.vlan == vlan_state::tagged_8021q || p.vlan == vlan_state::tagged_8021ad || shift > 0)
		qualifiers += "VLAN-tagged ";
	const bool any_frame = !reads_any(an, p, ethertype_at, 2) && !p.protocol_loaded;
	std::string text;
	if (!any_frame && type == ETH_P_IP && frame.size() >= network_at + shift + 20) {
		text = describe_ip(an, p, frame, shift, true);
	} else if (!any_frame && type == ETH_P_IPV6 && frame.size() >= ipv6_payload_at + shift) {
		text = describe_ip(an, p, frame, shift, false);
	} else if (any_frame) {
		text = "any frame";
	} else if (const char *name = ethertype_name(type)) {
		text = name;
	} else {
		char hex[32];
		snprintf(hex, sizeof hex, "frames of ethertype 0x%04x", type);
		text = hex;
	}
	if (text.starts_with("any ")) {
		if (fixed_prefix(p, 6, 6) == 48)
			text += mac_text(" from ", frame.subspan(6, 6));
		if (fixed_prefix(p, 0, 6) == 48)
			text += mac_text(" to ", frame.subspan(0, 6));
		text.insert(4, qualifiers);
	} else {
		text.insert(0, qualifiers);
	}
	if (reads_any(an, p, mark_var, 4))
		text += ", marked " + std::to_string(w.words.mark);
	if (p.length_low == p.length_high)
		text += ", of " + std::to_string(p.length_low - an.view_at) + " bytes";
	else if (p.length_high < longest_frame)
		text += ", up to " + std::to_string(p.length_high - an.view_at) + " bytes";
	return text;
}

std::string listener_words(const std::vector<std::string> &control)
{
	if (control.empty())
		return "nothing";
	std::string text = "only ";
	for (size_t i = 0; i < control.size(); i++) {
		if (i > 0)
			text += i + 1 == control.size() ? " and " : ", ";
		text += control[i];
	}
	return text;
}

} // namespace

namespace {

bool port_is(std::span<const unsigned char> frame, size_t at, unsigned a, unsigned b)
{
	if (frame.size() < at + 2)
		return false;
	uint32_t port = read_be(frame, at, 2);
	return port == a || port == b;
}

const char *ipv4_control(std::span<const unsigned char> frame)
{
	if (frame.size() <= ipv4_protocol_at)
		return nullptr;
	unsigned protocol = frame[ipv4_protocol_at];
	if (protocol == 2)
		return "IGMP";
	if (protocol == 112)
		return "VRRP";
	// A later fragment holds no ports where the first holds them.
	if (protocol != 17 || frame.size() < ipv4_fragment_at + 2 || (read_be(frame, ipv4_fragment_at, 2) & 0x1fff) != 0)
		return nullptr;
	size_t ports = network_at + size_t{frame[network_at] & 0xfU} * 4;
	return port_is(frame, ports, 67, 68) || port_is(frame, ports + 2, 67, 68) ? "DHCPv4" : nullptr;
}

const char *ipv6_control(std::span<const unsigned char> frame)
{
	if (frame.size() <= ipv6_next_at)
		return nullptr;
	unsigned next = frame[ipv6_next_at];
	size_t at = ipv6_payload_at;
	if (next == 17)
		return port_is(frame, at, 546, 547) || port_is(frame, at + 2, 546, 547) ? "DHCPv6" : nullptr;
	// MLD comes behind a hop-by-hop header with the router alert.
	if (next == 0 && frame.size() >= at + 2 && frame[at] == 58) {
		at += 8 * (size_t{frame[at + 1]} + 1);
		next = 58;
	}
	if (next != 58 || frame.size() <= at)
		return nullptr;
	unsigned type = frame[at];
	if (type >= 133 && type <= 137)
		return "ICMPv6 router and neighbour discovery";
	return is_mld_or_discovery(type) ? "MLD" : nullptr;
}

} // namespace

const char *control_protocol(std::span<const unsigned char> frame)
{
	// Past the tags in the frame's bytes, the same frame as it would be
	// untagged.
	std::vector<unsigned char> untagged(frame.begin(), frame.end());
	for (uint32_t tags = 0; tags < most_tags && untagged.size() >= network_at + 4 &&
	                        is_vlan_type(read_be(untagged, ethertype_at, 2));
	     tags++)
		untagged.erase(untagged.begin() + ethertype_at, untagged.begin() + ethertype_at + 4);
	if (untagged.size() < ETH_HLEN)
		return nullptr;
	unsigned type = read_be(untagged, ethertype_at, 2);
	for (const auto &[control, name] : control_ethertypes)
		if (type == control)
			return name;
	if (read_be(untagged, 0, 4) == 0x0180c200 && untagged[4] == 0 && (untagged[5] & 0xf0) == 0)
		return "frames to the 802.1 reserved addresses";
	if (type == ETH_P_IP)
		return ipv4_control(untagged);
	if (type == ETH_P_IPV6)
		return ipv6_control(untagged);
	return nullptr;
}

filter_input witness_input(const filter_witness &witness, int socket_type)
{
	return {witness.frame, socket_type == SOCK_DGRAM ? size_t{ETH_HLEN} : 0, witness.protocol, witness.ifindex,
	        witness.pkt_type, &witness.words, witness.random};
}

filter_verdict judge_classic_filter(const std::vector<sock_filter> *program, int socket_type,
                                    unsigned protocol, int ifindex)
{
	filter_verdict verdict;
	const std::span<const sock_filter> run = program ? std::span<const sock_filter>(*program) : keep_all;
	if (!passes_kernel_check(run)) {
		verdict.accepts = "frames not judged: a program the kernel would refuse";
		return verdict;
	}
	analysis an{run, protocol, ifindex, socket_type == SOCK_DGRAM ? size_t{ETH_HLEN} : 0, {}, 0, 0, false, false, {}};
	an.nodes.reserve(1024);
	path start;
	start.length_low = static_cast<uint32_t>(std::max<size_t>(ETH_HLEN, an.view_at));
	uint32_t zero = an.constant(0);
	start.a = start.x = zero;
	start.scratch.fill(zero);
	explorer e{an, {}, std::nullopt, {}};
	if (bound_to(an, start))
		e.explore(std::move(start));
	if (e.capture) {
		an.over_budget = false;
		filter_witness &w = e.capture->witness;
		std::optional<uint32_t> kept = run_classic_filter(run, witness_input(w, socket_type));
		verdict.witness_confirmed = kept && *kept > 0 && control_protocol(w.frame) == nullptr;
		verdict.accepts = describe(an, e.capture->kept, w);
		if (!verdict.witness_confirmed)
			verdict.accepts += " (not confirmed by the interpreter)";
		verdict.witness = std::move(w);
		return verdict;
	}
	if (an.over_budget) {
		verdict.accepts = "frames not judged: more paths than " + std::to_string(path_budget) +
		                  " or more steps than " + std::to_string(step_budget);
		return verdict;
	}
	if (!an.unjudged.empty()) {
		verdict.accepts = "frames not judged: " + an.unjudged;
		return verdict;
	}
	verdict.traffic = false;
	verdict.accepts = listener_words(e.control);
	return verdict;
}
