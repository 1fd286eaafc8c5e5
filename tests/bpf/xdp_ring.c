/* An XDP program that hands a word of each frame to user space through a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} frames SEC(".maps");

SEC("xdp") int xdp_ring(struct xdp_md *frame)
{
	unsigned long long word = (unsigned long long)frame;
	bpf_ringbuf_output(&frames, &word, sizeof word, 0);
	return xdp_pass;
}
