/*
 * Turns states and differences found by the caller into lines on standard output, choosing JSON,
 * quiet or full text by the style, with JSON taking precedence over quiet. The caller decides that
 * something changed; the quiet branches then apply their own narrower test and may write nothing.
 * The helpers in the unnamed namespace write pieces through stdio's buffer, and the public
 * functions end in flushed(), whose result tells the caller whether output still works.
 */
#include "watch/event_writer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "output_escape.h"
#include "report/json_report.h"
#include "report/text_report.h"

namespace {

bool flushed()
{
	// The stream's error flag is sticky, so a putchar or fputs that failed earlier is still
	// noticed here even when this flush has nothing left to write.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("write error");
		return false;
	}
	return true;
}

void write_time(FILE *out)
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	tm utc;
	gmtime_r(&now.tv_sec, &utc);
	char stamp[32];
	strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
	// The division truncates and the format pads: 7999999 nanoseconds are written as .007.
	fprintf(out, "%s.%03ldZ", stamp, now.tv_nsec / 1000000);
}

void write_prefix(const event_style &style, const std::string &label)
{
	write_time(stdout);
	putchar(' ');
	if (style.labelled) {
		write_text_name(stdout, label);
		putchar(' ');
	}
}

// Leaves the object open, without a trailing comma: the caller adds its members and the closing
// brace. The event goes out unescaped, so it must be a plain word, while the label is escaped.
void write_json_event_head(const event_style &style, const std::string &label, const char *event)
{
	fputs("{\"time\": \"", stdout);
	write_time(stdout);
	printf("\", \"event\": \"%s\"", event);
	if (style.labelled) {
		fputs(", \"netns\": ", stdout);
		write_json_string(stdout, label);
	}
}

// A null link gives an event with no link members, as when a whole namespace is gone.
void write_json_event(const event_style &style, const std::string &label, const char *event,
                      const net_link *link)
{
	write_json_event_head(style, label, event);
	if (link != nullptr) {
		fputs(", ", stdout);
		write_link_json_members(stdout, *link);
	}
	fputs("}\n", stdout);
}

void write_every_link_event(const event_style &style, const std::string &label, const char *event,
                            const std::vector<link_capture> &every_link)
{
	write_json_event_head(style, label, event);
	fputs(", ", stdout);
	write_every_link_json_member(stdout, every_link);
	fputs("}\n", stdout);
}

void write_unreachable_json_event(const unreachable_socket &socket)
{
	fputs("{\"time\": \"", stdout);
	write_time(stdout);
	fputs("\", \"event\": \"unreachable\", \"unreachable_socket\": ", stdout);
	write_unreachable_socket_json(stdout, socket);
	fputs("}\n", stdout);
}

// The unattributed share is no holder: it grows with the count, and it
// appears for a moment when a capture ends, as the kernel drops the socket
// before its share.
bool gained_holder(const net_link &before, const net_link &now)
{
	// One new holder is enough, and holders that left are not looked at: going from A and B to B
	// and C is a gain, from A and B to B is not.
	return std::any_of(now.holders.begin(), now.holders.end(), [&](const link_holder &holder) {
		return holder.kind != holder_kind::unattributed &&
		       std::none_of(before.holders.begin(), before.holders.end(),
		                    [&](const link_holder &old) { return same_holder(old, holder); });
	});
}

// A capture is the same socket by its inode, a tap the same by all it says.
// The sockets are looked up sorted: a namespace's every link may have
// thousands.
bool gained_capture(const std::vector<link_capture> &before, const std::vector<link_capture> &now)
{
	// The traffic flag is part of the key, so a socket known as (100, false) that is now (100,
	// true) counts as gained, though its inode is old.
	std::vector<std::pair<unsigned long long, bool>> sockets;
	for (const link_capture &old : before)
		if (!old.tap)
			sockets.emplace_back(old.inode, old.traffic);
	std::sort(sockets.begin(), sockets.end());
	return std::any_of(now.begin(), now.end(), [&](const link_capture &capture) {
		// A capture without traffic is never a gain, whether socket or tap.
		if (!capture.traffic)
			return false;
		if (!capture.tap)
			return !std::binary_search(sockets.begin(), sockets.end(), std::pair(capture.inode, capture.traffic));
		return std::none_of(before.begin(), before.end(),
		                    [&](const link_capture &old) { return old.tap && *old.tap == *capture.tap; });
	});
}

bool watched(const net_link &link)
{
	return link.promiscuous() || link.captured();
}

