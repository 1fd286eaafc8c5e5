// Whether a kernel function or tracepoint is handed a packet, asked of this
// kernel's own types: the functions and tracepoints of the receive path
// against those of the scheduler, names the types do not hold, and a BTF id
// asked back for its name. The types are read once for all the questions,
// as the survey asks them.
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "collect/kernel_btf.h"

namespace {

TEST(KernelTypes, TellWhatIsHandedAPacket)
{
	if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
		GTEST_SKIP() << "this kernel has no BTF (CONFIG_DEBUG_INFO_BTF)";
	kernel_btf btf;
	struct question {
		bool function;
		const char *name;
		std::optional<bool> packet;
	};
	for (const question &q : std::initializer_list<question>{
	             {false, "netif_receive_skb", true},
	             {false, "net:netif_receive_skb", true},
	             {false, "xdp_redirect", false}, // handed the program and the device, not the frame
	             {false, "sched_switch", false},
	             {false, "sched:sched_wakeup", false},
	             {false, "no_such_tracepoint", std::nullopt},
	             {true, "ip_rcv", true},
	             {true, "ip_rcv.isra.0", true},
	             {true, "xdp_do_redirect", true},
	             {true, "tcp_v4_rcv", true},
	             {true, "schedule", false},
	             {true, "no_such_function", std::nullopt}}) {
		std::optional<bool> answer =
			q.function ? function_takes_packet(btf, q.name) : tracepoint_takes_packet(btf, q.name);
		EXPECT_EQ(answer, q.packet) << q.name;
	}
	EXPECT_TRUE(btf.usable);
	// The id of a tracepoint's typedef gives its name back, without the
	// typedef's prefix, and the same answer.
	bool found = false;
	for (uint32_t id = 1; id < btf.count && !found; id++) {
		std::string name;
		std::optional<bool> answer = type_takes_packet(btf, id, name);
		if (name != "netif_receive_skb")
			continue;
		found = true;
		EXPECT_EQ(answer, true);
	}
	EXPECT_TRUE(found);
	std::string name;
	EXPECT_EQ(type_takes_packet(btf, btf.count, name), std::nullopt);
	EXPECT_EQ(type_takes_packet(btf, 0, name), std::nullopt);
}

} // namespace
