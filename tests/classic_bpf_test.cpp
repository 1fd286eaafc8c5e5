// The classic-filter interpreter: a table of filters with what it makes of
// them, and the same table run by the real kernel on packet sockets of a veth
// pair in a throwaway network namespace (filter_probe), frame by frame.
#include <cerrno>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

#include "udp_port_53.h"
#include "collect/classic_bpf.h"
#include "tool_run.h"

namespace {

sock_filter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return {code, jt, jf, k}; }

constexpr uint32_t ad(uint32_t word) { return static_cast<uint32_t>(SKF_AD_OFF) + word; }
constexpr uint32_t net(uint32_t offset) { return static_cast<uint32_t>(SKF_NET_OFF) + offset; }
constexpr uint32_t ll(uint32_t offset) { return static_cast<uint32_t>(SKF_LL_OFF) + offset; }

const sock_filter keep = stmt(BPF_RET | BPF_K, 262144);
const sock_filter drop = stmt(BPF_RET | BPF_K, 0);

// Keeps the frame when the steps leave value in A.
std::vector<sock_filter> keep_if(std::vector<sock_filter> steps, uint32_t value)
{
	steps.insert(steps.end(), {jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), keep, drop});
	return steps;
}

// Keeps the frame when the operation on a and operand (as K, or put in X)
// gives expected.
std::vector<sock_filter> alu(uint16_t operation, uint32_t a, uint32_t operand, uint32_t expected)
{
	std::vector<sock_filter> steps{stmt(BPF_LD | BPF_IMM, a)};
	if (BPF_SRC(operation) == BPF_X)
		steps.push_back(stmt(BPF_LDX | BPF_IMM, operand));
	steps.push_back(stmt(BPF_ALU | operation, BPF_SRC(operation) == BPF_X ? 0 : operand));
	return keep_if(steps, expected);
}

std::vector<sock_filter> repeated(size_t count, sock_filter last)
{
	std::vector<sock_filter> program(count - 1, stmt(BPF_LD | BPF_IMM, 0));
	program.push_back(last);
	return program;
}

// As tcpdump -dd prints them for an Ethernet link.
const std::vector<sock_filter> udp_port_53 = {UDP_PORT_53_FILTER};
const std::vector<sock_filter> udp_port_68 = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 6, 0x000086dd}, {0x30, 0, 0, 0x00000014},
	{0x15, 0, 15, 0x00000011}, {0x28, 0, 0, 0x00000036}, {0x15, 12, 0, 0x00000044},
	{0x28, 0, 0, 0x00000038}, {0x15, 10, 11, 0x00000044}, {0x15, 0, 10, 0x00000800},
	{0x30, 0, 0, 0x00000017}, {0x15, 0, 8, 0x00000011}, {0x28, 0, 0, 0x00000014},
	{0x45, 6, 0, 0x00001fff}, {0xb1, 0, 0, 0x0000000e}, {0x48, 0, 0, 0x0000000e},
	{0x15, 2, 0, 0x00000044}, {0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x00000044},
	{0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000}};
const std::vector<sock_filter> ip6_and_tcp_port_22 = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 7, 0x000086dd}, {0x30, 0, 0, 0x00000014},
	{0x15, 0, 5, 0x00000006}, {0x28, 0, 0, 0x00000036}, {0x15, 2, 0, 0x00000016},
	{0x28, 0, 0, 0x00000038}, {0x15, 0, 1, 0x00000016}, {0x6, 0, 0, 0x00040000},
	{0x6, 0, 0, 0x00000000}};
const std::vector<sock_filter> icmp = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 3, 0x00000800}, {0x30, 0, 0, 0x00000017},
	{0x15, 0, 1, 0x00000001}, {0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000}};
