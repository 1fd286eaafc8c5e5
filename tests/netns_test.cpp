// The survey of every network namespace (-n), as root, on a host built in
// throwaway mount, network and pid namespaces of its own: named namespaces
// under a private /run/netns, and holders in namespaces of every kind.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <string>
#include <tuple>
#include <utility>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

// The survey's setup helpers (see tool_run.h), with a /run of the host's own.
std::string with_namespaces(const std::string &vars, const std::string &setup)
{
	return with_holders(vars, "mount -t tmpfs tmpfs /run\nmkdir /run/netns\n" + setup);
}

// The tool's own namespace, where it runs as pid 1; blue, named, with the
// flag on va; one a sleeping sensor lives in; one only a socket holds, its
// holder back in the tool's namespace; one that a thread made for itself.
const char every_kind[] = R"(ns own /proc/self/ns/net
ip netns add blue
ip -n blue link add va type veth peer name vb
ip -n blue link set va promisc on
ip netns add hidden
ip -n hidden link add ha type veth peer name hb
ns hidden /run/netns/hidden
ip netns exec hidden "$holder" -b /proc/1/ns/net -p 400 ghost ha >/dev/null
ip netns delete hidden
hold thread -T -p 500 threaded lo
ns threaded /proc/500/task/501/ns/net
unshare --net sh -c 'ip link add ca type veth peer name cb; "$0" -p 300 sensor ca' "$holder" >/dev/null
ns sensor /proc/300/ns/net
echo ghost=$(ls -l /proc/400/fd | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p') >>"$vars"
echo sensor_socket=$(ls -l /proc/300/fd | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p') >>"$vars")";

struct netns_block {
	std::string inode_var; // sorts the unnamed ones
	std::string text;
	std::string quiet;
};

// The unnamed namespaces other than the tool's own come last, by inode.
std::string in_survey_order(std::vector<netns_block> unnamed, const std::string &vars,
                            const std::string &first, bool quiet)
{
	std::sort(unnamed.begin(), unnamed.end(), [&](const netns_block &a, const netns_block &b) {
		return std::stoull(recorded(vars, a.inode_var)) < std::stoull(recorded(vars, b.inode_var));
	});
	std::string out = first;
	for (const netns_block &block : unnamed)
		out += quiet ? block.quiet : block.text;
	return expand(out, vars);
}

const std::vector<netns_block> unnamed_blocks{
	{"hidden",
	 "netns: net:[@hidden@] (held by a socket of pid 400, \"ghost\")\n"
	 "lo : Not in promiscuous mode.\nhb : Not in promiscuous mode.\n"
	 "ha : Promiscuous mode detected.\n\tpacket socket: \"ghost\" (pid 400), uid 0, inode @ghost@\n",
	 "net:[@hidden@] ha\n"},
	{"threaded",
	 "netns: net:[@threaded@] (pid 500, \"threaded\")\n"
	 "lo : Promiscuous mode detected.\n\tpacket socket: \"threaded\" (pid 500), uid 0, inode @thread@\n",
	 "net:[@threaded@] lo\n"},
	{"sensor",
	 "netns: net:[@sensor@] (pid 300, \"sensor\")\n"
	 "lo : Not in promiscuous mode.\ncb : Not in promiscuous mode.\n"
	 "ca : Promiscuous mode detected.\n\tpacket socket: \"sensor\" (pid 300), uid 0, inode @sensor_socket@\n",
	 "net:[@sensor@] ca\n"}};

const std::string own_and_named =
	"netns: net:[@own@] (pid 1, \"sniffwatch\")\nlo : Not in promiscuous mode.\n"
	"netns: blue\nlo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	"va : Promiscuous mode detected.\n\tflag: promisc set on the link\n";

// Runs as root that compare the whole survey see no BPF program of the
// host (INJECT_BPF_NONE): those are the machine's, which other runs load.
class EveryNamespace : public RootHostTest {};

TEST_F(EveryNamespace, FindsEachKindAndNamesItsHolders)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, every_kind),
	                                             injected({"INJECT_BPF_NONE=1"}, {"-n"}));
	EXPECT_EQ(run.out, in_survey_order(unnamed_blocks, vars, own_and_named, false));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	unlink(vars.c_str());
}

TEST_F(EveryNamespace, QuietNamesEachPromiscuousLinkWithItsNamespace)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, every_kind),
	                                             injected({"INJECT_BPF_NONE=1"}, {"-n", "-q"}));
	EXPECT_EQ(run.out, in_survey_order(unnamed_blocks, vars, "blue va\n", true));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	unlink(vars.c_str());
}

TEST_F(EveryNamespace, JsonHasAnObjectPerNamespace)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, every_kind),
	                                             sniffwatch({"-n", "-j"}));
	ASSERT_EQ(run.status, 0) << run.err;
	json document = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(document.is_object()) << run.out;
	json survey = survey_namespaces(document);
	ASSERT_EQ(survey.size(), 5u) << run.out;
	EXPECT_TRUE(matches_schema(run.out, "netns_survey"));

	auto inode = [&](const char *var) { return std::stoull(recorded(vars, var)); };
	json own = survey.at(0), blue = survey.at(1);
	EXPECT_EQ(own.at("netns"), expand("net:[@own@]", vars));
	EXPECT_EQ(own.at("inode"), inode("own"));
	EXPECT_EQ(own.at("named"), false);
	EXPECT_EQ(own.at("pid"), 1);
	EXPECT_EQ(own.at("comm"), "sniffwatch");
	EXPECT_EQ(blue.at("netns"), "blue");
	EXPECT_EQ(blue.at("named"), true);
	// Nothing lives in blue.
	EXPECT_EQ(blue.at("pid"), nullptr);
	EXPECT_EQ(blue.at("comm"), nullptr);
	EXPECT_EQ(blue.at("links").back().at("holders"),
	          json::parse(R"([{"kind": "flag", "count": 1}])"));

	std::vector<unsigned long long> unnamed_inodes;
	for (size_t i = 2; i < survey.size(); i++)
		unnamed_inodes.push_back(survey.at(i).at("inode").get<unsigned long long>());
	EXPECT_TRUE(std::is_sorted(unnamed_inodes.begin(), unnamed_inodes.end()));
	for (const json &netns : survey) {
		if (netns.at("inode") != inode("hidden"))
			continue;
		EXPECT_EQ(netns.at("held_by_socket"), true);
		EXPECT_EQ(netns.at("pid"), 400);
		EXPECT_EQ(netns.at("comm"), "ghost");
		EXPECT_EQ(netns.at("links").back().at("holders").at(0).at("processes"),
		          json::parse(R"([{"pid": 400, "comm": "ghost", "exe": ")" PROMISC_HOLDER_PATH R"(", "uid": 0}])"));
	}
	unlink(vars.c_str());
}

// The same namespaces in the metrics, each link under its namespace's label.
TEST_F(EveryNamespace, MetricsLabelEachSeriesWithItsNamespace)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, every_kind),
	                                             sniffwatch({"-n", "-m"}));
	ASSERT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	for (const char *series :
	     {"sniffwatch_link_promiscuous{netns=\"net:[@own@]\",ifindex=\"1\",ifname=\"lo\"} 0\n",
	      "sniffwatch_link_promiscuous{netns=\"blue\",ifindex=\"3\",ifname=\"va\"} 1\n",
	      "sniffwatch_link_promiscuity_holders{netns=\"blue\",ifindex=\"3\",ifname=\"va\",kind=\"flag\",comm=\"\"} 1\n",
	      "sniffwatch_link_promiscuity_holders{netns=\"net:[@hidden@]\",ifindex=\"3\",ifname=\"ha\",kind=\"packet_socket\",comm=\"ghost\"} 1\n",
	      "sniffwatch_link_promiscuity_holders{netns=\"net:[@threaded@]\",ifindex=\"1\",ifname=\"lo\",kind=\"packet_socket\",comm=\"threaded\"} 1\n",
	      "sniffwatch_link_promiscuity_holders{netns=\"net:[@sensor@]\",ifindex=\"3\",ifname=\"ca\",kind=\"packet_socket\",comm=\"sensor\"} 1\n"})
		EXPECT_NE(run.out.find("\n" + expand(series, vars)), std::string::npos) << series << run.out;
	// Each family once, so that every namespace's series are together.
	size_t helps = 0;
	for (size_t at = 0; (at = run.out.find("# HELP ", at)) != std::string::npos; at++)
		helps++;
	EXPECT_EQ(helps, 9u) << run.out;
	unlink(vars.c_str());
}

