/* A lightweight-tunnel program for a route's in and xmit hooks that hands a word of each packet to user space through a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} routed SEC(".maps");

SEC("lwt_in") int hosttap_lwt_in(struct __sk_buff *skb)
{
	unsigned long long word = (unsigned long long)skb;
	bpf_ringbuf_output(&routed, &word, sizeof word, 0);
	return 0;
}

SEC("lwt_xmit") int hosttap_xmit(struct __sk_buff *skb)
{
	(void)skb;
	return 0;
}