const std::vector<sock_filter> tcp_dst_port_443 = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 4, 0x000086dd}, {0x30, 0, 0, 0x00000014},
	{0x15, 0, 11, 0x00000006}, {0x28, 0, 0, 0x00000038}, {0x15, 8, 9, 0x000001bb},
	{0x15, 0, 8, 0x00000800}, {0x30, 0, 0, 0x00000017}, {0x15, 0, 6, 0x00000006},
	{0x28, 0, 0, 0x00000014}, {0x45, 4, 0, 0x00001fff}, {0xb1, 0, 0, 0x0000000e},
	{0x48, 0, 0, 0x00000010}, {0x15, 0, 1, 0x000001bb}, {0x6, 0, 0, 0x00040000},
	{0x6, 0, 0, 0x00000000}};
const std::vector<sock_filter> not_tcp = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 2, 0x00000800}, {0x30, 0, 0, 0x00000017},
	{0x15, 6, 7, 0x00000006}, {0x15, 0, 6, 0x000086dd}, {0x30, 0, 0, 0x00000014},
	{0x15, 3, 0, 0x00000006}, {0x15, 0, 3, 0x0000002c}, {0x30, 0, 0, 0x00000036},
	{0x15, 0, 1, 0x00000006}, {0x6, 0, 0, 0x00000000}, {0x6, 0, 0, 0x00040000}};
const std::vector<sock_filter> broadcast_or_multicast = {
	{0x20, 0, 0, 0x00000002}, {0x15, 0, 2, 0xffffffff}, {0x28, 0, 0, 0x00000000},
	{0x15, 2, 0, 0x0000ffff}, {0x30, 0, 0, 0x00000000}, {0x45, 0, 1, 0x00000001},
	{0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000}};

// The interface index the unit cases run on.
constexpr int test_ifindex = 2;

struct filter_case {
	const char *what;
	std::vector<sock_filter> program;
	// What it keeps of the IPv4 TCP segment (54 bytes, 40 from the network
	// header) on a SOCK_RAW socket and on a SOCK_DGRAM one; nullopt where it
	// cannot be judged.
	std::optional<uint32_t> raw;
	std::optional<uint32_t> dgram;
	// passes_ordinary_traffic with ETH_P_ALL, for each type.
	bool raw_passes;
	bool dgram_passes;
};
void PrintTo(const filter_case &c, std::ostream *os) { *os << c.what; }

constexpr std::optional<uint32_t> unjudged = std::nullopt;