// Without -n, the tool's own namespace has the label -n would give it: the
// first of its names in byte order, else net:[INODE].
TEST_F(EveryNamespace, MetricsOfTheOwnNamespaceUseItsLabel)
{
	std::string vars = scratch_path("vars");
	for (const auto &[names, label] : std::vector<std::pair<std::string, std::string>>{
	             {"", "net:[@own@]"}, {"zeta", "zeta"}, {"zeta alpha", "alpha"}}) {
		std::string setup = "ns own /proc/self/ns/net\nip netns add other\n"
		                    "for name in " + names + "; do touch /run/netns/$name; "
		                    "mount --bind /proc/self/ns/net /run/netns/$name; done";
		tool_result run = run_as_root_with_processes(with_namespaces(vars, setup), sniffwatch({"-m"}));
		EXPECT_EQ(run.status, 0) << run.err;
		std::string series = expand("\nsniffwatch_link_promiscuous{netns=\"" + label + "\",ifindex=\"1\",ifname=\"lo\"} 0\n", vars);
		EXPECT_NE(run.out.find(series), std::string::npos) << names << ": " << run.out;
		unlink(vars.c_str());
	}
}

// Dropped to an ordinary user: only its own namespace is surveyed; every
// namespace and process it cannot reach is said on standard error.
TEST_F(EveryNamespace, UnprivilegedSurveysWhatItCanAndExitsOne)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, every_kind),
		{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SNIFFWATCH_PATH, "-n"});
	EXPECT_EQ(run.out, expand("netns: net:[@own@] (pid 1, \"sniffwatch\")\nlo : Not in promiscuous mode.\n",
	                          vars));
	// The holders at 300, 400 and 500 are root's.
	EXPECT_EQ(run.err, "stat /proc/300/ns/net: Permission denied (and 2 more like it)\n" +
	                   std::string(bpf_unsurveyed_line) +
	                   "sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n"
	                   "setns blue: Operation not permitted\n");
	EXPECT_EQ(run.status, 1);
	unlink(vars.c_str());
}

TEST_F(EveryNamespace, AStaleNameIsOneReport)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, "ns own /proc/self/ns/net\nip netns add blue\n"
		                      "touch /run/netns/stale\nmount --bind /etc/hostname /run/netns/stale"),
		sniffwatch({"-n"}));
	EXPECT_EQ(run.out, expand("netns: net:[@own@] (pid 1, \"sniffwatch\")\nlo : Not in promiscuous mode.\n"
	                          "netns: blue\nlo : Not in promiscuous mode.\n", vars));
	EXPECT_EQ(run.err, "netns stale: not a network namespace\n");
	EXPECT_EQ(run.status, 1);
	unlink(vars.c_str());
}

// An empty file is what ip netns leaves when it could not mount a namespace
// on its name: no namespace hides there, but the name is said, once; one
// made just now is ip netns at work, and not said.
TEST_F(EveryNamespace, AnEmptyNameIsSaidOnce)
{
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, "ns own /proc/self/ns/net\nip netns add blue\n"
		                      "touch -d '1 minute ago' /run/netns/left\ntouch /run/netns/new"),
		sniffwatch({"-n", "-q"}));
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err, "netns left: an empty file, no namespace mounted on it\n");
	EXPECT_EQ(run.status, 0);
	unlink(vars.c_str());
}

// The run leaves no descriptor of another namespace open and ends where it
// began: traced, every namespace it entered is left again at once.
TEST_F(EveryNamespace, ReturnsHomeAfterEachNamespace)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, every_kind), as_child(under_strace(trace, {"-qq", "-e", "trace=setns", "-e", "signal=none"}, {"-n"})));
	ASSERT_EQ(run.status, 0) << run.err;
	std::string calls = read_file(trace);
	// Four namespaces besides its own: in and back for each.
	std::vector<std::string> entered;
	size_t at = 0;
	for (size_t line_end; (line_end = calls.find('\n', at)) != std::string::npos; at = line_end + 1)
		entered.push_back(calls.substr(at, line_end - at));
	ASSERT_EQ(entered.size(), 8u) << calls;
	std::string home;
	for (size_t i = 0; i < entered.size(); i++) {
		EXPECT_NE(entered[i].find("= 0"), std::string::npos) << entered[i];
		if (i % 2 == 1) {
			if (home.empty())
				home = entered[i].substr(0, entered[i].find(','));
			// The same descriptor of the tool's own namespace every time.
			EXPECT_EQ(entered[i].substr(0, entered[i].find(',')), home);
		}
	}
	unlink(vars.c_str());
	unlink(trace.c_str());
}

// Each namespace's requests, its links, sockets, taps, the ids of the
// namespaces its links' peers and uppers are in, go over one netlink socket
// of each protocol, made there; the tool's own namespace keeps its own
// across the whole run, whichever namespace asked its questions of it. Its
// socket diagnostics ask only for the kinds that list the namespace's own
// sockets (packet, netlink, AF_XDP): the TCP, UDP and unix tables are the
// whole host's, and a dump of them costs every namespace's connections.
TEST_F(EveryNamespace, AsksEachNamespaceOverOneSocketOfEachProtocol)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	REQUIRE_CAPABILITY(run_on_host("", {"python3", "-c", "import socket"}).status == 0, "python3 is not installed");
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	// Peers and an upper in namespaces other than their links'.
	std::string setup = std::string(every_kind) +
	                    "\nip link add e1 type veth peer name eth0 netns blue\n"
	                    "ip link add l0 type veth peer name l1\nip link set l0 up\n"
	                    "ip link add mv0 link l0 type macvlan mode bridge\nip link set mv0 netns blue\n"
	                    "ip -n blue link set mv0 up\n"
	                    // A connection, a datagram socket and a unix pair in blue.
	                    "ip -n blue link set lo up\n"
	                    "ip netns exec blue python3 -c 'import socket, time\n"
	                    "listening = socket.create_server((\"127.0.0.1\", 0))\n"
	                    "connected = socket.create_connection(listening.getsockname())\n"
	                    "accepted = listening.accept()\n"
	                    "datagrams = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
	                    "pair = socket.socketpair()\n"
	                    "time.sleep(1000)' &\n"
	                    "tries=0\n"
	                    "until [ \"$(ls -l /proc/$!/fd | grep -c socket:)\" -ge 6 ]; do\n"
	                    "\ttries=$((tries + 1)); [ $tries -lt 100 ]; sleep 0.05\ndone\n";
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, setup),
		as_child(under_strace(trace, {"-qq", "-e", "trace=socket,setns,sendto", "-e", "signal=none"}, {"-n"})));
	ASSERT_EQ(run.status, 0) << run.err;
	ASSERT_NE(run.out.find("\nmv0 : "), std::string::npos) << run.out;
	// By namespace (0 the tool's own, then each entered, in turn) and protocol.
	std::map<std::pair<size_t, std::string>, size_t> sockets;
	std::map<std::string, std::string> protocol_of; // by descriptor
	size_t setns_calls = 0, diag_requests = 0;
	std::istringstream lines(read_file(trace));
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("setns(", 0) == 0) {
			EXPECT_NE(line.find("= 0"), std::string::npos) << line;
			setns_calls++;
		} else if (line.rfind("socket(AF_NETLINK,", 0) == 0) {
			size_t protocol = line.rfind(", ", line.find(')')) + 2;
			size_t in = setns_calls % 2 == 1 ? (setns_calls + 1) / 2 : 0;
			std::string name = line.substr(protocol, line.find(')') - protocol);
			sockets[{in, name}]++;
			protocol_of[line.substr(line.rfind("= ") + 2)] = name;
		} else if (line.rfind("sendto(", 0) == 0 &&
		           protocol_of[line.substr(7, line.find(',') - 7)] == "NETLINK_SOCK_DIAG") {
			// The family is the request's first byte, named when strace
			// could tell the socket's protocol, in hex when not.
			diag_requests++;
			size_t body = line.find("}, ") + 3;
			std::string family = line.compare(body, 1, "\"") == 0 ? line.substr(body, 5)
			                                                       : line.substr(body, line.find(',', body) - body);
			EXPECT_TRUE(family == "{sdiag_family=AF_PACKET" || family == "{sdiag_family=AF_NETLINK" ||
			            family == "{family=AF_XDP" || family == "\"\\x11" || family == "\"\\x10" ||
			            family == "\"\\x2c")
				<< line;
		}
	}
	EXPECT_GE(diag_requests, 5u);
	ASSERT_EQ(setns_calls, 8u);
	std::set<size_t> asked;
	for (const auto &[where, count] : sockets) {
		EXPECT_EQ(count, 1u) << "namespace " << where.first << ", " << where.second;
		asked.insert(where.first);
	}
	EXPECT_EQ(asked, (std::set<size_t>{0, 1, 2, 3, 4}));
	EXPECT_EQ(sockets.count({0, "NETLINK_ROUTE"}), 1u);
	unlink(vars.c_str());
	unlink(trace.c_str());
}

