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
#include <netinet/in.h>
#include <sys/socket.h>

#include "udp_port_53.h"
#include "collect/classic_bpf.h"
#include "collect/filter_paths.h"
#include "tool_run.h"

namespace {

// Builds an instruction that does not branch, with both jump distances 0. The kernel's struct
// holds code, the two distances and then the constant, so the brace order here differs from the
// parameter order.
sock_filter stmt(uint16_t code, uint32_t k) { return {code, 0, 0, k}; }
// Takes the constant before the distances, while the struct stores it last. A distance counts the
// instructions skipped after this one, so 0 falls through to the next and 1 skips one. BPF_JA
// takes its distance from the constant instead: in "JA over a reject", jump(BPF_JMP | BPF_JA, 1,
// 0, 0) steps over drop and lands on keep.
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return {code, jt, jf, k}; }

// SKF_AD_OFF is the negative number -0x1000, so the cast wraps it into the unsigned constant of an
// instruction: ad(0) is 0xfffff000 and ad(4) is 0xfffff004. The dumped programs further down use
// those same constants.
constexpr uint32_t ad(uint32_t word) { return static_cast<uint32_t>(SKF_AD_OFF) + word; }
// Offsets from the network header, which name the same byte whether the socket's view starts at
// the Ethernet header or after it. net(9) is the IPv4 protocol byte on both socket types, where a
// plain offset would have to be 23 on one and 9 on the other.
constexpr uint32_t net(uint32_t offset) { return static_cast<uint32_t>(SKF_NET_OFF) + offset; }
// Offsets from the link-layer header, which reach the Ethernet header even on a SOCK_DGRAM socket,
// whose own view starts 14 bytes later. ll(12) is the ethertype on both.
constexpr uint32_t ll(uint32_t offset) { return static_cast<uint32_t>(SKF_LL_OFF) + offset; }

// The constant is 0x40000, far more than the length of the frames built here, so what is kept of a
// frame is limited by the socket's view: 54 bytes of the IPv4 TCP segment on SOCK_RAW and 40 on
// SOCK_DGRAM.
const sock_filter keep = stmt(BPF_RET | BPF_K, 262144);
// A return of 0 is how a filter rejects a frame. The tables below copy keep and drop while they
// are initialised, and objects of one source file are initialised from top to bottom, so both must
// stay defined above them.
const sock_filter drop = stmt(BPF_RET | BPF_K, 0);

// Keeps the frame when the steps leave value in A.
std::vector<sock_filter> keep_if(std::vector<sock_filter> steps, uint32_t value)
{
	// On a match the jump falls through to keep, otherwise it skips one instruction and lands on
	// drop. Steps may branch into this tail too: the "JGE K" case jumps 2 ahead when its test
	// fails, over the comparison and keep, straight to drop. Changing the length or order of the
	// tail would redirect such jumps without any error from the compiler.
	steps.insert(steps.end(), {jump(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1), keep, drop});
	return steps;
}

// Keeps the frame when the operation on a and operand (as K, or put in X)
// gives expected.
std::vector<sock_filter> alu(uint16_t operation, uint32_t a, uint32_t operand, uint32_t expected)
{
	// A is loaded first and then X where it is needed, because the ALU instruction reads both and
	// leaves its result in A, where keep_if compares it. For "ADD K", 0xfffffff0 + 0x20 is
	// 0x100000010, which wraps to the expected 0x10.
	std::vector<sock_filter> steps{stmt(BPF_LD | BPF_IMM, a)};
	// The source bit of the operation code decides where the operand goes. Without this load X
	// would still be 0, and a division by X would drop the frame instead of giving a quotient.
	if (BPF_SRC(operation) == BPF_X)
		steps.push_back(stmt(BPF_LDX | BPF_IMM, operand));
	// In the X form the constant is left 0, so an interpreter that read it by mistake would be
	// caught: in "SUB X", 5 - 7 must give 0xfffffffe, while 5 - 0 would give 5.
	steps.push_back(stmt(BPF_ALU | operation, BPF_SRC(operation) == BPF_X ? 0 : operand));
	return keep_if(steps, expected);
}

// A program of count instructions made of harmless loads, with last at the end. The tests use it
// at the kernel's limit, BPF_MAXINSNS, and one past it. A count of 0 still yields one instruction,
// since last is appended in every case.
std::vector<sock_filter> repeated(size_t count, sock_filter last)
{
	// Adding 1 to the size, rather than subtracting 1 from count, keeps the unsigned comparison
	// right for a count of 0.
	std::vector<sock_filter> program;
	program.reserve(count);
	while (program.size() + 1 < count)
		program.push_back(stmt(BPF_LD | BPF_IMM, 0));
	program.push_back(last);
	return program;
}

// As tcpdump -dd prints them for an Ethernet link.
const std::vector<sock_filter> udp_port_53 = {UDP_PORT_53_FILTER};
// Each entry is code, distance when true, distance when false and constant. The distances are
// relative, so adding or removing an instruction means recounting each jump that crosses it.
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
// Here the drop comes before the keep, so a frame of any other ethertype ends up kept. That is why
// the filter table expects 40 bytes on SOCK_DGRAM: offset 12 then holds 0xc000 from the source
// address, which is neither IPv4 nor IPv6, and the program runs on to its last instruction.
const std::vector<sock_filter> not_tcp = {
	{0x28, 0, 0, 0x0000000c}, {0x15, 0, 2, 0x00000800}, {0x30, 0, 0, 0x00000017},
	{0x15, 6, 7, 0x00000006}, {0x15, 0, 6, 0x000086dd}, {0x30, 0, 0, 0x00000014},
	{0x15, 3, 0, 0x00000006}, {0x15, 0, 3, 0x0000002c}, {0x30, 0, 0, 0x00000036},
	{0x15, 0, 1, 0x00000006}, {0x6, 0, 0, 0x00000000}, {0x6, 0, 0, 0x00040000}};
// The last test looks at the lowest bit of the first byte. On SOCK_RAW that byte is 0x02 from the
// destination address and the frame is dropped. On SOCK_DGRAM it is 0x45 from the IPv4 header,
// whose lowest bit is set, so the same frame passes with its 40 bytes.
const std::vector<sock_filter> broadcast_or_multicast = {
	{0x20, 0, 0, 0x00000002}, {0x15, 0, 2, 0xffffffff}, {0x28, 0, 0, 0x00000000},
	{0x15, 2, 0, 0x0000ffff}, {0x30, 0, 0, 0x00000000}, {0x45, 0, 1, 0x00000001},
	{0x6, 0, 0, 0x00040000}, {0x6, 0, 0, 0x00000000}};

// Frames of ordinary traffic, checksums and all, to another host between
// two locally administered addresses.
struct ordinary_frame {
	const char *what;
	unsigned protocol; // its ethertype
	// The whole frame from the destination address on, whichever socket type it is tested with.
	// input_of tells the interpreter where the view of a SOCK_DGRAM socket begins.
	std::vector<unsigned char> bytes;
};

// The 14 bytes of an Ethernet header: destination, source, then the type with its high byte first,
// so 0x0800 becomes 08 00 at offsets 12 and 13. The first byte of the destination is even, which
// makes it a unicast address. The type is not checked, and the STP case passes a length of 0x0026
// in its place.
std::vector<unsigned char> ethernet(unsigned type)
{
	return {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01,
	        static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type)};
}

// Writes in network byte order over two bytes that must already exist; the frame is not grown.
// Callers therefore lay down zeros first and fill in lengths, ports and checksums afterwards.
void put16(std::vector<unsigned char> &frame, size_t at, unsigned value)
{
	frame[at] = static_cast<unsigned char>(value >> 8);
	frame[at + 1] = static_cast<unsigned char>(value);
}

// The Internet checksum over the bytes from "from" up to, but not including, "to", stored at "at".
// The field itself has to be zero beforehand when it lies inside that range, or its old value
// would be summed in. A caller can pass a partial sum to start from.
void checksum(std::vector<unsigned char> &frame, size_t from, size_t to, size_t at, uint32_t sum = 0)
{
	// Takes the bytes as big-endian 16-bit words. With an odd length the last byte becomes the
	// high half of a word whose low half is 0, so nothing is read at or beyond "to".
	for (size_t i = from; i < to; i += 2)
		sum += static_cast<uint32_t>(frame[i] << 8 | (i + 1 < to ? frame[i + 1] : 0));
	// Folds the carries back into the low 16 bits. One round may not be enough: 0x1ffff becomes
	// 0xffff + 1 = 0x10000, which still has a carry and needs a second round to become 1.
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	// The complement has all its upper bits set after the inversion, so it is masked to the 16
	// bits of the field.
	put16(frame, at, ~sum & 0xffff);
}

