/* A tracepoint program on sched:sched_switch, which is handed no packet, with a ring buffer. */
#include "common.h"

struct {
	__uint(type, map_type_ringbuf);
	__uint(max_entries, 4096);
} switches SEC(".maps");

SEC("tracepoint/sched/sched_switch") int hosttap_sched(void *context)
{
	unsigned long long word = (unsigned long long)context;
	bpf_ringbuf_output(&switches, &word, sizeof word, 0);
	return 0;
}
