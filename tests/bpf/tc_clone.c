/* A tc program that copies every frame to ifindex 1. */
#include "common.h"

SEC("tc") int tc_clone(struct __sk_buff *skb)
{
	bpf_clone_redirect(skb, 1, 0);
	return tc_act_ok;
}
