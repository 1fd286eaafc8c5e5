#include "collect/classic_bpf.h"

#include <algorithm>
#include <array>
#include <linux/if_arp.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace {

// The kernel's ancillary words: the checker takes these at any load size, and
// only these; the conversion gives each its whole value whatever the size.
constexpr uint32_t ancillary(uint32_t word) { return static_cast<uint32_t>(SKF_AD_OFF) + word; }

bool is_ancillary(uint32_t k)
{
	switch (k) {
	case ancillary(SKF_AD_PROTOCOL):
	case ancillary(SKF_AD_PKTTYPE):
	case ancillary(SKF_AD_IFINDEX):
	case ancillary(SKF_AD_NLATTR):
	case ancillary(SKF_AD_NLATTR_NEST):
	case ancillary(SKF_AD_MARK):
	case ancillary(SKF_AD_QUEUE):
	case ancillary(SKF_AD_HATYPE):
	case ancillary(SKF_AD_RXHASH):
	case ancillary(SKF_AD_CPU):
	case ancillary(SKF_AD_ALU_XOR_X):
	case ancillary(SKF_AD_VLAN_TAG):
	case ancillary(SKF_AD_VLAN_TAG_PRESENT):
	case ancillary(SKF_AD_PAY_OFFSET):
	case ancillary(SKF_AD_RANDOM):
	case ancillary(SKF_AD_VLAN_TPID):
		return true;
	default:
		return false;
	}
}

bool is_conditional_jump(uint16_t code)
{
	switch (code) {
	case BPF_JMP | BPF_JEQ | BPF_K:
	case BPF_JMP | BPF_JEQ | BPF_X:
	case BPF_JMP | BPF_JGT | BPF_K:
	case BPF_JMP | BPF_JGT | BPF_X:
	case BPF_JMP | BPF_JGE | BPF_K:
	case BPF_JMP | BPF_JGE | BPF_X:
	case BPF_JMP | BPF_JSET | BPF_K:
	case BPF_JMP | BPF_JSET | BPF_X:
		return true;
	default:
		return false;
	}
}

// The checker compares whole codes: a known operation with a stray bit set
// is refused, not read as the operation.
bool code_allowed(uint16_t code)
{
	if (is_conditional_jump(code))
		return true;
	switch (code) {
	case BPF_ALU | BPF_ADD | BPF_K: // NOLINT(misc-redundant-expression): both 0, named for the reader
	case BPF_ALU | BPF_ADD | BPF_X:
	case BPF_ALU | BPF_SUB | BPF_K:
	case BPF_ALU | BPF_SUB | BPF_X:
	case BPF_ALU | BPF_MUL | BPF_K:
	case BPF_ALU | BPF_MUL | BPF_X:
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_DIV | BPF_X:
	case BPF_ALU | BPF_MOD | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_X:
	case BPF_ALU | BPF_AND | BPF_K:
	case BPF_ALU | BPF_AND | BPF_X:
	case BPF_ALU | BPF_OR | BPF_K:
	case BPF_ALU | BPF_OR | BPF_X:
	case BPF_ALU | BPF_XOR | BPF_K:
	case BPF_ALU | BPF_XOR | BPF_X:
	case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU | BPF_LSH | BPF_X:
	case BPF_ALU | BPF_RSH | BPF_K:
	case BPF_ALU | BPF_RSH | BPF_X:
	case BPF_ALU | BPF_NEG:
	case BPF_LD | BPF_W | BPF_ABS:
	case BPF_LD | BPF_H | BPF_ABS:
	case BPF_LD | BPF_B | BPF_ABS:
	case BPF_LD | BPF_W | BPF_LEN:
	case BPF_LD | BPF_W | BPF_IND:
	case BPF_LD | BPF_H | BPF_IND:
	case BPF_LD | BPF_B | BPF_IND:
	case BPF_LD | BPF_IMM:
	case BPF_LD | BPF_MEM:
	case BPF_LDX | BPF_W | BPF_LEN:
	case BPF_LDX | BPF_B | BPF_MSH:
	case BPF_LDX | BPF_IMM:
	case BPF_LDX | BPF_MEM:
	case BPF_ST:
	case BPF_STX:
	case BPF_MISC | BPF_TAX:
	case BPF_MISC | BPF_TXA:
	case BPF_RET | BPF_K:
	case BPF_RET | BPF_A:
	case BPF_JMP | BPF_JA:
		return true;
	default:
		return false;
	}
}

