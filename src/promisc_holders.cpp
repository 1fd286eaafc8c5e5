/*
 * Works out who holds the units of each link's promiscuity count. read_packet_memberships collects
 * promiscuous packet-socket memberships for one namespace, name_socket_processes then finds
 * through /proc which processes have those sockets open, and attribute_holders last splits each
 * link's count into holder records. A holder_table carries the data between the steps, and its
 * parts refer to one another by index: memberships to processes, holders to memberships and upper
 * links. The sorts in name_socket_processes move rows, so it must run after the last namespace is
 * read and before attribution.
 */
#include "promisc_holders.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <linux/if_link.h>
#include <linux/if_packet.h>
#include <linux/packet_diag.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include "growable.h"
#include "netlink.h"
#include "proc_scan.h"

namespace {

constexpr int dump_attempts = 5;

struct membership_reading {
	holder_table &table;
	int netns;
};

int add_memberships(const nlmsghdr *message, void *context)
{
	auto &reading = *static_cast<membership_reading *>(context);
	holder_table &table = reading.table;
	if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(packet_diag_msg)))
		return 0;
	const auto *socket_info = static_cast<const packet_diag_msg *>(NLMSG_DATA(message));
	const nlattr *attributes[PACKET_DIAG_MAX + 1];
	netlink_message_attributes(message, sizeof *socket_info, attributes, PACKET_DIAG_MAX);
	const nlattr *list = attributes[PACKET_DIAG_MCLIST];
	if (list == nullptr)
		return 0;
	// Signed and wider than the kernel's 32 bits, so -1 for "not told" cannot be mistaken for a
	// uid.
	long long uid = attributes[PACKET_DIAG_UID] ? static_cast<long long>(netlink_u32(
	                                                      attributes[PACKET_DIAG_UID], 0))
	                                            : -1;
	size_t entries = netlink_payload_size(list) / sizeof(packet_diag_mclist);
	size_t first_of_socket = table.membership_count;
	for (size_t i = 0; i < entries; i++) {
		packet_diag_mclist entry;
		memcpy(&entry, static_cast<const char *>(netlink_payload(list)) + i * sizeof entry,
		       sizeof entry);
		if (entry.pdmc_type != PACKET_MR_PROMISC)
			continue;
		// Each entry, even a second one on the same link, holds one unit of
		// the count; a repeated request only raises the entry's own count.
		packet_membership *same = nullptr;
		// The search starts at this socket's own rows, so two sockets on one link stay two rows,
		// while one socket with two entries on link 3 is one row with entries 2.
		for (size_t j = first_of_socket; j < table.membership_count; j++)
			if (table.memberships[j].ifindex == static_cast<int>(entry.pdmc_index))
				same = &table.memberships[j];
		if (same != nullptr) {
			same->entries++;
			continue;
		}
		if (!make_room(table.memberships, table.membership_count, table.membership_capacity))
			return -1;
		table.memberships[table.membership_count++] = packet_membership{
			reading.netns, static_cast<int>(entry.pdmc_index), socket_info->pdiag_ino, uid, 1, 0, 0};
	}
	return 0;
}

} // namespace

void read_packet_memberships(holder_table &table, int netns)
{
	struct {
		nlmsghdr header;
		packet_diag_req packet;
	} request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
	request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
	request.packet.sdiag_family = AF_PACKET;
	// The first flag asks for the membership list, the second for the info that comes with the
	// uid.
	request.packet.pdiag_show = PACKET_SHOW_MCLIST | PACKET_SHOW_INFO;

	size_t before = table.membership_count;
	membership_reading reading{table, netns};
	for (int attempt = 1;; attempt++) {
		// Drops the rows a failed try left behind but keeps those of earlier namespaces: with 4
		// rows before and 3 read when it failed, the next try starts at 4 again.
		table.membership_count = before;
		if (netlink_dump(NETLINK_SOCK_DIAG, &request.header, add_memberships, &reading) == 0)
			return;
		// No sock_diag at all, or none for packet sockets.
		if (errno == EPROTONOSUPPORT || errno == ENOENT) {
			// Said once for a table, though the function runs for one namespace after another.
			if (!table.sockets_unreadable)
				fprintf(stderr, "sniffwatch: packet-socket holders cannot be read "
				                "(SOCK_DIAG_BY_FAMILY: %s); their share is unattributed\n",
				        strerror(errno));
			table.membership_count = before;
			table.sockets_unreadable = true;
			return;
		}
		if (errno != EINTR || attempt == dump_attempts) {
			perror("netlink: SOCK_DIAG_BY_FAMILY");
			exit(1);
		}
	}
}

