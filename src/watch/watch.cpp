#include "watch/watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <optional>
#include <sched.h>
#include <set>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include "collect/host_survey.h"
#include "collect/namespaces.h"
#include "collect/process_owners.h"
#include "output_escape.h"
#include "watch/event_sources.h"
#include "watch/event_writer.h"
#include "watch/netns_state.h"
#include "watch/process_events.h"
#include "watch/process_poll.h"
#include "watch/rule_notifications.h"
#include "watch/tc_notifications.h"

namespace {

// Changes that send no notification (a namespace only a socket holds, a
// holder's new owners) are caught by this survey. Of every namespace it
// costs a whole -n survey, a walk of every process's descriptors and the
// dumps of each namespace: once a minute on a node of a thousand containers
// that alone would be more than an idle watch may spend.
constexpr int resurvey_seconds = 60;
constexpr int every_netns_resurvey_seconds = 600;

// epoll keys: a namespace's id and which of its sockets, or one of these.
constexpr uint64_t signal_key = ~uint64_t{0};
constexpr uint64_t name_key = ~uint64_t{0} - 1;
constexpr uint64_t process_key = ~uint64_t{0} - 2;
constexpr uint64_t rule_bit = 1;
constexpr long long look_again_ms = 20;
constexpr long long name_mount_ms = 1000;
// With the process events, how often the processes of the last tick are
// looked at again and an emptied namespace released, whatever -i says.
constexpr long long process_tick_ms = 1000;

struct watch {
	watch_settings settings;
	event_style style;
	int home = -1;
	dev_t nsfs_dev = 0;
	unique_fd epoll;
	std::map<uint64_t, watched_netns> netns; // by id, in the order found
	std::unordered_map<unsigned long long, uint64_t> id_of_inode; // of each in netns
	uint64_t next_id = 1;
	std::vector<char> buffer = std::vector<char>(65536);
	std::vector<std::vector<char>> turn; // one namespace's datagrams of a turn
	process_netns_poll processes; // without process events
	// Whether the poll's namespaces were taken since the watch began or
	// last surveyed: a poll that finds them as they were needs no look.
	bool processes_taken = false;
	process_events events;        // where the kernel gives them
	long long events_resting_until = 0; // while not listened to, 0 when they are
	unique_fd names;
	bool watching_names = false;
	std::set<unsigned long long> unreachable; // said once already
	// The sockets out of every surveyed namespace's sight at the last
	// survey, each reported once for as long as it stays so.
	std::vector<unsigned long long> sockets_out_of_sight;
	// Opened during a survey, for namespaces not watched yet: by (dev, inode).
	std::map<std::pair<dev_t, unsigned long long>, watched_netns> opened;
	long long look_again = 0;   // when to look for namespaces again, 0 for at the next poll
	long long names_changed = 0; // when /run/netns last changed
	int status = -1;          // the run's, once it is to end
};

// Each reading of the kernel's state can be held up by a namespace or a
// process: SIGINT and SIGTERM end the run at once during one.
template <class Reading> std::vector<int> interruptible(Reading reading)
{
	ending_signals_at_once at_once;
	return reading();
}

// Every miss of the watch goes through here.
void say_miss(const char *what, const std::string &label, int error)
{
	fputs(what, stderr);
	if (!label.empty()) {
		fputs(" in netns ", stderr);
		write_text_name(stderr, label);
	}
	fprintf(stderr, ": %s\n", strerror(error));
}

long long monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

watched_netns *find_by_inode(watch &w, unsigned long long inode)
{
	auto id = w.id_of_inode.find(inode);
	return id != w.id_of_inode.end() ? &w.netns.find(id->second)->second : nullptr;
}

// Lets go of a namespace, with its sockets: the next one in the order found.
std::map<uint64_t, watched_netns>::iterator forget_watched(watch &w, std::map<uint64_t, watched_netns>::iterator at)
{
	w.id_of_inode.erase(at->second.inode);
	return w.netns.erase(at);
}

bool listen(watch &w, uint64_t id, const watched_netns &ns)
{
	epoll_event event{};
	event.events = EPOLLIN;
	event.data.u64 = id << 1;
	if (epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, ns.link_monitor.get(), &event) < 0)
		return false;
	event.data.u64 = id << 1 | rule_bit;
	return !ns.rule_monitor || epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, ns.rule_monitor.get(), &event) == 0;
}