const filter_case filter_cases[] = {
	// The verdict and the snap length.
	{"accept all", {keep}, 54, 40, true, true},
	{"reject all", {drop}, 0, 0, false, false},
	{"keep 20 bytes", {stmt(BPF_RET | BPF_K, 20)}, 20, 20, true, true},
	{"A starts at 0", {stmt(BPF_RET | BPF_A, 0)}, 0, 0, false, false},
	{"X starts at 0", {stmt(BPF_LD | BPF_IMM, 7), stmt(BPF_MISC | BPF_TXA, 0), stmt(BPF_RET | BPF_A, 0)},
	 0, 0, false, false},
	{"TAX then TXA", {stmt(BPF_LD | BPF_IMM, 7), stmt(BPF_MISC | BPF_TAX, 0), stmt(BPF_LD | BPF_IMM, 0),
	                  stmt(BPF_MISC | BPF_TXA, 0), stmt(BPF_RET | BPF_A, 0)},
	 7, 7, true, true},

	// Loads from the socket's view: the ethertype on SOCK_RAW, the source
	// address's first half on SOCK_DGRAM.
	{"half word at 12", keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, 12)}, ETH_P_IP), 54, 0, true, false},
	{"word at 30, the IPv4 destination on SOCK_RAW",
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, 30)}, 0xc0000202), 54, 0, true, false},
	{"byte at 23, the IPv4 protocol on SOCK_RAW", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, 23)}, 6),
	 54, 0, true, false},
	// Only the IPv6 frame (74 bytes, 60 from the network header) is that long.
	{"byte just past the end", {stmt(BPF_LD | BPF_B | BPF_ABS, 54), keep}, 0, 0, true, true},
	{"half word ending at the end", {stmt(BPF_LD | BPF_H | BPF_ABS, 52), keep}, 54, 0, true, true},
	{"word past the longest frame", {stmt(BPF_LD | BPF_W | BPF_ABS, 72), keep}, 0, 0, false, false},
	{"length", keep_if({stmt(BPF_LD | BPF_W | BPF_LEN, 0)}, 54), 54, 0, true, false},
	{"length into X",
	 {stmt(BPF_LDX | BPF_W | BPF_LEN, 0), stmt(BPF_MISC | BPF_TXA, 0),
	  jump(BPF_JMP | BPF_JGT | BPF_K, 50, 0, 1), keep, drop},
	 54, 0, true, true},

	// Indirect loads: X + k, wrapping as 32 bits.
	{"indirect byte", keep_if({stmt(BPF_LDX | BPF_IMM, 14), stmt(BPF_LD | BPF_B | BPF_IND, 9)}, 6),
	 54, 0, true, false},
	{"indirect wrapping to offset 0",
	 {stmt(BPF_LDX | BPF_IMM, 0xffffffff), stmt(BPF_LD | BPF_B | BPF_IND, 1), stmt(BPF_RET | BPF_A, 0)},
	 2, 40, true, true},
	{"indirect half word past the end",
	 {stmt(BPF_LDX | BPF_IMM, 50), stmt(BPF_LD | BPF_H | BPF_IND, 23), keep}, 0, 0, false, false},
	{"indirect word to the network header",
	 keep_if({stmt(BPF_LDX | BPF_IMM, net(0)), stmt(BPF_LD | BPF_W | BPF_IND, 12)}, 0xc0000201),
	 54, 40, true, true},
	{"indirect into the ancillary range is a plain load",
	 {stmt(BPF_LDX | BPF_IMM, ad(SKF_AD_PROTOCOL)), stmt(BPF_LD | BPF_W | BPF_IND, 0), keep},
	 0, 0, false, false},

	// The IPv4 header's length, as tcpdump finds the ports.
	{"header length by MSH",
	 keep_if({stmt(BPF_LDX | BPF_B | BPF_MSH, 14), stmt(BPF_LD | BPF_H | BPF_IND, 16)}, 443),
	 54, 0, true, false},
	{"MSH past the end", {stmt(BPF_LDX | BPF_B | BPF_MSH, 100), keep}, 0, 0, false, false},
	{"MSH at the network header",
	 {stmt(BPF_LDX | BPF_B | BPF_MSH, net(0)), stmt(BPF_MISC | BPF_TXA, 0), stmt(BPF_RET | BPF_A, 0)},
	 20, 20, true, true},

	// Negative offsets, the same headers whichever the socket's view.
	{"IPv4 protocol at the network header", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, net(9))}, 6),
	 54, 40, true, true},
	{"ethertype at the link-layer header", keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, ll(12))}, ETH_P_IPV6),
	 0, 0, true, true},
	{"link-layer load past the frame", {stmt(BPF_LD | BPF_B | BPF_ABS, ll(54)), keep}, 0, 0, true, true},
	{"network load past the frame", {stmt(BPF_LD | BPF_H | BPF_ABS, net(39)), keep}, 0, 0, true, true},
	{"below the link-layer header", {stmt(BPF_LD | BPF_B | BPF_ABS, ll(0) - 1), keep}, 0, 0, false, false},
	{"negative, short of the ancillary range", {stmt(BPF_LD | BPF_W | BPF_ABS, 0xffffe000), keep},
	 0, 0, false, false},

	// Scratch memory.
	{"ST then LDX from scratch",
	 {stmt(BPF_LD | BPF_IMM, 5), stmt(BPF_ST, 3), stmt(BPF_LD | BPF_IMM, 0), stmt(BPF_LDX | BPF_MEM, 3),
	  stmt(BPF_MISC | BPF_TXA, 0), stmt(BPF_RET | BPF_A, 0)},
	 5, 5, true, true},
	{"STX then LD from the last word",
	 {stmt(BPF_LDX | BPF_IMM, 9), stmt(BPF_STX, 15), stmt(BPF_LD | BPF_MEM, 15), stmt(BPF_RET | BPF_A, 0)},
	 9, 9, true, true},
	{"written on both paths",
	 {stmt(BPF_LD | BPF_B | BPF_ABS, 23), jump(BPF_JMP | BPF_JEQ | BPF_K, 6, 0, 2),
	  stmt(BPF_LD | BPF_IMM, 30), jump(BPF_JMP | BPF_JA, 1, 0, 0), stmt(BPF_LD | BPF_IMM, 10),
	  stmt(BPF_ST, 0), stmt(BPF_LD | BPF_MEM, 0), stmt(BPF_RET | BPF_A, 0)},
	 30, 10, true, true},

	// ALU, each operation on operands that tell it from its neighbours, with
	// K and with X: unsigned, wrapping at 32 bits.
	{"ADD K", alu(BPF_ADD | BPF_K, 0xfffffff0, 0x20, 0x10), 54, 40, true, true},
	{"ADD X", alu(BPF_ADD | BPF_X, 0xfffffff0, 0x20, 0x10), 54, 40, true, true},
	{"SUB K", alu(BPF_SUB | BPF_K, 5, 7, 0xfffffffe), 54, 40, true, true},
	{"SUB X", alu(BPF_SUB | BPF_X, 5, 7, 0xfffffffe), 54, 40, true, true},
	{"MUL K", alu(BPF_MUL | BPF_K, 0x10001, 0x10001, 0x20001), 54, 40, true, true},
	{"MUL X", alu(BPF_MUL | BPF_X, 0x10001, 0x10001, 0x20001), 54, 40, true, true},
	{"DIV K", alu(BPF_DIV | BPF_K, 0xfffffff0, 16, 0x0fffffff), 54, 40, true, true},
	{"DIV X", alu(BPF_DIV | BPF_X, 0xfffffff0, 16, 0x0fffffff), 54, 40, true, true},
	{"MOD K", alu(BPF_MOD | BPF_K, 100, 7, 2), 54, 40, true, true},
	{"MOD X", alu(BPF_MOD | BPF_X, 100, 7, 2), 54, 40, true, true},
	{"AND K", alu(BPF_AND | BPF_K, 0xf0f0, 0x0ff0, 0x00f0), 54, 40, true, true},
	{"AND X", alu(BPF_AND | BPF_X, 0xf0f0, 0x0ff0, 0x00f0), 54, 40, true, true},
	{"OR K", alu(BPF_OR | BPF_K, 0xf000, 0x000f, 0xf00f), 54, 40, true, true},
	{"OR X", alu(BPF_OR | BPF_X, 0xf000, 0x000f, 0xf00f), 54, 40, true, true},
	{"XOR K", alu(BPF_XOR | BPF_K, 0xff00, 0x0ff0, 0xf0f0), 54, 40, true, true},
	{"XOR X", alu(BPF_XOR | BPF_X, 0xff00, 0x0ff0, 0xf0f0), 54, 40, true, true},
	{"LSH K", alu(BPF_LSH | BPF_K, 0x80000001, 1, 2), 54, 40, true, true},
	{"LSH X", alu(BPF_LSH | BPF_X, 0x80000001, 1, 2), 54, 40, true, true},
	{"RSH K", alu(BPF_RSH | BPF_K, 0x80000000, 31, 1), 54, 40, true, true},
	{"RSH X", alu(BPF_RSH | BPF_X, 0x80000000, 31, 1), 54, 40, true, true},
	{"NEG", alu(BPF_NEG, 1, 0, 0xffffffff), 54, 40, true, true},
	{"division by X of 0 drops",
	 {stmt(BPF_LD | BPF_IMM, 7), stmt(BPF_ALU | BPF_DIV | BPF_X, 0), keep}, 0, 0, false, false},
	{"modulo by X of 0 drops",
	 {stmt(BPF_LD | BPF_IMM, 7), stmt(BPF_ALU | BPF_MOD | BPF_X, 0), keep}, 0, 0, false, false},
	{"shift by X of 31",
	 keep_if({stmt(BPF_LD | BPF_IMM, 3), stmt(BPF_LDX | BPF_IMM, 31), stmt(BPF_ALU | BPF_LSH | BPF_X, 0)},
	         0x80000000),
	 54, 40, true, true},
	{"shift by X of 32 is not judged",
	 {stmt(BPF_LD | BPF_IMM, 3), stmt(BPF_LDX | BPF_IMM, 32), stmt(BPF_ALU | BPF_RSH | BPF_X, 0),
	  stmt(BPF_RET | BPF_A, 0)},
	 unjudged, unjudged, true, true},

	// Jumps, on the IPv4 total length: 40 (0x28), the ICMP echo's 38 (0x26).
	{"JA over a reject", {jump(BPF_JMP | BPF_JA, 1, 0, 0), drop, keep}, 54, 40, true, true},
	{"JGT K not taken", {stmt(BPF_LD | BPF_H | BPF_ABS, net(2)), jump(BPF_JMP | BPF_JGT | BPF_K, 40, 0, 1), keep, drop},
	 0, 0, false, false},
	{"JGE K", keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, net(2)), jump(BPF_JMP | BPF_JGE | BPF_K, 40, 0, 2)}, 40),
	 54, 40, true, true},
	{"JSET K", {stmt(BPF_LD | BPF_H | BPF_ABS, net(2)), jump(BPF_JMP | BPF_JSET | BPF_K, 0x8, 0, 1), keep, drop},
	 54, 40, true, true},
	{"JEQ X", {stmt(BPF_LDX | BPF_IMM, 40), stmt(BPF_LD | BPF_H | BPF_ABS, net(2)),
	           jump(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1), keep, drop},
	 54, 40, true, true},
	{"JGT X", {stmt(BPF_LDX | BPF_IMM, 39), stmt(BPF_LD | BPF_H | BPF_ABS, net(2)),
	           jump(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 1), keep, drop},
	 54, 40, true, true},
	{"JGE X not taken", {stmt(BPF_LDX | BPF_IMM, 41), stmt(BPF_LD | BPF_H | BPF_ABS, net(2)),
	                     jump(BPF_JMP | BPF_JGE | BPF_X, 0, 0, 1), keep, drop},
	 0, 0, false, false},
	{"JSET X not taken", {stmt(BPF_LDX | BPF_IMM, 0x7), stmt(BPF_LD | BPF_H | BPF_ABS, net(2)),
	                      jump(BPF_JMP | BPF_JSET | BPF_X, 0, 0, 1), keep, drop},
	 0, 0, true, true},

	// Ancillary words.
	{"protocol", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PROTOCOL))}, ETH_P_IP), 54, 40, true, true},
	{"protocol by a byte load is the whole word",
	 keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, ad(SKF_AD_PROTOCOL))}, ETH_P_IP), 54, 40, true, true},
	{"packet type", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE))}, PACKET_OTHERHOST),
	 54, 40, true, true},
	{"interface index", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_IFINDEX)), stmt(BPF_RET | BPF_A, 0)},
	 test_ifindex, test_ifindex, true, true},
	{"hardware type", keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, ad(SKF_AD_HATYPE))}, 1), 54, 40, true, true},
	{"VLAN tag", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_VLAN_TAG))}, 0), 54, 40, true, true},
	{"VLAN tag present", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_VLAN_TAG_PRESENT))}, 0),
	 54, 40, true, true},
	{"VLAN protocol", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_VLAN_TPID))}, 0), 54, 40, true, true},
	{"mark", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_MARK))}, 0), 54, 40, true, true},
	{"queue", keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_QUEUE))}, 0), 54, 40, true, true},
	{"A xor X", keep_if({stmt(BPF_LDX | BPF_IMM, 0xff), stmt(BPF_LD | BPF_IMM, 0x0f),
	                     stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_ALU_XOR_X))},
	                    0xf0),
	 54, 40, true, true},
	{"CPU is not judged", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_CPU)), stmt(BPF_RET | BPF_A, 0)},
	 unjudged, unjudged, true, true},
	{"random is not judged", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_RANDOM)), stmt(BPF_RET | BPF_A, 0)},
	 unjudged, unjudged, true, true},
	{"payload offset is not judged",
	 {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PAY_OFFSET)), stmt(BPF_RET | BPF_A, 0)},
	 unjudged, unjudged, true, true},
	{"netlink attribute is not judged",
	 {stmt(BPF_LDX | BPF_IMM, 4), stmt(BPF_LD | BPF_IMM, 1), stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_NLATTR)),
	  stmt(BPF_RET | BPF_A, 0)},
	 unjudged, unjudged, true, true},

	// What the checker refuses.
	{"no instructions", {}, unjudged, unjudged, true, true},
	{"one instruction too many", repeated(BPF_MAXINSNS + 1, keep), unjudged, unjudged, true, true},
	{"no RET last", {stmt(BPF_LD | BPF_IMM, 0)}, unjudged, unjudged, true, true},
	{"JA past the end", {jump(BPF_JMP | BPF_JA, 1, 0, 0), keep}, unjudged, unjudged, true, true},
	{"JEQ past the end", {jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), keep}, unjudged, unjudged, true, true},
	{"division by K of 0", {stmt(BPF_ALU | BPF_DIV | BPF_K, 0), keep}, unjudged, unjudged, true, true},
	{"modulo by K of 0", {stmt(BPF_ALU | BPF_MOD | BPF_K, 0), keep}, unjudged, unjudged, true, true},
	{"shift by K of 32", {stmt(BPF_ALU | BPF_LSH | BPF_K, 32), keep}, unjudged, unjudged, true, true},
	{"scratch word 16", {stmt(BPF_ST, 16), keep}, unjudged, unjudged, true, true},
	{"scratch read before written", {stmt(BPF_LD | BPF_MEM, 0), keep}, unjudged, unjudged, true, true},
	{"scratch written on one path only",
	 {jump(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), stmt(BPF_ST, 0), stmt(BPF_LDX | BPF_MEM, 0), keep},
	 unjudged, unjudged, true, true},
	{"RET X", {stmt(BPF_RET | BPF_X, 0)}, unjudged, unjudged, true, true},
	{"a half-word length", {stmt(BPF_LD | BPF_H | BPF_LEN, 0), keep}, unjudged, unjudged, true, true},
	{"NEG with X", {stmt(BPF_ALU | BPF_NEG | BPF_X, 0), keep}, unjudged, unjudged, true, true},
	{"an ancillary word past the last", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_MAX)), keep},
	 unjudged, unjudged, true, true},
	{"an ancillary offset between words", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(1)), keep},
	 unjudged, unjudged, true, true},

	// Real programs. Compiled for Ethernet, on SOCK_DGRAM they read the IP
	// header where they expect the Ethernet one.
	{"udp port 53", udp_port_53, 0, 0, true, false},
	{"udp port 68", udp_port_68, 0, 0, false, false},
	{"ip6 and tcp port 22", ip6_and_tcp_port_22, 0, 0, true, false},
	{"icmp", icmp, 0, 0, true, false},
	{"tcp dst port 443", tcp_dst_port_443, 54, 0, true, false},
	{"not tcp", not_tcp, 0, 40, true, true},
	{"ether broadcast or ether multicast", broadcast_or_multicast, 0, 40, false, true},
};