struct taking_case {
	const char *what;
	std::string setup;
	size_t taken; // descriptors the survey may take from other processes
};
void PrintTo(const taking_case &c, std::ostream *os) { *os << c.what; }

class SocketTaking : public RootHostTest, public testing::WithParamInterface<taking_case> {};

// Taking another process's descriptor changes its socket, so only a socket
// that no found namespace's diagnostics show is taken: on an ordinary host,
// none. The taking is done by a child (strace -f follows it).
TEST_P(SocketTaking, OnlyForASocketNoNamespaceShows)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	REQUIRE_CAPABILITY(run_on_host("", {"python3", "-c", "import ctypes"}).status == 0, "python3 is not installed");
	const taking_case &c = GetParam();
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, c.setup),
		as_child(under_strace(trace, {"-f", "-qq", "-e", "trace=pidfd_getfd"}, {"-n"})));
	ASSERT_EQ(run.status, 0) << run.err;
	std::string calls = read_file(trace);
	size_t taken = 0;
	for (size_t at = 0; (at = calls.find("pidfd_getfd(", at)) != std::string::npos; at++)
		taken++;
	EXPECT_EQ(taken, c.taken) << calls;
	unlink(vars.c_str());
	unlink(trace.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, SocketTaking, testing::Values(
	taking_case{"sockets of every kind, each in a namespace found", R"(ip netns add blue
ip -n blue link add va type veth peer name vb
ip netns exec blue "$holder" -p 400 -e 3 sniff va >/dev/null
unshare --net sh -c '"$0" -p 300 sensor lo; exec sleep 1000' "$holder" >/dev/null &
ip netns exec blue sh -c 'exec 3<>/dev/tcp/127.0.0.1/1 2>/dev/null; exec sleep 1000' &
sleep 1000 </dev/null >/dev/null 2>&1 3<>/dev/null &
tries=0
until [ -e /proc/300 ]; do tries=$((tries + 1)); [ $tries -lt 100 ]; sleep 0.05; done)", 0},
	taking_case{"a socket alone holding its namespace", every_kind, 1},
	// Each raw socket's namespace lists it, the one that receives nothing too.
	taking_case{"raw sockets of every protocol, each in a namespace found", R"(ip netns add blue
ip netns exec blue ')" RAW_HOLDER_PATH R"(' -p 400 grab 4:6 6:58 4:255 >/dev/null
')" RAW_HOLDER_PATH R"(' -p 300 own 4:17 6:255 >/dev/null)", 0},
	// NETLINK_NETFILTER (12), though of any protocol it would be taken: which
	// groups it is bound to cannot be told from outside.
	taking_case{"a netlink socket alone holding its namespace", R"(ip netns add nl
ip netns exec nl python3 -c 'import ctypes, os, socket, time
held = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 12)
assert ctypes.CDLL(None).setns(os.open("/proc/1/ns/net", os.O_RDONLY), 0) == 0
print("ready", flush=True)
time.sleep(1000)' >/run/nl.ready &
tries=0
until [ -s /run/nl.ready ]; do tries=$((tries + 1)); [ $tries -lt 100 ]; sleep 0.05; done
ip netns delete nl)", 1},
	taking_case{"a raw capture alone holding its namespace", R"(ip netns add raw
ip netns exec raw ')" RAW_HOLDER_PATH R"(' -b /proc/1/ns/net -p 400 grab 4:6 >/dev/null
ip netns delete raw)", 1},
	// No reader of frames there: the namespace is not looked for.
	taking_case{"only a UDP socket holding its namespace", R"sh(ip netns add udp
ip -n udp link set lo up
ip netns exec udp bash -c 'exec 3<>/dev/udp/127.0.0.1/9; exec nsenter --net=/proc/1/ns/net sleep 1000' &
tries=0
until [ "$(readlink /proc/$!/ns/net)" = "$(readlink /proc/1/ns/net)" ]; do
	tries=$((tries + 1)); [ $tries -lt 100 ]; sleep 0.05
done
ip netns delete udp)sh", 0}),
	case_name<taking_case>);

// A raw socket for TCP receives a copy of every TCP packet of its
// namespace: the namespace that it alone holds is found through it and
// surveyed, and the check alerts on the capture there.
TEST_F(EveryNamespace, ANamespaceARawCaptureAloneHoldsIsSurveyed)
{
	std::string vars = scratch_path("vars");
	const std::string setup = R"(ns own /proc/self/ns/net
ip netns add raw
ip -n raw link add ra type veth peer name rb
ns raw /run/netns/raw
echo raw_socket=$(ip netns exec raw ')" RAW_HOLDER_PATH R"(' -b /proc/1/ns/net -p 400 grab 4:6) >>"$vars"
ip netns delete raw)";
	tool_result run = run_as_root_with_processes(with_namespaces(vars, setup),
	                                             injected({"INJECT_BPF_NONE=1"}, {"-n"}));
	EXPECT_EQ(run.out, expand("netns: net:[@own@] (pid 1, \"sniffwatch\")\nlo : Not in promiscuous mode.\n"
	                          "netns: net:[@raw@] (held by a socket of pid 400, \"grab\")\n"
	                          "every link:\n\traw: \"grab\" (pid 400), inode @raw_socket@, IPv4 tcp, every link\n"
	                          "lo : Not in promiscuous mode.\nrb : Not in promiscuous mode.\n"
	                          "ra : Not in promiscuous mode.\n",
	                          vars));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	tool_result check = run_as_root_with_processes(with_namespaces(vars, setup),
	                                               injected({"INJECT_BPF_NONE=1"}, {"--check", "-n"}));
	EXPECT_EQ(check.status, 2) << check.out;
	EXPECT_EQ(check.out.rfind("SNIFFWATCH CRITICAL - capture: ", 0), 0u) << check.out;
	EXPECT_NE(check.out.find("\"grab\""), std::string::npos) << check.out;
	unlink(vars.c_str());
}

struct thread_table_case {
	const char *what;
	std::string setup; // records the socket as @socket@ and its namespace as @netns@
	std::string block; // the namespace's survey, after its netns: line's name
};
void PrintTo(const thread_table_case &c, std::ostream *os) { *os << c.what; }

class ThreadTable : public RootHostTest, public testing::WithParamInterface<thread_table_case> {};

// A thread's descriptor table that is not its process's holds the only
// socket of a namespace, out of the process's own /proc/PID/fd: the
// namespace is found, and the thread named as its holder.
TEST_P(ThreadTable, HoldsASocketThatIsSeen)
{
	const thread_table_case &c = GetParam();
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, c.setup), sniffwatch({"-n"}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	EXPECT_NE(run.out.find(expand(c.block, vars)), std::string::npos) << run.out;
	unlink(vars.c_str());
}