namespace {

int compare_inodes(const void *a, const void *b)
{
	unsigned long long left = *static_cast<const unsigned long long *>(a);
	unsigned long long right = *static_cast<const unsigned long long *>(b);
	return (left > right) - (left < right);
}

// Brings the holders of one socket together with the lowest pid first, which name_socket_processes
// and by_link_then_owner both count on.
int by_inode_then_pid(const void *a, const void *b)
{
	const auto *left = static_cast<const socket_process *>(a);
	const auto *right = static_cast<const socket_process *>(b);
	if (left->inode != right->inode)
		return left->inode < right->inode ? -1 : 1;
	return (left->pid > right->pid) - (left->pid < right->pid);
}

// Sockets are listed by link, then by their lowest pid, those without a
// visible owner last, then by inode.
const socket_process *processes_of_sort;

int by_link_then_owner(const void *a, const void *b)
{
	const auto *left = static_cast<const packet_membership *>(a);
	const auto *right = static_cast<const packet_membership *>(b);
	if (left->netns != right->netns)
		return (left->netns > right->netns) - (left->netns < right->netns);
	if (left->ifindex != right->ifindex)
		return (left->ifindex > right->ifindex) - (left->ifindex < right->ifindex);
	if ((left->process_count == 0) != (right->process_count == 0))
		return left->process_count == 0 ? 1 : -1;
	if (left->process_count > 0) {
		int left_pid = processes_of_sort[left->first_process].pid;
		int right_pid = processes_of_sort[right->first_process].pid;
		if (left_pid != right_pid)
			return (left_pid > right_pid) - (left_pid < right_pid);
	}
	return (left->inode > right->inode) - (left->inode < right->inode);
}

struct wanted_sockets {
	const unsigned long long *inodes; // sorted
	size_t count;
};

struct process_scan {
	holder_table &table;
	const wanted_sockets &wanted;
	int pid;
	size_t first_of_process;
};

int add_socket_process(int /*fd*/, unsigned long long inode, void *context)
{
	auto &scan = *static_cast<process_scan *>(context);
	holder_table &table = scan.table;
	// Relies on wanted.inodes being sorted by the same compare_inodes. An inode listed twice, for
	// a socket on two links, does no harm.
	if (!bsearch(&inode, scan.wanted.inodes, scan.wanted.count, sizeof inode, compare_inodes))
		return 0;
	// A process may hold one socket under several descriptors; one row is enough. Rows of other
	// processes are not searched, since each sharer needs its own.
	for (size_t i = scan.first_of_process; i < table.process_count; i++)
		if (table.processes[i].inode == inode)
			return 0;
	if (!make_room(table.processes, table.process_count, table.process_capacity))
		return -1;
	// The name stays empty until scan_process fills it in, so /proc/PID/comm is read once and only
	// for processes that hold a wanted socket.
	table.processes[table.process_count++] = socket_process{inode, scan.pid, ""};
	return 0;
}

// Adds one process's descriptors of wanted sockets, each socket once; -1 when
// memory runs out. A process gone, or hidden from this user, adds none.
int scan_process(holder_table &table, int pid, const wanted_sockets &wanted)
{
	process_scan scan{table, wanted, pid, table.process_count};
	int result = for_each_socket(pid, add_socket_process, &scan);
	if (table.process_count > scan.first_of_process) {
		char comm[sizeof table.processes->comm];
		read_comm(pid, comm, sizeof comm);
		for (size_t i = scan.first_of_process; i < table.process_count; i++)
			memcpy(table.processes[i].comm, comm, sizeof comm);
	}
	return result;
}

// Every process that holds one of the wanted sockets, as far as /proc lets
// this user see: another user's descriptors are hidden unless we are root.
int find_processes(holder_table &table, const wanted_sockets &wanted)
{
	DIR *proc = opendir("/proc");
	// Without /proc the sockets still count as holders, with no process named.
	if (proc == nullptr)
		return 0;
	int result = 0;
	while (dirent *entry = readdir(proc)) {
		char *end;
		long pid = strtol(entry->d_name, &end, 10);
		if (*end != '\0' || pid <= 0 || pid > INT_MAX)
			continue;
		result = scan_process(table, static_cast<int>(pid), wanted);
		if (result < 0)
			break;
	}
	closedir(proc);
	return result;
}

} // namespace

