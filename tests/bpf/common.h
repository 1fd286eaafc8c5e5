/* What these programs need of the BPF ABI, by hand: the kernel's values,
 * which the headers of the build host need not have. */
#define SEC(name) __attribute__((section(name), used))
#define __uint(name, value) int (*name)[value]

struct __sk_buff;
struct xdp_md;

enum { map_type_hash = 1, map_type_xskmap = 17, map_type_ringbuf = 27 };
enum { tc_act_ok = 0, xdp_pass = 2 };

static void *(*bpf_map_lookup_elem)(void *map, const void *key) = (void *)1;
static long (*bpf_clone_redirect)(struct __sk_buff *skb, unsigned ifindex, unsigned long long flags) = (void *)13;
static long (*bpf_redirect_map)(void *map, unsigned long long key, unsigned long long flags) = (void *)51;
static long (*bpf_ringbuf_output)(void *ringbuf, void *data, unsigned long long size,
                                  unsigned long long flags) = (void *)130;

char program_license[] SEC("license") = "GPL";