bool instruction_allowed(std::span<const sock_filter> program, size_t pc)
{
	const sock_filter &insn = program[pc];
	if (!code_allowed(insn.code))
		return false;
	switch (insn.code) {
	case BPF_ALU | BPF_DIV | BPF_K:
	case BPF_ALU | BPF_MOD | BPF_K:
		return insn.k != 0;
	case BPF_ALU | BPF_LSH | BPF_K:
	case BPF_ALU | BPF_RSH | BPF_K:
		return insn.k < 32;
	case BPF_LD | BPF_MEM:
	case BPF_LDX | BPF_MEM:
	case BPF_ST:
	case BPF_STX:
		return insn.k < BPF_MEMWORDS;
	case BPF_JMP | BPF_JA:
		return insn.k < program.size() - pc - 1;
	case BPF_LD | BPF_W | BPF_ABS:
	case BPF_LD | BPF_H | BPF_ABS:
	case BPF_LD | BPF_B | BPF_ABS:
		return insn.k < static_cast<uint32_t>(SKF_AD_OFF) || is_ancillary(insn.k);
	default:
		return !is_conditional_jump(insn.code) ||
		       (pc + insn.jt + 1 < program.size() && pc + insn.jf + 1 < program.size());
	}
}

// The kernel's own pass, path by path as it walks them: a word is readable
// where every jump to here and the fall-through (even past a RET) wrote it.
bool scratch_written_before_read(std::span<const sock_filter> program)
{
	std::array<uint16_t, BPF_MAXINSNS> valid_on_arrival;
	valid_on_arrival.fill(0xffff);
	uint16_t valid = 0;
	for (size_t pc = 0; pc < program.size(); pc++) {
		const sock_filter &insn = program[pc];
		valid &= valid_on_arrival[pc];
		switch (insn.code) {
		case BPF_ST:
		case BPF_STX:
			valid |= static_cast<uint16_t>(1U << insn.k);
			break;
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if ((valid & (1U << insn.k)) == 0)
				return false;
			break;
		case BPF_JMP | BPF_JA:
			valid_on_arrival[pc + 1 + insn.k] &= valid;
			valid = 0xffff;
			break;
		default:
			if (is_conditional_jump(insn.code)) {
				valid_on_arrival[pc + 1 + insn.jt] &= valid;
				valid_on_arrival[pc + 1 + insn.jf] &= valid;
				valid = 0xffff;
			}
			break;
		}
	}
	return true;
}

// Where the network header starts: the frame is Ethernet, untagged.
constexpr size_t network_offset = ETH_HLEN;

struct machine {
	const filter_input &input;
	std::span<const unsigned char> view; // what the socket sees: skb->data to its end
	size_t random_used = 0;
};

// A load at a signed offset: from the view when not negative, else from the
// network or link-layer header, within the frame; nullopt where the kernel
// would end the filter with 0.
std::optional<uint32_t> load(const machine &m, int32_t offset, size_t size)
{
	std::span<const unsigned char> from;
	size_t at = 0;
	if (offset >= 0) {
		from = m.view;
		at = static_cast<size_t>(offset);
	} else if (offset >= SKF_NET_OFF) {
		from = m.input.frame;
		at = network_offset + static_cast<size_t>(int64_t{offset} - SKF_NET_OFF);
	} else if (offset >= SKF_LL_OFF) {
		from = m.input.frame;
		at = static_cast<size_t>(int64_t{offset} - SKF_LL_OFF);
	} else {
		return std::nullopt;
	}
	if (at > from.size() || from.size() - at < size)
		return std::nullopt;
	uint32_t value = 0;
	for (size_t i = 0; i < size; i++)
		value = value << 8 | from[at + i];
	return value;
}

