#include "link_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "growable.h"
#include "netlink.h"
#include "netns_survey.h"
#include "output_escape.h"
#include "promisc_holders.h"
#include "survey_report.h"

namespace {

// Changes that send no notification (a macvlan's lower device, one holder
// closing as another opens) are caught by this survey.
constexpr int resurvey_seconds = 60;

// What was last reported of a link. Only a promiscuous link has holder
// lines, and only its JSON can be needed again (when it goes away), so only
// those are kept: null for the others.
struct link_state {
	int ifindex;
	char name[IFNAMSIZ];
	bool promiscuous;
	unsigned long promiscuity;
	char *holders_text; // its holder lines
	char *json;         // its JSON members
};

const char *or_empty(const char *text)
{
	return text ? text : "";
}

struct watched_netns {
	netns_entry entry; // how to reach it again; its links table is not kept
	int monitor;       // subscribed to its link notifications
	link_table table;  // the links as last surveyed, kept up by notifications
	link_state *links;
	size_t count, capacity;
	bool seen; // found by the latest discovery
};

struct watch {
	bool quiet, json, every_netns;
	int home;
	watched_netns *netns;
	size_t count, capacity;
};

void check_output()
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		exit(1);
	}
}

void write_time(FILE *out)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	tm utc;
	gmtime_r(&now.tv_sec, &utc);
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
	fprintf(out, "%s.%03ldZ", stamp, now.tv_nsec / 1000000);
}

char *render(void (*write)(FILE *, const link_table &, const holder_table &, const survey_link &),
             const link_table &links, const holder_table &holders, const survey_link &link)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	if (out == nullptr) {
		perror("sniffwatch");
		exit(1);
	}
	write(out, links, holders, link);
	if (fclose(out) != 0) {
		perror("sniffwatch");
		exit(1);
	}
	return text;
}

void release_states(watched_netns &netns)
{
	for (size_t i = 0; i < netns.count; i++) {
		free(netns.links[i].holders_text);
		free(netns.links[i].json);
	}
	netns.count = 0;
}

int by_state_ifindex(const void *a, const void *b)
{
	int left = static_cast<const link_state *>(a)->ifindex;
	int right = static_cast<const link_state *>(b)->ifindex;
	return (left > right) - (left < right);
}

// States are in the links' order, that of ifindex.
const link_state *find_state(const link_state *states, size_t count, int ifindex)
{
	if (count == 0)
		return nullptr;
	link_state key{};
	key.ifindex = ifindex;
	return static_cast<const link_state *>(
		bsearch(&key, states, count, sizeof *states, by_state_ifindex));
}

size_t line_length(const char *line)
{
	const char *end = strchr(line, '\n');
	return end ? static_cast<size_t>(end - line + 1) : strlen(line);
}

// What tells a holder line's holder from the others: for a packet socket its
// inode (and memberships), since its owners' names come and go with them,
// as a dying capture's do; for the rest the whole line.
void holder_identity(const char *line, size_t len, const char **key, size_t *key_len)
{
	*key = line;
	*key_len = len;
	static const char socket_line[] = "\tpacket socket: ";
	if (strncmp(line, socket_line, sizeof socket_line - 1) != 0)
		return;
	for (const char *at = line; at + 8 <= line + len; at++) {
		if (memcmp(at, ", inode ", 8) == 0) {
			*key = at;
			*key_len = len - static_cast<size_t>(at - line);
		}
	}
}

bool has_holder(const char *text, const char *key, size_t key_len)
{
	for (; *text; text += line_length(text)) {
		const char *other;
		size_t other_len;
		holder_identity(text, line_length(text), &other, &other_len);
		if (other_len == key_len && memcmp(other, key, key_len) == 0)
			return true;
	}
	return false;
}

// Whether a holder of now was not there before. The unattributed share is
// no holder: it grows with the count, and it appears for a moment when a
// capture ends, as the kernel drops the socket before its share.
bool gained_holder(const char *before, const char *now)
{
	static const char unattributed[] = "\tunattributed: ";
	for (const char *line = now; *line; line += line_length(line)) {
		if (strncmp(line, unattributed, sizeof unattributed - 1) == 0)
			continue;
		const char *key;
		size_t key_len;
		holder_identity(line, line_length(line), &key, &key_len);
		if (!has_holder(before, key, key_len))
			return true;
	}
	return false;
}

