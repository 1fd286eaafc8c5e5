#ifndef SNIFFWATCH_REPORT_CHECK_VERDICT_H
#define SNIFFWATCH_REPORT_CHECK_VERDICT_H

// The monitoring check's verdict, a function of the model and the
// allowlists alone: one plugin line (text, performance data) and its status.
// It alerts on what can see traffic that is not its own: the promiscuous
// flag, a packet socket holding a link promiscuous, a count nothing
// explains, and every capture or tap that hands on ordinary traffic,
// whatever its kind; bridge ports and upper devices are only named. Every
// name in the line is escaped as the text report escapes it, commands
// quoted as there, and '|' as \x7c, so that no name can end the line, start
// the performance data or pose as the words around it. A namespace that an
// unprivileged user's user namespace owns and whose links lead to no other
// namespace (not the tool's own) sees only that user's traffic: what is in it
// is named with its owner and does not alert, unless the allowlist asks.

#include <string_view>
#include <string>
#include <vector>

#include "model/host.h"

struct check_allowlist {
	std::vector<std::string> links;    // IFNAME or NETNS/IFNAME
	std::vector<std::string> commands; // command names, byte for byte
	// Whether a process's executable is one of those allowlisted by path,
	// asked with executables; none when no path is.
	bool (*executable_allowed)(const socket_process &, const void *executables) = nullptr;
	const void *executables = nullptr;
	// Whether what is seen in a namespace of an unprivileged user's own
	// making, which no link leads out of, alerts too (-u); else it is only
	// named, with its owner, as it sees only that user's traffic.
	bool users_own_namespaces = false;
};

// What the survey could not read: the count of parts, and the first line
// said of it.
struct survey_misses {
	unsigned long count = 0;
	std::string first_line;
};

struct check_verdict {
	std::string line; // without its newline
	int status = 3;   // 0 OK, 1 WARNING, 2 CRITICAL
};

// With every_netns, links are named NETNS/IFNAME; without, the one
// namespace's label still lets -x NETNS/IFNAME match.
check_verdict judge_host(const host_survey &host, const check_allowlist &allowed, bool every_netns,
                         const survey_misses &misses);

// The reason of an UNKNOWN, escaped as the line's names are.
std::string check_unknown_line(std::string_view reason);

#endif