INSTANTIATE_TEST_SUITE_P(Holders, ThreadTable, testing::Values(
	thread_table_case{"a thread that made its table its own",
	                  "hold socket -T -U -b /proc/1/ns/net -p 600 unshared lo\n",
	                  " (held by a socket of pid 601, \"unshared\")\nlo : Promiscuous mode detected.\n"
	                  "\tpacket socket: \"unshared\" (pid 601), uid 0, inode @socket@\n"},
	// Its leader's /proc/PID/fd is empty: the threads' table is read.
	thread_table_case{"the threads of a leader that has exited",
	                  "ip netns add hidden\nip -n hidden link add ha type veth peer name hb\n"
	                  "ns netns /run/netns/hidden\n"
	                  "echo socket=$(ip netns exec hidden \"$holder\" -Z -b /proc/1/ns/net -p 600 zombie ha) "
	                  ">>\"$vars\"\nip netns delete hidden\n",
	                  "netns: net:[@netns@] (held by a socket of pid 601, \"zombie\")\n"
	                  "lo : Not in promiscuous mode.\nhb : Not in promiscuous mode.\n"
	                  "ha : Promiscuous mode detected.\n\tpacket socket: \"zombie\" (pid 601), uid 0, inode @socket@\n"},
	// The table the two share is walked once, through the first of them.
	thread_table_case{"two threads of a leader that has exited",
	                  "ip netns add hidden\nip -n hidden link add ha type veth peer name hb\n"
	                  "ns netns /run/netns/hidden\n"
	                  "echo socket=$(ip netns exec hidden \"$holder\" -Z -Z -b /proc/1/ns/net -p 600 zombie ha) "
	                  ">>\"$vars\"\nip netns delete hidden\n",
	                  "netns: net:[@netns@] (held by a socket of pid 601, \"zombie\")\n"
	                  "lo : Not in promiscuous mode.\nhb : Not in promiscuous mode.\n"
	                  "ha : Promiscuous mode detected.\n\tpacket socket: \"zombie\" (pid 601), uid 0, inode @socket@\n"}),
	case_name<thread_table_case>);

struct kind_asking_case {
	const char *what;
	std::vector<std::string> env; // of the tool's run
	int others = 24;              // UDP sockets the holder holds besides its packet socket
};
void PrintTo(const kind_asking_case &c, std::ostream *os) { *os << c.what; }

class KindAsking : public RootHostTest, public testing::WithParamInterface<kind_asking_case> {};

// The kind of each socket no namespace shows is asked through its holder's
// descriptor table when the holder's next socket is asked too, through the
// whole path otherwise or where the kernel cannot be asked so: either way,
// of a holder's many sockets that take no copy (24 UDP sockets here), the
// one that does is still taken and its namespace found.
TEST_P(KindAsking, FindsTheCopyTakingSocketAmongItsHoldersOthers)
{
	const kind_asking_case &c = GetParam();
	std::string vars = scratch_path("vars");
	const std::string setup = R"(ip netns add hidden
ip -n hidden link add ha type veth peer name hb
ip -n hidden link set lo up
ns hidden /run/netns/hidden
ulimit -n 4096
ip netns exec hidden bash -c 'for fd in $(seq 3 $1); do eval "exec $fd<>/dev/udp/127.0.0.1/9"; done; exec "$0" -b /proc/1/ns/net -p 400 ghost ha' "$holder" @last_fd@ >/dev/null
ip netns delete hidden
echo ghost=$(ls -l /proc/400/fd | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | tail -n 1) >>"$vars")";
	std::string with_count = setup;
	with_count.replace(with_count.find("@last_fd@"), 9, std::to_string(c.others + 2));
	tool_result run = run_as_root_with_processes(with_namespaces(vars, with_count), injected(c.env, {"-n"}));
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	EXPECT_NE(run.out.find(expand("netns: net:[@hidden@] (held by a socket of pid 400, \"ghost\")\n"
	                              "lo : Not in promiscuous mode.\nhb : Not in promiscuous mode.\n"
	                              "ha : Promiscuous mode detected.\n",
	                              vars)),
	          std::string::npos)
		<< run.out;
	unlink(vars.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, KindAsking, testing::Values(
	kind_asking_case{"through the holder's table", {"INJECT_BPF_NONE=1"}},
	kind_asking_case{"through the path, on a kernel without getxattrat",
	                 {"INJECT_BPF_NONE=1", "INJECT_GETXATTRAT_MISSING=1"}},
	// More than the second a taking may take goes by before the one that
	// takes a copy: the taker, going on, is not given up on.
	kind_asking_case{"each kind slow to tell", {"INJECT_BPF_NONE=1", "INJECT_KIND_DELAY_MS=60"}},
	// Enough that threads of the taker ask the kinds ahead of it.
	kind_asking_case{"among many, asked ahead on threads", {"INJECT_BPF_NONE=1"}, 1500},
	kind_asking_case{"among many, each slow to tell", {"INJECT_BPF_NONE=1", "INJECT_KIND_DELAY_MS=2"}, 1500}),
	case_name<kind_asking_case>);

// A setup line that leaves count processes sleeping.
std::string sleepers(int count)
{
	return "for i in $(seq " + std::to_string(count) + "); do sleep 1000 </dev/null >/dev/null 2>&1 & done\n";
}

// On a host of enough processes the walk of their descriptors is shared out
// among threads: the survey is the one a single thread makes, and where no
// thread can be made (a limit on tasks) the tool's own thread walks it all.
TEST_F(EveryNamespace, AWalkOnThreadsIsTheWalkOfOne)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	struct walk_case {
		const char *what;
		std::vector<std::string> inject;
	};
	const walk_case cases[] = {{"threads made", {}},
	                           {"no thread can be made", {"-e", "inject=clone3:error=EAGAIN"}}};
	// Sleepers below the holders' pids (300 and up), so that the holders
	// fall in later runs of processes than the first, the last among them.
	const std::string many = sleepers(260) + every_kind;
	cpu_set_t cpus;
	bool one_cpu = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1;
	for (const walk_case &c : cases) {
		SCOPED_TRACE(c.what);
		std::string vars = scratch_path("vars"), trace = scratch_path("trace");
		// The walk's threads are made by the tool's own thread: its children
		// (the maps' reader among them, which has two seconds) go untraced.
		std::vector<std::string> options{"-qq", "-e", "trace=clone3",
		                                 "-E", "LD_PRELOAD=" INJECT_LIBRARY_PATH, "-E", "INJECT_BPF_NONE=1"};
		options.insert(options.end(), c.inject.begin(), c.inject.end());
		tool_result run = run_as_root_with_processes(with_namespaces(vars, many),
		                                             as_child(under_strace(trace, options, {"-n"})));
		std::string first = own_and_named;
		first.replace(first.find("\"sniffwatch\""), 12, "\"sh\"");
		EXPECT_EQ(run.out, in_survey_order(unnamed_blocks, vars, first, false));
		EXPECT_EQ(run.err, "");
		EXPECT_EQ(run.status, 0);
		std::string calls = read_file(trace);
		size_t threads = 0, refused = 0;
		for (size_t at = 0; (at = calls.find("CLONE_THREAD", at)) != std::string::npos; at++)
			threads++;
		for (size_t at = 0; (at = calls.find("EAGAIN", at)) != std::string::npos; at++)
			refused++;
		if (c.inject.empty()) {
			EXPECT_EQ(refused, 0u) << calls;
			if (!one_cpu) {
				EXPECT_GT(threads, 0u) << calls;
			}
		} else if (!one_cpu) {
			// The first refused, no more are tried.
			EXPECT_EQ(threads, 1u) << calls;
			EXPECT_EQ(refused, 1u) << calls;
		}
		unlink(vars.c_str());
		unlink(trace.c_str());
	}
}

// A host of a couple of hundred processes starts no thread for its walk.
TEST_F(EveryNamespace, AWalkOfFewProcessesStartsNoThread)
{
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, sleepers(200) + every_kind),
		as_child(under_strace(trace, {"-qq", "-e", "trace=clone3,clone"}, {"-n"})));
	EXPECT_EQ(run.status, 0) << run.err;
	std::string calls = read_file(trace);
	EXPECT_EQ(calls.find("CLONE_THREAD"), std::string::npos) << calls;
	unlink(vars.c_str());
	unlink(trace.c_str());
}

// A shell function: surveys TOOL NAME runs TOOL -n 100 times, and writes to
// /run/resultNAME how many runs failed and how many saw ha promiscuous; their
// standard error goes to /run/errNAME.
const std::string hundred_surveys =
	"surveys() {\n\tmissed=0; hidden=0\n\tfor run in $(seq 100); do\n"
	"\t\t\"$1\" -n >/run/out$2 2>>/run/err$2 || missed=$((missed + 1))\n"
	"\t\tgrep -q '^ha : Promiscuous' /run/out$2 && hidden=$((hidden + 1))\n\tdone\n"
	"\techo \"$2: missed $missed, seen $hidden\" >/run/result$2\n}\n";