void write_prefix(const watch &w, const watched_netns &netns)
{
	write_time(stdout);
	putchar(' ');
	if (w.every_netns) {
		write_text_name(stdout, netns.entry.label);
		putchar(' ');
	}
}

void write_json_event(const watch &w, const watched_netns &netns, const char *event,
                      const char *members)
{
	fputs("{\"time\": \"", stdout);
	write_time(stdout);
	printf("\", \"event\": \"%s\"", event);
	if (w.every_netns) {
		fputs(", \"netns\": ", stdout);
		write_json_string(stdout, netns.entry.label);
	}
	if (members != nullptr)
		printf(", %s", members);
	fputs("}\n", stdout);
}

void write_json_link_event(const watch &w, const watched_netns &netns, const char *event,
                           const link_table &links, const holder_table &holders,
                           const survey_link &link)
{
	char *members = render(write_link_json_members, links, holders, link);
	write_json_event(w, netns, event, members);
	free(members);
}

void report_change(const watch &w, const watched_netns &netns, const link_state *before,
                   const link_state &now, const link_table &links, const holder_table &holders,
                   const survey_link &link)
{
	if (w.json) {
		write_json_link_event(w, netns, "change", links, holders, link);
	} else if (w.quiet) {
		bool news = now.promiscuous &&
		            (before == nullptr || !before->promiscuous ||
		             now.promiscuity > before->promiscuity ||
		             gained_holder(or_empty(before->holders_text), or_empty(now.holders_text)));
		if (!news)
			return;
		write_prefix(w, netns);
		write_text_name(stdout, now.name);
		putchar('\n');
	} else {
		write_prefix(w, netns);
		write_text_name(stdout, now.name);
		fputs(now.promiscuous ? " : Promiscuous mode detected.\n" : " : Not in promiscuous mode.\n",
		      stdout);
		fputs(or_empty(now.holders_text), stdout);
	}
	check_output();
}

void report_removal(const watch &w, const watched_netns &netns, const link_state &gone)
{
	if (w.json) {
		write_json_event(w, netns, "removed", gone.json);
	} else if (!w.quiet) {
		write_prefix(w, netns);
		write_text_name(stdout, gone.name);
		fputs(" : Not in promiscuous mode.\n\tremoved\n", stdout);
	}
	check_output();
}

// Takes the surveyed links of one namespace as its new state and reports
// how it differs from the last, or, the first time, the state itself.
void take_state(const watch &w, watched_netns &netns, const link_table &links,
                const holder_table &holders, bool first)
{
	link_state *now = nullptr;
	size_t count = 0;
	size_t capacity = 0;
	for (size_t i = 0; i < links.count; i++) {
		const survey_link &link = links.links[i];
		make_room_or_exit(now, count, capacity);
		link_state &state = now[count++];
		state.ifindex = link.ifindex;
		memcpy(state.name, link.name, sizeof state.name);
		state.promiscuous = link_is_promiscuous(link);
		state.promiscuity = link.promiscuity;
		state.holders_text = nullptr;
		state.json = nullptr;
		if (state.promiscuous) {
			state.holders_text = render(write_link_holders_text, links, holders, link);
			state.json = render(write_link_json_members, links, holders, link);
		}
	}

	for (size_t i = 0; i < count && first && w.json; i++)
		write_json_link_event(w, netns, "state", links, holders, links.links[i]);
	for (size_t i = 0; i < count && !first; i++) {
		const link_state *before = find_state(netns.links, netns.count, now[i].ifindex);
		bool changed = before == nullptr
		                       ? now[i].promiscuous
		                       : before->promiscuous != now[i].promiscuous ||
		                                 before->promiscuity != now[i].promiscuity ||
		                                 strcmp(or_empty(before->holders_text),
		                                        or_empty(now[i].holders_text)) != 0;
		if (changed)
			report_change(w, netns, before, now[i], links, holders, links.links[i]);
	}
	for (size_t i = 0; i < netns.count && !first; i++)
		if (netns.links[i].promiscuous && !find_state(now, count, netns.links[i].ifindex))
			report_removal(w, netns, netns.links[i]);

	release_states(netns);
	free(netns.links);
	netns.links = now;
	netns.count = count;
	netns.capacity = capacity;
}