const ordinary_frame &tcp_segment() { return ordinary_frames()[0]; }

filter_input input_of(const ordinary_frame &frame, int socket_type, int ifindex)
{
	return {frame.bytes, socket_type == SOCK_DGRAM ? size_t{ETH_HLEN} : 0, frame.protocol, ifindex,
	        PACKET_OTHERHOST};
}

class Filter : public testing::TestWithParam<filter_case> {};

TEST_P(Filter, KeepsWhatTheKernelWouldAndJudgesOrdinaryTraffic)
{
	const filter_case &c = GetParam();
	EXPECT_EQ(run_classic_filter(c.program, input_of(tcp_segment(), SOCK_RAW, test_ifindex)), c.raw);
	EXPECT_EQ(run_classic_filter(c.program, input_of(tcp_segment(), SOCK_DGRAM, test_ifindex)), c.dgram);
	EXPECT_EQ(passes_ordinary_traffic(c.program, SOCK_RAW, ETH_P_ALL, test_ifindex), c.raw_passes);
	EXPECT_EQ(passes_ordinary_traffic(c.program, SOCK_DGRAM, ETH_P_ALL, test_ifindex), c.dgram_passes);
}

INSTANTIATE_TEST_SUITE_P(Programs, Filter, testing::ValuesIn(filter_cases), case_name<filter_case>);

