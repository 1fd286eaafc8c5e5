#include "watch/process_events.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "collect/process_owners.h"

namespace {

// The kernel answers a subscription at once, or, from a pid or user
// namespace other than the first, never: how long to wait before the poll
// is taken instead.
constexpr int answer_ms = 200;

// A header, the connector's and one event: the kernel sends one event a datagram.
constexpr size_t event_datagram = NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_event));

unsigned long long netns_of(int pid, dev_t nsfs_dev)
{
	struct stat netns;
	std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
	if (stat(path.c_str(), &netns) == 0 && netns.st_dev == nsfs_dev)
		return netns.st_ino;
	return 0;
}

void forget(process_events &events, int pid)
{
	auto known = events.netns_of_pid.find(pid);
	if (known == events.netns_of_pid.end())
		return;
	// A namespace emptied is let go at once, not after a full pass to
	// confirm it: on a host where namespaces come and go every second that
	// pass would walk every process each second, and one that setns(2) into
	// it unannounced is found again at the periodic pass.
	auto in = events.lived_in.find(known->second);
	if (in != events.lived_in.end() && --in->second.processes <= 0) {
		events.lived_in.erase(in);
		events.lived_in_changed = true;
	}
	events.netns_of_pid.erase(known);
}

void learn(process_events &events, int pid)
{
	unsigned long long inode = netns_of(pid, events.nsfs_dev);
	auto known = events.netns_of_pid.find(pid);
	if (known != events.netns_of_pid.end() && known->second == inode)
		return;
	forget(events, pid);
	if (inode == 0)
		return;
	events.netns_of_pid.emplace(pid, inode);
	auto [in, added] = events.lived_in.try_emplace(inode);
	if (added) {
		events.new_netns.push_back(inode);
		events.lived_in_changed = true;
	}
	in->second.processes++;
	in->second.pid = pid;
}

void look_again_later(process_events &events, int pid)
{
	if (events.look_again.size() < look_again_cap)
		events.look_again.push_back(pid);
	else
		events.full_pass_due = true;
}

// A child is where its parent is, but for clone(CLONE_NEWNET): taken as
// its parent's, it is read at its exec or at the next tick, whichever
// comes first, which spares a reading of /proc for each fork of a busy host.
// A child known already was read by a full pass made after its fork (or is
// a process gone whose exit the kernel dropped, which that pass, due,
// forgets): taken as its parent's, one that unshared since would empty its
// namespace, released while it lives.
void take_fork(process_events &events, int parent, int child)
{
	auto in_parent = events.netns_of_pid.find(parent);
	if (events.netns_of_pid.contains(child)) {
		look_again_later(events, child);
		return;
	}
	if (in_parent == events.netns_of_pid.end()) {
		learn(events, child);
	} else {
		unsigned long long inode = in_parent->second;
		events.netns_of_pid.emplace(child, inode);
		auto [at, added] = events.lived_in.try_emplace(inode);
		events.lived_in_changed |= added;
		process_events::lived &in = at->second;
		in.processes++;
		in.pid = child;
	}
	look_again_later(events, child);
}

void take_event(process_events &events, const proc_event &event)
{
	events.taken++;
	switch (event.what) {
	case proc_event::PROC_EVENT_FORK:
		// A thread shares its process's entry in /proc.
		if (event.event_data.fork.child_pid != event.event_data.fork.child_tgid)
			return;
		take_fork(events, event.event_data.fork.parent_tgid, event.event_data.fork.child_tgid);
		return;
	case proc_event::PROC_EVENT_EXEC:
		events.execed.push_back(event.event_data.exec.process_tgid);
		look_again_later(events, event.event_data.exec.process_tgid);
		return;
	case proc_event::PROC_EVENT_EXIT:
		if (event.event_data.exit.process_pid != event.event_data.exit.process_tgid)
			return;
		forget(events, event.event_data.exit.process_tgid);
		std::erase(events.execed, event.event_data.exit.process_tgid);
		return;
	default:
		return;
	}
}