// An IPv4 datagram of protocol with this transport header and payload.
ordinary_frame ipv4(const char *what, unsigned protocol, std::vector<unsigned char> transport,
                    size_t payload = 0, unsigned fragment = 0x4000)
{
	// The frame is laid out in order, with the fields that depend on its final size left 0 until
	// all bytes are in place.
	std::vector<unsigned char> frame = ethernet(ETH_P_IP);
	// 0x45 means version 4 with a header of five 32-bit words, 20 bytes without options. Total
	// length, fragment word and checksum start as 0. In the finished frame the protocol lands at
	// offset 23, the source address at 26 and the destination at 30, the offsets the filter cases
	// load from.
	const std::vector<unsigned char> header = {0x45, 0, 0, 0, 0x12, 0x34, 0, 0, 64, static_cast<unsigned char>(protocol),
	                                           0, 0, 192, 0, 2, 1, 192, 0, 2, 2};
	frame.insert(frame.end(), header.begin(), header.end());
	// The default 0x4000 is the don't-fragment flag with offset 0. A value with any of the low 13
	// bits set makes a later fragment: 0x0010 places the data 16 units of 8 bytes, or 128 bytes,
	// into the datagram, so it no longer begins with a transport header.
	put16(frame, 20, fragment);
	frame.insert(frame.end(), transport.begin(), transport.end());
	// The size only grows here, so the filler byte goes into the payload alone and the headers
	// stay as written.
	frame.resize(frame.size() + payload, 0x61);
	// The total length counts from the IP header, hence the size less the 14 Ethernet bytes. The
	// TCP segment without payload gives 54 - 14 = 40 and the ICMP echo 52 - 14 = 38; the jump
	// cases compare against these two numbers, so a change in either frame changes their expected
	// results.
	put16(frame, 16, static_cast<unsigned>(frame.size() - 14));
	// Must come last, once length and fragment word are in place and while the field at 24 is
	// still 0. For the segment to port 443 the header's words add up to 0x25b65, which folds to
	// 0x5b67 and is stored as 0xa498.
	checksum(frame, 14, 34, 24);
	return {what, ETH_P_IP, frame};
}

// The counterpart of ipv4 with the fixed 40-byte IPv6 header, which has no checksum of its own, so
// only the length has to be filled in later. The transport bytes start at offset 54, and the
// next-header value sits at offset 20.
ordinary_frame ipv6(const char *what, unsigned next, std::vector<unsigned char> transport, size_t payload = 0)
{
	std::vector<unsigned char> frame = ethernet(ETH_P_IPV6);
	std::vector<unsigned char> header = {0x60, 0, 0, 0, 0, 0, static_cast<unsigned char>(next), 64};
	// Appends the source address ending in 1, then the destination ending in 2. The order of the
	// loop is the order of the two fields in the header.
	for (unsigned end = 1; end <= 2; end++) {
		const std::vector<unsigned char> address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
		                                            static_cast<unsigned char>(end)};
		header.insert(header.end(), address.begin(), address.end());
	}
	frame.insert(frame.end(), header.begin(), header.end());
	frame.insert(frame.end(), transport.begin(), transport.end());
	frame.resize(frame.size() + payload, 0x61);
	// Unlike IPv4's total length, this field leaves out the IP header itself, so 14 + 40 bytes are
	// taken off. The segment to port 22 is 74 bytes long and gets 20.
	put16(frame, 18, static_cast<unsigned>(frame.size() - 54));
	return {what, ETH_P_IPV6, frame};
}

// A 20-byte header without options and with SYN set. The source port is fixed at 40000 (0x9c40),
// so a port filter in these tests can match only on the destination port given here.
std::vector<unsigned char> tcp(unsigned port)
{
	std::vector<unsigned char> header = {0x9c, 0x40, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xfa, 0xf0, 0, 0, 0, 0};
	put16(header, 2, port);
	return header;
}

// Builds the 8-byte header alone; payload is used just for the length field, which counts the
// header too, so udp(53, 12) stores 20. The caller has to pass the same payload size to ipv4 or
// ipv6, which append the bytes themselves.
std::vector<unsigned char> udp(unsigned port, size_t payload)
{
	std::vector<unsigned char> header = {0x9c, 0x41, 0, 0, 0, 0, 0, 0};
	put16(header, 2, port);
	put16(header, 4, static_cast<unsigned>(8 + payload));
	return header;
}

// The first four are what the interpreter's table runs on; the rest, many
// ports and protocols of both IP families, long ones and fragments, are
// what no listener may receive.
const std::vector<ordinary_frame> &ordinary_frames()
{
	// Built once, on the first call, so it is ready even for deliverable_cases, which needs its
	// programs judged before any test runs. Handing out a reference to this one vector also keeps
	// tcp_segment and the span in the kernel test valid for the whole run.
	static const std::vector<ordinary_frame> frames = [] {
		std::vector<ordinary_frame> all = {
			ipv4("IPv4 TCP to port 443", 6, tcp(443)),
			ipv4("IPv4 UDP to port 53", 17, udp(53, 12), 12),
			ipv4("ICMP echo request", 1, {0x08, 0, 0, 0, 0x42, 0x42, 0, 1}, 10),
			ipv6("IPv6 TCP to port 22", 6, tcp(22)),
		};
		// These carry 20 bytes of payload, so with their headers they are 74 bytes long, against
		// 54 for the bare segment at the front of the list.
		for (unsigned port : {21U, 23U, 25U, 80U, 110U, 143U, 3306U, 5432U, 8080U})
			all.push_back(ipv4("IPv4 TCP", 6, tcp(port), 20));
		for (unsigned port : {123U, 161U, 514U, 5060U})
			all.push_back(ipv4("IPv4 UDP", 17, udp(port, 16), 16));
		// 1400 bytes of payload make a frame of 1454 bytes, which still fits a link with an MTU of
		// 1500. It gives length filters something long to look at.
		all.push_back(ipv4("a long IPv4 TCP segment", 6, tcp(443), 1400));
		// The bytes that look like a UDP header to port 67 are only data here, because the
		// fragment offset is not 0. A classifier that read ports without looking at the offset
		// would take this frame for DHCP.
		all.push_back(ipv4("a later fragment of UDP to port 67", 17, udp(67, 8), 8, 0x0010));
		all.push_back(ipv4("IPv4 GRE", 47, {0, 0, 0x08, 0}, 20));
		for (unsigned port : {80U, 443U})
			all.push_back(ipv6("IPv6 TCP", 6, tcp(port), 20));
		all.push_back(ipv6("IPv6 UDP to port 53", 17, udp(53, 12), 12));
		// Type 128 lies just below the router and neighbour discovery messages, 133 to 137, so a
		// listener for those must not receive this frame although the protocol is the same.
		all.push_back(ipv6("ICMPv6 echo request", 58, {128, 0, 0, 0, 0x42, 0x42, 0, 1}, 8));
		all.push_back(ipv6("a long IPv6 UDP datagram", 17, udp(4789, 1200), 1200));
		return all;
	}();
	return frames;
}

// The interface index the unit cases run on.
constexpr int test_ifindex = 2;

// One row serves two suites: Filter runs it through the interpreter and the analysis, KernelFilter
// through the real kernel. The lengths are the smaller of what the program returns and what the
// socket sees, so a return of 20 stays 20 on both types, while keep gives 54 and 40.
struct filter_case {
	const char *what;
	std::vector<sock_filter> program;
	// What it keeps of the IPv4 TCP segment (54 bytes, 40 from the network
	// header) on a SOCK_RAW socket and on a SOCK_DGRAM one; nullopt where it
	// cannot be judged.
	std::optional<uint32_t> raw;
	// Differs from the raw length wherever the program uses plain offsets, since the same offset
	// then names a byte 14 further on in the frame.
	std::optional<uint32_t> dgram;
	// Whether a socket of every protocol with it is a capture, for each type.
	bool raw_passes;
	// Not derived from the lengths above, which concern a single frame. "JGT K not taken" keeps
	// nothing of the segment, whose total length is exactly 40, yet a longer packet would pass, so
	// it is a capture. A program that cannot be judged or that the checker refuses counts as a
	// capture too.
	bool dgram_passes;
};
// Makes gtest print the name of the case instead of a dump of its bytes. It is found through the
// type of its argument, so it has to stay in the same namespace as the struct.
void PrintTo(const filter_case &c, std::ostream *os) { *os << c.what; }

// Not the same as 0, which says that the program was run and dropped the frame. Here the
// interpreter gives no answer at all.
constexpr std::optional<uint32_t> unjudged = std::nullopt;

