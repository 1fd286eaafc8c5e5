/* A cgroup_skb program that only counts packets in a hash map: it hands nothing on. */
#include "common.h"

struct {
	__uint(type, map_type_hash);
	__uint(max_entries, 16);
	__uint(key_size, 4);
	__uint(value_size, 8);
} counts SEC(".maps");

SEC("cgroup_skb/egress") int hosttap_count(struct __sk_buff *skb)
{
	unsigned key = 0;
	unsigned long long *count = bpf_map_lookup_elem(&counts, &key);
	if (count)
		__sync_fetch_and_add(count, 1);
	return 1;
}
