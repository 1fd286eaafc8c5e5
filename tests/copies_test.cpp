// The copies of traffic with no packet socket and no tc or netfilter tap of
// their own: raw IP sockets, flooding bridges and AF_XDP sockets, in -a, -j
// and -m of the
// real binary and the check, on hosts built as root in throwaway namespaces,
// each compared with what ss or ip shows of the same namespace.
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// A raw socket as ss or the tool shows it: family, protocol, bound address
// ("" for none), the pid holding it. ss shows no inode where it reads /proc.
using raw_view = std::tuple<std::string, unsigned, std::string, int>;

// ss -w -a -n -p: "UNCONN 0 0 LOCAL:PROTOCOL PEER:* users:((...,pid=N,fd=M))"
std::multiset<raw_view> ss_view(const std::string &text)
{
	std::multiset<raw_view> sockets;
	for (const std::string &line : lines_of(text)) {
		std::istringstream words(line);
		std::string state, recv_q, send_q, local, peer;
		words >> state >> recv_q >> send_q >> local >> peer;
		if (state != "UNCONN" && state != "ESTAB")
			continue;
		size_t colon = local.rfind(':');
		std::string address = local.substr(0, colon);
		unsigned protocol = static_cast<unsigned>(std::stoul(local.substr(colon + 1)));
		std::string family = address.find(':') != std::string::npos || address == "*" ? "ipv6" : "ipv4";
		if (address.size() > 1 && address.front() == '[')
			address = address.substr(1, address.size() - 2);
		if (address == "0.0.0.0" || address == "*" || address == "::")
			address.clear();
		size_t pid_at = line.find("pid=");
		int pid = pid_at == std::string::npos ? 0 : std::stoi(line.substr(pid_at + 4));
		sockets.emplace(family, protocol, address, pid);
	}
	return sockets;
}

class RawSockets : public RootHostTest {};

struct raw_expectation {
	const char *spec;      // raw_holder's
	const char *text;      // the line's middle, after the inode
	bool traffic;
};

const raw_expectation raw_table[] = {
	{"4:6", "IPv4 tcp, every link", true},
	{"4:17@127.0.0.1", "IPv4 udp, bound to 127.0.0.1, every link", true},
	{"6:58", "IPv6 icmpv6, every link, listener", false},
	{"4:1", "IPv4 icmp, every link, listener", false},
	{"4:47", "IPv4 gre, every link", true},
	{"6:132@::1", "IPv6 sctp, bound to ::1, every link", true},
	{"4:112", "IPv4 vrrp, every link, listener", false},
	{"4:89", "IPv4 ospf, every link, listener", false},
	{"4:200", "IPv4 protocol 200, every link", true},
};