// Results follow from the segment's own bytes. In "indirect wrapping to offset 0", X is 0xffffffff
// and 1 is added, which wraps to 0 and loads the first byte. On SOCK_RAW that is 0x02, so 2 bytes
// are kept; on SOCK_DGRAM it is 0x45, or 69, cut to the 40 bytes there are. In "written on both
// paths", byte 23 is 6 only on SOCK_RAW, which returns 30, while SOCK_DGRAM takes the other branch
// and returns 10.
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
	{"half word at 12", keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, 12)}, ETH_P_IP), 54, 0, true, true},
	{"word at 30, the IPv4 destination on SOCK_RAW",
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, 30)}, 0xc0000202), 54, 0, true, true},
	{"byte at 23, the IPv4 protocol on SOCK_RAW", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, 23)}, 6),
	 54, 0, true, true},
	// Only the IPv6 frame (74 bytes, 60 from the network header) is that long.
	{"byte just past the end", {stmt(BPF_LD | BPF_B | BPF_ABS, 54), keep}, 0, 0, true, true},
	{"half word ending at the end", {stmt(BPF_LD | BPF_H | BPF_ABS, 52), keep}, 54, 0, true, true},
	{"word past the longest frame", {stmt(BPF_LD | BPF_W | BPF_ABS, 72), keep}, 0, 0, true, true},
	{"length", keep_if({stmt(BPF_LD | BPF_W | BPF_LEN, 0)}, 54), 54, 0, true, true},
	{"length into X",
	 {stmt(BPF_LDX | BPF_W | BPF_LEN, 0), stmt(BPF_MISC | BPF_TXA, 0),
	  jump(BPF_JMP | BPF_JGT | BPF_K, 50, 0, 1), keep, drop},
	 54, 0, true, true},

	// Indirect loads: X + k, wrapping as 32 bits.
	{"indirect byte", keep_if({stmt(BPF_LDX | BPF_IMM, 14), stmt(BPF_LD | BPF_B | BPF_IND, 9)}, 6),
	 54, 0, true, true},
	{"indirect wrapping to offset 0",
	 {stmt(BPF_LDX | BPF_IMM, 0xffffffff), stmt(BPF_LD | BPF_B | BPF_IND, 1), stmt(BPF_RET | BPF_A, 0)},
	 2, 40, true, true},
	{"indirect half word past the end",
	 {stmt(BPF_LDX | BPF_IMM, 50), stmt(BPF_LD | BPF_H | BPF_IND, 23), keep}, 0, 0, true, true},
	{"indirect word to the network header",
	 keep_if({stmt(BPF_LDX | BPF_IMM, net(0)), stmt(BPF_LD | BPF_W | BPF_IND, 12)}, 0xc0000201),
	 54, 40, true, true},
	{"indirect into the ancillary range is a plain load",
	 {stmt(BPF_LDX | BPF_IMM, ad(SKF_AD_PROTOCOL)), stmt(BPF_LD | BPF_W | BPF_IND, 0), keep},
	 0, 0, false, false},

	// The IPv4 header's length, as tcpdump finds the ports.
	{"header length by MSH",
	 keep_if({stmt(BPF_LDX | BPF_B | BPF_MSH, 14), stmt(BPF_LD | BPF_H | BPF_IND, 16)}, 443),
	 54, 0, true, true},
	{"MSH past the end", {stmt(BPF_LDX | BPF_B | BPF_MSH, 100), keep}, 0, 0, true, true},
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
	 0, 0, true, true},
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
	 0, 0, true, true},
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
	{"udp port 53", udp_port_53, 0, 0, true, true},
	{"udp port 68", udp_port_68, 0, 0, true, true},
	{"ip6 and tcp port 22", ip6_and_tcp_port_22, 0, 0, true, true},
	{"icmp", icmp, 0, 0, true, true},
	{"tcp dst port 443", tcp_dst_port_443, 54, 0, true, true},
	{"not tcp", not_tcp, 0, 40, true, true},
	{"ether broadcast or ether multicast", broadcast_or_multicast, 0, 40, true, true},
};

// Relies on the IPv4 TCP segment to port 443 staying first in the list. All lengths expected in
// filter_cases are those of this frame.
const ordinary_frame &tcp_segment() { return ordinary_frames()[0]; }

// Hands over the complete frame for both socket types and only moves the start of the view, 14
// bytes in for SOCK_DGRAM. Loads relative to the link-layer header would have nothing to read if
// the Ethernet header were cut off instead. The interface index is a parameter because the kernel
// suite has to pass that of its real link. The packet type says the frame is for another host,
// which the "packet type" case checks.
filter_input input_of(const ordinary_frame &frame, int socket_type, int ifindex)
{
	return {frame.bytes, socket_type == SOCK_DGRAM ? size_t{ETH_HLEN} : 0, frame.protocol, ifindex,
	        PACKET_OTHERHOST};
}

// Reduces the judgement to its yes or no, for the cases where the words and the witness do not
// matter.
bool is_capture(const std::vector<sock_filter> &program, int socket_type, unsigned protocol)
{
	return judge_classic_filter(&program, socket_type, protocol, test_ifindex).traffic;
}

class Filter : public testing::TestWithParam<filter_case> {};

// Checks a row at two levels. The interpreter answers for one concrete frame, and the analysis
// answers whether any frame that is no control traffic could get through. The two are then tied
// together by running the interpreter on the frame the analysis came up with.
TEST_P(Filter, KeepsWhatTheKernelWouldAndJudgesEveryPath)
{
	const filter_case &c = GetParam();
	// Both sides are optional, so a row marked unjudged passes only if the interpreter declines as
	// well; a result of 0 would not equal it.
	EXPECT_EQ(run_classic_filter(c.program, input_of(tcp_segment(), SOCK_RAW, test_ifindex)), c.raw);
	EXPECT_EQ(run_classic_filter(c.program, input_of(tcp_segment(), SOCK_DGRAM, test_ifindex)), c.dgram);
	for (int type : {SOCK_RAW, SOCK_DGRAM}) {
		SCOPED_TRACE(type == SOCK_RAW ? "SOCK_RAW" : "SOCK_DGRAM");
		// Every protocol is allowed here, so the filter alone decides the verdict. ProtocolFilter
		// covers sockets bound to one protocol.
		filter_verdict verdict = judge_classic_filter(&c.program, type, ETH_P_ALL, test_ifindex);
		EXPECT_EQ(verdict.traffic, type == SOCK_RAW ? c.raw_passes : c.dgram_passes) << verdict.accepts;
		// A capture with a witness: the interpreter keeps it, and it is no
		// control frame.
		if (verdict.witness) {
			EXPECT_TRUE(verdict.witness_confirmed) << verdict.accepts;
			// The witness has to be replayed with the socket type it was found for, since plain
			// offsets mean different bytes on the two. Turning a missing answer into 0 makes a
			// witness the interpreter cannot judge fail the test.
			EXPECT_GT(run_classic_filter(c.program, witness_input(*verdict.witness, type)).value_or(0), 0U);
			EXPECT_EQ(control_protocol(verdict.witness->frame), nullptr);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Programs, Filter, testing::ValuesIn(filter_cases), case_name<filter_case>);

// The protocol a socket receives chooses the frames its filter is judged on.
struct protocol_case {
	const char *what;
	std::vector<sock_filter> program;
	int socket_type;
	// An ethertype in host byte order, as the ETH_P_ constants stand, and not the swapped form
	// that a socket call takes.
	unsigned protocol;
	bool passes;
};
void PrintTo(const protocol_case &c, std::ostream *os) { *os << c.what; }

class ProtocolFilter : public testing::TestWithParam<protocol_case> {};

// The same program can be a capture on one protocol and not on another. udp_port_53 passes on IPv4
// and IPv6, but on a socket for ethertype 0x88cc no frame it is given can satisfy it.
TEST_P(ProtocolFilter, JudgesOnlyTheFramesTheProtocolDelivers)
{
	const protocol_case &c = GetParam();
	EXPECT_EQ(is_capture(c.program, c.socket_type, c.protocol), c.passes);
}

// A bare keep is harmless on ARP, where everything delivered is control traffic, and a capture on
// IPv4. The filter for IPv6 on an IPv4 socket never gets a frame it would keep. The last row
// cannot be judged, and doubt counts as a capture.
INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolFilter, testing::Values(
	protocol_case{"accept all on IPv4", {keep}, SOCK_RAW, ETH_P_IP, true},
	protocol_case{"accept all on ARP", {keep}, SOCK_RAW, ETH_P_ARP, false},
	protocol_case{"accept all on PPPoE sessions", {keep}, SOCK_RAW, ETH_P_PPP_SES, true},
	protocol_case{"accept all on 802.2", {keep}, SOCK_RAW, ETH_P_802_2, true},
	protocol_case{"udp port 53 on IPv4", udp_port_53, SOCK_RAW, ETH_P_IP, true},
	protocol_case{"udp port 53 on IPv6", udp_port_53, SOCK_RAW, ETH_P_IPV6, true},
	protocol_case{"udp port 53 on LLDP", udp_port_53, SOCK_RAW, 0x88cc, false},
	protocol_case{"ip6 and tcp port 22 on IPv6", ip6_and_tcp_port_22, SOCK_RAW, ETH_P_IPV6, true},
	protocol_case{"ip6 and tcp port 22 on IPv4", ip6_and_tcp_port_22, SOCK_RAW, ETH_P_IP, false},
	protocol_case{"IPv4 protocol UDP on IPv4, datagram", keep_if({stmt(BPF_LD | BPF_B | BPF_ABS, 9)}, 17),
	              SOCK_DGRAM, ETH_P_IP, true},
	protocol_case{"not judged on IPv4", {stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PAY_OFFSET)), keep}, SOCK_RAW,
	              ETH_P_IP, true}
), case_name<protocol_case>);

// What a socket's protocol and filter let through, as real programs have
// it: the kernel's copy of what tcpdump attached (-p -i on an Ethernet link,
// SOCK_RAW; -i any, cooked SOCK_DGRAM), the filters daemons attach, written
// as their sources write them, and programs for the corners.
struct program_case {
	const char *what;
	int socket_type;
	const char *accepts; // the words, when the case names them
	// The verdict expected of the analysis: true for a capture, false for a listener that receives
	// control traffic alone or nothing.
	bool traffic;
	std::vector<sock_filter> program;
	// Rows that leave this out describe a socket that receives every protocol, so only the filter
	// narrows what it sees.
	unsigned protocol = ETH_P_ALL;
	// Separates a socket without any filter, which receives all its protocol delivers, from a
	// filter with no instructions, which the checker refuses. Both have an empty program, so the
	// program alone could not tell them apart.
	bool no_filter = false;
};
void PrintTo(const program_case &c, std::ostream *os) { *os << c.what; }

