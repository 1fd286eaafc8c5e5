/* A socket filter that hands a word of each of its socket's packets to user space through a ring buffer, and keeps them all. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} received SEC(".maps");

SEC("socket") int hosttap_sock(struct __sk_buff *skb)
{
	unsigned long long word = (unsigned long long)skb;
	bpf_ringbuf_output(&received, &word, sizeof word, 0);
	return -1;
}
