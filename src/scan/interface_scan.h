#ifndef SNIFFWATCH_INTERFACE_SCAN_H
#define SNIFFWATCH_INTERFACE_SCAN_H

#include <cstddef>
#include <net/if.h>

// Records the first list request has room for. Hosts with more addresses than
// this are rare, so only they pay for a heap buffer.
constexpr size_t first_list_records = 256;

// Points list at the kernel's whole IPv4 interface list, one record per address.
// It is first asked for into first_records; a list that may not have fitted is
// fetched again into a heap buffer, which the caller frees when list.ifc_req is
// no longer first_records. A failed request exits with status 1.
void fetch_interface_list(int sock, ifconf &list, ifreq *first_records, size_t record_count);

// The default run: one line for each record of the list, with the flags the
// kernel gives for its name; exits 0 when every line was written.
[[noreturn]] void scan_interfaces();

#endif