// Every raw socket but IPPROTO_RAW's listed once, in the every link block, with its
// process, judged by its protocol; the same sockets as ss shows; and the
// TCP one shown to receive another program's segment. As another user the
// same sockets, their owner not visible.
TEST_F(RawSockets, EachIsListedAndJudgedByItsProtocol)
{
	std::string specs;
	for (const raw_expectation &one : raw_table)
		specs += std::string(" ") + one.spec;
	std::string inodes = scratch_path("inodes"), text = scratch_path("text"), json_out = scratch_path("json"),
	            metrics = scratch_path("metrics"), ss_out = scratch_path("ss"), other = scratch_path("other");
	tool_result run = run_as_root_with_processes(
		"ip link set lo up\nip link add va type veth peer name vb\n"
		"'" RAW_HOLDER_PATH "' -p 100 grab" + specs + " 4:255 >'" + inodes + "'\n",
		{"/bin/sh", "-c",
		 "\"$1\" -a >\"$2\" && \"$1\" -j >\"$3\" && \"$1\" -m >\"$4\" && ss -w -a -n -p >\"$5\" && "
		 "setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\" -a >\"$6\" && exec \"$7\" -s",
		 "sh", SNIFFWATCH_PATH, text, json_out, metrics, ss_out, other, RAW_HOLDER_PATH});
	// The other user is not shown the host's BPF programs or the netfilter
	// rules, and is told so.
	EXPECT_EQ(run.err, "sniffwatch: BPF programs were not surveyed (BPF_PROG_GET_NEXT_ID: Operation not permitted)\n"
	                   "sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n");
	EXPECT_EQ(run.status, 0) << "the raw TCP socket did not receive the connection's segment";

	std::vector<std::string> made = lines_of(read_file(inodes));
	ASSERT_EQ(made.size(), std::size(raw_table) + 1);
	std::string expected, as_other;
	for (size_t i = 0; i < std::size(raw_table); i++) {
		std::string middle = ", inode " + made[i] + ", " + raw_table[i].text + "\n";
		expected += "\traw: \"grab\" (pid 100)" + middle;
		as_other += "\traw: owner not visible" + middle;
	}
	// Once for every link, the IPPROTO_RAW socket nowhere.
	const std::string links = "lo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	                          "va : Not in promiscuous mode.\n";
	EXPECT_EQ(links_only(read_file(text)), "every link:\n" + expected + links);
	std::string other_text = read_file(other);
	EXPECT_NE(other_text.find("every link:\n" + as_other + links), std::string::npos) << other_text;

	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	std::multiset<raw_view> tool;
	std::map<unsigned, bool> traffic;
	for (const json &capture : survey.at("namespaces").at(0).at("every_link")) {
		ASSERT_EQ(capture.at("kind"), "raw_socket") << capture.dump();
		EXPECT_EQ(capture.at("scope"), "namespace");
		const json &processes = capture.at("processes");
		ASSERT_EQ(processes.size(), 1u) << capture.dump();
		tool.emplace(capture.at("family").get<std::string>(),
		             capture.at("protocol").get<unsigned>(),
		             capture.at("bound").is_null() ? "" : capture.at("bound").get<std::string>(),
		             processes.at(0).at("pid").get<int>());
		traffic[capture.at("protocol").get<unsigned>()] = capture.at("traffic").get<bool>();
	}
	std::multiset<raw_view> shown = ss_view(read_file(ss_out));
	// ss lists the IPPROTO_RAW one too, which receives nothing.
	EXPECT_EQ(shown.size(), std::size(raw_table) + 1) << read_file(ss_out);
	for (auto at = shown.begin(); at != shown.end();)
		at = std::get<1>(*at) == 255 ? shown.erase(at) : std::next(at);
	EXPECT_EQ(tool, shown);
	for (const raw_expectation &one : raw_table)
		EXPECT_EQ(traffic[static_cast<unsigned>(atoi(strchr(one.spec, ':') + 1))], one.traffic) << one.spec;

	// Metrics: one series for the captures and one for the listeners, of
	// the namespace's every link.
	std::string exposition = read_file(metrics);
	EXPECT_NE(exposition.find(",ifname=\"*\",kind=\"raw_socket\",comm=\"grab\",traffic=\"true\"} 5\n"),
	          std::string::npos) << exposition;
	EXPECT_NE(exposition.find(",ifname=\"*\",kind=\"raw_socket\",comm=\"grab\",traffic=\"false\"} 4\n"),
	          std::string::npos) << exposition;
	for (const std::string &path : {inodes, text, json_out, metrics, ss_out, other})
		unlink(path.c_str());
}

// A raw-socket file the tool cannot read is said, once, and the rest of the
// survey, the other family's sockets among it, still reported.
TEST_F(RawSockets, AFileThatCannotBeReadIsSaid)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		"'" RAW_HOLDER_PATH "' -p 100 grab 4:6 6:17 >/dev/null\n",
		as_child(under_strace(trace, {"-qq", "-P", "/proc/thread-self/net/raw", "-e", "inject=openat:error=EACCES"},
		                      {"-a"})));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_NE(run.err.find("sniffwatch: raw sockets cannot be read (/proc/thread-self/net/raw: Permission denied)\n"),
	          std::string::npos)
		<< run.err;
	EXPECT_EQ(run.out.find("IPv4 tcp"), std::string::npos) << run.out;
	EXPECT_NE(run.out.find("every link:\n\traw: \"grab\" (pid 100), inode "), std::string::npos) << run.out;
	EXPECT_NE(run.out.find(", IPv6 udp, every link\n"), std::string::npos) << run.out;
	unlink(trace.c_str());
}

// The check alerts on a raw socket that captures, not on a listener's.
TEST_F(RawSockets, TheCheckAlertsOnCapturesOnly)
{
	const struct {
		const char *sockets;
		int status;
		const char *said;
	} cases[] = {{"4:6 6:58", 2, "SNIFFWATCH CRITICAL - capture: * (raw socket \"grab\") |"},
	             {"4:1 6:58 4:89", 0, "SNIFFWATCH OK - no link in promiscuous mode |"}};
	// No BPF program of the host: those are the machine's, which other runs load.
	std::string tool = sniffwatch_without_host_bpf();
	for (const auto &c : cases) {
		tool_result run = run_as_root_with_processes(
			"'" RAW_HOLDER_PATH "' -p 100 grab " + std::string(c.sockets) + " >/dev/null\n",
			{CHECK_SNIFFWATCH_PATH, "-p", tool});
		EXPECT_EQ(run.status, c.status) << c.sockets << ": " << run.out;
		EXPECT_EQ(run.out.rfind(c.said, 0), 0u) << c.sockets << ": " << run.out;
	}
	unlink(tool.c_str());
}

