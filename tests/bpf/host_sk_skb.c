/* An sk_skb stream verdict program that passes every message and has no
 * map: put on a sockmap, it sees the data of the map's sockets and hands
 * nothing on. */
#include "common.h"

SEC("sk_skb/stream_verdict") int hosttap_skb(struct __sk_buff *skb)
{
	return 1;
}
