#ifndef SNIFFWATCH_COLLECT_CLASSIC_BPF_H
#define SNIFFWATCH_COLLECT_CLASSIC_BPF_H

// Whether a socket of socket_type (SOCK_RAW or SOCK_DGRAM) receiving protocol
// (ethertype in host order) with this classic filter keeps ordinary traffic
// addressed to another host on link ifindex. A filter that cannot be judged
// counts as passing: a capture missed is worse than a listener named as one.

#include <linux/filter.h>
#include <span>

bool passes_ordinary_traffic(std::span<const sock_filter> program, int socket_type,
                             unsigned protocol, int ifindex);

#endif
