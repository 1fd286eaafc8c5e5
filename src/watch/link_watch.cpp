#include "watch/link_watch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

#include "collect/host_survey.h"
#include "collect/links.h"
#include "collect/namespaces.h"
#include "collect/packet_sockets.h"
#include "diagnostics.h"
#include "netlink.h"
#include "output_escape.h"
#include "report/json_report.h"
#include "report/text_report.h"

namespace {

// Changes that send no notification (a macvlan's lower device, one holder
// closing as another opens) are caught by this survey.
constexpr int resurvey_seconds = 60;

struct watched_netns {
	netns_place place;              // how to reach it again; its links are not kept there
	unique_fd monitor;              // subscribed to its link notifications
	std::vector<net_link> links;    // as last surveyed, kept up by notifications
	std::vector<net_link> reported; // as last reported
	std::vector<foreign_upper> uppers_elsewhere; // as last surveyed
	std::vector<link_tap> taps;                  // as last surveyed
	bool seen = false;              // found by the latest discovery
};

struct watch {
	bool quiet, json, every_netns;
	unique_fd home;
	std::vector<watched_netns> netns;
};

// A failed write or request is the run's failure, which ends the watch at
// its next turn.
void check_output()
{
	if (fflush(stdout) != 0 || ferror(stdout))
		say_failure(with_error("write error", errno));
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

// Whether now has a holder that before had not. The unattributed share is
// no holder: it grows with the count, and it appears for a moment when a
// capture ends, as the kernel drops the socket before its share.
bool gained_holder(const net_link &before, const net_link &now)
{
	return std::any_of(now.holders.begin(), now.holders.end(), [&](const link_holder &holder) {
		return holder.kind != holder_kind::unattributed &&
		       std::none_of(before.holders.begin(), before.holders.end(),
		                    [&](const link_holder &old) { return same_holder(old, holder); });
	});
}

// What -q reports: a link that turns promiscuous, or whose count rises, or
// that gains a holder.
bool is_news(const net_link *before, const net_link &now)
{
	return now.promiscuous() && (before == nullptr || !before->promiscuous() ||
	                             now.promiscuity > before->promiscuity || gained_holder(*before, now));
}

void write_prefix(const watch &w, const watched_netns &netns)
{
	write_time(stdout);
	putchar(' ');
	if (w.every_netns) {
		write_text_name(stdout, netns.place.about.label);
		putchar(' ');
	}
}

void write_json_event(const watch &w, const watched_netns &netns, const char *event,
                      const net_link *link)
{
	fputs("{\"time\": \"", stdout);
	write_time(stdout);
	printf("\", \"event\": \"%s\"", event);
	if (w.every_netns) {
		fputs(", \"netns\": ", stdout);
		write_json_string(stdout, netns.place.about.label);
	}
	if (link != nullptr) {
		fputs(", ", stdout);
		write_link_json_members(stdout, *link);
	}
	fputs("}\n", stdout);
}

void report_change(const watch &w, const watched_netns &netns, const net_link *before,
                   const net_link &now)
{
	if (w.json) {
		write_json_event(w, netns, "change", &now);
	} else if (w.quiet) {
		if (!is_news(before, now))
			return;
		write_prefix(w, netns);
		write_text_name(stdout, now.name);
		putchar('\n');
	} else {
		write_prefix(w, netns);
		write_text_name(stdout, now.name);
		fputs(now.promiscuous() ? " : Promiscuous mode detected.\n"
		                        : " : Not in promiscuous mode.\n",
		      stdout);
		write_link_holders_text(stdout, now);
	}
	check_output();
}

void report_removal(const watch &w, const watched_netns &netns, const net_link &gone)
{
	if (w.json) {
		write_json_event(w, netns, "removed", &gone);
	} else if (!w.quiet) {
		write_prefix(w, netns);
		write_text_name(stdout, gone.name);
		fputs(" : Not in promiscuous mode.\n\tremoved\n", stdout);
	}
	check_output();
}

// Takes the namespace's links, holders and all, as its new state and reports
// how it differs from the last, or, the first time, the state itself.
void take_state(const watch &w, watched_netns &netns, bool first)
{
	const std::vector<net_link> &now = netns.links;
	if (first && w.json)
		for (const net_link &link : now)
			write_json_event(w, netns, "state", &link);
	if (!first) {
		for (const net_link &link : now) {
			const net_link *before = find_link(netns.reported, link.ifindex);
			if (before == nullptr ? link.promiscuous() : !same_report(*before, link))
				report_change(w, netns, before, link);
		}
		for (const net_link &link : netns.reported)
			if (link.promiscuous() && find_link(now, link.ifindex) == nullptr)
				report_removal(w, netns, link);
	}
	netns.reported = now;
}

watched_netns *find_watched(watch &w, const network_namespace &about)
{
	auto found = std::find_if(w.netns.begin(), w.netns.end(), [&](const watched_netns &netns) {
		return netns.place.about.inode == about.inode && netns.place.about.dev == about.dev;
	});
	return found == w.netns.end() ? nullptr : &*found;
}

// The signals that end the run take effect at once while one lives: a survey
// that a namespace, a process or the kernel holds up cannot hold up the end
// of the watch. The run ends with status 0 as it does between surveys, where
// the signals are taken in turn from the signal descriptor: nothing is
// written during a survey, and what came before it is out already.
class ending_signals_at_once {
public:
	ending_signals_at_once() { sigprocmask(SIG_UNBLOCK, ending(), nullptr); }
	~ending_signals_at_once() { sigprocmask(SIG_BLOCK, ending(), nullptr); }
	ending_signals_at_once(const ending_signals_at_once &) = delete;
	ending_signals_at_once &operator=(const ending_signals_at_once &) = delete;

private:
	static const sigset_t *ending()
	{
		static sigset_t signals;
		sigemptyset(&signals);
		sigaddset(&signals, SIGINT);
		sigaddset(&signals, SIGTERM);
		return &signals;
	}
};

void fail_netlink(const char *what)
{
	say_failure(with_error(what, errno));
}

// Starts watching a namespace just found: subscribed before it is surveyed,
// so that no change falls between the two. False when it cannot be entered.
bool start_watching(watch &w, netns_list &list, const netns_place &place)
{
	unique_fd monitor;
	{
		netns_visit visit(list, place, w.home.get());
		if (!visit.entered())
			return false;
		monitor = netlink_subscribe(NETLINK_ROUTE, RTMGRP_LINK);
	}
	if (!monitor)
		fail_netlink("netlink: RTNLGRP_LINK");
	watched_netns &added = w.netns.emplace_back();
	added.place = place;
	added.place.about.links.clear();
	added.place.taken = -1;
	added.monitor = std::move(monitor);
	return true;
}

void stop_watching(watch &w, size_t index)
{
	if (index + 1 != w.netns.size())
		w.netns[index] = std::move(w.netns.back());
	w.netns.pop_back();
}

void report_netns_gone(const watch &w, const watched_netns &netns)
{
	if (w.json) {
		write_json_event(w, netns, "removed", nullptr);
	} else if (!w.quiet) {
		write_time(stdout);
		fputs(" netns: ", stdout);
		write_text_name(stdout, netns.place.about.label);
		fputs(" removed\n", stdout);
	}
	check_output();
}

// The places of list from first on: those watched already are seen again,
// the others watched from now on, or skipped when they cannot be.
void watch_places(watch &w, netns_list &list, size_t first)
{
	for (size_t i = first; i < list.places.size(); i++) {
		netns_place &place = list.places[i];
		watched_netns *netns = find_watched(w, place.about);
		if (netns != nullptr)
			netns->seen = true;
		else if (start_watching(w, list, place))
			w.netns.back().seen = true;
		else
			place.skip = true;
	}
}

// Every namespace again: new ones are watched from now on, and one that is
// gone is said once.
void survey_everything(watch &w, bool first)
{
	netns_list list;
	{
		check_output();
		ending_signals_at_once interruptible;
		if (w.every_netns)
			discover_netns(list, w.home.get());
		else
			add_own_netns(list, w.home.get());
		for (watched_netns &netns : w.netns)
			netns.seen = false;
		places_survey survey;
		std::vector<unsigned long long> known;
		watch_places(w, list, 0);
		survey_places(list, 0, w.home.get(), survey, &known);
		if (w.every_netns) {
			size_t first_held = discover_socket_held_netns(list, known);
			watch_places(w, list, first_held);
			survey_places(list, first_held, w.home.get(), survey, nullptr);
		}
		finish_places(list, survey);
		sort_netns_list(list);
	}

	if (first && !w.json) {
		host_survey host;
		for (const netns_place &place : list.places)
			if (place.about.surveyed)
				host.namespaces.push_back(place.about);
		if (w.every_netns)
			write_namespaces_text(stdout, host, w.quiet);
		else
			write_links_text(stdout, host.namespaces.front().links, w.quiet);
		check_output();
	}
	for (netns_place &place : list.places) {
		watched_netns *netns = find_watched(w, place.about);
		if (netns == nullptr || !place.about.surveyed)
			continue;
		// The label may be new: a name added since.
		netns->place.about.label = place.about.label;
		netns->links = std::move(place.about.links);
		netns->uppers_elsewhere = std::move(place.about.uppers_elsewhere);
		netns->taps = std::move(place.about.taps);
		take_state(w, *netns, first);
	}
	for (size_t i = w.netns.size(); i-- > 0;) {
		if (!w.netns[i].seen) {
			report_netns_gone(w, w.netns[i]);
			stop_watching(w, i);
		}
	}
	check_output();
}

// The links as the notifications left them, the lower devices read again,
// and the holders anew: what changed is reported. Only the links a
// notification names are read, so an event costs the same on a host of
// thousands of links as on one of three.
void take_changes(const watch &w, watched_netns &netns, const std::vector<int> &lowers)
{
	netns_list reach;
	{
		check_output();
		ending_signals_at_once interruptible;
		std::vector<packet_socket> sockets;
		{
			netns_visit visit(reach, netns.place, w.home.get());
			if (!visit.entered())
				return;
			for (int lower : lowers)
				refresh_link(netns.links, lower);
			bool unreadable = false;
			sockets = read_packet_sockets(unreadable);
		}
		attribute_with_owners(netns.links, sockets, netns.uppers_elsewhere, netns.taps);
	}
	take_state(w, netns, false);
}

unique_fd signal_descriptor()
{
	sigset_t handled;
	sigemptyset(&handled);
	sigaddset(&handled, SIGINT);
	sigaddset(&handled, SIGTERM);
	sigaddset(&handled, SIGHUP);
	unique_fd fd;
	if (sigprocmask(SIG_BLOCK, &handled, nullptr) == 0)
		fd.reset(signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
	if (!fd) {
		say_failure(with_error("sniffwatch: signalfd", errno));
		return fd;
	}
	// A reader gone is a write error, not a silent death.
	signal(SIGPIPE, SIG_IGN);
	struct sigaction end{};
	end.sa_handler = [](int) { _exit(0); };
	sigaction(SIGINT, &end, nullptr);
	sigaction(SIGTERM, &end, nullptr);
	return fd;
}

// The next signal: SIGHUP asks for a survey, the others end the run (true).
bool take_signal(watch &w, int signals)
{
	signalfd_siginfo info;
	while (read(signals, &info, sizeof info) == sizeof info) {
		if (info.ssi_signo != SIGHUP) {
			check_output();
			return true;
		}
		survey_everything(w, false);
	}
	return false;
}

long long monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

watched_netns *watched_by_monitor(watch &w, int fd)
{
	for (watched_netns &netns : w.netns)
		if (netns.monitor.get() == fd)
			return &netns;
	return nullptr;
}

// Surveys each namespace that sent notifications; false when some were lost.
bool take_notifications(watch &w, const std::vector<pollfd> &set)
{
	bool lost = false;
	// By descriptor, since a survey may change the watched list.
	for (size_t i = 1; i < set.size() && !lost; i++) {
		watched_netns *netns = set[i].revents ? watched_by_monitor(w, set[i].fd) : nullptr;
		if (netns == nullptr)
			continue;
		std::vector<int> lowers;
		auto take = [&](const nlmsghdr *message) {
			notified_lowers notified;
			apply_link_notification(netns->links, message, notified);
			for (int lower : {notified.before, notified.after})
				if (lower != 0 && std::find(lowers.begin(), lowers.end(), lower) == lowers.end())
					lowers.push_back(lower);
			return 0;
		};
		int arrived = netlink_drain(netns->monitor.get(), lost, take);
		if (arrived < 0)
			fail_netlink("netlink: RTNLGRP_LINK");
		if (arrived > 0 && !lost)
			take_changes(w, *netns, lowers);
	}
	return !lost;
}

} // namespace

int run_watch(bool quiet, bool json, bool every_netns)
{
	watch w{quiet, json, every_netns, open_home_netns(), {}};
	if (!w.home)
		return 1;
	unique_fd signals = signal_descriptor();
	if (!signals)
		return 1;
	survey_everything(w, true);
	if (run_diagnostics().failed)
		return 1;

	std::vector<pollfd> set;
	long long next_survey = monotonic_ms() + resurvey_seconds * 1000LL;
	for (;;) {
		set.clear();
		set.push_back(pollfd{signals.get(), POLLIN, 0});
		std::transform(w.netns.begin(), w.netns.end(), std::back_inserter(set),
		               [](const watched_netns &netns) {
			               return pollfd{netns.monitor.get(), POLLIN, 0};
		               });
		long long left = next_survey - monotonic_ms();
		int ready = poll(set.data(), set.size(), left > 0 ? static_cast<int>(left) : 0);
		if (ready < 0 && errno != EINTR) {
			say_failure(with_error("sniffwatch: poll", errno));
			return 1;
		}
		bool due = monotonic_ms() >= next_survey;
		if (ready > 0 && set[0].revents && take_signal(w, signals.get()))
			return run_diagnostics().failed ? 1 : 0;
		if (run_diagnostics().failed)
			return 1;
		if (ready > 0 && !take_notifications(w, set)) {
			say_note("sniffwatch: link notifications were lost; the state was read again");
			due = true;
		}
		if (due) {
			survey_everything(w, false);
			next_survey = monotonic_ms() + resurvey_seconds * 1000LL;
		}
		if (run_diagnostics().failed)
			return 1;
	}
}
