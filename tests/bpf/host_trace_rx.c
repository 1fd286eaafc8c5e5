/* A tracepoint program on net:netif_receive_skb, handed every received packet, with a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} frames SEC(".maps");

SEC("tracepoint/net/netif_receive_skb") int hosttap_rx(void *context)
{
	unsigned long long word = (unsigned long long)context;
	bpf_ringbuf_output(&frames, &word, sizeof word, 0);
	return 0;
}