uint64_t add_watched(watch &w, watched_netns &&ns)
{
	uint64_t id = w.next_id++;
	const watched_netns &added = w.netns.emplace(id, std::move(ns)).first->second;
	w.id_of_inode.emplace(added.inode, id);
	if (!listen(w, id, added)) {
		say_miss("sniffwatch: epoll_ctl", added.label, errno);
		w.status = 1;
	}
	return id;
}

void write_events(watch &w, watched_netns &ns, const std::vector<int> &changed)
{
	if (std::optional<std::vector<link_capture>> before = take_reported_every_link(ns);
	    before && !write_every_link_change(w.style, ns.label, *before, ns.every_link, ns.links)) {
		w.status = 1;
		return;
	}
	for (const link_event &event : take_reported(ns, changed)) {
		bool written = event.gone ? write_link_gone(w.style, ns.label, event.now)
		                          : write_change(w.style, ns.label,
		                                         event.before ? &*event.before : nullptr, event.now);
		if (!written) {
			w.status = 1;
			return;
		}
	}
}

// What a reading's failure means: the end of the run when the tool is no
// longer in its own namespace, else a miss said, the state as it was.
void take_failure(watch &w, const watched_netns &ns, const read_failure &failure)
{
	if (failure.what == nullptr)
		return;
	say_miss(failure.what, ns.label, failure.error);
	if (failure.home_lost)
		w.status = 1;
}

// What is still queued is older than the survey that follows: taken after
// it, it would report the past as news (a link seen promiscuous again after
// the survey read it back to normal).
void drop_queued(watch &w, watched_netns &ns)
{
	for (int sock : {ns.link_monitor.get(), ns.rule_monitor.get()})
		while (sock >= 0 && (receive_notifications(sock, w.buffer) > 0 || errno == ENOBUFS)) {
		}
}

void resurvey(watch &w, watched_netns &ns)
{
	drop_queued(w, ns);
	read_failure failure;
	std::vector<int> changed = interruptible([&] { return take_resurvey(ns, w.home, failure); });
	take_failure(w, ns, failure);
	write_events(w, ns, changed);
}

void take_lost(watch &w, watched_netns &ns)
{
	fputs("sniffwatch: link notifications were lost; the state was read again\n", stderr);
	resurvey(w, ns);
}

// The most datagrams of one namespace taken in one turn: enough that a
// burst costs one packet-socket dump, few enough that no namespace waits
// long for another's.
constexpr size_t datagrams_a_turn = 64;

// A turn of a namespace's link and tc notifications: what waits, up to
// datagrams_a_turn, each link message's events written before the next
// message is taken.
void take_link_datagrams(watch &w, watched_netns &ns)
{
	std::vector<std::vector<char>> &turn = w.turn;
	size_t taken = 0;
	for (; taken < datagrams_a_turn; taken++) {
		long got = receive_notifications(ns.link_monitor.get(), w.buffer);
		if (got < 0 && errno == ENOBUFS) {
			take_lost(w, ns);
			return;
		}
		if (got < 0) {
			perror("netlink: RTNLGRP_LINK");
			w.status = 1;
			return;
		}
		if (got == 0)
			break;
		if (turn.size() <= taken)
			turn.emplace_back();
		turn[taken].assign(w.buffer.begin(), w.buffer.begin() + got);
	}
	tc_notified tc;
	bool sockets_read = false;
	for (size_t i = 0; i < taken && w.status < 0; i++) {
		size_t left = turn[i].size();
		for (const auto *message = reinterpret_cast<const nlmsghdr *>(turn[i].data());
		     NLMSG_OK(message, left) && w.status < 0; message = NLMSG_NEXT(message, left)) {
			if (message->nlmsg_type == RTM_NEWLINK || message->nlmsg_type == RTM_DELLINK) {
				read_failure failure;
				std::vector<int> changed = interruptible(
					[&] { return take_link_message(ns, message, sockets_read, w.home, failure); });
				take_failure(w, ns, failure);
				write_events(w, ns, changed);
			} else if (is_tc_message(message->nlmsg_type)) {
				note_tc_message(tc, message);
			}
		}
	}
	if (tc.any() && w.status < 0) {
		read_failure failure;
		std::vector<int> changed = interruptible([&] { return take_tc_change(ns, tc, w.home, failure); });
		take_failure(w, ns, failure);
		write_events(w, ns, changed);
	}
	// A burst's buffers are not kept past their turn.
	if (turn.size() > 1 && taken < turn.size() / 2)
		turn.resize(taken);
}

