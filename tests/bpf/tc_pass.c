/* A tc program that hands nothing on. */
#include "common.h"

SEC("tc") int tc_pass(struct __sk_buff *skb)
{
	(void)skb;
	return tc_act_ok;
}