// A chain of two-way branches on frame bytes that all end dropping: more
// paths than any budget, in the largest program the kernel takes.
std::vector<sock_filter> every_path_drops()
{
	// Both arms of each branch meet again at the next load, so every round doubles the number of
	// paths while the program grows by only three instructions.
	std::vector<sock_filter> program;
	// Leaves room for the final drop. Rounds are added while three more instructions still fit in
	// 4095, which gives 1365 rounds, and the drop brings the total to exactly BPF_MAXINSNS, 4096.
	for (uint32_t byte = 0; program.size() + 3 <= BPF_MAXINSNS - 1; byte++) {
		// Each round tests a byte of its own, so the outcome of one branch says nothing about the
		// next. The 1365 rounds read offsets 0 to 1364, so the modulus does not come into play at
		// this program size.
		program.push_back(stmt(BPF_LD | BPF_B | BPF_ABS, byte % 1400));
		// When the bit is set the jump skips the following load, otherwise it falls into it.
		// Either way the next round overwrites A, so the result stays a drop.
		program.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 0));
		program.push_back(stmt(BPF_LD | BPF_IMM, 0));
	}
	program.push_back(drop);
	return program;
}

// The columns are name, socket type, expected words or nullptr where they are not checked,
// expected verdict and program. The rows for a link count offsets from the Ethernet header. Those
// for "any" count from the network header, 14 less, and take the ethertype from 0xfffff000, which
// is ad(SKF_AD_PROTOCOL), because their view has no Ethernet header. So the IPv4 protocol is at
// 0x17 in the one and at 0x9 in the other.
const program_case program_cases[] = {
	{"tcp port 21, a link", SOCK_RAW, "IPv4 TCP to port 21", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x36}, {0x15, 12, 0, 0x15}, {0x28, 0, 0, 0x38}, {0x15, 10, 11, 0x15}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x15}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x15}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 21, any", SOCK_DGRAM, "IPv4 TCP to port 21", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x28}, {0x15, 12, 0, 0x15}, {0x28, 0, 0, 0x2a}, {0x15, 10, 11, 0x15}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x15}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x15}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 23, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x36}, {0x15, 12, 0, 0x17}, {0x28, 0, 0, 0x38}, {0x15, 10, 11, 0x17}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x17}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x17}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 23, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x28}, {0x15, 12, 0, 0x17}, {0x28, 0, 0, 0x2a}, {0x15, 10, 11, 0x17}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x17}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x17}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"port 110, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 8, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 2, 0, 0x84}, {0x15, 1, 0, 0x6}, {0x15, 0, 17, 0x11}, {0x28, 0, 0, 0x36}, {0x15, 14, 0, 0x6e}, {0x28, 0, 0, 0x38}, {0x15, 12, 13, 0x6e}, {0x15, 0, 12, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 2, 0, 0x84}, {0x15, 1, 0, 0x6}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x6e}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x6e}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"port 110, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 8, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 2, 0, 0x84}, {0x15, 1, 0, 0x6}, {0x15, 0, 17, 0x11}, {0x28, 0, 0, 0x28}, {0x15, 14, 0, 0x6e}, {0x28, 0, 0, 0x2a}, {0x15, 12, 13, 0x6e}, {0x15, 0, 12, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 2, 0, 0x84}, {0x15, 1, 0, 0x6}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x6e}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x6e}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 5432, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x36}, {0x15, 12, 0, 0x1538}, {0x28, 0, 0, 0x38}, {0x15, 10, 11, 0x1538}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x1538}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x1538}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 5432, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 15, 0x6}, {0x28, 0, 0, 0x28}, {0x15, 12, 0, 0x1538}, {0x28, 0, 0, 0x2a}, {0x15, 10, 11, 0x1538}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x1538}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x1538}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp port 161, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 15, 0x11}, {0x28, 0, 0, 0x36}, {0x15, 12, 0, 0xa1}, {0x28, 0, 0, 0x38}, {0x15, 10, 11, 0xa1}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0xa1}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0xa1}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp port 161, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 6, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 15, 0x11}, {0x28, 0, 0, 0x28}, {0x15, 12, 0, 0xa1}, {0x28, 0, 0, 0x2a}, {0x15, 10, 11, 0xa1}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0xa1}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0xa1}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 80 and host 10.77.0.2, a link", SOCK_RAW, "IPv4 TCP to 10.77.0.2 port 80", true, {{0x28, 0, 0, 0xc}, {0x15, 15, 0, 0x86dd}, {0x15, 0, 14, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 12, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 10, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x50}, {0x48, 0, 0, 0x10}, {0x15, 0, 5, 0x50}, {0x20, 0, 0, 0x1a}, {0x15, 2, 0, 0xa4d0002}, {0x20, 0, 0, 0x1e}, {0x15, 0, 1, 0xa4d0002}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp port 80 and host 10.77.0.2, any", SOCK_DGRAM, "IPv4 TCP to 10.77.0.2 port 80", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 15, 0, 0x86dd}, {0x15, 0, 14, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 12, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 10, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x50}, {0x48, 0, 0, 0x2}, {0x15, 0, 5, 0x50}, {0x20, 0, 0, 0xc}, {0x15, 2, 0, 0xa4d0002}, {0x20, 0, 0, 0x10}, {0x15, 0, 1, 0xa4d0002}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"net 10.77.0.0/24, a link", SOCK_RAW, "any IPv4 to 10.77.0.0/24", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 6, 0x800}, {0x20, 0, 0, 0x1a}, {0x54, 0, 0, 0xffffff00}, {0x15, 11, 0, 0xa4d0000}, {0x20, 0, 0, 0x1e}, {0x54, 0, 0, 0xffffff00}, {0x15, 8, 9, 0xa4d0000}, {0x15, 1, 0, 0x806}, {0x15, 0, 7, 0x8035}, {0x20, 0, 0, 0x1c}, {0x54, 0, 0, 0xffffff00}, {0x15, 3, 0, 0xa4d0000}, {0x20, 0, 0, 0x26}, {0x54, 0, 0, 0xffffff00}, {0x15, 0, 1, 0xa4d0000}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"net 10.77.0.0/24, any", SOCK_DGRAM, "any IPv4 to 10.77.0.0/24", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 6, 0x800}, {0x20, 0, 0, 0xc}, {0x54, 0, 0, 0xffffff00}, {0x15, 11, 0, 0xa4d0000}, {0x20, 0, 0, 0x10}, {0x54, 0, 0, 0xffffff00}, {0x15, 8, 9, 0xa4d0000}, {0x15, 1, 0, 0x806}, {0x15, 0, 7, 0x8035}, {0x20, 0, 0, 0xe}, {0x54, 0, 0, 0xffffff00}, {0x15, 3, 0, 0xa4d0000}, {0x20, 0, 0, 0x18}, {0x54, 0, 0, 0xffffff00}, {0x15, 0, 1, 0xa4d0000}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"host 10.77.0.1, a link", SOCK_RAW, "any IPv4 to 10.77.0.1", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 4, 0x800}, {0x20, 0, 0, 0x1a}, {0x15, 8, 0, 0xa4d0001}, {0x20, 0, 0, 0x1e}, {0x15, 6, 7, 0xa4d0001}, {0x15, 1, 0, 0x806}, {0x15, 0, 5, 0x8035}, {0x20, 0, 0, 0x1c}, {0x15, 2, 0, 0xa4d0001}, {0x20, 0, 0, 0x26}, {0x15, 0, 1, 0xa4d0001}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"host 10.77.0.1, any", SOCK_DGRAM, "any IPv4 to 10.77.0.1", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 4, 0x800}, {0x20, 0, 0, 0xc}, {0x15, 8, 0, 0xa4d0001}, {0x20, 0, 0, 0x10}, {0x15, 6, 7, 0xa4d0001}, {0x15, 1, 0, 0x806}, {0x15, 0, 5, 0x8035}, {0x20, 0, 0, 0xe}, {0x15, 2, 0, 0xa4d0001}, {0x20, 0, 0, 0x18}, {0x15, 0, 1, 0xa4d0001}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"not ether src 02:00:00:00:00:01, a link", SOCK_RAW, nullptr, true, {{0x20, 0, 0, 0x8}, {0x15, 0, 3, 0x1}, {0x28, 0, 0, 0x6}, {0x15, 0, 1, 0x200}, {0x6, 0, 0, 0x0}, {0x6, 0, 0, 0x40000}}},
	{"ip[4:2] != 0x1234, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 3, 0x800}, {0x28, 0, 0, 0x12}, {0x15, 1, 0, 0x1234}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip[4:2] != 0x1234, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 3, 0x800}, {0x28, 0, 0, 0x4}, {0x15, 1, 0, 0x1234}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"outbound, a link", SOCK_RAW, "any outgoing frame", true, {{0x28, 0, 0, 0xfffff004}, {0x15, 0, 1, 0x4}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"outbound, any", SOCK_DGRAM, "any outgoing frame", true, {{0x30, 0, 0, 0xfffff004}, {0x15, 0, 1, 0x4}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp[tcpflags] == tcp-ack, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 6, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x50, 0, 0, 0x1b}, {0x15, 0, 1, 0x10}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp[tcpflags] == tcp-ack, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 6, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x50, 0, 0, 0xd}, {0x15, 0, 1, 0x10}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"vlan, a link", SOCK_RAW, "any VLAN-tagged IPv4", true, {{0x30, 0, 0, 0xfffff030}, {0x15, 4, 0, 0x1}, {0x28, 0, 0, 0xc}, {0x15, 2, 0, 0x8100}, {0x15, 1, 0, 0x88a8}, {0x15, 0, 1, 0x9100}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp[((tcp[12:1] & 0xf0) >> 2):4] = 0x47455420, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 13, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 11, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 9, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x50, 0, 0, 0x1a}, {0x54, 0, 0, 0xf0}, {0x74, 0, 0, 0x2}, {0xc, 0, 0, 0x0}, {0x7, 0, 0, 0x0}, {0x40, 0, 0, 0xe}, {0x15, 0, 1, 0x47455420}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"tcp[((tcp[12:1] & 0xf0) >> 2):4] = 0x47455420, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 13, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 11, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 9, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x50, 0, 0, 0xc}, {0x54, 0, 0, 0xf0}, {0x74, 0, 0, 0x2}, {0xc, 0, 0, 0x0}, {0x7, 0, 0, 0x0}, {0x40, 0, 0, 0x0}, {0x15, 0, 1, 0x47455420}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"greater 1000, a link", SOCK_RAW, nullptr, true, {{0x80, 0, 0, 0x0}, {0x35, 0, 1, 0x3e8}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"greater 1000, any", SOCK_DGRAM, nullptr, true, {{0x80, 0, 0, 0x0}, {0x35, 0, 1, 0x3e8}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"less 100, a link", SOCK_RAW, "any frame, up to 100 bytes", true, {{0x80, 0, 0, 0x0}, {0x25, 0, 1, 0x64}, {0x6, 0, 0, 0x0}, {0x6, 0, 0, 0x40000}}},
	{"less 100, any", SOCK_DGRAM, "any frame, up to 100 bytes", true, {{0x80, 0, 0, 0x0}, {0x25, 0, 1, 0x64}, {0x6, 0, 0, 0x0}, {0x6, 0, 0, 0x40000}}},
	{"ip6 and tcp port 22, a link", SOCK_RAW, "IPv6 TCP to port 22", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 7, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 5, 0x6}, {0x28, 0, 0, 0x36}, {0x15, 2, 0, 0x16}, {0x28, 0, 0, 0x38}, {0x15, 0, 1, 0x16}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip6 and tcp port 22, any", SOCK_DGRAM, "IPv6 TCP to port 22", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 7, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 5, 0x6}, {0x28, 0, 0, 0x28}, {0x15, 2, 0, 0x16}, {0x28, 0, 0, 0x2a}, {0x15, 0, 1, 0x16}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp dst port 68, a link", SOCK_RAW, "IPv6 UDP to port 68", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 4, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 11, 0x11}, {0x28, 0, 0, 0x38}, {0x15, 8, 9, 0x44}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 6, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp dst port 68, any", SOCK_DGRAM, "IPv6 UDP to port 68", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 4, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 11, 0x11}, {0x28, 0, 0, 0x2a}, {0x15, 8, 9, 0x44}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 6, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp port 67 or tcp port 21, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 11, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 4, 0x11}, {0x28, 0, 0, 0x36}, {0x15, 25, 0, 0x43}, {0x28, 0, 0, 0x38}, {0x15, 23, 24, 0x43}, {0x15, 0, 23, 0x6}, {0x28, 0, 0, 0x36}, {0x15, 20, 0, 0x15}, {0x28, 0, 0, 0x38}, {0x15, 18, 19, 0x15}, {0x15, 0, 18, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 7, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 14, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 10, 0, 0x43}, {0x48, 0, 0, 0x10}, {0x15, 8, 9, 0x43}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x15}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x15}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"udp port 67 or tcp port 21, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 11, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 4, 0x11}, {0x28, 0, 0, 0x28}, {0x15, 25, 0, 0x43}, {0x28, 0, 0, 0x2a}, {0x15, 23, 24, 0x43}, {0x15, 0, 23, 0x6}, {0x28, 0, 0, 0x28}, {0x15, 20, 0, 0x15}, {0x28, 0, 0, 0x2a}, {0x15, 18, 19, 0x15}, {0x15, 0, 18, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 7, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 14, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 10, 0, 0x43}, {0x48, 0, 0, 0x2}, {0x15, 8, 9, 0x43}, {0x15, 0, 8, 0x6}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x15}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x15}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ether broadcast, a link", SOCK_RAW, nullptr, true, {{0x20, 0, 0, 0x2}, {0x15, 0, 3, 0xffffffff}, {0x28, 0, 0, 0x0}, {0x15, 0, 1, 0xffff}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"not arp, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 1, 0x806}, {0x6, 0, 0, 0x0}, {0x6, 0, 0, 0x40000}}},
	{"not arp, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 1, 0x806}, {0x6, 0, 0, 0x0}, {0x6, 0, 0, 0x40000}}},
	{"mpls, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 1, 0x8847}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"pppoes, a link", SOCK_RAW, "PPPoE sessions", true, {{0x28, 0, 0, 0xc}, {0x15, 0, 1, 0x8864}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"pppoes, any", SOCK_DGRAM, "PPPoE sessions", true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 1, 0x8864}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip proto 47, a link", SOCK_RAW, nullptr, true, {{0x28, 0, 0, 0xc}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 1, 0x2f}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip proto 47, any", SOCK_DGRAM, nullptr, true, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 1, 0x2f}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"arp, a link", SOCK_RAW, "only ARP", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 1, 0x806}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"arp, any", SOCK_DGRAM, "only ARP", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 1, 0x806}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip and udp port 68, a link", SOCK_RAW, "only DHCPv4", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0xe}, {0x15, 2, 0, 0x44}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip and udp port 68, any", SOCK_DGRAM, "only DHCPv4", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 10, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 8, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 6, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x0}, {0x15, 2, 0, 0x44}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip6 and udp port 547, a link", SOCK_RAW, "only DHCPv6", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 7, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 0, 5, 0x11}, {0x28, 0, 0, 0x36}, {0x15, 2, 0, 0x223}, {0x28, 0, 0, 0x38}, {0x15, 0, 1, 0x223}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip6 and udp port 547, any", SOCK_DGRAM, "only DHCPv6", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 7, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 0, 5, 0x11}, {0x28, 0, 0, 0x28}, {0x15, 2, 0, 0x223}, {0x28, 0, 0, 0x2a}, {0x15, 0, 1, 0x223}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ether proto 0x88cc, a link", SOCK_RAW, "only LLDP", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 1, 0x88cc}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ether proto 0x88cc, any", SOCK_DGRAM, "only LLDP", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 1, 0x88cc}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ether dst 01:80:c2:00:00:00, a link", SOCK_RAW, "only frames to the 802.1 reserved addresses", false, {{0x20, 0, 0, 0x2}, {0x15, 0, 3, 0xc2000000}, {0x28, 0, 0, 0x0}, {0x15, 0, 1, 0x180}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"igmp, a link", SOCK_RAW, "only IGMP", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 1, 0x2}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"igmp, any", SOCK_DGRAM, "only IGMP", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 1, 0x2}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip proto 112, a link", SOCK_RAW, "only VRRP", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 1, 0x70}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"ip proto 112, any", SOCK_DGRAM, "only VRRP", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 3, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 1, 0x70}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"icmp6 and ip6[40] >= 133 and ip6[40] <= 137, a link", SOCK_RAW, "only ICMPv6 router and neighbour discovery", false, {{0x28, 0, 0, 0xc}, {0x15, 0, 9, 0x86dd}, {0x30, 0, 0, 0x14}, {0x15, 3, 0, 0x3a}, {0x15, 0, 6, 0x2c}, {0x30, 0, 0, 0x36}, {0x15, 0, 4, 0x3a}, {0x30, 0, 0, 0x36}, {0x35, 0, 2, 0x85}, {0x25, 1, 0, 0x89}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"icmp6 and ip6[40] >= 133 and ip6[40] <= 137, any", SOCK_DGRAM, "only ICMPv6 router and neighbour discovery", false, {{0x28, 0, 0, 0xfffff000}, {0x15, 0, 9, 0x86dd}, {0x30, 0, 0, 0x6}, {0x15, 3, 0, 0x3a}, {0x15, 0, 6, 0x2c}, {0x30, 0, 0, 0x28}, {0x15, 0, 4, 0x3a}, {0x30, 0, 0, 0x28}, {0x35, 0, 2, 0x85}, {0x25, 1, 0, 0x89}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"inbound and ip and udp dst port 68, a link", SOCK_RAW, "only DHCPv4", false, {{0x28, 0, 0, 0xfffff004}, {0x15, 10, 0, 0x4}, {0x28, 0, 0, 0xc}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x17}, {0x15, 0, 6, 0x11}, {0x28, 0, 0, 0x14}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0xe}, {0x48, 0, 0, 0x10}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},
	{"inbound and ip and udp dst port 68, any", SOCK_DGRAM, "only DHCPv4", false, {{0x30, 0, 0, 0xfffff004}, {0x15, 10, 0, 0x4}, {0x28, 0, 0, 0xfffff000}, {0x15, 0, 8, 0x800}, {0x30, 0, 0, 0x9}, {0x15, 0, 6, 0x11}, {0x28, 0, 0, 0x6}, {0x45, 4, 0, 0x1fff}, {0xb1, 0, 0, 0x0}, {0x48, 0, 0, 0x2}, {0x15, 0, 1, 0x44}, {0x6, 0, 0, 0x40000}, {0x6, 0, 0, 0x0}}},

	// A DHCP client: ISC dhclient's filter (lpf.c), its port set to 68.
	{"ISC dhclient", SOCK_RAW, "only DHCPv4", false,
	 {stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 8),
	  stmt(BPF_LD | BPF_B | BPF_ABS, 23), jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
	  stmt(BPF_LD | BPF_H | BPF_ABS, 20), jump(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 4, 0),
	  stmt(BPF_LDX | BPF_B | BPF_MSH, 14), stmt(BPF_LD | BPF_H | BPF_IND, 16),
	  jump(BPF_JMP | BPF_JEQ | BPF_K, 68, 0, 1), stmt(BPF_RET | BPF_K, 0xffffffff), stmt(BPF_RET | BPF_K, 0)}},
	// An LLDP agent: systemd's (sd-lldp-rx), the nearest-bridge, non-TPMR
	// and customer-bridge addresses and LLDP's ethertype.
	{"systemd LLDP receiver", SOCK_RAW, "only LLDP", false,
	 {stmt(BPF_LD | BPF_W | BPF_ABS, 0), jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0180c200, 1, 0), drop,
	  stmt(BPF_LD | BPF_H | BPF_ABS, 4), jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0000, 3, 0),
	  jump(BPF_JMP | BPF_JEQ | BPF_K, 0x0003, 2, 0), jump(BPF_JMP | BPF_JEQ | BPF_K, 0x000e, 1, 0), drop,
	  stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, 0x88cc, 1, 0), drop,
	  stmt(BPF_RET | BPF_K, 0xffffffff)}},
	// A PTP daemon: linuxptp's raw transport, event or general messages,
	// tagged or not.
	{"linuxptp", SOCK_RAW, "only PTP", false,
	 {stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_8021Q, 0, 4),
	  stmt(BPF_LD | BPF_H | BPF_ABS, 16), jump(BPF_JMP | BPF_JEQ | BPF_K, 0x88f7, 0, 7),
	  stmt(BPF_LD | BPF_B | BPF_ABS, 18), jump(BPF_JMP | BPF_JA, 2, 0, 0),
	  jump(BPF_JMP | BPF_JEQ | BPF_K, 0x88f7, 0, 4), stmt(BPF_LD | BPF_B | BPF_ABS, 14),
	  stmt(BPF_ALU | BPF_AND | BPF_K, 0x08), jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
	  stmt(BPF_RET | BPF_K, 1500), drop}},
	// A neighbour-discovery proxy: ndppd's, neighbour solicitations on an
	// IPv6 socket.
	{"ndppd", SOCK_RAW, "only ICMPv6 router and neighbour discovery", false,
	 {stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 5),
	  stmt(BPF_LD | BPF_B | BPF_ABS, 20), jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMPV6, 0, 3),
	  stmt(BPF_LD | BPF_B | BPF_ABS, 54), jump(BPF_JMP | BPF_JEQ | BPF_K, 135, 0, 1),
	  stmt(BPF_RET | BPF_K, 0xffffffff), drop},
	 ETH_P_IPV6},
	// An 802.1X supplicant: wpa_supplicant's socket for EAPOL, no filter.
	{"wpa_supplicant", SOCK_RAW, "only EAPOL", false, {}, ETH_P_PAE, true},
	{"a socket bound to PPPoE sessions", SOCK_RAW, "PPPoE sessions", true, {}, ETH_P_PPP_SES, true},
	{"no filter, every protocol", SOCK_DGRAM, "any frame", true, {}, ETH_P_ALL, true},

	// The corners.
	{"an X-indexed load past the longest frame", SOCK_RAW, "nothing", false,
	 {stmt(BPF_LDX | BPF_IMM, 0x20000), stmt(BPF_LD | BPF_B | BPF_IND, 0), keep}},
	{"an X-indexed load from the IP header's length past a short frame", SOCK_RAW, "nothing", false,
	 {stmt(BPF_LD | BPF_W | BPF_LEN, 0), jump(BPF_JMP | BPF_JGE | BPF_K, 35, 3, 0),
	  stmt(BPF_LDX | BPF_B | BPF_MSH, 14), stmt(BPF_LD | BPF_B | BPF_IND, 34), keep, drop}},
	{"the CPU, which no sender steers", SOCK_RAW, nullptr, true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_CPU))}, 3)},
	{"random", SOCK_RAW, nullptr, true, keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_RANDOM))}, 7)},
	{"the mark", SOCK_RAW, "any frame, marked 4660", true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_MARK))}, 0x1234)},
	{"a tagged frame by its VLAN", SOCK_RAW, "any VLAN-tagged frame", true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_VLAN_TAG_PRESENT))}, 1)},
	{"outgoing frames", SOCK_DGRAM, "any outgoing frame", true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE))}, PACKET_OUTGOING)},
	{"frames to this host", SOCK_RAW, "any incoming frame", true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PKTTYPE))}, PACKET_HOST)},
	{"the link type, always Ethernet", SOCK_RAW, "nothing", false,
	 keep_if({stmt(BPF_LD | BPF_H | BPF_ABS, ad(SKF_AD_HATYPE))}, 772)},
	{"the payload offset", SOCK_RAW, nullptr, true,
	 keep_if({stmt(BPF_LD | BPF_W | BPF_ABS, ad(SKF_AD_PAY_OFFSET))}, 34)},
	{"IPv4 and then IPv6 on the same frame", SOCK_RAW, "nothing", false,
	 {stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 3),
	  stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 0, 1), keep, drop}},
	{"a length both above and below 100", SOCK_RAW, "nothing", false,
	 {stmt(BPF_LD | BPF_W | BPF_LEN, 0), jump(BPF_JMP | BPF_JGT | BPF_K, 100, 0, 2),
	  jump(BPF_JMP | BPF_JGE | BPF_K, 100, 1, 0), keep, drop}},
	{"ARP, then a byte no ARP frame has", SOCK_RAW, "only ARP", false,
	 {stmt(BPF_LD | BPF_H | BPF_ABS, 12), jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_ARP, 0, 3),
	  stmt(BPF_LD | BPF_B | BPF_ABS, 40), jump(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 1), keep, drop}},
	{"a value computed in more steps than are followed", SOCK_RAW,
	 "frames not judged: a value computed in more steps than are followed", true, [] {
		 // Starts from the first byte after the Ethernet header, which is 0x45 in an IPv4 packet
		 // without options.
		 std::vector<sock_filter> program{stmt(BPF_LD | BPF_B | BPF_ABS, 14)};
		 // A hundred additions of 1 turn 0x45, or 69, into 169, the value compared against below.
		 // An ordinary packet would satisfy that, but the chain is longer than the analysis
		 // follows, so the row expects a capture with a reason in place of a witness.
		 program.insert(program.end(), 100, stmt(BPF_ALU | BPF_ADD | BPF_K, 1));
		 return keep_if(program, 0x45 + 100);
	 }()},
	{"the largest program, keeping all", SOCK_RAW, "any frame", true, repeated(BPF_MAXINSNS, keep)},
	{"the largest program, with more paths than the budget", SOCK_RAW, nullptr, true, every_path_drops()},
};