// One datagram of a namespace's nftables notifications: a commit ends with
// NFT_MSG_NEWGEN, after which its rules are read again.
void take_rule_datagram(watch &w, watched_netns &ns)
{
	long got = receive_notifications(ns.rule_monitor.get(), w.buffer);
	if (got < 0 && errno == ENOBUFS) {
		take_lost(w, ns);
		return;
	}
	if (got < 0) {
		perror("netlink: NFNLGRP_NFTABLES");
		w.status = 1;
		return;
	}
	bool committed = false;
	auto left = static_cast<size_t>(got);
	for (const auto *message = reinterpret_cast<const nlmsghdr *>(w.buffer.data());
	     NLMSG_OK(message, left); message = NLMSG_NEXT(message, left))
		committed |= note_rule_message(ns.rules_changed, message);
	if (committed) {
		read_failure failure;
		std::vector<int> changed = interruptible([&] { return take_rules_change(ns, w.home, failure); });
		take_failure(w, ns, failure);
		write_events(w, ns, changed);
	}
}

// Opened in each namespace a survey enters, before it reads anything there.
void open_in_surveyed(void *context, const netns_place &place)
{
	auto &w = *static_cast<watch *>(context);
	if (find_by_inode(w, place.about.inode) != nullptr)
		return;
	watched_netns ns;
	ns.dev = place.about.dev;
	ns.inode = place.about.inode;
	ns.own = place.about.own;
	ns.label = place.about.label;
	const char *what = nullptr;
	if (!open_netns_sockets(ns, &what)) {
		say_miss(what, ns.label, errno);
		return;
	}
	w.opened.insert_or_assign({ns.dev, ns.inode}, std::move(ns));
}

host_survey survey_host(watch &w)
{
	ending_signals_at_once at_once;
	if (w.settings.every_netns)
		return survey_every_netns({&w, open_in_surveyed}, w.sockets_out_of_sight);
	host_survey host;
	// Every link's tcx hooks asked: the watch walks no BPF list of its own.
	host.namespaces.push_back(survey_own_netns(tcx_hooks{true, {}}));
	return host;
}

// The survey's namespaces taken as the state: new ones watched from now
// on, and with every_netns, one that is gone said once.
void take_host(watch &w, host_survey &host, bool start)
{
	std::set<unsigned long long> surveyed;
	for (network_namespace &found : host.namespaces) {
		surveyed.insert(found.inode);
		watched_netns *ns = w.settings.every_netns ? find_by_inode(w, found.inode) : &w.netns.begin()->second;
		if (ns == nullptr) {
			auto opened = w.opened.find({found.dev, found.inode});
			if (opened == w.opened.end())
				continue;
			uint64_t id = add_watched(w, std::move(opened->second));
			w.opened.erase(opened);
			ns = &w.netns.find(id)->second;
		}
		std::vector<int> changed =
			interruptible([&] { return take_surveyed(*ns, std::move(found), start); });
		write_events(w, *ns, changed);
	}
	w.opened.clear();
	if (!w.settings.every_netns)
		return;
	for (auto at = w.netns.begin(); at != w.netns.end() && w.status < 0;) {
		if (at->second.own || surveyed.contains(at->second.inode)) {
			++at;
			continue;
		}
		if (!write_netns_gone(w.style, at->second.label))
			w.status = 1;
		at = forget_watched(w, at);
	}
}