// What -q reports.
bool is_news(const net_link *before, const net_link &now)
{
	if (!watched(now))
		return false;
	// The null test must stay first, as the later terms dereference before. A count going from 1
	// to 2 is news; from 2 to 1 it is not, unless a holder or capture was gained as well.
	return before == nullptr || !watched(*before) || now.promiscuity > before->promiscuity ||
	       gained_holder(*before, now) || gained_capture(before->captures, now.captures);
}

} // namespace

bool write_start(const event_style &style, const host_survey &host)
{
	if (style.json) {
		// A namespace's every-link record comes ahead of its links, and is left out when empty, so
		// a namespace with neither produces no line.
		for (const network_namespace &netns : host.namespaces) {
			if (!netns.every_link.empty())
				write_every_link_event(style, netns.label, "state", netns.every_link);
			for (const net_link &link : netns.links)
				write_json_event(style, netns.label, "state", &link);
		}
		for (const unreachable_socket &socket : host.unreachable)
			write_unreachable_json_event(socket);
	} else if (style.labelled) {
		write_namespaces_text(stdout, host, style.quiet);
	} else if (!host.namespaces.empty()) {
		// Without labels just the first namespace is written; the emptiness test above guards
		// front(), which is undefined on an empty vector.
		write_netns_text(stdout, host.namespaces.front(), style.quiet);
	}
	return flushed();
}

bool write_change(const event_style &style, const std::string &label, const net_link *before,
                  const net_link &now)
{
	if (style.json) {
		write_json_event(style, label, "change", &now);
	} else if (style.quiet) {
		// Nothing was written, so there is nothing to flush and this counts as success.
		if (!is_news(before, now))
			return true;
		write_prefix(style, label);
		write_text_name(stdout, now.name);
		putchar('\n');
	} else {
		write_prefix(style, label);
		write_text_name(stdout, now.name);
		fputs(now.promiscuous() ? " : Promiscuous mode detected.\n"
		                        : " : Not in promiscuous mode.\n",
		      stdout);
		write_link_holders_text(stdout, now);
		write_captures_text(stdout, now.captures);
	}
	return flushed();
}

bool write_every_link_change(const event_style &style, const std::string &label,
                             const std::vector<link_capture> &before, const std::vector<link_capture> &now,
                             const std::vector<net_link> &links)
{
	if (style.json) {
		write_every_link_event(style, label, "change", now);
	} else if (style.quiet) {
		// Each link gains what every link gains, as -q names them.
		if (!gained_capture(before, now))
			return true;
		// The names come from links, not from the captures, so a namespace with no links prints
		// nothing even after a gain.
		for (const net_link &link : links) {
			write_prefix(style, label);
			write_text_name(stdout, link.name);
			putchar('\n');
		}
	} else {
		write_prefix(style, label);
		fputs("every link:\n", stdout);
		write_captures_text(stdout, now);
	}
	return flushed();
}

bool write_link_gone(const event_style &style, const std::string &label, const net_link &gone)
{
	// Quiet mode prints nothing for a removal but still reaches the flush, which reports an error
	// standing on the stream.
	if (style.json) {
		write_json_event(style, label, "removed", &gone);
	} else if (!style.quiet) {
		write_prefix(style, label);
		write_text_name(stdout, gone.name);
		fputs(" : Not in promiscuous mode.\n\tremoved\n", stdout);
	}
	return flushed();
}

bool write_netns_gone(const event_style &style, const std::string &label)
{
	if (style.json) {
		write_json_event(style, label, "removed", nullptr);
	} else if (!style.quiet) {
		// The label is written whether or not the style is labelled, since it is the subject of
		// the line; write_prefix would drop it. The JSON form does follow the labelled setting.
		write_time(stdout);
		fputs(" netns: ", stdout);
		write_text_name(stdout, label);
		fputs(" removed\n", stdout);
	}
	return flushed();
}

bool write_unreachable(const event_style &style, const unreachable_socket &socket)
{
	if (style.json) {
		write_unreachable_json_event(socket);
	} else if (style.quiet) {
		// This filter is for quiet mode alone: JSON and full text write the socket whatever
		// capture() says.
		if (!socket.capture())
			return true;
		write_time(stdout);
		printf(" unreachable: inode %llu\n", socket.inode);
	} else {
		write_time(stdout);
		fputs(" unreachable:\n", stdout);
		write_unreachable_socket_text(stdout, socket);
	}
	return flushed();
}
