// Netfilter rules that copy or hand on a link's traffic, made with nft and
// iptables-nft in throwaway namespaces, in -a and -j of the real binary, each
// host's report held against what nft itself lists of the same ruleset.
#include <climits>
#include <cstdlib>
#include <pwd.h>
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

// lo is 1, then vb and va, then m1 and m0: veth registers the peer first.
const std::string pair = "ip link add va type veth peer name vb\n";
const std::string mirror = "ip link add m0 type veth peer name m1\n";
const std::string idle_lo = "lo : Not in promiscuous mode.\n";
const std::string idle_vb = "vb : Not in promiscuous mode.\n";
const std::string idle_va = "va : Not in promiscuous mode.\n";
const std::string idle_m = "m1 : Not in promiscuous mode.\nm0 : Not in promiscuous mode.\n";
const std::string ingress_chain =
	"nft add table netdev t\n"
	"nft add chain netdev t c '{ type filter hook ingress device va priority 0; }'\n";
const std::string input_chain = "nft add table inet f\n"
                                "nft add chain inet f c '{ type filter hook input priority 0; }'\n";

bool installed(const char *program)
{
	for (const char *dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"})
		if (access((std::string(dir) + program).c_str(), X_OK) == 0)
			return true;
	return false;
}

// Waits until tcpdump pid is set up: it drops to its own user once it has
// bound its log group.
std::string receiver_up(int pid)
{
	return "tries=0\nuntil [ \"$(awk '/^Uid:/ { print $3 }' /proc/" + std::to_string(pid) +
	       "/status 2>/dev/null)\" = \"$(id -u tcpdump)\" ]; do tries=$((tries + 1)); "
	       "[ $tries -lt 200 ]; sleep 0.05; done\n";
}

struct netfilter_case {
	const char *what;
	std::string setup;
	std::string text;           // -a's whole output
	int receiver = 0;           // the pid that receives every log and queue tap, if any
	std::string needs = "";     // a script that must succeed in a namespace of its own
	const char *missing = "";   // what the kernel lacks when it does not
	bool frames = true;         // whether the receiver's copies carry whole frames
};
void PrintTo(const netfilter_case &c, std::ostream *os) { *os << c.what; }

// A tap as nft and the tool both can say it: kind, table, chain, the link
// its chain hooks (empty for the namespace), and where the copy goes.
using tap_key = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// What nft lists that copies traffic: for each rule, its tap expressions,
// under the devices of its chain.
using hooked_chains =
	std::vector<std::tuple<std::string, std::string, std::string, std::vector<std::string>>>;

// The devices of each chain from nft's text listing: its JSON (nft 1.0.6)
// leaves a netdev chain's devices out.
hooked_chains chain_devices(const std::string &listing)
{
	hooked_chains chains;
	std::istringstream lines(listing);
	std::string family, table, chain;
	for (std::string line; std::getline(lines, line);) {
		std::istringstream words(line);
		std::string first;
		words >> first;
		if (first == "table")
			words >> family >> table;
		else if (first == "chain")
			words >> chain;
		// Only a chain's hook line names its devices; a rule's dup may too.
		bool hook = line.find(" hook ") != std::string::npos;
		size_t one = hook ? line.find(" device \"") : std::string::npos;
		size_t many = hook ? line.find(" devices = { ") : std::string::npos;
		std::vector<std::string> devices;
		if (one != std::string::npos) {
			size_t start = one + 9;
			devices.push_back(line.substr(start, line.find('"', start) - start));
		} else if (many != std::string::npos) {
			size_t start = many + 13;
			std::istringstream names(line.substr(start, line.find(" }", start) - start));
			for (std::string name; std::getline(names, name, ',');)
				devices.push_back(name.substr(name.find_first_not_of(' ')));
		}
		if (!devices.empty())
			chains.emplace_back(family, table, chain, devices);
	}
	return chains;
}

std::set<tap_key> taps_nft_lists(const json &ruleset, const std::string &listing)
{
	std::set<tap_key> taps;
	hooked_chains chains = chain_devices(listing);
	for (const json &item : ruleset.at("nftables")) {
		if (!item.contains("rule"))
			continue;
		const json &rule = item.at("rule");
		std::vector<std::string> devices{""};
		for (const auto &[family, table, name, devs] : chains)
			if (family == rule.at("family") && table == rule.at("table") && name == rule.at("chain") &&
			    !devs.empty())
				devices = devs;
		for (const json &expression : rule.at("expr")) {
			std::string kind, where;
			if (expression.contains("dup")) {
				kind = "nft_dup";
				// nft 1.0.6 writes a netdev dup's device as its address.
				const json &dup = expression.at("dup");
				where = dup.contains("dev") ? dup.at("dev") : dup.at("addr");
			} else if (expression.contains("fwd")) {
				kind = "nft_fwd";
				where = expression.at("fwd").at("dev");
			} else if (expression.contains("log") && expression.at("log").contains("group")) {
				kind = "nflog";
				where = std::to_string(expression.at("log").at("group").get<int>());
			} else if (expression.contains("queue")) {
				kind = "nfqueue";
				where = std::to_string(expression.at("queue").at("num").get<int>());
			} else if (expression.contains("xt") && expression.at("xt").at("name") == "TEE") {
				kind = "xt_tee";
			} else if (expression.contains("xt") && expression.at("xt").at("name") == "NFQUEUE") {
				kind = "nfqueue";
			} else {
				continue;
			}
			for (const std::string &device : devices)
				taps.emplace(kind, rule.at("table"), rule.at("chain"), device, where);
		}
	}
	return taps;
}

// The same of the tool's survey, as far as listed shows it; a tap of the
// namespace must be under every link.
std::set<tap_key> taps_reported(const json &survey, const std::set<tap_key> &listed)
{
	std::set<tap_key> taps;
	std::multiset<tap_key> of_namespace;
	for (const json &link : survey)
		for (const json &capture : link.at("captures")) {
			std::string kind = capture.at("kind");
			if (kind == "packet_socket")
				continue;
			std::string where;
			// A dup to an address alone is named by it, as nft names it;
			// its target is the link its route leaves by.
			if (capture.value("routed", false))
				where = capture.at("address");
			else if (capture.contains("target"))
				where = capture.at("target").is_null() ? "null" : capture.at("target").get<std::string>();
			else if (capture.contains("group"))
				where = std::to_string(capture.at("group").get<int>());
			bool every = capture.at("scope") == "namespace";
			tap_key key{kind, capture.at("table"), capture.at("chain"),
			            every ? "" : link.at("ifname").get<std::string>(), where};
			// nft shows no more of an xt target than its name.
			tap_key bare = key;
			std::get<4>(bare).clear();
			if (listed.count(key) == 0 && listed.count(bare) == 1)
				key = bare;
			taps.insert(key);
			if (every)
				of_namespace.insert(key);
		}
	for (const tap_key &key : taps)
		if (std::get<3>(key).empty()) {
			EXPECT_EQ(of_namespace.count(key), survey.size()) << std::get<0>(key);
		}
	return taps;
}

class NetfilterTaps : public RootHostTest, public testing::WithParamInterface<netfilter_case> {};

TEST_P(NetfilterTaps, ListsEachRuleUnderTheLinksItCopies)
{
	const netfilter_case &c = GetParam();
	REQUIRE_CAPABILITY(installed("nft") && installed("iptables-nft"),
	                   "nft and iptables-nft are not installed (packages nftables, iptables)");
	if (c.receiver > 0) {
		REQUIRE_CAPABILITY(installed("tcpdump"), "tcpdump is not installed");
	}
	if (!c.needs.empty()) {
		tool_result probe = run_as_root_with_processes("", {"/bin/sh", "-c", c.needs + " 2>/dev/null"});
		REQUIRE_CAPABILITY(probe.status == 0, c.missing);
	}
	std::string ruleset = scratch_path("ruleset"), listing = scratch_path("listing"),
	            json_out = scratch_path("json");
	tool_result run = run_as_root_with_processes(
		c.setup, {"/bin/sh", "-c",
		          // nft warns of a table iptables-nft made.
		          "nft -j list ruleset >\"$2\" && nft list ruleset >\"$3\" 2>/dev/null && "
		          "\"$1\" -j >\"$4\" && "
		          "exec \"$1\" -a",
		          "sh", SNIFFWATCH_PATH, ruleset, listing, json_out});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(links_only(run.out), c.text);

	json document = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(document.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	json survey = survey_links(document);
	json listed = json::parse(read_file(ruleset), nullptr, false);
	ASSERT_TRUE(listed.is_object()) << read_file(ruleset);
	std::set<tap_key> nft_taps = taps_nft_lists(listed, read_file(listing));
	EXPECT_EQ(taps_reported(survey, nft_taps), nft_taps) << read_file(ruleset);

	if (c.receiver > 0) {
		// tcpdump drops to its own user; the test's receiver stays root.
		bool tcpdump = c.setup.find("tcpdump") != std::string::npos;
		const passwd *user = getpwnam("tcpdump");
		ASSERT_TRUE(!tcpdump || user != nullptr) << "no tcpdump user";
		char exe[PATH_MAX];
		ASSERT_NE(realpath(!tcpdump                                   ? NFNL_RECEIVER_PATH
		                   : access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump"
		                                                            : "/usr/sbin/tcpdump",
		                   exe),
		          nullptr);
		json expected = json::array({{{"pid", c.receiver},
		                              {"comm", tcpdump ? "tcpdump" : "nfnl_receiver"},
		                              {"exe", exe},
		                              {"uid", tcpdump ? user->pw_uid : 0}}});
		for (const json &link : survey)
			for (const json &capture : link.at("captures"))
				if (capture.at("kind") == "nflog" || capture.at("kind") == "nfqueue") {
					EXPECT_EQ(capture.at("receivers"), expected) << link.dump();
					EXPECT_EQ(capture.at("traffic"), c.frames) << link.dump();
				}
	}
	for (const std::string &path : {ruleset, listing, json_out})
		unlink(path.c_str());
}

const std::string log5 = "\ttap: nflog group 5, table \"f\" chain \"c\", to \"tcpdump\" (pid 200), every link\n";
const std::string tee = "\ttap: xt TEE gateway 10.0.0.2, table \"filter\" chain \"OUTPUT\", every link\n";
const std::string nflog7 =
	"\ttap: nflog group 7, table \"filter\" chain \"OUTPUT\", to no receiver, every link\n";
const std::string nfqueue3 =
	"\ttap: nfqueue group 3, table \"filter\" chain \"OUTPUT\", to no receiver, every link\n";

// Starts the test's receiver of a log group or queue as pid 200, and waits
// until the kernel lists it in the copy mode asked for.
std::string receiver(const std::string &what, int group, const std::string &mode, int range)
{
	const char *list = what == "log" ? "nfnetlink_log" : "nfnetlink_queue";
	int number = mode == "packet" ? 2 : mode == "meta" ? 1 : 0;
	return "echo 199 >/proc/sys/kernel/ns_last_pid\n"
	       "'" NFNL_RECEIVER_PATH "' " + what + " " + std::to_string(group) + " " + mode + " " +
	       std::to_string(range) + " >/dev/null &\n"
	       "tries=0\nuntil awk '$1 == " + std::to_string(group) + " && $4 == " + std::to_string(number) +
	       " { found = 1 } END { exit !found }' /proc/net/netfilter/" + list +
	       "; do tries=$((tries + 1)); [ $tries -lt 200 ]; sleep 0.05; done\n";
}

// The namespace's every link block, then its links.
std::string on_every_link(const std::string &line)
{
	return "every link:\n" + line + idle_lo + idle_vb + idle_va;
}

const std::string log_rule = pair + input_chain + "nft add rule inet f c log group 5\n";
const std::string queue_rule = pair + "iptables-nft -A OUTPUT -j NFQUEUE --queue-num 3\n";
const std::string received_log = "\ttap: nflog group 5, table \"f\" chain \"c\", to \"nfnl_receiver\" (pid 200), every link";
const std::string received_queue =
	"\ttap: nfqueue group 3, table \"filter\" chain \"OUTPUT\", to \"nfnl_receiver\" (pid 200), every link";

// What a receiver asked the kernel to copy tells whether frames are handed on.
INSTANTIATE_TEST_SUITE_P(CopyModes, NetfilterTaps, testing::Values(
	netfilter_case{"a log group read for whole packets", log_rule + receiver("log", 5, "packet", 128),
	               on_every_link(received_log + "\n"), 200},
	netfilter_case{"a log group read for metadata only", log_rule + receiver("log", 5, "meta", 0),
	               on_every_link(received_log + ", hands no frame on\n"), 200, "", "", false},
	netfilter_case{"a log group read for nothing", log_rule + receiver("log", 5, "none", 0),
	               on_every_link(received_log + ", hands no frame on\n"), 200, "", "", false},
	netfilter_case{"a queue read for whole packets", queue_rule + receiver("queue", 3, "packet", 65535),
	               on_every_link(received_queue + "\n"), 200},
	netfilter_case{"a queue read for metadata only", queue_rule + receiver("queue", 3, "meta", 0),
	               on_every_link(received_queue + ", hands no frame on\n"), 200, "", "", false}),
	case_name<netfilter_case>);

INSTANTIATE_TEST_SUITE_P(Hosts, NetfilterTaps, testing::Values(
	netfilter_case{"nft dup to a link from a netdev ingress chain",
	               pair + mirror + ingress_chain + "nft add rule netdev t c dup to m0\n",
	               idle_lo + idle_vb + idle_va + "\ttap: nft dup to m0, table \"t\" chain \"c\"\n" + idle_m},
	netfilter_case{"nft dup to addresses: one routed, one with no route, one with a device",
	               pair + mirror + "for l in va vb m0 m1; do ip link set $l up; done\nip addr add 10.78.0.1/24 dev m0\n"
	               "ip -6 addr add 2001:db8:1::1/64 dev m0 nodad\n"
	               "nft add table ip t\nnft add chain ip t c '{ type filter hook prerouting priority 0; }'\n"
	               "nft add rule ip t c dup to 10.78.0.2\nnft add rule ip t c dup to 10.99.0.2\n"
	               "nft add rule ip t c dup to 10.78.0.3 device va\n"
	               "nft add table ip6 s\nnft add chain ip6 s c '{ type filter hook prerouting priority 0; }'\n"
	               "nft add rule ip6 s c dup to 2001:db8:1::9\n",
	               [] {
		               std::string lines = "\ttap: nft dup to 10.78.0.2 (routed out of m0), table \"t\" chain \"c\", every link\n"
		                                   "\ttap: nft dup to 10.99.0.2 (no route), table \"t\" chain \"c\", every link\n"
		                                   "\ttap: nft dup to 10.78.0.3 (device va), table \"t\" chain \"c\", every link\n"
		                                   "\ttap: nft dup to 2001:db8:1::9 (routed out of m0), table \"s\" chain \"c\", every link\n";
		               return on_every_link(lines) + "m1 : Not in promiscuous mode.\n" +
		                      "m0 : Not in promiscuous mode.\n";
	               }()},
	netfilter_case{"nft fwd to a link from a netdev ingress chain",
	               pair + mirror + ingress_chain + "nft add rule netdev t c ip protocol icmp fwd to m0\n",
	               idle_lo + idle_vb + idle_va + "\ttap: nft fwd to m0, table \"t\" chain \"c\"\n" + idle_m},
	netfilter_case{"nft dup and fwd of one chain on two links",
	               pair + mirror +
	                       "nft add table netdev t\n"
	                       "nft add chain netdev t c '{ type filter hook ingress devices = { va, vb } priority 0; }'\n"
	                       "nft add rule netdev t c dup to m0 fwd to m1\n",
	               idle_lo + idle_vb + "\ttap: nft dup to m0, table \"t\" chain \"c\"\n\ttap: nft fwd to m1, table \"t\" chain \"c\"\n" +
	                       idle_va + "\ttap: nft dup to m0, table \"t\" chain \"c\"\n\ttap: nft fwd to m1, table \"t\" chain \"c\"\n" + idle_m,
	               0, "ip link add va type veth peer name vb && nft add table netdev t && "
	                  "nft add chain netdev t c '{ type filter hook ingress devices = { va, vb } priority 0; }'",
	               "this kernel's netdev chains take one device"},
	netfilter_case{"nft log to group 5, which tcpdump reads",
	               pair + input_chain + "nft add rule inet f c log group 5\n"
	                       "echo 199 >/proc/sys/kernel/ns_last_pid\n"
	                       "tcpdump -i nflog:5 -w /dev/null >/dev/null 2>&1 &\n" + receiver_up(200),
	               on_every_link(log5), 200},
	netfilter_case{"iptables-nft TEE to a gateway",
	               pair + "iptables-nft -A OUTPUT -j TEE --gateway 10.0.0.2\n",
	               on_every_link(tee)},
	netfilter_case{"iptables-nft NFLOG to group 7, which nft makes a log",
	               pair + "iptables-nft -A OUTPUT -j NFLOG --nflog-group 7\n",
	               on_every_link(nflog7)},
	netfilter_case{"iptables-nft NFQUEUE to number 3 with no receiver",
	               pair + "iptables-nft -A OUTPUT -j NFQUEUE --queue-num 3\n",
	               on_every_link(nfqueue3)},
	netfilter_case{"rules that copy nothing: a log to the kernel's log, a counter, a drop",
	               pair + input_chain + ingress_chain +
	                       "nft add rule inet f c log prefix seen\nnft add rule inet f c counter\n"
	                       "nft add rule netdev t c ip protocol udp drop\n",
	               idle_lo + idle_vb + idle_va},
	netfilter_case{"no rules at all", pair, idle_lo + idle_vb + idle_va}),
	case_name<netfilter_case>);

class NetfilterAsAnotherUser : public RootHostTest {};

// Without CAP_NET_ADMIN over the namespace the rules cannot be read: said
// once, and the rest is reported as ever.
TEST_F(NetfilterAsAnotherUser, SaysTheRulesCannotBeRead)
{
	REQUIRE_CAPABILITY(installed("nft"), "nft is not installed (package nftables)");
	tool_result run = run_as_root_with_processes(
		pair + input_chain + "nft add rule inet f c log group 5\n",
		{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", SNIFFWATCH_PATH, "-a"});
	EXPECT_EQ(run.err, bpf_unsurveyed_line + std::string("sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n"));
	EXPECT_EQ(run.status, 0);
	EXPECT_EQ(run.out, idle_lo + idle_vb + idle_va);
}

} // namespace