// The sockets out of sight that the survey found and the last did not, each
// written as news; standard error said so only of those too.
void take_unreachable(watch &w, const host_survey &host, bool start)
{
	std::vector<unsigned long long> now;
	for (const unreachable_socket &socket : host.unreachable) {
		now.push_back(socket.inode);
		bool known = std::binary_search(w.sockets_out_of_sight.begin(), w.sockets_out_of_sight.end(),
		                                socket.inode);
		if (!start && !known && w.status < 0 && !write_unreachable(w.style, socket))
			w.status = 1;
	}
	w.sockets_out_of_sight = std::move(now);
}

void survey_again(watch &w)
{
	for (auto &entry : w.netns)
		drop_queued(w, entry.second);
	host_survey host = survey_host(w);
	take_host(w, host, false);
	take_unreachable(w, host, false);
	w.processes_taken = false;
}

// A namespace found between surveys, at path: watched and surveyed at once.
void watch_found(watch &w, const std::string &path, unsigned long long inode, const std::string &label)
{
	unique_fd netns(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
	struct stat about;
	if (!netns || fstat(netns.get(), &about) < 0 || about.st_ino != inode)
		return;
	watched_netns ns;
	ns.dev = about.st_dev;
	ns.inode = inode;
	ns.label = label;
	ns.named = label.rfind("net:[", 0) != 0;
	const char *what = "setns";
	bool opened = setns(netns.get(), CLONE_NEWNET) == 0 && open_netns_sockets(ns, &what);
	int error = errno;
	netns.reset();
	if (setns(w.home, CLONE_NEWNET) < 0) {
		say_miss("setns", "", errno);
		w.status = 1;
		return;
	}
	if (!opened) {
		w.unreachable.insert(inode);
		say_miss(what, label, error);
		return;
	}
	uint64_t id = add_watched(w, std::move(ns));
	resurvey(w, w.netns.find(id)->second);
}

// Namespaces named or lived in since the last look are watched; one that
// has neither a name nor a process left is released. Those only a socket
// holds come and go with the surveys.
void look_for_netns(watch &w)
{
	watch_name_directory(w.names.get(), w.watching_names);
	// Names after processes: a process seen in a namespace that was named
	// before it entered is seen with the name.
	std::map<unsigned long long, int> from_events;
	if (w.events.sock)
		from_events = process_netns_of(w.events);
	const std::map<unsigned long long, int> &lived_in = w.events.sock ? from_events : w.processes.lived_in;
	bool pending = false;
	std::map<unsigned long long, std::string> named = read_named_netns(w.nsfs_dev, pending);
	// ip netns add enters its namespace before it mounts its name: while a
	// name just made waits for its mount, a namespace new to the watch may
	// be that one, and is looked at again in a moment. A file there that is
	// no namespace holds nothing up for longer.
	long long now = monotonic_ms();
	pending = pending && now - w.names_changed < name_mount_ms;
	w.look_again = pending ? now + look_again_ms : 0;
	for (const auto &[inode, name] : named) {
		watched_netns *known = find_by_inode(w, inode);
		// ip netns add enters the namespace before it names it: one found
		// through that process takes its name now.
		if (known != nullptr && !known->named && !known->own) {
			known->label = name;
			known->named = true;
		} else if (known == nullptr && w.status < 0) {
			watch_found(w, "/run/netns/" + name, inode, name);
		}
	}
	for (const auto &[inode, pid] : lived_in)
		if (!pending && find_by_inode(w, inode) == nullptr && !w.unreachable.contains(inode) && w.status < 0)
			watch_found(w, "/proc/" + std::to_string(pid) + "/ns/net", inode,
			            "net:[" + std::to_string(inode) + "]");
	for (auto at = w.netns.begin(); at != w.netns.end() && w.status < 0;) {
		const watched_netns &ns = at->second;
		if (ns.own || ns.held_by_socket || named.contains(ns.inode) || lived_in.contains(ns.inode)) {
			++at;
			continue;
		}
		if (!write_netns_gone(w.style, ns.label))
			w.status = 1;
		at = forget_watched(w, at);
	}
}

// Every namespace read with the ending signals let through once, not once
// a namespace (two calls each); what changed is written after, since no
// event may be cut by them.
void poll_sockets(watch &w)
{
	struct polled {
		watched_netns *ns;
		std::vector<int> changed;
		read_failure failure;
	};
	std::vector<polled> changes;
	{
		ending_signals_at_once at_once;
		process_table table;
		for (auto &entry : w.netns) {
			read_failure failure;
			std::vector<int> changed = take_socket_poll(entry.second, table, failure);
			// A socket bound to no link changes no link but every link's captures.
			if (!changed.empty() || failure.what != nullptr || entry.second.every_link_attributed)
				changes.push_back({&entry.second, std::move(changed), failure});
		}
	}
	for (polled &each : changes) {
		if (w.status >= 0)
			return;
		take_failure(w, *each.ns, each.failure);
		write_events(w, *each.ns, each.changed);
	}
}

void take_ready(watch &w, const epoll_event &event)
{
	uint64_t key = event.data.u64;
	if (key == signal_key)
		return;
	if (key == name_key) {
		drain(w.names.get());
		w.names_changed = monotonic_ms();
		look_for_netns(w);
		return;
	}
	if (key == process_key) {
		events_turn turn = take_process_events(w.events);
		if (turn == events_turn::failed) {
			// The poll sees the same namespaces, at a walk of /proc an interval.
			say_miss("sniffwatch: process events", "", errno);
			epoll_ctl(w.epoll.get(), EPOLL_CTL_DEL, w.events.sock.get(), nullptr);
			close_process_events(w.events);
			w.events_resting_until = 0;
			poll_process_netns(w.processes, w.nsfs_dev, monotonic_ms());
			w.processes_taken = false;
			return;
		}
		if (turn == events_turn::emptied) {
			epoll_event resting{};
			resting.data.u64 = process_key;
			if (epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, w.events.sock.get(), &resting) == 0)
				w.events_resting_until = monotonic_ms() + events_rest_ms;
		}
		if (!w.events.new_netns.empty()) {
			w.events.new_netns.clear();
			look_for_netns(w);
		}
		return;
	}
	auto found = w.netns.find(key >> 1);
	if (found == w.netns.end())
		return;
	if (key & rule_bit)
		take_rule_datagram(w, found->second);
	else
		take_link_datagrams(w, found->second);
}