size_t load_size(uint16_t code)
{
	switch (BPF_SIZE(code)) {
	case BPF_W:
		return 4;
	case BPF_H:
		return 2;
	default:
		return 1;
	}
}

// What an ancillary load leaves in A, for the words an ordinary frame on an
// Ethernet link gives the same on every run; nullopt for the rest.
std::optional<uint32_t> ancillary_word(machine &m, uint32_t k, uint32_t a, uint32_t x)
{
	if (const ancillary_values *words = m.input.words) {
		switch (k) {
		case ancillary(SKF_AD_MARK):
			return words->mark;
		case ancillary(SKF_AD_QUEUE):
			return words->queue;
		case ancillary(SKF_AD_RXHASH):
			return words->rxhash;
		case ancillary(SKF_AD_CPU):
			return words->cpu;
		case ancillary(SKF_AD_VLAN_TAG):
			return words->vlan_tci;
		case ancillary(SKF_AD_VLAN_TAG_PRESENT):
			return words->vlan_present;
		case ancillary(SKF_AD_VLAN_TPID):
			return words->vlan_tpid;
		case ancillary(SKF_AD_RANDOM):
			if (m.random_used == m.input.random.size())
				return std::nullopt;
			return m.input.random[m.random_used++];
		default:
			break;
		}
	}
	switch (k) {
	case ancillary(SKF_AD_PROTOCOL):
		return m.input.protocol & 0xffffU;
	case ancillary(SKF_AD_PKTTYPE):
		return m.input.pkt_type & 7U;
	case ancillary(SKF_AD_IFINDEX):
		return static_cast<uint32_t>(m.input.ifindex);
	case ancillary(SKF_AD_HATYPE):
		return ARPHRD_ETHER;
	case ancillary(SKF_AD_ALU_XOR_X):
		return a ^ x;
	case ancillary(SKF_AD_MARK):
	case ancillary(SKF_AD_QUEUE):
	case ancillary(SKF_AD_VLAN_TAG):
	case ancillary(SKF_AD_VLAN_TAG_PRESENT):
	case ancillary(SKF_AD_VLAN_TPID):
		return 0U;
	default:
		return std::nullopt;
	}
}

// How a step ends: on to the next, the filter's end with 0, or a step this
// interpreter cannot take.
enum class step { next, drop, unknown };

struct registers {
	uint32_t a = 0;
	uint32_t x = 0;
	// The checker leaves no word read before it is written, so their start
	// makes no verdict.
	std::array<uint32_t, BPF_MEMWORDS> scratch{};
};

step alu(uint16_t code, uint32_t operand, uint32_t &a)
{
	switch (BPF_OP(code)) {
	case BPF_ADD:
		a += operand;
		return step::next;
	case BPF_SUB:
		a -= operand;
		return step::next;
	case BPF_MUL:
		a *= operand;
		return step::next;
	case BPF_DIV:
		if (operand == 0)
			return step::drop;
		a /= operand;
		return step::next;
	case BPF_MOD:
		if (operand == 0)
			return step::drop;
		a %= operand;
		return step::next;
	case BPF_AND:
		a &= operand;
		return step::next;
	case BPF_OR:
		a |= operand;
		return step::next;
	case BPF_XOR:
		a ^= operand;
		return step::next;
	// By a constant the checker saw to it; by X, what a wider shift gives
	// differs between the interpreter and the JITs.
	case BPF_LSH:
		if (operand >= 32)
			return step::unknown;
		a <<= operand;
		return step::next;
	case BPF_RSH:
		if (operand >= 32)
			return step::unknown;
		a >>= operand;
		return step::next;
	default:
		a = 0U - a;
		return step::next;
	}
}

