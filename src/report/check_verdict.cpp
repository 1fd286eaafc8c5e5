#include "report/check_verdict.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "output_escape.h"

namespace {

// What write does to a memory stream, with '|' (which starts the
// performance data) written as \x7c; the escaping makes no bar of its own.
template <typename Write> std::string escaped(Write write)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	if (out == nullptr)
		return "?";
	write(out);
	fclose(out);
	std::string line;
	for (size_t i = 0; i < size; i++) {
		if (text[i] == '|')
			line += "\\x7c";
		else
			line += text[i];
	}
	free(text);
	return line;
}

std::string name_text(std::string_view name)
{
	return escaped([name](FILE *out) { write_text_name(out, name); });
}

// Each command once, in the processes' order, each quoted.
std::string commands_text(const std::vector<socket_process> &processes)
{
	std::vector<std::string_view> seen;
	for (const socket_process &process : processes)
		if (std::find(seen.begin(), seen.end(), process.comm) == seen.end())
			seen.push_back(process.comm);
	return escaped([&seen](FILE *out) {
		for (size_t i = 0; i < seen.size(); i++) {
			if (i > 0)
				putc(',', out);
			write_text_quoted(out, seen[i]);
		}
	});
}

// The set of commands, to group sockets by as the metrics do.
std::vector<std::string> command_set(const std::vector<socket_process> &processes)
{
	std::vector<std::string> seen;
	for (const socket_process &process : processes)
		if (std::find(seen.begin(), seen.end(), process.comm) == seen.end())
			seen.push_back(process.comm);
	return seen;
}

const char *holder_text(holder_kind kind)
{
	switch (kind) {
	case holder_kind::flag:
		return "flag";
	case holder_kind::packet_socket:
		return "packet socket";
	case holder_kind::bridge_port:
		return "bridge port";
	case holder_kind::upper:
		return "upper device";
	case holder_kind::unattributed:
		break;
	}
	return "unattributed";
}

// A tap's kind as the line names it; a kind without words of its own here
// by the name JSON and metrics give it.
std::string tap_text(tap_kind kind)
{
	switch (kind) {
	case tap_kind::tc_mirred:
		return "tc mirred";
	case tap_kind::tc_bpf:
		return "tc bpf program";
	case tap_kind::xdp:
		return "xdp program";
	case tap_kind::tcx:
		return "tcx program";
	case tap_kind::nft_dup:
		return "nft dup";
	case tap_kind::nft_fwd:
		return "nft fwd";
	case tap_kind::nflog:
		return "nflog group";
	case tap_kind::nfqueue:
		return "nfqueue";
	case tap_kind::xt_tee:
		return "TEE target";
	case tap_kind::raw_socket:
		return "raw socket";
	case tap_kind::bridge_flood:
		return "bridge flood";
	}
	return tap_kind_name(kind);
}

struct judge {
	const check_allowlist &allowed;

	bool process_allowed(const socket_process &process) const
	{
		if (std::find(allowed.commands.begin(), allowed.commands.end(), process.comm) !=
		    allowed.commands.end())
			return true;
		return allowed.executable_allowed != nullptr &&
		       allowed.executable_allowed(process, allowed.executables);
	}
	// A socket shared by several processes is allowed only when each is; one
	// whose owner is not visible never is.
	bool processes_allowed(const std::vector<socket_process> &processes) const
	{
		return !processes.empty() &&
		       std::all_of(processes.begin(), processes.end(),
		                   [this](const socket_process &p) { return process_allowed(p); });
	}
	bool link_allowed(const std::string &netns, const std::string &ifname) const
	{
		return std::any_of(allowed.links.begin(), allowed.links.end(), [&](const std::string &entry) {
			return entry == ifname || entry == netns + "/" + ifname;
		});
	}
};

// One link's entry (or a namespace's every link, "*"): its items, each once.
struct link_entry {
	std::string name;
	std::vector<std::string> items;
	bool promiscuous = false;
	bool alerts = false;       // a promiscuity cause or a capture not allowed
	bool promiscuous_alert = false;
	bool users_own = false;     // would alert, but in a user's own namespace
	unsigned long captures = 0; // captures not allowed