bool start(watch &w, int signals)
{
	w.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
	if (!w.epoll) {
		perror("sniffwatch: epoll_create1");
		return false;
	}
	epoll_event event{};
	event.events = EPOLLIN;
	event.data.u64 = signal_key;
	epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, signals, &event);
	if (w.settings.every_netns) {
		w.names = open_name_source();
		watch_name_directory(w.names.get(), w.watching_names);
		event.data.u64 = name_key;
		if (w.names)
			epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, w.names.get(), &event);
		// Subscribed before the survey, so that no process made during it
		// goes unseen; without them (no real root in the first pid, user
		// and network namespaces), the /proc poll.
		event.data.u64 = process_key;
		if (open_process_events(w.events, w.nsfs_dev) &&
		    epoll_ctl(w.epoll.get(), EPOLL_CTL_ADD, w.events.sock.get(), &event) < 0)
			close_process_events(w.events);
	} else {
		watched_netns own;
		own.own = true;
		const char *what = nullptr;
		if (!open_netns_sockets(own, &what)) {
			perror(what);
			return false;
		}
		add_watched(w, std::move(own));
	}
	host_survey host = survey_host(w);
	if (!write_start(w.style, host))
		return false;
	take_host(w, host, true);
	take_unreachable(w, host, true);
	if (w.settings.every_netns && !w.events.sock)
		poll_process_netns(w.processes, w.nsfs_dev, monotonic_ms());
	return w.status < 0;
}

// What the timers ask for when they are due: the polls and the survey.
struct due_times {
	long long poll = 0;
	long long processes = 0; // with process events
	long long survey = 0;
	long long survey_ms = 0;
};