// The protocol a socket receives chooses the frames its filter is shown.
struct protocol_case {
	const char *what;
	std::vector<sock_filter> program;
	int socket_type;
	unsigned protocol;
	bool passes;
};
void PrintTo(const protocol_case &c, std::ostream *os) { *os << c.what; }

class ProtocolFilter : public testing::TestWithParam<protocol_case> {};

TEST_P(ProtocolFilter, JudgesOnlyTheFramesTheProtocolDelivers)
{
	const protocol_case &c = GetParam();
	EXPECT_EQ(passes_ordinary_traffic(c.program, c.socket_type, c.protocol, test_ifindex), c.passes);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolFilter, testing::Values(
	protocol_case{"accept all on IPv4", {keep}, SOCK_RAW, ETH_P_IP, true},
	protocol_case{"accept all on ARP", {keep}, SOCK_RAW, ETH_P_ARP, false},
	protocol_case{"udp port 53 on IPv4", udp_port_53, SOCK_RAW, ETH_P_IP, true},
	protocol_case{"udp port 53 on IPv6", udp_port_53, SOCK_RAW, ETH_P_IPV6, false},
	protocol_case{"ip6 and tcp port 22 on IPv6", ip6_and_tcp_port_22, SOCK_RAW, ETH_P_IPV6, true},
	protocol_case{"ip6 and tcp port 22 on IPv4", ip6_and_tcp_port_22, SOCK_RAW, ETH_P_IP, false},
	protocol_case{"IPv4 protocol UDP on IPv4, datagram", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, 9)}, 17),
	              SOCK_DGRAM, ETH_P_IP, true},
	protocol_case{"IPv4 protocol UDP on IPv6, datagram", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, 9)}, 17),
	              SOCK_DGRAM, ETH_P_IPV6, false},
	protocol_case{"not judged on IPv4", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_CPU)), keep}, SOCK_RAW,
	              ETH_P_IP, true}
), case_name<protocol_case>);