	void add(std::string item)
	{
		if (std::find(items.begin(), items.end(), item) == items.end())
			items.push_back(std::move(item));
	}
	std::string text() const
	{
		std::string text = name;
		text += " (";
		for (size_t i = 0; i < items.size(); i++) {
			if (i > 0)
				text += ", ";
			text += items[i];
		}
		text += ')';
		return text;
	}
};

// What holds a link promiscuous, grouped as the metrics group it: by kind
// and commands, shares added.
void judge_holders(const judge &j, const net_link &link, bool link_allowed, link_entry &entry)
{
	struct group {
		holder_kind kind;
		std::vector<std::string> commands;
		std::vector<const link_holder *> holders;
		unsigned long share = 0;
	};
	std::vector<group> groups;
	for (const link_holder &holder : link.holders) {
		std::vector<std::string> commands = holder.kind == holder_kind::packet_socket
		                                            ? command_set(holder.processes)
		                                            : std::vector<std::string>{};
		auto same = std::find_if(groups.begin(), groups.end(), [&](const group &g) {
			return g.kind == holder.kind && g.commands == commands;
		});
		if (same == groups.end())
			same = groups.insert(groups.end(), group{holder.kind, std::move(commands), {}, 0});
		same->holders.push_back(&holder);
		same->share += holder.count;
	}
	bool explained = false;
	for (const group &g : groups) {
		if (g.share == 0)
			continue;
		explained = true;
		std::string text = holder_text(g.kind);
		bool allowed = link_allowed;
		if (g.kind == holder_kind::packet_socket) {
			const std::vector<socket_process> &processes = g.holders.front()->processes;
			if (processes.empty())
				text += ", owner not visible";
			else
				text.append(1, ' ').append(commands_text(processes));
			allowed = allowed || std::all_of(g.holders.begin(), g.holders.end(), [&](const link_holder *h) {
				          return j.processes_allowed(h->processes);
			          });
		}
		if (can_see_traffic(g.kind) && !allowed)
			entry.promiscuous_alert = true;
		else if (allowed)
			text.insert(0, "allowed ");
		entry.add(std::move(text));
	}
	// Promiscuous with no share to show: nothing explains it.
	if (entry.promiscuous && !explained) {
		entry.add("unattributed");
		entry.promiscuous_alert = true;
	}
}

// The captures of ordinary traffic of a link, or with every_link the
// namespace's of every link, grouped by kind and commands.
void judge_captures(const judge &j, const std::vector<link_capture> &captures, bool every_link,
                    bool link_allowed, link_entry &entry)
{
	struct group {
		std::string kind;
		std::vector<std::string> commands;
		std::vector<const link_capture *> captures;
	};
	std::vector<group> groups;
	for (const link_capture &capture : captures) {
		if (!capture.traffic)
			continue;
		std::string kind = capture.tap ? tap_text(capture.tap->kind) : "packet socket";
		std::vector<std::string> commands = command_set(capture.processes);
		auto same = std::find_if(groups.begin(), groups.end(), [&](const group &g) {
			return g.kind == kind && g.commands == commands;
		});
		if (same == groups.end())
			same = groups.insert(groups.end(), group{std::move(kind), std::move(commands), {}});
		same->captures.push_back(&capture);
	}
	for (const group &g : groups) {
		const link_capture &first = *g.captures.front();
		std::string text = g.kind;
		if (!first.processes.empty())
			text.append(1, ' ').append(commands_text(first.processes));
		else if (!first.tap)
			text += ", owner not visible";
		// No link allowlisted excuses a capture of every link.
		bool allowed = (!every_link && link_allowed) ||
		               std::all_of(g.captures.begin(), g.captures.end(), [&](const link_capture *c) {
			               return j.processes_allowed(c->processes);
		               });
		if (allowed) {
			text.insert(0, "allowed ");
		} else {
			entry.alerts = true;
			entry.captures += g.captures.size();
		}
		entry.add(std::move(text));
	}
}

std::string joined(const std::vector<std::string> &entries)
{
	std::string text;
	for (const std::string &entry : entries) {
		if (!text.empty())
			text += ", ";
		text += entry;
	}
	return text;
}