class FloodingBridges : public RootHostTest {};

// br0 keeps no address (ageing 0): each of its ports that takes unknown
// unicast gets the bridge's flood, va with a capture bound to it, the tap
// device that no process holds with nothing behind it, and m0, which is
// flooded nothing. br1 floods because its port w0 does not learn; br2 learns
// and floods nothing. The flooding ports are those ip shows, and the check
// alerts on those with something behind them.
TEST_F(FloodingBridges, EachPortIsATapJudgedByWhatIsBehindIt)
{
	std::string vars = scratch_path("vars"), json_out = scratch_path("json"), ip_out = scratch_path("ip"),
	            text = scratch_path("text");
	std::string host = with_holders(vars,
		"ip link add br0 type bridge ageing_time 0\nip link add br1 type bridge\nip link add br2 type bridge\n"
		"ip link add va type veth peer name vb\nip link add m0 type veth peer name m1\n"
		"ip link add w0 type veth peer name w1\nip link add x0 type veth peer name x1\n"
		"ip tuntap add mode tap name tp0\n"
		"for l in va m0 tp0; do ip link set $l master br0; done\n"
		"ip link set w0 master br1\nip link set x0 master br2\n"
		"ip link set m0 type bridge_slave flood off\nip link set w0 type bridge_slave learning off\n"
		"for l in br0 br1 br2 va vb m0 m1 w0 w1 x0 x1 tp0; do ip link set $l up; done\n"
		"hold cap -e 3 -B va -p 100 tcpdump\n");
	tool_result run = run_as_root_with_processes(
		host, {"/bin/sh", "-c",
		       "\"$1\" -j >\"$2\" && \"$1\" -a >\"$4\" && ip -d -j link show >\"$3\" && exec \"$5\" -p \"$1\"",
		       "sh", SNIFFWATCH_PATH, json_out, ip_out, text, CHECK_SNIFFWATCH_PATH});
	EXPECT_EQ(run.status, 2) << run.out << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_NE(run.out.find("va (bridge port, packet socket \"tcpdump\", bridge flood)"), std::string::npos) << run.out;
	EXPECT_NE(run.out.find("w0 (bridge port, bridge flood)"), std::string::npos) << run.out;
	EXPECT_EQ(run.out.find("tp0 (bridge port, bridge flood"), std::string::npos) << run.out;

	// What ip shows: the bridges that keep no address or have a port that
	// does not learn, and their ports that are flooded.
	json ip_links = json::parse(read_file(ip_out), nullptr, false);
	ASSERT_TRUE(ip_links.is_array()) << read_file(ip_out);
	std::set<std::string> flooding;
	for (const json &link : ip_links) {
		const json info = link.value("linkinfo", json::object());
		if (info.value("info_kind", "") == "bridge" && info.at("info_data").at("ageing_time") == 0)
			flooding.insert(link.at("ifname").get<std::string>());
		if (info.value("info_slave_kind", "") == "bridge" && !info.at("info_slave_data").at("learning"))
			flooding.insert(link.at("master").get<std::string>());
	}
	std::map<std::string, std::string> ports;
	for (const json &link : ip_links) {
		const json info = link.value("linkinfo", json::object());
		if (info.value("info_slave_kind", "") == "bridge" && flooding.count(link.at("master")) &&
		    info.at("info_slave_data").at("flood"))
			ports[link.at("ifname")] = link.at("master");
	}
	EXPECT_EQ(ports, (std::map<std::string, std::string>{{"va", "br0"}, {"tp0", "br0"}, {"w0", "br1"}}));

	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	std::map<std::string, std::string> tool_ports, behind;
	for (const json &link : survey.at("namespaces").at(0).at("links"))
		for (const json &capture : link.at("captures"))
			if (capture.at("kind") == "bridge_flood") {
				std::string name = link.at("ifname");
				tool_ports[name] = capture.at("bridge");
				behind[name] = capture.at("behind").is_null() ? "nothing" : capture.at("behind").get<std::string>();
				EXPECT_EQ(capture.at("traffic"), !capture.at("behind").is_null()) << capture.dump();
			}
	EXPECT_EQ(tool_ports, ports);
	EXPECT_EQ(behind, (std::map<std::string, std::string>{{"va", "capture"}, {"tp0", "nothing"}, {"w0", "link"}}));
	std::string lines = read_file(text);
	for (const char *line : {"\ttap: bridge br0 floods every frame to the port, a capture behind it\n",
	                         "\ttap: bridge br0 floods every frame to the port, nothing seen behind it\n",
	                         "\ttap: bridge br1 floods every frame to the port, a further link behind it\n"})
		EXPECT_NE(lines.find(line), std::string::npos) << line << lines;
	for (const std::string &path : {vars, json_out, ip_out, text})
		unlink(path.c_str());
}