void name_socket_processes(holder_table &table)
{
	if (table.membership_count == 0)
		return;
	auto *wanted = static_cast<unsigned long long *>(
		malloc(table.membership_count * sizeof(unsigned long long)));
	if (wanted == nullptr) {
		perror("sniffwatch");
		exit(1);
	}
	for (size_t i = 0; i < table.membership_count; i++)
		wanted[i] = table.memberships[i].inode;
	qsort(wanted, table.membership_count, sizeof *wanted, compare_inodes);
	if (find_processes(table, wanted_sockets{wanted, table.membership_count}) < 0) {
		free(wanted);
		perror("sniffwatch: /proc");
		exit(1);
	}
	free(wanted);
	if (table.process_count > 1)
		qsort(table.processes, table.process_count, sizeof *table.processes, by_inode_then_pid);

	for (size_t i = 0; i < table.membership_count; i++) {
		packet_membership &membership = table.memberships[i];
		// Rows of one inode are adjacent, so a range describes them. With processes on inodes 10,
		// 10 and 15, a membership of 10 gets first 0 and count 2; one of 12 gets first 2 and count
		// 0, meaning no visible owner.
		size_t first = 0;
		while (first < table.process_count && table.processes[first].inode < membership.inode)
			first++;
		size_t last = first;
		while (last < table.process_count && table.processes[last].inode == membership.inode)
			last++;
		membership.first_process = first;
		membership.process_count = last - first;
	}
	// qsort passes no context to its comparison, so by_link_then_owner reads the processes from
	// here; they must already be in final order, as first_process indexes them.
	processes_of_sort = table.processes;
	qsort(table.memberships, table.membership_count, sizeof *table.memberships,
	      by_link_then_owner);
}

namespace {

bool is_macvlan(const survey_link &link)
{
	return strcmp(link.kind, "macvlan") == 0 || strcmp(link.kind, "macvtap") == 0;
}

struct attribution {
	holder_table &table;
	unsigned long left;
};

// Takes share units (no more than are left) for a holder; false if none were.
bool add_holder(attribution &split, const link_holder &holder, unsigned long share)
{
	// Shares are cut to what is left, so the holders of a link add up to its count and no more: a
	// share of 2 with 1 left becomes 1.
	if (share > split.left)
		share = split.left;
	if (share == 0)
		return false;
	make_room_or_exit(split.table.holders, split.table.holder_count, split.table.holder_capacity);
	link_holder &added = split.table.holders[split.table.holder_count++];
	added = holder;
	added.count = share;
	split.left -= share;
	return true;
}

void add_upper_link(holder_table &table, int ifindex)
{
	make_room_or_exit(table.upper_links, table.upper_link_count, table.upper_link_capacity);
	table.upper_links[table.upper_link_count++] = ifindex;
}

void add_uppers(attribution &split, const link_table &links, const survey_link &lower)
{
	holder_table &table = split.table;
	// The macvlans that filter by address share one unit: the lower device
	// turns promiscuous once for all their addresses.
	link_holder group{holder_upper, 0, 0, 0, table.upper_link_count, 0};
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &upper = links.links[i];
		if (upper.lower == lower.ifindex && is_macvlan(upper) && (upper.flags & IFF_UP) &&
		    upper.macvlan_mode != MACVLAN_MODE_PASSTHRU) {
			add_upper_link(table, upper.ifindex);
			group.upper_count++;
		}
	}
	// The links were listed before it was known whether a unit was left; if none was, they are
	// taken off again so that no links without a holder remain.
	if (group.upper_count > 0 && !add_holder(split, group, 1))
		table.upper_link_count = group.first_upper;

