/* A tc program for a tcx hook that copies every frame to ifindex 1. */
#include "common.h"

SEC("tc") int hosttap_tcx(struct __sk_buff *skb)
{
	bpf_clone_redirect(skb, 1, 0);
	return tc_act_ok;
}