// The entries of the line, by where they go, and the performance data's
// counts.
struct verdict_lists {
	std::vector<std::string> critical;
	std::vector<std::string> also;
	std::vector<std::string> promiscuous; // of also: promiscuous links
	std::vector<std::string> allowed;     // of also: links with allowed captures
	std::vector<std::string> users_own;   // of also: in users' own namespaces
	unsigned long promiscuous_count = 0;
	unsigned long structural_count = 0;
	unsigned long captures = 0;

	void take(const link_entry &entry)
	{
		if (entry.items.empty())
			return;
		if (entry.alerts || entry.promiscuous_alert) {
			critical.push_back(entry.text());
		} else {
			also.push_back(entry.text());
			(entry.users_own ? users_own : entry.promiscuous ? promiscuous : allowed).push_back(entry.text());
		}
		if (entry.promiscuous_alert)
			promiscuous_count++;
		else if (entry.promiscuous && !entry.users_own)
			structural_count++;
		captures += entry.captures;
	}
};

// Whether netns is a user's own: made in an unprivileged user's user
// namespace, with no link that leads into another network namespace.
bool users_own(const network_namespace &netns)
{
	return !netns.own && netns.unprivileged_owner >= 0 && netns.uppers_elsewhere.empty() &&
	       std::none_of(netns.links.begin(), netns.links.end(),
	                    [](const net_link &link) { return link.lower_netnsid >= 0; });
}

// What is seen in a user's own namespace, named with its owner; it alerts
// only when asked to.
void mark_users_own(link_entry &entry, long long owner, bool alerts)
{
	if (!entry.alerts && !entry.promiscuous_alert)
		return;
	entry.add("owner uid " + std::to_string(owner));
	if (alerts)
		return;
	entry.users_own = true;
	entry.alerts = entry.promiscuous_alert = false;
	entry.captures = 0;
}

// A capture of the host's own, allowed or an alert.
void add_judged(link_entry &entry, std::string text, bool allowed)
{
	if (allowed) {
		text.insert(0, "allowed ");
	} else {
		entry.alerts = true;
		entry.captures++;
	}
	entry.add(std::move(text));
}

// The host's BPF programs that can hand packets on, each a capture unless
// its name is allowlisted; they come first, as "host".
void judge_host_taps(const judge &j, const host_survey &host, verdict_lists &lists)
{
	link_entry entry;
	entry.name = "host";
	for (const host_tap &tap : host.host_taps) {
		if (!tap.traffic)
			continue;
		std::string text = host_tap_kind_name(tap.kind);
		text += " program ";
		text += escaped([&tap](FILE *out) { write_text_quoted(out, tap.name); });
		add_judged(entry, std::move(text),
		           std::find(j.allowed.commands.begin(), j.allowed.commands.end(), tap.name) !=
		                   j.allowed.commands.end());
	}
	lists.take(entry);
}

// The sockets in namespaces no survey reached, after every namespace's
// links, as "unreachable": a packet or AF_XDP socket is a capture unless
// each of its processes is allowlisted (no link of it is known to
// allowlist); one that may take copies is only named, the survey being
// incomplete on its account.
void judge_unreachable(const judge &j, const host_survey &host, verdict_lists &lists)
{
	link_entry entry;
	entry.name = "unreachable";
	for (const unreachable_socket &socket : host.unreachable) {
		std::string text = socket.kind == "PACKET" ? "packet socket"
		                   : socket.kind == "XDP"  ? "AF_XDP socket"
		                   : socket.kind == "NETLINK" ? "netlink socket"
		                   : socket.kind == "RAW" || socket.kind == "RAWv6" ? "raw IP socket"
		                                              : "socket of a kind not known";
		if (socket.processes.empty())
			text += ", owner not visible";
		else
			text.append(1, ' ').append(commands_text(socket.processes));
		if (socket.capture()) {
			add_judged(entry, std::move(text), j.processes_allowed(socket.processes));
		} else {
			text.insert(0, "may be ");
			entry.add(std::move(text));
		}
	}
	lists.take(entry);
}