watched_netns *find_watched(watch &w, const netns_entry &entry)
{
	for (size_t i = 0; i < w.count; i++)
		if (w.netns[i].entry.inode == entry.inode && w.netns[i].entry.dev == entry.dev)
			return &w.netns[i];
	return nullptr;
}

[[noreturn]] void fail_netlink(const char *what)
{
	perror(what);
	exit(1);
}

// Starts watching a namespace just found: subscribed before it is surveyed,
// so that no change falls between the two.
watched_netns *start_watching(watch &w, netns_list &list, const netns_entry &entry)
{
	if (!enter_netns(list, entry))
		return nullptr;
	int monitor = netlink_subscribe(NETLINK_ROUTE, RTMGRP_LINK);
	int saved_errno = errno;
	leave_netns(entry, w.home);
	if (monitor < 0) {
		errno = saved_errno;
		fail_netlink("netlink: RTNLGRP_LINK");
	}
	make_room_or_exit(w.netns, w.count, w.capacity);
	watched_netns &added = w.netns[w.count++];
	memset(&added, 0, sizeof added);
	added.entry = entry;
	added.entry.links = link_table{};
	added.monitor = monitor;
	return &added;
}

void stop_watching(watch &w, size_t index)
{
	watched_netns &gone = w.netns[index];
	close(gone.monitor);
	release_states(gone);
	free(gone.links);
	free(gone.table.links);
	w.netns[index] = w.netns[--w.count];
}

void report_netns_gone(const watch &w, const watched_netns &netns)
{
	if (w.json) {
		write_json_event(w, netns, "removed", nullptr);
	} else if (!w.quiet) {
		write_time(stdout);
		fputs(" netns: ", stdout);
		write_text_name(stdout, netns.entry.label);
		fputs(" removed\n", stdout);
	}
	check_output();
}

void find_namespaces(const watch &w, netns_list &list)
{
	if (w.every_netns) {
		discover_netns(list, w.home);
		return;
	}
	add_own_netns(list, w.home);
}

// Every namespace again: new ones are watched from now on, and one that is
// gone is said once.
void survey_everything(watch &w, bool first)
{
	netns_list list{};
	find_namespaces(w, list);
	for (size_t i = 0; i < w.count; i++)
		w.netns[i].seen = false;
	for (size_t i = 0; i < list.count; i++) {
		watched_netns *netns = find_watched(w, list.entries[i]);
		// start_watching exits on failure, and the list goes with the process.
		if (netns == nullptr) // NOLINTNEXTLINE(clang-analyzer-unix.Malloc)
			netns = start_watching(w, list, list.entries[i]);
		if (netns != nullptr)
			netns->seen = true;
		else
			list.entries[i].skip = true;
	}
	holder_table holders{};
	survey_netns_list(list, holders, w.home);

	if (first && !w.json) {
		if (w.every_netns)
			report_netns_text(list.entries, list.count, holders, w.quiet);
		else
			report_survey_text(list.entries[0].links, holders, w.quiet, nullptr);
		check_output();
	}
	for (size_t i = 0; i < list.count; i++) {
		watched_netns *netns = find_watched(w, list.entries[i]);
		if (netns != nullptr && list.entries[i].surveyed) {
			// The label may be new: a name added since.
			memcpy(netns->entry.label, list.entries[i].label, sizeof netns->entry.label);
			take_state(w, *netns, list.entries[i].links, holders, first);
			free(netns->table.links);
			netns->table = list.entries[i].links;
			list.entries[i].links = link_table{};
		}
	}
	for (size_t i = w.count; i-- > 0;) {
		if (!w.netns[i].seen) {
			report_netns_gone(w, w.netns[i]);
			stop_watching(w, i);
		}
	}
	check_output();
	release_holders(holders);
	release_netns_list(list);
}

// What the notifications of one namespace changed in its links, and the
// lower devices whose count may have changed with them, silently.
struct notified_links {
	link_table &table;
	int *lowers;
	size_t count, capacity;
};

int take_notification(const nlmsghdr *message, void *context)
{
	auto &notified = *static_cast<notified_links *>(context);
	int lowers[2];
	if (update_link_table(notified.table, message, lowers) < 0)
		return -1;
	for (int lower : lowers) {
		bool known = lower == 0;
		for (size_t i = 0; i < notified.count && !known; i++)
			known = notified.lowers[i] == lower;
		if (known)
			continue;
		if (!make_room(notified.lowers, notified.count, notified.capacity))
			return -1;
		notified.lowers[notified.count++] = lower;
	}
	return 0;
}

