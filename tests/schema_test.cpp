// The JSON Schema of the survey, the survey of every namespace and the
// watch's events (doc/sniffwatch.schema.json): it requires every member the
// tool writes today, lets members be added, and refuses what the tool never
// writes. The tool's own outputs are validated where the tests make them.
#include <string>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// A document and the verdict expected for it. The def member names the definition in the schema to
// check against, and lines marks a document that holds one JSON value per line, as the watch
// writes them. Its default lets the other rows leave it out.
struct schema_case {
	const char *what;
	const char *def;
	std::string document;
	bool valid;
	bool lines = false;
};
// Shows the case's description in GoogleTest's messages instead of the bytes of the struct.
void PrintTo(const schema_case &c, std::ostream *os) { *os << c.what; }

class Schema : public testing::TestWithParam<schema_case> {};

// Rows expected to be valid guard against a schema that is too strict, the others against one that
// is too loose. A change to the tool's output therefore usually needs a change both to the schema
// and to the fragments below.
TEST_P(Schema, TakesWhatTheToolWritesAndNothingLess)
{
	// Checked before the document is looked at, so that a missing validator is not mistaken for a
	// refused document.
	REQUIRE_CAPABILITY(schema_validator_available(),
	                   "python3-jsonschema is not installed (package python3-jsonschema)");
	const schema_case &c = GetParam();
	// The cast reduces the result to yes or no, so that a refusal can be the expected outcome. The
	// document is printed on a mismatch because most are pieced together from fragments and cannot
	// be read off the table.
	EXPECT_EQ(static_cast<bool>(matches_schema(c.document, c.def, c.lines)), c.valid) << c.document;
}

// A complete link that nothing watches. It has to start with its opening brace: the watch events
// take idle.substr(1) to continue an object already begun with the time and the event.
const std::string idle = R"({"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": []})";
// A link with one holder, the holder's members put in.
std::string held(const std::string &holder)
{
	// The holder lands between the brackets of the array, so it must be a complete object. The
	// numbers around it stay fixed at a promiscuity of 1 with admin_flag false, even for a holder
	// of kind flag, and such a link is still expected to pass: the schema describes shapes and
	// does not compare members with each other.
	return R"({"ifindex": 2, "ifname": "va", "promiscuous": true, "promiscuity": 1, "admin_flag": false, "holders": [)" +
	       holder + R"(], "captures": []})";
}
// A link that is not promiscuous, with one capture, its members put in.
std::string captured(const std::string &capture)
{
	// Promiscuous is false here although a capture is present, since a socket can receive a link's
	// frames without putting it into promiscuous mode. The holders stay empty for the same reason.
	return R"({"ifindex": 2, "ifname": "va", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": [], "captures": [)" +
	       capture + "]}";
}
// The socket and capture strings below copy this text while they are initialized. Within one
// source file that happens in the order of definition, so it has to stay above them.
const std::string process = R"({"pid": 10, "comm": "capture", "exe": "/usr/bin/capture", "uid": 108})";
// A socket as a holder: it carries a count, its share in the link's promiscuity, which a capture
// does not have.
const std::string socket = R"({"kind": "packet_socket", "count": 1, "inode": 12074, "uid": 0, "processes": [)" + process + "]}";
// The same socket in the role of a capture, where the members describe what it receives: scope,
// protocol, filter and accepted frames. It is used both in the captures of a link and in
// every_link of a namespace.
const std::string capture = R"({"kind": "packet_socket", "inode": 12074, "uid": 0, "scope": "every_link", "protocol": 3, "filter": "none", "traffic": true, "accepts": "any frame", "promiscuous": false, "processes": [)" + process + "]}";
// The pid and the command come as one piece of text because they belong together: both are given
// for a namespace that a process lives in, and both are null for an empty one. A command beside a
// null pid is among the refused cases.
std::string netns(const std::string &pid_and_comm)
{
	// The argument is pasted in as bare members, without braces and without a comma at either end;
	// the text around it supplies the commas.
	return R"({"netns": "blue", "inode": 4026532796, "named": true, )" + pid_and_comm +
	       R"(, "held_by_socket": false, "every_link": [], "links": [)" + idle + "]}";
}
// Wraps both lists in the object of schema 2. Either argument may be empty or hold several objects
// joined by commas. An empty list of host taps is valid, an empty list of namespaces is not.
std::string survey(const std::string &host_taps, const std::string &namespaces)
{
	return R"({"schema": 2, "host_taps": [)" + host_taps + R"(], "namespaces": [)" + namespaces + "]}";
}
// Its map_types is an array, while the tracing tap in the table has null there; the schema has to
// accept both.
const std::string ring_tap = R"({"kind": "cgroup_skb", "name": "copy", "id": 42, "attach": "cgroup /sys/fs/cgroup/x ingress", "map_types": ["ringbuf"], "traffic": true})";
// A bare member without braces, put directly after an opening brace. The fraction of three digits
// is required: the same time without it is refused below.
const std::string stamp = R"("time": "2026-12-22T18:46:37.175Z")";