// A process that enters and leaves a namespace a socket holds, over and
// over, makes the namespace seem lived in when it is found and empty when it
// is reached: it is reached through the socket then, never dropped.
TEST_F(EveryNamespace, ANamespaceLeftBeforeItIsReachedIsReachedThroughItsSocket)
{
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, "ip netns add hidden\n"
	                                          "ip -n hidden link add ha type veth peer name hb\n"
	                                          "ip netns exec hidden \"$holder\" -b /proc/1/ns/net -p 400 "
	                                          "ghost ha >/dev/null\n"
	                                          "sh -c 'exec 3</run/netns/hidden; exec sleep 1000' &\n"
	                                          // Its name goes once the keeper holds it, not before.
	                                          "keeper=$!\ntries=0\n"
	                                          "until [ \"$(cat /proc/$keeper/comm 2>/dev/null)\" = sleep ]; do\n"
	                                          "\ttries=$((tries + 1)); [ $tries -lt 3000 ]; sleep 0.01\ndone\n"
	                                          "ip netns delete hidden\n"
	                                          "echo keeper=$keeper >>\"$vars\"\n");
	std::string script = "while :; do nsenter --net=/proc/$(sed -n 's/^keeper=//p' \"$2\")/fd/3 true; done &\n"
	                     "visitor=$!\n" + hundred_surveys + "surveys \"$1\" a\n"
	                     "kill $visitor; wait $visitor 2>/dev/null\ncat /run/resulta /run/erra\n";
	tool_result run = run_as_root_with_processes(setup, {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, vars});
	EXPECT_EQ(run.out, "a: missed 0, seen 100\n");
	unlink(vars.c_str());
}
// Two surveys at the same moment enter the namespace a socket holds in
// turn, each seeming to the other to live there when it is found and gone
// when it is reached: neither drops the namespace, nor misses anything.
TEST_F(EveryNamespace, TwoSurveysAtOnceHideNothingFromEachOther)
{
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, "ip netns add hidden\n"
	                                          "ip -n hidden link add ha type veth peer name hb\n"
	                                          "ip netns exec hidden \"$holder\" -b /proc/1/ns/net -p 400 "
	                                          "ghost ha >/dev/null\nip netns delete hidden\n");
	std::string script = hundred_surveys + "surveys \"$1\" a & surveys \"$1\" b; wait\n"
	                                       "cat /run/resulta /run/resultb /run/erra /run/errb\n";
	tool_result run = run_as_root_with_processes(setup, {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH});
	EXPECT_EQ(run.out, "a: missed 0, seen 100\nb: missed 0, seen 100\n");
	unlink(vars.c_str());
}

// A process that swaps its socket's descriptor for a file and back, as fast
// as it can, neither fails the survey nor hides the namespace the socket
// holds: the descriptor taken is checked to be the socket, and another of
// the same socket is taken instead.
TEST_F(EveryNamespace, ASwappedDescriptorIsNoMiss)
{
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, "ip netns add hidden\n"
	                                          "ip -n hidden link add ha type veth peer name hb\n"
	                                          "ns hidden /run/netns/hidden\n"
	                                          "ip netns exec hidden \"$holder\" -S -b /proc/1/ns/net -p 400 "
	                                          "swapper ha >/dev/null\nip netns delete hidden\n");
	std::string script = hundred_surveys + "surveys \"$1\" a\ncat /run/resulta /run/erra\n";
	tool_result run = run_as_root_with_processes(setup, {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH});
	EXPECT_EQ(run.out, "a: missed 0, seen 100\n");
	unlink(vars.c_str());
}

// Where no FUSE file system can be served, the attack cannot be made.
void require_fuse()
{
	tool_result probe = run_as_root_with_processes(
		"mount -t tmpfs tmpfs /run\nmkdir /run/fuse",
		{"/bin/sh", "-c",
		 "\"$0\" /run/fuse /run/log >/run/server || exit; kill -KILL \"$(cat /run/server)\"; "
		 "umount /run/fuse",
		 FUSE_STALL_PATH});
	REQUIRE_CAPABILITY(probe.status != 77,
	                   "cannot serve a FUSE file system here (needs /dev/fuse and mounting): " + probe.err);
	ASSERT_EQ(probe.status, 0) << probe.err;
}

struct fuse_run {
	int status;
	std::string out, err;
};

std::vector<std::pair<std::string, std::string>> sections(const std::string &text)
{
	std::vector<std::pair<std::string, std::string>> found;
	for (size_t at = text.find("=== "); at != std::string::npos;) {
		size_t name_end = text.find('\n', at);
		if (name_end == std::string::npos)
			break;
		size_t next = text.find("\n=== ", name_end);
		size_t body_end = next == std::string::npos ? text.size() : next + 1;
		found.emplace_back(text.substr(at + 4, name_end - at - 4),
		                   text.substr(name_end + 1, body_end - name_end - 1));
		at = next == std::string::npos ? next : next + 1;
	}
	return found;
}

// A process that swaps its socket's descriptor for a file on a FUSE mount
// whose server never answers a flush from any other process: the taking
// meets the file now and then, and its close blocks in the kernel, beyond
// any signal. The tool must neither hang nor lose the rest of the host: a
// run that met the file says so and misses only that socket's namespace,
// and the takers it abandoned are all that is left stuck, until the server
// dies. The runs go on until a few met the file, so that the attack is known
// to have been made: the file must be there the moment the socket is taken,
// just after the taker found a socket there, so it may take many runs.
TEST_F(EveryNamespace, ASocketSwappedForAFileThatNeverClosesHoldsNothingUp)
{
	require_fuse();
	if (IsSkipped() || HasFailure())
		return;
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, "stall='" FUSE_STALL_PATH "'\n"
	                                          "ip netns add blue\n"
	                                          "ip -n blue link add va type veth peer name vb\n"
	                                          "ip -n blue link set va promisc on\n"
	                                          "mkdir /run/fuse\n"
	                                          // Ahead of a loaded machine's other work, so that
	                                          // the swaps go on while the tool waits its turn.
	                                          "nice -n -10 \"$stall\" /run/fuse /run/unanswered >/run/server\n"
	                                          "ip netns add hidden\n"
	                                          "ip -n hidden link add ha type veth peer name hb\n"
	                                          "ip netns exec hidden nice -n -10 \"$holder\" -S -F /run/fuse/file "
	                                          "-b /proc/1/ns/net -p 400 swapper ha >/dev/null\n"
	                                          "ip netns delete hidden\n");
	// Zombies are gone: the shell, the namespace's first process, reaps
	// them with its next command.
	std::string script = R"sh(stuck() {
	for stat in /proc/[0-9]*/stat; do
		{ read -r pid comm state rest <"$stat"; } 2>/dev/null || continue
		[ "$comm" = "(sniffwatch)" ] && [ "$state" != Z ] && echo "$pid $state"
	done | sort -n
}
# About one run in a hundred meets the file, fewer on a loaded machine,
# where the server answers the holder's own closes later: runs for up to
# 40 seconds, not a count of them, which leaves the rest of the minute a
# run may take to the checks and the cleaning up.
runs=0 until=$(($(date +%s) + 40))
while [ $runs -lt 5000 ] && [ $(date +%s) -lt $until ] && [ $(wc -l </run/unanswered) -lt 3 ]; do
	runs=$((runs + 1))
	timeout -s KILL 30 sh -c 'echo $$ >>/run/tools; exec "$0" -n' "$1" >/run/out 2>/run/err
	echo "=== run $?"; cat /run/out; echo '--- stderr'; cat /run/err
