/* A cgroup_skb program that hands a word of each packet to user space through a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} packets SEC(".maps");

SEC("cgroup_skb/ingress") int hosttap_ring(struct __sk_buff *skb)
{
	unsigned long long word = (unsigned long long)skb;
	bpf_ringbuf_output(&packets, &word, sizeof word, 0);
	return 1;
}