class Program : public testing::TestWithParam<program_case> {};

// Compares the verdict and, where the row gives them, the words, then demands evidence for each
// capture: either a witness that stands up in the interpreter or an explicit statement that frames
// were not judged.
TEST_P(Program, IsJudgedByEveryFrameItKeeps)
{
	const program_case &c = GetParam();
	// A null program stands for a socket without a filter. Passing the row's empty vector instead
	// would ask about a program with no instructions.
	filter_verdict verdict =
		judge_classic_filter(c.no_filter ? nullptr : &c.program, c.socket_type, c.protocol, test_ifindex);
	EXPECT_EQ(verdict.traffic, c.traffic) << verdict.accepts;
	// The guard is needed because comparing a string with a null pointer is undefined behaviour.
	if (c.accepts != nullptr) {
		EXPECT_EQ(verdict.accepts, c.accepts);
	}
	// A listener has no offending frame to show, so the checks on a witness apply to captures
	// alone.
	if (!verdict.traffic)
		return;
	// A capture may lack a witness only when the analysis gave up. The prefix makes sure that the
	// words say so, so a missing witness cannot pass unnoticed.
	if (!verdict.witness) {
		EXPECT_TRUE(verdict.accepts.starts_with("frames not judged: ")) << verdict.accepts;
		return;
	}
	EXPECT_TRUE(verdict.witness_confirmed) << verdict.accepts;
	EXPECT_EQ(control_protocol(verdict.witness->frame), nullptr) << verdict.accepts;
	// Rows without a filter have no program to replay. The interpreter gives no answer for an
	// empty one, which value_or would turn into 0, and the check would fail.
	if (!c.no_filter) {
		EXPECT_GT(run_classic_filter(c.program, witness_input(*verdict.witness, c.socket_type)).value_or(0), 0U);
	}
}