done
echo '=== unanswered'; sort -n /run/unanswered
# A taker abandoned last may not have seen its SIGKILL yet.
tries=0
while stuck | grep -qv ' D$' && [ $tries -lt 100 ]; do sleep 0.05; tries=$((tries + 1)); done
echo '=== stuck'; stuck
# Each holds its channel to the tool, and the pidfd of the process it took
# from, and nothing else of the tool's own.
echo '=== stuck descriptors'
stuck | while read -r pid state; do
	for fd in /proc/$pid/fd/*; do readlink "$fd"; done | grep -vc '^anon_inode:\[pidfd\]$'
done
echo '=== tools left'
for pid in $(cat /run/tools); do
	[ -d /proc/$pid ] && [ "$(cut -d ' ' -f 3 /proc/$pid/stat 2>/dev/null)" != Z ] && echo $pid
done
kill -KILL "$(cat /run/server)"
tries=0
while [ -n "$(stuck)" ] && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
echo '=== stuck after the server'; stuck
kill -KILL 400
tries=0
while [ -d /proc/400 ] && [ "$(cut -d ' ' -f 3 /proc/400/stat 2>/dev/null)" != Z ] && [ $tries -lt 200 ]; do
	sleep 0.05; tries=$((tries + 1))
done
umount /run/fuse && rmdir /run/fuse && rm /run/out /run/err /run/server /run/unanswered /run/tools &&
	ip netns delete blue && echo '=== cleaned'
)sh";
	tool_result run = run_as_root_with_processes(setup, {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH});
	ASSERT_EQ(run.status, 0) << run.err;

	const std::string blue = "netns: blue\nlo : Not in promiscuous mode.\nvb : Not in promiscuous mode.\n"
	                         "va : Promiscuous mode detected.\n\tflag: promisc set on the link\n";
	const std::string hidden = "ha : Promiscuous mode detected.\n\tpacket socket: \"swapper\" (pid 400)";
	const std::string said_head = "sniffwatch: taking descriptor ",
	                  said_tail = " of pid 400 did not end within a second; "
	                              "its socket's namespace is not surveyed\n";
	size_t runs = 0, abandoned = 0;
	std::string unanswered, stuck, stuck_descriptors, tools_left = "none read", stuck_after, expected_stuck,
		expected_descriptors;
	bool cleaned = false;
	for (const auto &[name, body] : sections(run.out)) {
		if (name.rfind("run ", 0) == 0) {
			runs++;
			size_t split = body.find("--- stderr\n");
			ASSERT_NE(split, std::string::npos) << body;
			fuse_run one{std::stoi(name.substr(4)), body.substr(0, split), body.substr(split + 11)};
			SCOPED_TRACE("run " + std::to_string(runs) + ", status " + std::to_string(one.status) +
			             ":\n" + one.out + one.err);
			EXPECT_NE(one.out.find(blue), std::string::npos);
			if (one.err.empty()) {
				EXPECT_EQ(one.status, 0);
				EXPECT_NE(one.out.find(hidden), std::string::npos);
				continue;
			}
			abandoned++;
			EXPECT_EQ(one.status, 1);
			bool said = one.err.size() > said_head.size() + said_tail.size() &&
			            one.err.rfind(said_head, 0) == 0 &&
			            one.err.compare(one.err.size() - said_tail.size(), said_tail.size(), said_tail) == 0 &&
			            std::all_of(one.err.begin() + static_cast<std::ptrdiff_t>(said_head.size()),
			                        one.err.end() - static_cast<std::ptrdiff_t>(said_tail.size()),
			                        [](char c) { return c >= '0' && c <= '9'; });
			EXPECT_TRUE(said);
			EXPECT_EQ(one.out.find("ha :"), std::string::npos);
		} else if (name == "unanswered") {
			unanswered = body;
		} else if (name == "stuck") {
			stuck = body;
		} else if (name == "stuck descriptors") {
			stuck_descriptors = body;
		} else if (name == "tools left") {
			tools_left = body;
		} else if (name == "stuck after the server") {
			stuck_after = body;
		} else if (name == "cleaned") {
			cleaned = true;
		}
	}
	// A flush the kernel sends for a task already on its way out carries no
	// pid the server can see (0): it is no process of the tool's.
	size_t waiting = 0;
	for (size_t at = 0, end; (end = unanswered.find('\n', at)) != std::string::npos; at = end + 1) {
		std::string pid = unanswered.substr(at, end - at);
		if (pid == "0")
			continue;
		expected_stuck += pid + " D\n";
		expected_descriptors += "1\n";
		waiting++;
	}
	// Each close of the file that the server left waiting is one run's
	// taker, abandoned and said; none of the tool itself.
	EXPECT_GT(runs, 0U) << run.out;
	EXPECT_NE(unanswered, "") << "no run met the file in " << runs << " runs";
	EXPECT_EQ(waiting, abandoned);
	EXPECT_EQ(stuck, expected_stuck);
	EXPECT_EQ(stuck_descriptors, expected_descriptors);
	EXPECT_EQ(tools_left, "");
	EXPECT_EQ(stuck_after, "");
	EXPECT_TRUE(cleaned) << run.out << run.err;
	unlink(vars.c_str());
}

// Shell text: children lists the watch's ($watch) children, a pid and its
// state a line.
const std::string watch_children = R"sh(children() {
	for stat in /proc/[0-9]*/stat; do
		{ read -r pid comm state ppid rest <"$stat"; } 2>/dev/null || continue
		[ "$ppid" = "$watch" ] && echo "$pid $state"
	done | sort -n
}
)sh";

// A watch over every namespace gives up on takers over its whole life, not
// once: the holder swaps its socket's descriptor for a file on a FUSE mount
// whose server answers no one's getxattr and no other process's flush, so
// that about one survey in four meets the file and leaves its taker stuck in
// the kernel until the server dies. However many surveys SIGHUP asks for,
// the takers given up on stay at the bound the tool keeps (then it takes no
// more and says so), no other child of the watch is left behind, and each
// stuck taker holds only its own channel (and pidfd), none of the watch's
// descriptors; once the server is gone, the next survey reaps them all.
TEST_F(EveryNamespace, TakersGivenUpOnStayBoundedOverAWatch)
{
	require_fuse();
	if (IsSkipped() || HasFailure())
		return;
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, "stall='" FUSE_STALL_PATH "'\n"
	                                          "mkdir /run/fuse\n"
	                                          "nice -n -10 \"$stall\" -x /run/fuse /run/unanswered >/run/server\n"
	                                          "ip netns add hidden\n"
	                                          "ip -n hidden link add ha type veth peer name hb\n"
	                                          "ip netns exec hidden nice -n -10 \"$holder\" -S -F /run/fuse/file "
	                                          "-b /proc/1/ns/net -p 400 swapper ha >/dev/null\n"
	                                          "ip netns delete hidden\n");
	std::string script = watch_children + R"sh(# Between surveys the watch has no child but the takers it gave up on.