// The event of a datagram; false for anything else.
bool event_in(const char *datagram, size_t length, proc_event &event)
{
	const auto *message = reinterpret_cast<const nlmsghdr *>(datagram);
	if (!NLMSG_OK(message, length) || message->nlmsg_type != NLMSG_DONE ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg)))
		return false;
	cn_msg connector;
	memcpy(&connector, NLMSG_DATA(message), sizeof connector);
	if (connector.id.idx != CN_IDX_PROC || connector.id.val != CN_VAL_PROC ||
	    connector.len < offsetof(proc_event, event_data) ||
	    message->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + connector.len))
		return false;
	// The event follows a 20-byte header: copied out, not read in place.
	event = proc_event{};
	memcpy(&event, static_cast<const char *>(NLMSG_DATA(message)) + sizeof connector,
	       std::min<size_t>(connector.len, sizeof event));
	return true;
}

bool ask(int sock, unsigned seq, proc_cn_mcast_op op)
{
	// A header, the connector's and the operation, with no padding between.
	char request[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
	nlmsghdr header{};
	header.nlmsg_len = sizeof request;
	header.nlmsg_type = NLMSG_DONE;
	header.nlmsg_seq = seq;
	cn_msg connector{};
	connector.id = {CN_IDX_PROC, CN_VAL_PROC};
	connector.seq = seq;
	connector.len = sizeof(proc_cn_mcast_op);
	memcpy(request, &header, sizeof header);
	memcpy(request + NLMSG_HDRLEN, &connector, sizeof connector);
	memcpy(request + NLMSG_HDRLEN + sizeof connector, &op, sizeof op);
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	return sendto(sock, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) >= 0;
}

bool subscribe(int sock, unsigned seq)
{
	if (!ask(sock, seq, PROC_CN_MCAST_LISTEN))
		return false;
	// The answer comes among other listeners' answers and the events.
	char datagram[event_datagram + 64];
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + answer_ms;
	for (;;) {
		clock_gettime(CLOCK_MONOTONIC, &now);
		long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
		if (left <= 0)
			break;
		pollfd ready{sock, POLLIN, 0};
		if (poll(&ready, 1, static_cast<int>(left)) <= 0)
			continue;
		ssize_t got = recv(sock, datagram, sizeof datagram, MSG_DONTWAIT);
		if (got < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
			return false;
		proc_event event;
		if (got <= 0 || !event_in(datagram, static_cast<size_t>(got), event) ||
		    event.what != proc_event::PROC_EVENT_NONE)
			continue;
		// The kernel numbers its answer with its own sequence, not the
		// request's: any answer to a first request is taken (another
		// program subscribing at the same moment is answered alike).
		cn_msg answer;
		memcpy(&answer, NLMSG_DATA(reinterpret_cast<const nlmsghdr *>(datagram)), sizeof answer);
		if (answer.ack != 1)
			continue;
		errno = static_cast<int>(event.event_data.ack.err);
		return errno == 0;
	}
	errno = EPROTONOSUPPORT;
	return false;
}

void full_pass(process_events &events)
{
	std::optional<std::vector<int>> pids = list_pids();
	if (!pids)
		return;
	std::unordered_map<int, unsigned long long> netns_of_pid;
	std::unordered_map<unsigned long long, process_events::lived> lived_in;
	netns_of_pid.reserve(pids->size());
	for (int pid : *pids) {
		unsigned long long inode = netns_of(pid, events.nsfs_dev);
		if (inode == 0)
			continue;
		netns_of_pid.emplace(pid, inode);
		auto [in, added] = lived_in.try_emplace(inode);
		if (added && !events.lived_in.contains(inode))
			events.new_netns.push_back(inode);
		in->second.processes++;
		in->second.pid = pid;
	}
	events.netns_of_pid = std::move(netns_of_pid);
	events.lived_in = std::move(lived_in);
	events.lived_in_changed = true;
	events.full_pass_due = false;
}

} // namespace

bool open_process_events(process_events &events, dev_t nsfs_dev)
{
	events = process_events{};
	events.nsfs_dev = nsfs_dev;
	// The events' pids are the first pid namespace's: so must /proc's be.
	char self[32] = {};
	if (readlink("/proc/self", self, sizeof self - 1) < 0 || std::to_string(getpid()) != self) {
		errno = EPROTONOSUPPORT;
		return false;
	}
	unique_fd sock(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR));
	if (!sock)
		return false;
	// Some thousands of events (each datagram takes far more of the buffer than
	// its size): past the system's limit, which a fresh host sets at a
	// fifth of this, as only real root gets here.
	int room = 1 << 20;
	if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) < 0)
		setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	local.nl_groups = CN_IDX_PROC;
	if (bind(sock.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) < 0 ||
	    !subscribe(sock.get(), static_cast<unsigned>(getpid())))
		return false;
	events.sock = std::move(sock);
	full_pass(events);
	events.new_netns.clear();
	return true;
}