// The links as the notifications left them, the lower devices read again,
// and the holders anew: what changed is reported. Only the links a
// notification names are read, so an event costs the same on a host of
// thousands of links as on one of three.
void take_changes(const watch &w, watched_netns &netns, const notified_links &notified)
{
	netns_list reach{};
	holder_table holders{};
	if (enter_netns(reach, netns.entry)) {
		for (size_t i = 0; i < notified.count; i++)
			refresh_link(netns.table, notified.lowers[i]);
		read_packet_memberships(holders, 0);
		leave_netns(netns.entry, w.home);
		name_socket_processes(holders);
		attribute_holders(netns.table, holders, 0);
		take_state(w, netns, netns.table, holders, false);
	}
	release_holders(holders);
}

int signal_descriptor()
{
	sigset_t handled;
	sigemptyset(&handled);
	sigaddset(&handled, SIGINT);
	sigaddset(&handled, SIGTERM);
	sigaddset(&handled, SIGHUP);
	int fd = -1;
	if (sigprocmask(SIG_BLOCK, &handled, nullptr) == 0)
		fd = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
	if (fd < 0) {
		perror("sniffwatch: signalfd");
		exit(1);
	}
	// A reader gone is a write error, not a silent death.
	signal(SIGPIPE, SIG_IGN);
	return fd;
}

// The next signal: SIGHUP asks for a survey, the others end the run.
void take_signal(watch &w, int signals)
{
	signalfd_siginfo info;
	while (read(signals, &info, sizeof info) == sizeof info) {
		if (info.ssi_signo != SIGHUP) {
			check_output();
			exit(0);
		}
		survey_everything(w, false);
	}
}

long long monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct poll_set {
	pollfd *fds;
	size_t count, capacity;
};

void wait_for(poll_set &set, int fd)
{
	make_room_or_exit(set.fds, set.count, set.capacity);
	set.fds[set.count++] = pollfd{fd, POLLIN, 0};
}

watched_netns *watched_by_monitor(watch &w, int fd)
{
	for (size_t i = 0; i < w.count; i++)
		if (w.netns[i].monitor == fd)
			return &w.netns[i];
	return nullptr;
}

// Surveys each namespace that sent notifications; false when some were lost.
bool take_notifications(watch &w, const poll_set &set)
{
	bool lost = false;
	// By descriptor, since a survey may change the watched list.
	for (size_t i = 1; i < set.count && !lost; i++) {
		watched_netns *netns = set.fds[i].revents ? watched_by_monitor(w, set.fds[i].fd) : nullptr;
		if (netns == nullptr)
			continue;
		notified_links notified{netns->table, nullptr, 0, 0};
		int arrived = netlink_drain(netns->monitor, &lost, take_notification, &notified);
		if (arrived < 0)
			fail_netlink("netlink: RTNLGRP_LINK");
		if (arrived > 0 && !lost)
			take_changes(w, *netns, notified);
		free(notified.lowers);
	}
	return !lost;
}

} // namespace

void run_watch(bool quiet, bool json, bool every_netns)
{
	watch w{quiet, json, every_netns, open_home_netns(), nullptr, 0, 0};
	int signals = signal_descriptor();
	survey_everything(w, true);

	poll_set set{};
	long long next_survey = monotonic_ms() + resurvey_seconds * 1000LL;
	for (;;) {
		set.count = 0;
		wait_for(set, signals);
		for (size_t i = 0; i < w.count; i++)
			wait_for(set, w.netns[i].monitor);
		long long left = next_survey - monotonic_ms();
		int ready = poll(set.fds, set.count, left > 0 ? static_cast<int>(left) : 0);
		if (ready < 0 && errno != EINTR) {
			perror("sniffwatch: poll");
			exit(1);
		}
		bool due = monotonic_ms() >= next_survey;
		if (ready > 0 && set.fds[0].revents)
			take_signal(w, signals);
		if (ready > 0 && !take_notifications(w, set)) {
			fputs("sniffwatch: link notifications were lost; the state was read again\n", stderr);
			due = true;
		}
		if (due) {
			survey_everything(w, false);
			next_survey = monotonic_ms() + resurvey_seconds * 1000LL;
		}
	}
}