// LD and LDX. A failed load ends the filter with 0, as the kernel's helper
// does; an ancillary word not modelled gives up.
step load_step(machine &m, const sock_filter &insn, registers &r)
{
	std::optional<uint32_t> value;
	switch (BPF_MODE(insn.code)) {
	case BPF_ABS:
		if (insn.k >= static_cast<uint32_t>(SKF_AD_OFF)) {
			value = ancillary_word(m, insn.k, r.a, r.x);
			if (!value)
				return step::unknown;
		} else {
			value = load(m, static_cast<int32_t>(insn.k), load_size(insn.code));
		}
		break;
	case BPF_IND:
		value = load(m, static_cast<int32_t>(r.x + insn.k), load_size(insn.code));
		break;
	case BPF_MSH:
		value = load(m, static_cast<int32_t>(insn.k), 1);
		if (value)
			*value = (*value & 0xfU) << 2;
		break;
	case BPF_LEN:
		value = static_cast<uint32_t>(m.view.size());
		break;
	case BPF_MEM:
		value = r.scratch[insn.k];
		break;
	default:
		value = insn.k;
		break;
	}
	if (!value)
		return step::drop;
	(BPF_CLASS(insn.code) == BPF_LD ? r.a : r.x) = *value;
	return step::next;
}

bool jump_taken(uint16_t code, uint32_t a, uint32_t operand)
{
	switch (BPF_OP(code)) {
	case BPF_JEQ:
		return a == operand;
	case BPF_JGT:
		return a > operand;
	case BPF_JGE:
		return a >= operand;
	default:
		return (a & operand) != 0;
	}
}

// Any instruction but RET; a jump moves pc to the one before its target.
step execute(machine &m, const sock_filter &insn, registers &r, size_t &pc)
{
	const uint32_t operand = BPF_SRC(insn.code) == BPF_X ? r.x : insn.k;
	switch (BPF_CLASS(insn.code)) {
	case BPF_LD:
	case BPF_LDX:
		return load_step(m, insn, r);
	case BPF_ST:
		r.scratch[insn.k] = r.a;
		return step::next;
	case BPF_STX:
		r.scratch[insn.k] = r.x;
		return step::next;
	case BPF_ALU:
		return alu(insn.code, operand, r.a);
	case BPF_JMP:
		if (BPF_OP(insn.code) == BPF_JA)
			pc += insn.k;
		else
			pc += jump_taken(insn.code, r.a, operand) ? insn.jt : insn.jf;
		return step::next;
	default:
		if (BPF_MISCOP(insn.code) == BPF_TAX)
			r.x = r.a;
		else
			r.a = r.x;
		return step::next;
	}
}

} // namespace

bool passes_kernel_check(std::span<const sock_filter> program)
{
	if (program.empty() || program.size() > BPF_MAXINSNS)
		return false;
	for (size_t pc = 0; pc < program.size(); pc++)
		if (!instruction_allowed(program, pc))
			return false;
	uint16_t last = program.back().code;
	if (last != (BPF_RET | BPF_K) && last != (BPF_RET | BPF_A))
		return false;
	return scratch_written_before_read(program);
}

std::optional<uint32_t> run_classic_filter(std::span<const sock_filter> program,
                                           const filter_input &input)
{
	if (!passes_kernel_check(program) || input.data_offset > input.frame.size())
		return std::nullopt;
	machine m{input, input.frame.subspan(input.data_offset)};
	registers r;
	// Every jump goes forward, so each step moves pc on: at most one pass.
	for (size_t pc = 0; pc < program.size(); pc++) {
		const sock_filter &insn = program[pc];
		if (BPF_CLASS(insn.code) == BPF_RET) {
			uint32_t kept = BPF_RVAL(insn.code) == BPF_A ? r.a : insn.k;
			return std::min(kept, static_cast<uint32_t>(m.view.size()));
		}
		switch (execute(m, insn, r, pc)) {
		case step::next:
			break;
		case step::drop:
			return 0U;
		case step::unknown:
			return std::nullopt;
		}
	}
	return std::nullopt;
}