verdict_lists list_host(const judge &j, const host_survey &host, bool every_netns)
{
	verdict_lists lists;
	judge_host_taps(j, host, lists);
	for (const network_namespace &netns : host.namespaces) {
		std::string prefix = every_netns ? name_text(netns.label) + "/" : std::string();
		bool own_of_user = users_own(netns);
		for (const net_link &link : netns.links) {
			link_entry entry;
			entry.name = prefix + name_text(link.name);
			entry.promiscuous = link.promiscuous();
			bool link_ok = j.link_allowed(netns.label, link.name);
			if (entry.promiscuous)
				judge_holders(j, link, link_ok, entry);
			judge_captures(j, link.captures, false, link_ok, entry);
			if (own_of_user)
				mark_users_own(entry, netns.unprivileged_owner, j.allowed.users_own_namespaces);
			lists.take(entry);
		}
		if (!netns.links.empty()) {
			link_entry every;
			every.name = prefix + "*";
			judge_captures(j, netns.every_link, true, false, every);
			if (own_of_user)
				mark_users_own(every, netns.unprivileged_owner, j.allowed.users_own_namespaces);
			lists.take(every);
		}
	}
	judge_unreachable(j, host, lists);
	return lists;
}

std::string missed_text(const survey_misses &misses)
{
	if (misses.count == 0)
		return {};
	std::string text = std::to_string(misses.count);
	text += misses.count == 1 ? " part not read (" : " parts not read (";
	text += misses.first_line.empty() ? std::string("the survey is incomplete") : name_text(misses.first_line);
	text += ')';
	return text;
}

// "; WORD: entries", or nothing for none.
std::string part(const char *word, const std::vector<std::string> &entries)
{
	if (entries.empty())
		return {};
	std::string text = "; ";
	text += word;
	text += ": ";
	text += joined(entries);
	return text;
}

} // namespace

check_verdict judge_host(const host_survey &host, const check_allowlist &allowed, bool every_netns,
                         const survey_misses &misses)
{
	verdict_lists lists = list_host(judge{allowed}, host, every_netns);
	std::string missed = missed_text(misses);
	// A socket that may take copies, out of sight, is no all-clear even
	// where nothing was said missed.
	bool may_capture = std::any_of(host.unreachable.begin(), host.unreachable.end(),
	                               [](const unreachable_socket &socket) { return !socket.capture(); });
	if (missed.empty() && may_capture)
		missed = "sockets in namespaces not reached";
	// Only real root reads the host's BPF programs: no capture seen among the
	// rest is no all-clear then.
	std::string unsurveyed = host.bpf_surveyed ? "" : "; BPF programs not surveyed";
	check_verdict verdict;
	if (!lists.critical.empty()) {
		verdict.line = "SNIFFWATCH CRITICAL - capture: " + joined(lists.critical) + part("also", lists.also);
		if (!missed.empty())
			verdict.line += "; incomplete: " + missed;
		verdict.line += unsurveyed;
		verdict.status = 2;
	} else if (!missed.empty()) {
		// No capture seen is no all-clear when part of the host went unseen.
		verdict.line = "SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: " + missed +
		               unsurveyed + part("also", lists.also);
		verdict.status = 1;
	} else if (!unsurveyed.empty()) {
		verdict.line = "SNIFFWATCH WARNING - no capture seen, but BPF programs not surveyed" +
		               part("promiscuous", lists.promiscuous) + part("allowed", lists.allowed) +
		               part("in users' own namespaces", lists.users_own);
		verdict.status = 1;
	} else if (!lists.also.empty()) {
		verdict.line = "SNIFFWATCH OK - no capture" + part("promiscuous", lists.promiscuous) +
		               part("allowed", lists.allowed) + part("in users' own namespaces", lists.users_own);
		verdict.status = 0;
	} else {
		verdict.line = "SNIFFWATCH OK - no link in promiscuous mode";
		verdict.status = 0;
	}
	char perfdata[160];
	snprintf(perfdata, sizeof perfdata, " | promiscuous=%lu;;0;0 structural=%lu;;;0 captures=%lu;;0;0",
	         lists.promiscuous_count, lists.structural_count, lists.captures);
	verdict.line += perfdata;
	return verdict;
}

std::string check_unknown_line(std::string_view reason)
{
	return "SNIFFWATCH UNKNOWN - " + name_text(reason);
}
