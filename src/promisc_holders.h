#ifndef SNIFFWATCH_PROMISC_HOLDERS_H
#define SNIFFWATCH_PROMISC_HOLDERS_H

// Who holds each promiscuous link there: the kernel's count split into shares,
// in this order, each share no more than what is left of the count:
//   flag          the administrative flag (ip link set DEV promisc on): 1
//   packet_socket a packet socket's promiscuous memberships on the link: one
//                 each, with the socket's processes found through /proc;
//                 sockets in the order of their lowest pid, those whose
//                 owner cannot be seen last, by inode
//   bridge_port   the bridge the link is a port of: 1
//   upper         macvlan or macvtap devices over the link that are up: 1 for
//                 all those the kernel counts together (the modes that filter
//                 by address), 1 for each passthru one, 1 for each that is
//                 promiscuous itself
//   unattributed  whatever is left, which no visible holder explains
// so that the shares add up to the count. The /proc walk is made only when a
// promiscuous membership exists.

#include <cstddef>

#include "link_survey.h"

enum holder_kind { holder_flag, holder_packet_socket, holder_bridge_port, holder_upper,
                   holder_unattributed };

// One packet socket's promiscuous memberships on one link.
struct packet_membership {
	int netns; // which of the surveyed namespaces the socket is in
	int ifindex;
	unsigned long long inode;
	long long uid; // -1 when the kernel did not say
	unsigned long entries;
	size_t first_process; // into holder_table::processes
	size_t process_count;
};

// A process holding a descriptor of a packet socket.
struct socket_process {
	unsigned long long inode;
	int pid;
	char comm[17];
};

struct link_holder {
	holder_kind kind;
	unsigned long count;
	size_t membership;  // packet_socket: into holder_table::memberships
	int master;         // bridge_port: the bridge's ifindex
	size_t first_upper; // upper: into holder_table::upper_links
	size_t upper_count;
};

struct holder_table {
	packet_membership *memberships;
	size_t membership_count, membership_capacity;
	socket_process *processes;
	size_t process_count, process_capacity;
	link_holder *holders; // grouped by link, in the links' order
	size_t holder_count, holder_capacity;
	int *upper_links; // ifindexes
	size_t upper_link_count, upper_link_capacity;
	bool sockets_unreadable; // this kernel has no packet-socket diagnostics
};

// Sets each promiscuous link's first_holder and holder_count. A failed dump
// exits with status 1 and "netlink: SOCK_DIAG_BY_FAMILY: ..."; a kernel
// without packet-socket diagnostics is said on standard error once, and the
// sockets' share is then unattributed.
void survey_holders(link_table &links, holder_table &table);

// The same in three steps, for surveys of several namespaces: the memberships
// of the current namespace, numbered netns, are added to the table; then the
// one /proc walk names the processes of every namespace's sockets; then each
// namespace's links get their holders.
void read_packet_memberships(holder_table &table, int netns);
void name_socket_processes(holder_table &table);
void attribute_holders(link_table &links, holder_table &table, int netns);
void release_holders(holder_table &table);

// The kind's name, as the JSON and the metrics write it: "flag",
// "packet_socket", "bridge_port", "upper" or "unattributed".
const char *holder_kind_name(holder_kind kind);

#endif