// The same table against the kernel: every frame, on sockets of both types
// bound to every protocol and to one that delivers none of them.
const unsigned probe_protocols[] = {ETH_P_ALL, ETH_P_IP, ETH_P_IPV6, ETH_P_ARP};
const int probe_types[] = {SOCK_RAW, SOCK_DGRAM};

std::string hex_of(std::span<const unsigned char> bytes)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (unsigned char byte : bytes) {
		text += digits[byte >> 4];
		text += digits[byte & 0xf];
	}
	return text;
}

std::string probe_line(const std::vector<sock_filter> &program, int type, unsigned protocol,
                       const ordinary_frame &frame)
{
	std::ostringstream line;
	line << (type == SOCK_DGRAM ? "dgram " : "raw ") << std::hex << protocol << ' ';
	if (program.empty())
		line << '-';
	for (size_t i = 0; i < program.size(); i++)
		line << (i ? "," : "") << program[i].code << ':' << unsigned{program[i].jt} << ':'
		     << unsigned{program[i].jf} << ':' << program[i].k;
	line << ' ' << hex_of(frame.bytes) << '\n';
	return line.str();
}

bool delivers(unsigned protocol, const ordinary_frame &frame)
{
	return protocol == ETH_P_ALL || protocol == frame.protocol;
}

