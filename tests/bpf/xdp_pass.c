/* An XDP program that hands nothing on. */
#include "common.h"

SEC("xdp") int xdp_pass_all(struct xdp_md *frame)
{
	(void)frame;
	return xdp_pass;
}