INSTANTIATE_TEST_SUITE_P(Programs, Program, testing::ValuesIn(program_cases), case_name<program_case>);

// The frames the kernel would keep are the analysis' business: the budget
// ends a judgement, never the frames judged.
TEST(ControlFrames, AreTheLinkLocalProtocols)
{
	// Each row pairs a frame with the name control_protocol must give it. Several sit right at a
	// boundary: port 68 counts as DHCPv4 over IPv4 but as nothing over IPv6, and the same port
	// bytes in a later fragment count for nothing.
	const struct {
		const char *what;
		std::vector<unsigned char> frame;
		// The exact name expected, or nullptr for a frame that belongs to no control protocol.
		const char *protocol;
	} frames[] = {
		{"ARP", ethernet(ETH_P_ARP), "ARP"},
		{"STP, LLC to the bridge group", [] {
			 // A value this small in the type field is a length, which marks an 802.3 frame with
			 // an LLC header instead of an ethertype.
			 std::vector<unsigned char> f = ethernet(0x0026);
			 // Rewrites the destination to the bridge group address. Bytes 3 and 4 are already 0
			 // from ethernet(), so only the others are set. The frame must be recognised by its
			 // destination alone, since no payload follows.
			 f[0] = 0x01, f[1] = 0x80, f[2] = 0xc2, f[5] = 0x00;
			 return f;
		 }(), "frames to the 802.1 reserved addresses"},
		{"IPv4 UDP to port 68", ipv4("", 17, udp(68, 0)).bytes, "DHCPv4"},
		{"IPv4 UDP from port 67, cut after its source port", [] {
			 std::vector<unsigned char> f = ipv4("", 17, udp(68, 0)).bytes;
			 // Offset 34 is where the UDP header starts, after 14 bytes of Ethernet and 20 of
			 // IPv4, so this overwrites the source port with 67.
			 f[34] = 0, f[35] = 67;
			 // Cuts the frame at 36 bytes, right behind the source port. The destination port is
			 // gone, so the source port has to be enough for the answer, and a reader that
			 // expected both ports would run past the end.
			 f.resize(36);
			 return f;
		 }(), "DHCPv4"},
		{"a later IPv4 fragment with port 68 where the ports would be", ipv4("", 17, udp(68, 0), 0, 0x0001).bytes,
		 nullptr},
		{"IPv6 UDP to port 547", ipv6("", 17, udp(547, 0)).bytes, "DHCPv6"},
		{"IPv6 UDP to port 68", ipv6("", 17, udp(68, 0)).bytes, nullptr},
		{"MLD behind a hop-by-hop header", ipv6("", 0, {58, 0, 5, 2, 0, 0, 1, 0, 143, 0, 0, 0}).bytes, "MLD"},
		{"neighbour solicitation", ipv6("", 58, {135, 0, 0, 0}).bytes, "ICMPv6 router and neighbour discovery"},
		{"ICMPv6 echo", ipv6("", 58, {128, 0, 0, 0}).bytes, nullptr},
		{"a PTP frame with a VLAN tag in its bytes", [] {
			 std::vector<unsigned char> f = ethernet(ETH_P_8021Q);
			 // The first two bytes are the tag's control information, VLAN 1, and the next two the
			 // real ethertype, 0x88f7. The type that counts is thus at offset 16, not at 12, where
			 // 0x8100 stands.
			 f.insert(f.end(), {0x00, 0x01, 0x88, 0xf7, 0, 0});
			 return f;
		 }(), "PTP"},
		{"IPv4 TCP with a VLAN tag in its bytes", [] {
			 std::vector<unsigned char> f = ipv4("", 6, tcp(80)).bytes;
			 // Puts the four bytes of the tag in front of the existing ethertype, which moves to
			 // offset 16, with the IP header following at 18. The frame must still be seen as
			 // ordinary TCP, so a tag alone does not make a control frame.
			 f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x01});
			 return f;
		 }(), nullptr},
	};
	for (const auto &f : frames) {
		const char *protocol = control_protocol(f.frame);
		// EXPECT_STREQ compares the text and not the pointers, and it treats two null pointers as
		// equal, so the rows that expect no protocol go through the same line.
		EXPECT_STREQ(protocol, f.protocol) << f.what;
	}
	// The other kernel suite uses these frames as traffic that a listener must never receive. If
	// one of them counted as control traffic, a correct listener could let it through and fail
	// there.
	for (const ordinary_frame &frame : ordinary_frames())
		EXPECT_EQ(control_protocol(frame.bytes), nullptr) << frame.what;
}