void take_due(watch &w, due_times &due, bool hangup)
{
	long long now = monotonic_ms();
	if (w.look_again != 0 && now >= w.look_again && w.status < 0)
		look_for_netns(w);
	if (now >= due.poll && w.status < 0) {
		poll_sockets(w);
		if (w.settings.every_netns && !w.events.sock) {
			bool watching = w.watching_names;
			watch_name_directory(w.names.get(), w.watching_names);
			bool changed = poll_process_netns(w.processes, w.nsfs_dev, monotonic_ms());
			if (changed || !w.processes_taken || watching != w.watching_names) {
				w.processes_taken = true;
				look_for_netns(w);
			}
		}
		due.poll = monotonic_ms() + w.settings.poll_ms;
	}
	if (w.events_resting_until != 0 && now >= w.events_resting_until) {
		epoll_event listening{};
		listening.events = EPOLLIN;
		listening.data.u64 = process_key;
		epoll_ctl(w.epoll.get(), EPOLL_CTL_MOD, w.events.sock.get(), &listening);
		w.events_resting_until = 0;
	}
	if (w.events.sock && now >= due.processes && w.status < 0) {
		take_process_tick(w.events, now);
		w.events.new_netns.clear();
		bool watching = w.watching_names;
		watch_name_directory(w.names.get(), w.watching_names);
		if (w.events.lived_in_changed || !w.processes_taken || watching != w.watching_names) {
			w.events.lived_in_changed = false;
			w.processes_taken = true;
			look_for_netns(w);
		}
		due.processes = monotonic_ms() + process_tick_ms;
	}
	if ((hangup || now >= due.survey) && w.status < 0) {
		survey_again(w);
		due.survey = monotonic_ms() + due.survey_ms;
	}
}

// Takes what is ready, a turn each; the run's status once it is to end.
int watch_until_the_end(watch &w, int signals)
{
	std::vector<epoll_event> ready(256);
	due_times due;
	due.survey_ms = (w.settings.every_netns ? every_netns_resurvey_seconds : resurvey_seconds) * 1000LL;
	due.poll = monotonic_ms() + w.settings.poll_ms;
	due.processes = monotonic_ms() + process_tick_ms;
	due.survey = monotonic_ms() + due.survey_ms;
	while (w.status < 0) {
		long long next = std::min(due.poll, due.survey);
		if (w.events.sock)
			next = std::min(next, due.processes);
		if (w.events_resting_until != 0)
			next = std::min(next, w.events_resting_until);
		if (w.look_again != 0)
			next = std::min(next, w.look_again);
		long long left = next - monotonic_ms();
		int count = epoll_wait(w.epoll.get(), ready.data(), static_cast<int>(ready.size()),
		                       left > 0 ? static_cast<int>(left) : 0);
		if (count < 0 && errno != EINTR) {
			perror("sniffwatch: epoll_wait");
			return 1;
		}
		bool hangup = false;
		for (int i = 0; i < count && w.status < 0; i++) {
			const epoll_event &event = ready[static_cast<size_t>(i)];
			if (event.data.u64 == signal_key && take_signals(signals, hangup))
				return fflush(stdout) != 0 || ferror(stdout) ? 1 : 0;
			take_ready(w, event);
		}
		take_due(w, due, hangup);
	}
	return w.status;
}

} // namespace

int run_watch(const watch_settings &settings)
{
	// Each namespace watched holds its own sockets.
	if (!raise_descriptor_limit())
		perror("sniffwatch: RLIMIT_NOFILE");
	watch w;
	w.settings = settings;
	w.style = {settings.quiet, settings.json, settings.every_netns};
	unique_fd home = open_home_netns();
	w.home = home.get();
	struct stat about;
	if (fstat(w.home, &about) == 0)
		w.nsfs_dev = about.st_dev;
	unique_fd signals = open_signal_source();
	if (!signals) {
		perror("sniffwatch: signalfd");
		return 1;
	}
	int status = start(w, signals.get()) ? watch_until_the_end(w, signals.get()) : 1;
	close_process_events(w.events);
	return status;
}