	// Units held singly, on top of the shared one. A promiscuous macvlan outside passthru mode
	// counts twice: in the group and here, where its own count of 3 still takes one unit.
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &upper = links.links[i];
		if (upper.lower != lower.ifindex || !is_macvlan(upper) || !(upper.flags & IFF_UP))
			continue;
		// In passthru mode an upper link that is up takes a unit unless it has the no-promiscuity
		// flag.
		bool passthru_holds = upper.macvlan_mode == MACVLAN_MODE_PASSTHRU &&
		                      !(upper.macvlan_flags & MACVLAN_FLAG_NOPROMISC);
		bool passes_promiscuity = upper.macvlan_mode != MACVLAN_MODE_PASSTHRU &&
		                          upper.promiscuity > 0;
		if (!passthru_holds && !passes_promiscuity)
			continue;
		link_holder one{holder_upper, 0, 0, 0, table.upper_link_count, 1};
		add_upper_link(table, upper.ifindex);
		if (!add_holder(split, one, 1))
			table.upper_link_count--;
	}
}

// Gives out the link's units in a fixed order: flag, packet sockets, bridge port, macvlans, and
// the rest as unattributed. With promiscuity 4, IFF_PROMISC set, one socket with 2 entries and
// nothing else, the flag takes 1, the socket 2 and 1 stays unattributed. The records of a link are
// adjacent, so first_holder and holder_count describe them.
void attribute_link(const link_table &links, survey_link &link, holder_table &table, int netns)
{
	link.first_holder = table.holder_count;
	link.holder_count = 0;
	if (!link_is_promiscuous(link))
		return;
	attribution split{table, link.promiscuity};
	if (link.flags & IFF_PROMISC)
		add_holder(split, link_holder{holder_flag, 0, 0, 0, 0, 0}, 1);
	for (size_t i = 0; i < table.membership_count; i++)
		if (table.memberships[i].netns == netns && table.memberships[i].ifindex == link.ifindex)
			add_holder(split, link_holder{holder_packet_socket, 0, i, 0, 0, 0},
			           table.memberships[i].entries);
	// A master that is not found, or is no bridge, takes no unit here; whatever it holds may end
	// up unattributed.
	const survey_link *master = link.master ? find_link(links, link.master) : nullptr;
	if (master != nullptr && strcmp(master->kind, "bridge") == 0)
		add_holder(split, link_holder{holder_bridge_port, 0, 0, master->ifindex, 0, 0}, 1);
	add_uppers(split, links, link);
	add_holder(split, link_holder{holder_unattributed, 0, 0, 0, 0, 0}, split.left);
	link.holder_count = table.holder_count - link.first_holder;
}

} // namespace

void attribute_holders(link_table &links, holder_table &table, int netns)
{
	for (size_t i = 0; i < links.count; i++)
		attribute_link(links, links.links[i], table, netns);
}

// The whole sequence for the current namespace alone, numbered 0 throughout so that memberships
// and links match.
void survey_holders(link_table &links, holder_table &table)
{
	read_packet_memberships(table, 0);
	name_socket_processes(table);
	attribute_holders(links, table, 0);
}

void release_holders(holder_table &table)
{
	free(table.memberships);
	free(table.processes);
	free(table.holders);
	free(table.upper_links);
	table = holder_table{};
}

const char *holder_kind_name(holder_kind kind)
{
	switch (kind) {
	case holder_flag:
		return "flag";
	case holder_packet_socket:
		return "packet_socket";
	case holder_bridge_port:
		return "bridge_port";
	case holder_upper:
		return "upper";
	// Shares the return below the switch with values outside the enumeration, so a name is
	// returned in each case.
	case holder_unattributed:
		break;
	}
	return "unattributed";
}
