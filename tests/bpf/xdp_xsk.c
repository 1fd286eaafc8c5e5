/* An XDP program that hands every frame of queue 0 to the AF_XDP socket in its XSKMAP. */
#include "common.h"

struct {
	__uint(type, map_type_xskmap);
	__uint(max_entries, 1);
	__uint(key_size, 4);
	__uint(value_size, 4);
} sockets SEC(".maps");

SEC("xdp") int xdp_xsk(struct xdp_md *frame)
{
	(void)frame;
	return (int)bpf_redirect_map(&sockets, 0, xdp_pass);
}
