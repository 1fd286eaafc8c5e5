#ifndef SNIFFWATCH_COLLECT_LWT_ROUTES_H
#define SNIFFWATCH_COLLECT_LWT_ROUTES_H

// The routes of the current network namespace that hand their packets to a
// lightweight-tunnel BPF program (`encap bpf in|out|xmit`, and seg6local's
// End.BPF action), from its IPv4 and IPv6 route dumps: every table, every
// nexthop of a multipath route. A route names its encap bpf programs only by
// the name it was given them under, which is any text; seg6local's gives the
// program's id. Asked only when the host has such a program.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class lwt_hook { in, out, xmit, seg6local };

struct lwt_route {
	lwt_hook hook = lwt_hook::in;
	std::string destination; // "10.9.0.0/24", "2001:db8::/64", "default"
	uint32_t table = 0;
	std::string program;  // the name the route holds its program by
	uint32_t prog_id = 0; // seg6local's, 0 for encap bpf's

	bool operator==(const lwt_route &) const = default;
};

// nullopt, with errno, when a dump fails.
std::optional<std::vector<lwt_route>> read_lwt_routes();

// "main", "local", "default" or the table's number, as ip route names them.
std::string route_table_name(uint32_t table);

#endif