settle() {
	tries=0
	while children | grep -qv ' D$' && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
}
"$1" -w -n -i 3600 >/run/out 2>/run/err &
watch=$!
tries=0
until [ -s /run/out ] || [ $tries -gt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
settle
# Until the bound has held for a few surveys, for 60 surveys at most.
surveys=0 until=$(($(date +%s) + 45))
while [ $surveys -lt 60 ] && [ $(date +%s) -lt $until ] && [ "$(grep -c 'still stuck' /run/err)" -lt 3 ]; do
	kill -HUP $watch
	surveys=$((surveys + 1))
	sleep 0.1
	settle
done
echo "=== surveys"; echo $surveys
echo '=== said'; cat /run/err
echo '=== children'; children
echo '=== watch descriptors'
for fd in /proc/$watch/fd/*; do readlink "$fd"; done | sort -u
echo '=== taker descriptors'
children | while read -r pid state; do
	echo $(for fd in /proc/$pid/fd/*; do readlink "$fd"; done | sort)
done
kill -KILL "$(cat /run/server)"
# Each taker ends once its request fails, and only one that has ended can be
# reaped by the survey asked for next.
tries=0
while children | grep -qv ' Z$' && [ $tries -lt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
kill -HUP $watch
sleep 0.1
settle
echo '=== children after the server'; children
kill -TERM $watch
wait $watch
echo "=== watch $?"
kill -KILL 400
tries=0
while [ -d /proc/400 ] && [ "$(cut -d ' ' -f 3 /proc/400/stat 2>/dev/null)" != Z ] && [ $tries -lt 200 ]; do
	sleep 0.05; tries=$((tries + 1))
done
umount /run/fuse && rmdir /run/fuse && rm /run/out /run/err /run/server /run/unanswered && echo '=== cleaned'
)sh";
	tool_result run = run_as_root_with_processes(setup, {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH});
	ASSERT_EQ(run.status, 0) << run.err;
	std::map<std::string, std::string> found;
	for (const auto &[name, body] : sections(run.out))
		found[name] = body;
	SCOPED_TRACE(run.out);
	auto lines = [](const std::string &text) {
		std::vector<std::string> each;
		for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
			each.push_back(text.substr(at, end - at));
		return each;
	};
	// The tool's bound on takers left stuck at once.
	const size_t bound = 6;
	size_t given_up = 0, refused = 0;
	for (const std::string &line : lines(found["said"])) {
		if (line.rfind("sniffwatch: taking descriptor ", 0) == 0 &&
		    line.find(" of pid 400 did not end within a second; its socket's namespace is not surveyed") !=
		        std::string::npos)
			given_up++;
		else if (line.rfind("sniffwatch: " + std::to_string(bound) + " takers abandoned earlier are still stuck; ",
		                    0) == 0 &&
		         line.size() > 18 && line.compare(line.size() - 18, 18, " sockets not taken") == 0)
			refused++;
		else
			ADD_FAILURE() << "said: " << line;
	}
	// The attack was made: the bound was reached, and held.
	EXPECT_EQ(given_up, bound);
	EXPECT_GE(refused, 1U);
	std::vector<std::string> children = lines(found["children"]);
	EXPECT_EQ(children.size(), given_up);
	for (const std::string &child : children)
		EXPECT_EQ(child.substr(child.find(' ')), " D");
	std::vector<std::string> watch_held = lines(found["watch descriptors"]);
	std::vector<std::string> takers = lines(found["taker descriptors"]);
	EXPECT_EQ(takers.size(), children.size());
	for (const std::string &taker : takers) {
		size_t sockets = 0;
		for (size_t at = 0; at < taker.size();) {
			size_t end = std::min(taker.find(' ', at), taker.size());
			std::string held = taker.substr(at, end - at);
			at = end + 1;
			if (held == "anon_inode:[pidfd]")
				continue;
			sockets++;
			EXPECT_EQ(held.rfind("socket:[", 0), 0U) << taker;
			EXPECT_EQ(std::find(watch_held.begin(), watch_held.end(), held), watch_held.end()) << taker;
		}
		EXPECT_EQ(sockets, 1U) << taker;
	}
	EXPECT_EQ(found["children after the server"], "");
	EXPECT_EQ(found["watch 0"], "");
	EXPECT_EQ(found.count("watch 0"), 1U);
	EXPECT_EQ(found.count("cleaned"), 1U);
	unlink(vars.c_str());
}

// A reader of the processes' mappings that never ends (each query waits an
// hour, injected) is given up on at every survey of a watch, and said; each
// is reaped by the survey after, so that however many surveys SIGHUP asks
// for, no more than the last one's is left a child of the watch.
TEST_F(EveryNamespace, MapsReadersGivenUpOnAreReapedOverAWatch)
{
	std::string script = watch_children + R"sh(said() { grep -c 'reading the memory maps of processes did not end' /run/err; }
LD_PRELOAD=$2 INJECT_MAPS_STALL=1 "$1" -w -n -i 3600 >/run/out 2>/run/err &
watch=$!
for survey in 1 2 3 4 5; do
	tries=0
	until [ "$(said)" -ge $survey ] || [ $tries -gt 200 ]; do sleep 0.05; tries=$((tries + 1)); done
	[ $survey -eq 5 ] || kill -HUP $watch
done
echo "=== said $(said)"
echo '=== children'; children | grep -c .
kill -TERM $watch
wait $watch
echo "=== watch $?"
rm /run/out /run/err
)sh";
	std::string vars = scratch_path("vars");
	tool_result run = run_as_root_with_processes(with_namespaces(vars, ""),
	                                             {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH, INJECT_LIBRARY_PATH});
	unlink(vars.c_str());
	ASSERT_EQ(run.status, 0) << run.err;
	std::map<std::string, std::string> found;
	for (const auto &[name, body] : sections(run.out))
		found[name] = body;
	EXPECT_EQ(found.count("said 5"), 1U) << run.out;
	// The last survey's reader at most, if it had not ended when it was
	// given up on.
	EXPECT_TRUE(found["children"] == "0\n" || found["children"] == "1\n") << run.out;
	EXPECT_EQ(found.count("watch 0"), 1U) << run.out;
}

// Namespaces that come and go under the survey hide nothing: none of them is
// a miss, whatever moment of ip netns add or delete the survey meets.
TEST_F(EveryNamespace, ChurnIsNoMiss)
{
	std::string vars = scratch_path("vars");
	std::string script = "i=0; while :; do ip netns add churn$i && ip netns delete churn$i; i=$((i + 1)); done &\n"
	                     "churn=$!\nmissed=0\nfor run in $(seq 150); do\n"
	                     "\t\"$1\" -n >/dev/null 2>>/run/err || missed=$((missed + 1))\ndone\n"
	                     "kill $churn; wait $churn 2>/dev/null\necho \"missed $missed\"; cat /run/err\n";
	tool_result run = run_as_root_with_processes(with_namespaces(vars, "ip netns add blue"),
	                                             {"/bin/sh", "-c", script, "sh", SNIFFWATCH_PATH});
	EXPECT_EQ(run.out, "missed 0\n");
	unlink(vars.c_str());
}

struct miss_case {
	const char *what;
	std::string red;   // what red holds besides its links
	std::string check; // the check's line
	int check_status;
};
void PrintTo(const miss_case &c, std::ostream *os) { *os << c.what; }

class OneMiss : public RootHostTest, public testing::WithParamInterface<miss_case> {};

// One namespace whose kernel refuses its link dump costs that namespace
// alone: the others are reported, the metrics are written whole with the
// miss counted, and the check says what it saw and what it could not.
TEST_P(OneMiss, CostsOnlyWhatWasMissed)
{
	const miss_case &c = GetParam();
	std::string vars = scratch_path("vars"), tool = scratch_path("tool");
	FILE *wrapper = fopen(tool.c_str(), "w");
	ASSERT_NE(wrapper, nullptr);
	// blue's link dump is the third rtnetlink request: the tool's own
	// namespace comes first, with its link and qdisc dumps.
	// The link dump of blue refused, wherever it falls among the requests;
	// the host's BPF programs, which other runs load, none.
	fprintf(wrapper, "#!/bin/sh\nexec env LD_PRELOAD=%s INJECT_BPF_NONE=1 INJECT_NETLINK_REFUSE=%d:/run/netns/blue:%d %s \"$@\"\n",
	        INJECT_LIBRARY_PATH, RTM_GETLINK, EACCES, SNIFFWATCH_PATH);
	fclose(wrapper);
	chmod(tool.c_str(), 0755);
	std::string setup = with_namespaces(vars, "ns own /proc/self/ns/net\nip netns add blue\nip netns add red\n"
	                                          "ip -n red link add ra type veth peer name rb\n" + c.red);
	std::string said = std::string("netlink: RTM_GETLINK in netns blue: ") + strerror(EACCES) + "\n";

	tool_result text = run_as_root_with_processes(setup, {tool, "-n"});
	EXPECT_EQ(text.status, 1);
	EXPECT_EQ(text.err, said);
	EXPECT_EQ(text.out.find("netns: blue"), std::string::npos) << text.out;
	EXPECT_NE(text.out.find("netns: red\nlo : Not in promiscuous mode.\nrb : "), std::string::npos) << text.out;

	tool_result metrics = run_as_root_with_processes(setup, {tool, "-n", "-m"});
	EXPECT_EQ(metrics.status, 1);
	EXPECT_NE(metrics.out.find("\nsniffwatch_survey_errors 1\n"), std::string::npos) << metrics.out;
	EXPECT_NE(metrics.out.find("\nsniffwatch_survey_complete 0\n"), std::string::npos) << metrics.out;
	EXPECT_NE(metrics.out.find("sniffwatch_link_promiscuous{netns=\"red\",ifindex=\"3\",ifname=\"ra\"}"),
	          std::string::npos) << metrics.out;

	tool_result check = run_as_root_with_processes(setup, {CHECK_SNIFFWATCH_PATH, "-n", "-p", tool});
	EXPECT_EQ(check.out, c.check);
	EXPECT_EQ(check.status, c.check_status);
	unlink(tool.c_str());
	unlink(vars.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hosts, OneMiss, testing::Values(
	miss_case{"a capture elsewhere is still critical", "ip -n red link set ra promisc on",
	          "SNIFFWATCH CRITICAL - capture: red/ra (flag); incomplete: 1 part not read "
	          "(netlink: RTM_GETLINK in netns blue: Permission denied) "
	          "| promiscuous=1;;0;0 structural=0;;;0 captures=0;;0;0\n", 2},
	miss_case{"no capture seen is no all-clear", "",
	          "SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: 1 part not read "
	          "(netlink: RTM_GETLINK in netns blue: Permission denied) "
	          "| promiscuous=0;;0;0 structural=0;;;0 captures=0;;0;0\n", 1}),
	case_name<miss_case>);

struct upper_case {
	const char *what;
	std::string setup;
	std::string shown;    // in the text of -n
	size_t nsid_requests; // RTM_GETNSID requests at most
};
void PrintTo(const upper_case &c, std::ostream *os) { *os << c.what; }

class UpperElsewhere : public RootHostTest, public testing::WithParamInterface<upper_case> {};

// Which namespace an upper device's lower is in is told by namespace ids,
// asked once a namespace whatever the number of namespaces, never once a
// pair of them; a lower in a namespace other than the tool's own is found
// whether the tool's own namespace has an id for it or not.
TEST_P(UpperElsewhere, IsHandedToItsLowerWithIdsAskedOnceANamespace)
{
	const upper_case &c = GetParam();
	REQUIRE_CAPABILITY(run_on_host("", {"strace", "-V"}).status == 0, "strace is not installed");
	std::string vars = scratch_path("vars"), trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		with_namespaces(vars, c.setup),
		as_child(under_strace(trace, {"-qq", "-e", "trace=sendto", "-e", "abbrev=none"}, {"-n"})));
	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.err, "");
	EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
	EXPECT_EQ(run.out.find("unattributed"), std::string::npos) << run.out;
	std::string calls = read_file(trace);
	size_t asked = 0;
	for (size_t at = 0; (at = calls.find("nlmsg_type=", at)) != std::string::npos; at++)
		asked += calls.compare(at, 23, "nlmsg_type=RTM_GETNSID,") == 0 || calls.compare(at, 16, "nlmsg_type=0x5a ") == 0;
	EXPECT_LE(asked, c.nsid_requests) << calls;
	unlink(vars.c_str());
	unlink(trace.c_str());
}

// A macvlan over red's l0, moved into blue.
const char upper_in_blue_over_red[] = R"(ip netns add blue
ip netns add red
ip -n red link add l0 type veth peer name l1
ip -n red link set l0 up
ip -n red link add mv0 link l0 type macvlan mode bridge
ip -n red link set mv0 netns blue
ip -n blue link set mv0 up
)";

std::string containers(int count)
{
	std::string setup;
	for (int i = 1; i <= count; i++)
		setup += "ip netns add c" + std::to_string(i) + "\nip link add e" + std::to_string(i) +
		         " type veth peer name eth0 netns c" + std::to_string(i) + "\n";
	return setup + "ip link add l0 type veth peer name l1\nip link set l0 up\n"
	               "ip link add mv0 link l0 type macvlan mode bridge\nip link set mv0 netns c3\n"
	               "ip -n c3 link set mv0 up\n";
}

INSTANTIATE_TEST_SUITE_P(Hosts, UpperElsewhere, testing::Values(
	upper_case{"its lower in a namespace the own one has an id for",
	           std::string(upper_in_blue_over_red) + "ip link add r0 type veth peer name r1 netns red\n",
	           "netns: red\nlo : Not in promiscuous mode.\nl1 : Not in promiscuous mode.\n"
	           "l0 : Promiscuous mode detected.\n\tupper: macvlan blue/mv0\n", 10},
	upper_case{"its lower in a namespace the own one has no id for", upper_in_blue_over_red,
	           "l0 : Promiscuous mode detected.\n\tupper: macvlan blue/mv0\n", 10},
	// Each with a link whose peer is in the tool's own namespace: two
	// questions each, where one a pair would be 60.
	upper_case{"ten containers' namespaces", containers(10),
	           "l0 : Promiscuous mode detected.\n\tupper: macvlan c3/mv0\n", 20}),
	case_name<upper_case>);

// A macvlan moved into a container's namespace still holds its lower device
// here promiscuous: -n, which surveys both, names it; -a sees only its share.
TEST_F(EveryNamespace, AnUpperInAnotherNamespaceExplainsItsLower)
{
	std::string vars = scratch_path("vars");
	std::string setup = with_namespaces(vars, R"(ip netns add blue
ip link add l0 type veth peer name l1
ip link set l0 up
ip link add mv0 link l0 type macvlan mode bridge
ip link set mv0 netns blue
ip -n blue link set mv0 up)");
	tool_result every = run_as_root_with_processes(setup, sniffwatch({"-n"}));
	EXPECT_EQ(every.err, "");
	EXPECT_EQ(every.status, 0);
	EXPECT_NE(every.out.find("l0 : Promiscuous mode detected.\n\tupper: macvlan blue/mv0\nnetns: blue\n"),
	          std::string::npos) << every.out;
	EXPECT_EQ(every.out.find("unattributed"), std::string::npos) << every.out;

	tool_result json_run = run_as_root_with_processes(setup, sniffwatch({"-n", "-j"}));
	ASSERT_EQ(json_run.status, 0) << json_run.err;
	EXPECT_TRUE(matches_schema(json_run.out, "netns_survey"));
	json namespaces = survey_namespaces(json::parse(json_run.out));
	ASSERT_FALSE(namespaces.empty()) << json_run.out;
	json l0;
	for (const json &link : namespaces.at(0).at("links"))
		if (link.at("ifname") == "l0")
			l0 = link;
	EXPECT_EQ(l0.at("holders"), json::parse(R"([{"kind": "upper", "count": 1, "link_kind": "macvlan",
		"ifnames": ["mv0"], "links": [{"ifname": "mv0", "netns": "blue"}]}])")) << l0.dump();

	tool_result own = run_as_root_with_processes(setup, sniffwatch({"-a"}));
	EXPECT_EQ(own.status, 0);
	EXPECT_NE(own.out.find("l0 : Promiscuous mode detected.\n\tunattributed: 1\n"), std::string::npos)
		<< own.out;
	unlink(vars.c_str());
}

// The host's own namespace, unnamed, is known by its lowest process that is
// not one of the kernel's threads: with /proc/1 hidden (as an LSM or a
// container's /proc can hide it), not by kthreadd, pid 2.
// The own namespace's label as -n gives it with /proc/1 hidden, and the
// stat line of the process it names, empty when that one has gone since.
std::pair<json, std::string> label_with_pid_one_hidden(const std::string &empty)
{
	FILE *survey = popen(("unshare --mount sh -c 'mount --bind \"$0\" /proc/1 && exec \"$1\" -n -j' '" +
	                      empty + "' '" SNIFFWATCH_PATH "' 2>/dev/null")
	                             .c_str(),
	                     "r");
	if (survey == nullptr)
		return {};
	std::string out;
	char buffer[4096];
	for (size_t got; (got = fread(buffer, 1, sizeof buffer, survey)) > 0;)
		out.append(buffer, got);
	pclose(survey);
	json document = json::parse(out, nullptr, false);
	if (!document.is_object() || !document.contains("namespaces") || document.at("namespaces").empty())
		return {json(out), ""};
	json namespaces = document.at("namespaces");
	json own = namespaces.at(0);
	std::string stat = own.at("pid").is_number()
	                           ? read_file("/proc/" + std::to_string(own.at("pid").get<int>()) + "/stat")
	                           : "";
	return {own, stat};
}

TEST(OwnNamespaceLabel, IsNoKernelThread)
{
	REQUIRE_CAPABILITY(geteuid() == 0 && run_on_host("", {"unshare", "--mount", "true"}).status == 0,
	                   "needs root, to hide /proc/1 in a mount namespace of its own");
	std::string empty = scratch_path("empty");
	ASSERT_EQ(mkdir(empty.c_str(), 0700), 0);
	// In the host's own network and pid namespaces, where the kernel's threads
	// are; again when the process named has ended before it could be read.
	json own;
	std::string stat;
	for (int tries = 0; tries < 5 && stat.empty(); tries++)
		std::tie(own, stat) = label_with_pid_one_hidden(empty);
	rmdir(empty.c_str());
	ASSERT_TRUE(own.is_object() && own.at("pid").is_number()) << own.dump();
	int pid = own.at("pid");
	EXPECT_NE(pid, 1);
	EXPECT_NE(own.at("comm"), "kthreadd");
	// Field 9 of /proc/PID/stat, after the command in parentheses: PF_KTHREAD.
	unsigned long flags = 0;
	size_t after = stat.rfind(')');
	ASSERT_NE(after, std::string::npos) << stat;
	ASSERT_EQ(sscanf(stat.c_str() + after + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags), 1) << stat;
	EXPECT_EQ(flags & 0x00200000, 0u) << "pid " << pid << " is a kernel thread";
}

} // namespace