class XdpSockets : public RootHostTest {};

// An AF_XDP socket in the XSKMAP of a generic XDP program on va, named with
// its process under the program ip shows on the link, and its link and queue
// where the kernel's XDP socket diag can tell them; vb's program without an
// XSKMAP hands nothing on and names no socket.
TEST_F(XdpSockets, EachIsNamedUnderTheProgramThatCanDeliverToIt)
{
	REQUIRE_CAPABILITY(access(BPF_PROGRAM_DIR "/xdp_xsk.o", R_OK) == 0,
	                   "the BPF programs were not built (needs clang)");
	std::string inode = scratch_path("inode"), text = scratch_path("text"), json_out = scratch_path("json"),
	            metrics = scratch_path("metrics"), ip_out = scratch_path("ip");
	tool_result run = run_as_root_with_processes(
		"ip link add va type veth peer name vb\nip link set va up\nip link set vb up\n"
		"ip link set dev va xdpgeneric obj '" BPF_PROGRAM_DIR "/xdp_xsk.o' sec xdp\n"
		"id=$(ip -j link show va | sed -n 's/.*\"prog\":{\"id\":\\([0-9]*\\).*/\\1/p')\n"
		"'" XSK_HOLDER_PATH "' -p 100 reader \"$id\" va >'" + inode + "'\n"
		"ip link set dev vb xdpgeneric obj '" BPF_PROGRAM_DIR "/xdp_pass.o' sec xdp\n",
		{"/bin/sh", "-c", "\"$1\" -a >\"$2\" && \"$1\" -j >\"$3\" && \"$1\" -m >\"$4\" && ip -j link show >\"$5\"",
		 "sh", SNIFFWATCH_PATH, text, json_out, metrics, ip_out});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	std::string socket = lines_of(read_file(inode)).at(0);

	json ip_links = json::parse(read_file(ip_out), nullptr, false);
	ASSERT_TRUE(ip_links.is_array()) << read_file(ip_out);
	std::map<std::string, unsigned> programs;
	for (const json &link : ip_links)
		if (link.contains("xdp"))
			programs[link.at("ifname")] = link.at("xdp").at("prog").at("id").get<unsigned>();
	ASSERT_EQ(programs.size(), 2u) << read_file(ip_out);

	json survey = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(survey.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	bool links_known = true;
	json queue;
	for (const json &link : survey.at("namespaces").at(0).at("links"))
		for (const json &capture : link.at("captures")) {
			ASSERT_EQ(capture.at("kind"), "xdp") << capture.dump();
			std::string name = link.at("ifname");
			EXPECT_EQ(capture.at("prog_id"), programs[name]);
			const json &sockets = capture.at("xdp_sockets");
			if (name == "vb") {
				EXPECT_TRUE(sockets.empty()) << capture.dump();
				EXPECT_FALSE(capture.at("traffic"));
				continue;
			}
			ASSERT_EQ(sockets.size(), 1u) << capture.dump();
			EXPECT_EQ(std::to_string(sockets.at(0).at("inode").get<unsigned long long>()), socket);
			EXPECT_EQ(sockets.at(0).at("processes").at(0).at("pid"), 100);
			EXPECT_TRUE(capture.at("traffic"));
			links_known = capture.at("xdp_socket_links_known");
			queue = sockets.at(0).at("queue");
		}
	// Without the diag, the socket's queue is not known either.
	EXPECT_EQ(queue, links_known ? json(0) : json());
	std::string where = links_known ? " on queue 0" : ", its link not known";
	EXPECT_NE(read_file(text).find("va : Not in promiscuous mode.\n\ttap: xdp generic program " +
	                               std::to_string(programs["va"]) + " \"xdp_xsk\", to AF_XDP socket inode " +
	                               socket + " of \"reader\" (pid 100)" + where + "\n"),
	          std::string::npos)
		<< read_file(text);
	EXPECT_NE(read_file(metrics).find(",ifname=\"va\",kind=\"xdp\",comm=\"reader\",traffic=\"true\"} 1\n"),
	          std::string::npos)
		<< read_file(metrics);
	for (const std::string &path : {inode, text, json_out, metrics, ip_out})
		unlink(path.c_str());
}

} // namespace