class KernelFilter : public NamespaceTest, public testing::WithParamInterface<filter_case> {};

TEST_P(KernelFilter, AgreesWithTheInterpreter)
{
	const filter_case &c = GetParam();
	std::string cases_path = scratch_path("cases");
	{
		std::string text;
		for (int type : probe_types)
			for (unsigned protocol : probe_protocols)
				for (const ordinary_frame &frame : ordinary_frames())
					text += probe_line(c.program, type, protocol, frame);
		FILE *file = fopen(cases_path.c_str(), "w");
		ASSERT_NE(file, nullptr) << cases_path << ": " << strerror(errno);
		fputs(text.c_str(), file);
		fclose(file);
	}
	// Without IPv6 on the links, nothing but the probe's frames crosses them.
	tool_result run = run_on_host("echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6 || true\n"
	                              "ip link add va type veth peer name vb\n"
	                              "ip link set va up\nip link set vb up",
	                              {FILTER_PROBE_PATH, cases_path});
	unlink(cases_path.c_str());
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");

	std::istringstream out(run.out);
	std::string word;
	int ifindex = 0;
	ASSERT_TRUE(out >> word >> ifindex && word == "ifindex") << run.out;
	for (int type : probe_types) {
		for (unsigned protocol : probe_protocols) {
			bool any_kept = false, all_judged = true;
			for (const ordinary_frame &frame : ordinary_frames()) {
				SCOPED_TRACE(std::string(frame.what) + (type == SOCK_DGRAM ? ", SOCK_DGRAM" : ", SOCK_RAW") +
				             ", protocol " + std::to_string(protocol));
				std::string verdict;
				ASSERT_TRUE(out >> verdict) << run.out;
				if (verdict == "refused") {
					ASSERT_TRUE(out >> word);
					EXPECT_EQ(word, "EINVAL");
					EXPECT_FALSE(passes_kernel_check(c.program));
					all_judged = false;
					continue;
				}
				EXPECT_TRUE(passes_kernel_check(c.program)) << "the kernel took it";
				uint32_t kept = 0;
				if (verdict == "kept")
					ASSERT_TRUE(out >> kept);
				else
					ASSERT_EQ(verdict, "dropped");
				any_kept = any_kept || kept > 0;
				if (!delivers(protocol, frame)) {
					EXPECT_EQ(kept, 0U) << "a frame of another protocol arrived";
					continue;
				}
				std::optional<uint32_t> judged = run_classic_filter(c.program, input_of(frame, type, ifindex));
				if (!judged) {
					all_judged = false;
					continue;
				}
				EXPECT_EQ(*judged, kept);
			}
			if (all_judged) {
				EXPECT_EQ(passes_ordinary_traffic(c.program, type, protocol, ifindex), any_kept)
					<< (type == SOCK_DGRAM ? "SOCK_DGRAM" : "SOCK_RAW") << ", protocol " << protocol;
			}
		}
	}
	EXPECT_FALSE(out >> word) << "more verdicts than cases: " << run.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, KernelFilter, testing::ValuesIn(filter_cases), case_name<filter_case>);

} // namespace
