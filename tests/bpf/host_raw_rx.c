/* A raw tracepoint program on netif_receive_skb, handed every received packet, with a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} raw_frames SEC(".maps");

SEC("raw_tracepoint/netif_receive_skb") int hosttap_raw_rx(void *context)
{
	unsigned long long word = (unsigned long long)context;
	bpf_ringbuf_output(&raw_frames, &word, sizeof word, 0);
	return 0;
}