namespace {

// Those that exec'd in a turn are read at its end: one that exited in the
// same turn, as most of a busy host's do, is not read at all.
events_turn read_execed(process_events &events, events_turn turn)
{
	for (int pid : events.execed)
		learn(events, pid);
	events.execed.clear();
	return turn;
}

events_turn take_turn(process_events &events)
{
	char datagram[event_datagram + 64];
	for (size_t taken = 0; taken < events_a_turn; taken++) {
		ssize_t got = recv(events.sock.get(), datagram, sizeof datagram, MSG_DONTWAIT);
		if (got < 0) {
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return events_turn::emptied;
			if (errno == ENOBUFS) {
				events.full_pass_due = true;
				continue;
			}
			if (errno == EINTR)
				continue;
			return events_turn::failed;
		}
		proc_event event;
		if (event_in(datagram, static_cast<size_t>(got), event))
			take_event(events, event);
	}
	return events_turn::more_waiting;
}

} // namespace

void close_process_events(process_events &events)
{
	// The kernel counts its listeners, and makes events while it has one.
	if (events.sock)
		ask(events.sock.get(), static_cast<unsigned>(getpid()), PROC_CN_MCAST_IGNORE);
	events = process_events{};
}

events_turn take_process_events(process_events &events)
{
	return read_execed(events, take_turn(events));
}

namespace {

// Once its socket overran, the kernel drops every event until the queue
// is emptied, and says only the first drop: a pass over /proc read before
// that would miss whatever the silent drops carried. What is queued is
// older than the pass and dropped first (the pass stands for it), at most
// drop_queued_limit datagrams: whether the queue was emptied.
constexpr size_t drop_queued_limit = 65536;

bool drop_queued(process_events &events)
{
	char datagram[event_datagram + 64];
	for (size_t dropped = 0; dropped < drop_queued_limit; dropped++) {
		ssize_t got = recv(events.sock.get(), datagram, sizeof datagram, MSG_DONTWAIT);
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return true;
		// The next turn says a failure of the socket.
		if (got < 0 && errno != ENOBUFS && errno != EINTR)
			return true;
	}
	return false;
}

} // namespace

void take_process_tick(process_events &events, long long now_ms)
{
	std::vector<int> pids;
	pids.swap(events.look_again);
	if (now_ms - events.last_full_pass_ms >= full_pass_seconds * 1000LL)
		events.full_pass_due = true;
	if (events.full_pass_due) {
		bool emptied = drop_queued(events);
		full_pass(events);
		// Events still dropped after the pass read are read by the next.
		events.full_pass_due = !emptied;
		events.last_full_pass_ms = now_ms;
		return;
	}
	// One that exited since is known no more: nothing to read.
	for (int pid : pids)
		if (events.netns_of_pid.contains(pid))
			learn(events, pid);
}

std::map<unsigned long long, int> process_netns_of(const process_events &events)
{
	std::map<unsigned long long, int> lived_in;
	for (const auto &[inode, in] : events.lived_in)
		lived_in.emplace(inode, in.pid);
	return lived_in;
}