// The same tables against the kernel.
const unsigned probe_protocols[] = {ETH_P_ALL, ETH_P_IP, ETH_P_IPV6, ETH_P_ARP};
// The kernel suite tries each type with each protocol above, so a row costs 2 x 4 x 4 = 32 probe
// lines with the four frames it sends.
const int probe_types[] = {SOCK_RAW, SOCK_DGRAM};

// Two lowercase digits per byte, high half first and without separators, so the whole frame stays
// a single word in a probe line.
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

// One request to the probe, as words separated by spaces: socket type, protocol, program, frame
// and optionally how to send it. For keep on a raw IPv4 socket it begins "raw 800 6:0:0:40000",
// followed by the frame's bytes.
std::string probe_line(const std::vector<sock_filter> &program, int type, unsigned protocol,
                       std::span<const unsigned char> frame, const std::string &how = "")
{
	std::ostringstream line;
	// The switch to hexadecimal stays in force for the rest of the stream, so the protocol and all
	// parts of each instruction are written in base 16.
	line << (type == SOCK_DGRAM ? "dgram " : "raw ") << std::hex << protocol << ' ';
	// A program without instructions still needs a word of its own, otherwise the frame would move
	// up into its place.
	if (program.empty())
		line << '-';
	// The two distances are single bytes, which a stream would print as characters, so they are
	// widened to unsigned first.
	for (size_t i = 0; i < program.size(); i++)
		line << (i ? "," : "") << program[i].code << ':' << unsigned{program[i].jt} << ':'
		     << unsigned{program[i].jf} << ':' << program[i].k;
	// The words on how to send come last and are left out with their space when there are none, so
	// a plain line ends with the frame.
	line << ' ' << hex_of(frame) << (how.empty() ? "" : " " + how) << '\n';
	return line.str();
}

// Says whether the kernel hands a frame to a socket bound to protocol at all, before any filter is
// run. Both values are in host byte order.
bool delivers(unsigned protocol, const ordinary_frame &frame)
{
	return protocol == ETH_P_ALL || protocol == frame.protocol;
}

// Runs the probe over lines on a fresh veth pair: its verdicts, after the
// receiving link's ifindex.
std::vector<std::string> probe(const std::string &lines, int &ifindex)
{
	// The requests travel through a scratch file whose path is the probe's one argument.
	std::string cases_path = scratch_path("cases");
	FILE *file = fopen(cases_path.c_str(), "w");
	// EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
	// function that returns one. The early return that follows takes its place, and the caller
	// then fails on the number of verdicts.
	EXPECT_NE(file, nullptr) << cases_path << ": " << strerror(errno);
	if (file == nullptr)
		return {};
	fputs(lines.c_str(), file);
	fclose(file);
	// Without IPv6 on the links, nothing but the probe's frames crosses them.
	tool_result run = run_on_host("echo 1 >/proc/sys/net/ipv6/conf/default/disable_ipv6 || true\n"
	                              "ip link add va type veth peer name vb\n"
	                              "ip link set va up\nip link set vb up",
	                              {FILTER_PROBE_PATH, cases_path});
	// Removed as soon as the run is over and before its results are examined, so a failed run
	// leaves no file behind either.
	unlink(cases_path.c_str());
	EXPECT_EQ(run.status, 0) << run.err;
	// Any output on the error stream counts as a failure, even when the exit status is 0.
	EXPECT_EQ(run.err, "");
	std::istringstream out(run.out);
	std::string word, line;
	std::vector<std::string> verdicts;
	// The first line of output has to read "ifindex" and a number. Anything else means the
	// verdicts cannot be relied on, so the raw output is reported and none are returned.
	if (!(out >> word >> ifindex) || word != "ifindex") {
		ADD_FAILURE() << run.out;
		return {};
	}
	// Reading with >> stops before the end of the first line. Without this call the loop would
	// take the empty remainder for a verdict and shift all the others by one.
	std::getline(out, line);
	while (std::getline(out, line))
		verdicts.push_back(line);
	return verdicts;
}

// Takes its parameter through WithParamInterface because NamespaceTest already supplies the test
// base class; TestWithParam would bring in a second one.
class KernelFilter : public NamespaceTest, public testing::WithParamInterface<filter_case> {};