// The first group checks single links, the next whole surveys, the last watch events. One
// namespace is checked as "survey" and two as "netns_survey", and a bare array is refused under
// either. The valid watch document has three lines: a state event without a namespace label, a
// change event with one, and a removal that has a label but no link. The final two rows mark the
// limits of that last form: a removal must name its namespace, and a change must carry a link.
INSTANTIATE_TEST_SUITE_P(Json, Schema, testing::Values(
	schema_case{"no links", "links", "[]", true},
	schema_case{"every kind of holder", "links",
	            "[" + idle + ", " + held(socket) + ", " + held(R"({"kind": "flag", "count": 1})") + ", " +
	                    held(R"({"kind": "bridge_port", "count": 1, "master": "br0"})") + ", " +
	                    held(R"({"kind": "upper", "count": 1, "link_kind": "macvlan", "ifnames": ["mv0", "mv1"]})") +
	                    ", " + held(R"({"kind": "unattributed", "count": 1})") + "]",
	            true},
	schema_case{"a socket whose owner and uid cannot be seen", "links",
	            "[" + held(R"({"kind": "packet_socket", "count": 1, "inode": 5, "uid": null, "processes": []})") + "]", true},
	schema_case{"a capture and a listener whose owners cannot be read", "links",
	            "[" + captured(capture) + ", " +
	                    captured(R"({"kind": "packet_socket", "inode": 9, "uid": null, "scope": "link", "protocol": 35020, )"
	                             R"("filter": "unreadable", "traffic": false, "accepts": "only LLDP", "promiscuous": false, )"
	                             R"("processes": [{"pid": 11, "comm": "lldpd", "exe": null, "uid": null}]})") +
	                    "]",
	            true},
	schema_case{"a link without captures", "links",
	            R"([{"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "holders": []}])", false},
	schema_case{"a capture without its scope", "links",
	            "[" + captured(R"({"kind": "packet_socket", "inode": 9, "uid": 0, "protocol": 3, "filter": "none", )"
	                           R"("traffic": true, "promiscuous": false, "processes": []})") + "]",
	            false},
	schema_case{"a capture without what it accepts", "links",
	            "[" + captured(R"({"kind": "packet_socket", "inode": 9, "uid": 0, "scope": "link", "protocol": 3, )"
	                           R"("filter": "classic", "traffic": true, "promiscuous": false, "processes": []})") + "]",
	            false},
	schema_case{"a filter of a state the tool does not write", "links",
	            "[" + captured(R"({"kind": "packet_socket", "inode": 9, "uid": 0, "scope": "link", "protocol": 3, )"
	                           R"("filter": "ebpf", "traffic": true, "promiscuous": false, "processes": []})") + "]",
	            false},
	schema_case{"a process without its executable", "links",
	            "[" + held(R"({"kind": "packet_socket", "count": 1, "inode": 5, "uid": 0, "processes": [{"pid": 10, "comm": "capture", "uid": 0}]})") + "]",
	            false},
	schema_case{"a link without holders", "links",
	            R"([{"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": 0, "admin_flag": false, "captures": []}])", false},
	schema_case{"a count as a string", "links",
	            R"([{"ifindex": 1, "ifname": "lo", "promiscuous": false, "promiscuity": "0", "admin_flag": false, "holders": [], "captures": []}])", false},
	schema_case{"a socket without its inode", "links",
	            "[" + held(R"({"kind": "packet_socket", "count": 1, "uid": 0, "processes": []})") + "]", false},
	schema_case{"a process without its command", "links",
	            "[" + held(R"({"kind": "packet_socket", "count": 1, "inode": 5, "uid": 0, "processes": [{"pid": 10}]})") + "]", false},
	schema_case{"a bridge port without its bridge", "links", "[" + held(R"({"kind": "bridge_port", "count": 1})") + "]", false},
	schema_case{"an upper device without names", "links",
	            "[" + held(R"({"kind": "upper", "count": 1, "link_kind": "macvlan", "ifnames": []})") + "]", false},
	schema_case{"a holder of no share", "links", "[" + held(R"({"kind": "flag", "count": 0})") + "]", false},
	schema_case{"a kind the tool does not write", "links", "[" + held(R"({"kind": "vlan", "count": 1})") + "]", false},
	schema_case{"namespaces are no links", "links", "[" + netns(R"("pid": 200, "comm": "capture")") + "]", false},
	schema_case{"namespaces, lived in and empty", "netns_survey",
	            survey("", netns(R"("pid": 200, "comm": "capture")") + ", " + netns(R"("pid": null, "comm": null)")), true},
	schema_case{"one namespace with host taps", "survey",
	            survey(ring_tap + ", " + R"({"kind": "tracing", "name": "rx", "id": 7, "attach": "tracepoint net:netif_receive_skb", "map_types": null, "traffic": true})",
	                   netns(R"("pid": null, "comm": null)")), true},
	schema_case{"captures of every link, once", "survey",
	            survey("", R"({"netns": "blue", "inode": 4026532796, "named": true, "pid": null, "comm": null, "held_by_socket": false, "every_link": [)" +
	                           capture + "], \"links\": [" + idle + "]}"), true},
	schema_case{"a bare array of links, as before schema 2", "survey", "[" + idle + "]", false},
	schema_case{"a bare array of namespaces, as before schema 2", "netns_survey", "[" + netns(R"("pid": null, "comm": null)") + "]", false},
	schema_case{"another schema", "survey",
	            R"({"schema": 1, "host_taps": [], "namespaces": [)" + netns(R"("pid": null, "comm": null)") + "]}", false},
	schema_case{"no namespace", "survey", survey("", ""), false},
	schema_case{"a host tap without its attach point", "survey",
	            survey(R"({"kind": "cgroup_skb", "name": "copy", "id": 42, "traffic": true})", netns(R"("pid": null, "comm": null)")), false},
	schema_case{"a host tap of a kind the tool does not write", "survey",
	            survey(R"({"kind": "xdp", "name": "copy", "id": 42, "attach": "eth0", "traffic": true})", netns(R"("pid": null, "comm": null)")), false},
	schema_case{"a command without a pid", "netns_survey", survey("", netns(R"("pid": null, "comm": "capture")")), false},
	schema_case{"a namespace without its captures of every link", "netns_survey",
	            survey("", R"({"netns": "blue", "inode": 4026532796, "named": true, "pid": null, "comm": null, "held_by_socket": false, "links": []})"), false},
	schema_case{"a namespace without its links", "netns_survey",
	            survey("", R"({"netns": "blue", "inode": 4026532796, "named": true, "pid": null, "comm": null, "held_by_socket": false, "every_link": []})"), false},
	schema_case{"watch events, with and without -n", "watch_event",
	            "{" + stamp + R"(, "event": "state", )" + idle.substr(1) + "\n{" + stamp +
	                    R"(, "event": "change", "netns": "blue", )" + held(socket).substr(1) + "\n{" + stamp +
	                    R"(, "event": "removed", "netns": "blue"})" + "\n",
	            true, true},
	schema_case{"an event without its time", "watch_event", R"({"event": "state", )" + idle.substr(1), false},
	schema_case{"a time without milliseconds", "watch_event",
	            R"({"time": "2026-12-22T18:46:37Z", "event": "state", )" + idle.substr(1), false},
	schema_case{"an event of another name", "watch_event", "{" + stamp + R"(, "event": "added", )" + idle.substr(1), false},
	schema_case{"a namespace gone without its label", "watch_event", "{" + stamp + R"(, "event": "removed"})", false},
	schema_case{"a namespace that only changes", "watch_event", "{" + stamp + R"(, "event": "change", "netns": "blue"})", false}),
	case_name<schema_case>);

} // namespace