// Holds three things against the kernel: whether the program is accepted at all, how many bytes of
// each frame are kept, and whether the analysis calls it a capture once a frame got through.
TEST_P(KernelFilter, AgreesWithTheInterpreter)
{
	const filter_case &c = GetParam();
	// Only the first four frames are used, which between them cover TCP, UDP and ICMP and both IP
	// families. It is a view into the static list, so nothing is copied.
	const std::span<const ordinary_frame> frames(ordinary_frames().data(), 4);
	// All lines go to the probe in one run, because each call to probe sets up its own pair of
	// links.
	std::string text;
	for (int type : probe_types)
		for (unsigned protocol : probe_protocols)
			for (const ordinary_frame &frame : frames)
				text += probe_line(c.program, type, protocol, frame.bytes);
	int ifindex = 0;
	std::vector<std::string> verdicts = probe(text, ifindex);
	// Has to stop the test on a mismatch, since the loops below index the verdicts without a
	// further check.
	ASSERT_EQ(verdicts.size(), std::size(probe_types) * std::size(probe_protocols) * frames.size());
	// Walks through the verdicts in step with the loops, which must nest in the same order as
	// those that wrote the lines. Swapping two of them would compare each verdict with the wrong
	// frame.
	size_t at = 0;
	for (int type : probe_types) {
		for (unsigned protocol : probe_protocols) {
			// Starts afresh for each pair of type and protocol, because the analysis is asked
			// about one such socket at a time.
			bool any_kept = false;
			for (const ordinary_frame &frame : frames) {
				SCOPED_TRACE(std::string(frame.what) + (type == SOCK_DGRAM ? ", SOCK_DGRAM" : ", SOCK_RAW") +
				             ", protocol " + std::to_string(protocol));
				std::istringstream verdict(verdicts[at++]);
				std::string word;
				verdict >> word;
				// When the kernel refuses a program, the reason has to be EINVAL and
				// passes_kernel_check has to refuse it as well. There is then no length to
				// compare.
				if (word == "refused") {
					verdict >> word;
					EXPECT_EQ(word, "EINVAL");
					EXPECT_FALSE(passes_kernel_check(c.program));
					continue;
				}
				// The other direction: a program the kernel attached must not be refused by our
				// own check. Together the two make the checks agree on each row.
				EXPECT_TRUE(passes_kernel_check(c.program)) << "the kernel took it";
				// Stays 0 for "dropped", so both outcomes are compared as a number below.
				uint32_t kept = 0;
				if (word == "kept")
					ASSERT_TRUE(verdict >> kept);
				else
					ASSERT_EQ(word, "dropped");
				any_kept = any_kept || kept > 0;
				// A socket bound to one protocol must not receive frames of another, whatever its
				// filter says. The interpreter knows nothing of that rule and might keep such a
				// frame, so its answer is not consulted.
				if (!delivers(protocol, frame)) {
					EXPECT_EQ(kept, 0U) << "a frame of another protocol arrived";
					continue;
				}
				// Uses the index of the real receiving link and not test_ifindex. The "interface
				// index" case returns that number as its length, so a fixed value would disagree
				// with the kernel.
				std::optional<uint32_t> judged = run_classic_filter(c.program, input_of(frame, type, ifindex));
				// Programs that depend on the CPU or on a random number have no answer to compare,
				// so the kernel's result is accepted as it is.
				if (judged) {
					EXPECT_EQ(*judged, kept);
				}
			}
			// An ordinary frame the kernel delivered makes it a capture.
			if (any_kept) {
				// Works in one direction only. A kept ordinary frame proves a capture, but if none
				// of the four is kept, some other frame might still be, so nothing is claimed in
				// that case.
				EXPECT_TRUE(judge_classic_filter(&c.program, type, protocol, ifindex).traffic)
					<< (type == SOCK_DGRAM ? "SOCK_DGRAM" : "SOCK_RAW") << ", protocol " << protocol;
			}
		}
	}
}

INSTANTIATE_TEST_SUITE_P(Programs, KernelFilter, testing::ValuesIn(filter_cases), case_name<filter_case>);

// The same judgement as in the Program suite, shared by the choice of cases and by the test itself
// so that both see the same socket.
filter_verdict verdict_of(const program_case &c)
{
	return judge_classic_filter(c.no_filter ? nullptr : &c.program, c.socket_type, c.protocol, test_ifindex);
}

// How the probe sends a witness so that the socket sees it as the analysis
// built it ("", "out" or "tag TPID TCI"), or nullopt for one no frame from
// va can be: to this host (vb's address), with a CPU, random number or mark
// no sender sets, longer than the link's MTU, or going out past a socket of
// one protocol, which sees no frame going out.
std::optional<std::string> how_to_send(const filter_witness &w, unsigned protocol)
{
	// These are the witnesses that cannot be reproduced on the link. The limit of 1514 bytes is
	// the 14-byte Ethernet header plus an MTU of 1500.
	if (w.pkt_type == PACKET_HOST || w.words.cpu || w.words.mark || !w.random.empty() || w.frame.size() > 1514)
		return std::nullopt;
	// Stays empty for a frame that is simply sent from the other end and arrives with nothing
	// special about it.
	std::string how;
	if (w.pkt_type == PACKET_OUTGOING)
		how = "out";
	else if (w.words.vlan_present)
		how = "tag " + (std::ostringstream() << std::hex << w.words.vlan_tpid << ' ' << w.words.vlan_tci).str();
	// A tag in the frame's own bytes survives only on the way out.
	else if (w.frame.size() >= 18 && ((w.frame[12] == 0x81 && w.frame[13] == 0x00) ||
	                                  (w.frame[12] == 0x88 && w.frame[13] == 0xa8)))
		how = "out";
	// Tested after the choice, because two different branches can settle on sending outwards: a
	// witness that is itself outgoing and one that carries a tag in its bytes.
	if (how == "out" && protocol != ETH_P_ALL)
		return std::nullopt;
	return how;
}

// The listeners, and the captures whose witness a frame from va can be.
std::vector<program_case> deliverable_cases()
{
	// Runs the analysis over the whole table while gtest is registering the tests, before the
	// first of them starts.
	std::vector<program_case> cases;
	for (const program_case &c : program_cases) {
		filter_verdict verdict = verdict_of(c);
		// Listeners are always taken, since they are tested with the ordinary frames. A capture
		// without a witness is left out, which is what lets the test insist on having one.
		if (!verdict.traffic || (verdict.witness && how_to_send(*verdict.witness, c.protocol)))
			cases.push_back(c);
	}
	return cases;
}

// For a capture, the kernel delivers its witness to a socket with its
// filter; for a listener, no ordinary frame gets through.
class KernelProgram : public NamespaceTest, public testing::WithParamInterface<program_case> {};

// Sends different traffic depending on the verdict: for a capture the single frame that is said to
// get through, for a listener the whole list of ordinary frames.
TEST_P(KernelProgram, DeliversTheWitnessAndNoOrdinaryFrameToAListener)
{
	const program_case &c = GetParam();
	// A probe line has to carry a program, so a socket without a filter is represented by one that
	// keeps everything. The row's empty program would be written as "-", which stands for a
	// program with no instructions.
	const std::vector<sock_filter> keep_all = {stmt(BPF_RET | BPF_K, 0xffffffff)};
	// Both alternatives are existing const vectors, so this binds to one of them without making a
	// copy.
	const std::vector<sock_filter> &program = c.no_filter ? keep_all : c.program;
	filter_verdict verdict = verdict_of(c);
	std::string text;
	if (verdict.traffic) {
		// Holds for each case that deliverable_cases lets through. The assertions protect the
		// dereferences that follow, should the two ever disagree.
		ASSERT_TRUE(verdict.witness) << verdict.accepts;
		std::optional<std::string> how = how_to_send(*verdict.witness, c.protocol);
		ASSERT_TRUE(how);
		text = probe_line(program, c.socket_type, c.protocol, verdict.witness->frame, *how);
	} else {
		// Includes the frames made to resemble control traffic, such as the fragment with port 67
		// in its data and the ICMPv6 echo. A listener whose filter really is narrow drops them
		// all.
		for (const ordinary_frame &frame : ordinary_frames())
			text += probe_line(program, c.socket_type, c.protocol, frame.bytes);
	}
	int ifindex = 0;
	std::vector<std::string> verdicts = probe(text, ifindex);
	if (verdict.traffic) {
		ASSERT_EQ(verdicts.size(), 1U);
		// Only delivery is checked and not the number of bytes, which depends on the length each
		// program returns. The probe line is printed on failure so that the run can be repeated by
		// hand.
		EXPECT_TRUE(verdicts[0].starts_with("kept ")) << verdicts[0] << ": " << verdict.accepts << "\n" << text;
		return;
	}
	// The verdicts come back in the order of the frames, so once the counts agree the index names
	// the frame in a failure message.
	ASSERT_EQ(verdicts.size(), ordinary_frames().size());
	for (size_t i = 0; i < verdicts.size(); i++)
		EXPECT_EQ(verdicts[i], "dropped") << ordinary_frames()[i].what;
}

// The cases are filtered here and not skipped inside the test, so a capture whose witness cannot
// be sent does not show up as a test at all.
INSTANTIATE_TEST_SUITE_P(Programs, KernelProgram, testing::ValuesIn(deliverable_cases()), case_name<program_case>);

} // namespace
