// Taps: tc mirred actions, tc BPF and XDP programs that copy a link's frames
// with no packet socket on it, in -a and -j of the real binary, on hosts
// built as root in throwaway namespaces, each compared with what tc and ip
// show of the same namespace.
#include <cstdio>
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

// Setups put this directory between single quotes in shell text, so it must not hold a single
// quote itself.
const std::string programs = BPF_PROGRAM_DIR;
// lo is 1, then vb and va, m1 and m0: veth registers the peer first.
const std::string links = "ip link add va type veth peer name vb\nip link add m0 type veth peer name m1\n"
                          "for l in va vb m0 m1; do ip link set $l up; done\n";
// The links whose filters tc is asked for. The vxlan devices that one case adds are not among
// them, so a tap placed on such a device would be seen by the tool alone and fail the comparison
// of sets.
const std::string every = "lo vb va m1 m0";

// One host and what the tool must say of it. The setup is shell run after the links are made,
// under set -e, with $objects naming the directory of BPF objects.
struct tap_case {
	const char *what;
	std::string setup;
	std::string text; // -a's whole output, @xdp_LINK@ and @tc_LINK@ for programs' ids
};
// googletest finds this by argument-dependent lookup, so it has to stay in tap_case's namespace. A
// failing case is then named by its description instead of a dump of the struct's bytes.
void PrintTo(const tap_case &c, std::ostream *os) { *os << c.what; }

// One object file stands for all of them: the others are not looked for.
bool programs_built()
{
	return access((programs + "/xdp_ring.o").c_str(), R_OK) == 0;
}

// Skips or fails a host before any case is run where root, tc or the BPF objects are lacking. The
// two fixtures further down derive from it for these same checks.
class Taps : public RootHostTest, public testing::WithParamInterface<tap_case> {
protected:
	void SetUp() override
	{
		RootHostTest::SetUp();
		// A skip or fatal failure in the base's SetUp returns from that function only, so it has
		// to be asked for here before checking further.
		if (IsSkipped() || HasFailure())
			return;
		REQUIRE_CAPABILITY(access("/usr/sbin/tc", X_OK) == 0 || access("/sbin/tc", X_OK) == 0,
		                   "tc is not installed (package iproute2)");
		REQUIRE_CAPABILITY(programs_built(), "the BPF programs were not built (needs clang)");
	}
};

// What tc shows of a link's filters at a hook: (action, target) of each
// mirred action, and the ids of BPF programs.
void add_tc_view(const json &filters, std::set<std::pair<std::string, std::string>> &mirred,
                 std::map<std::string, unsigned> &programs_of, const std::string &link)
{
	// Entries without options have neither a program nor actions to collect, and at() would throw
	// on them.
	for (const json &filter : filters) {
		if (!filter.contains("options"))
			continue;
		const json &options = filter.at("options");
		// The key holds the link but not the hook, so a second tc program on one link would
		// replace the first. The cases keep to one tc program a link.
		if (options.contains("prog"))
			programs_of["tc_" + link] = options.at("prog").at("id").get<unsigned>();
		// The program check above does not end the round, because a BPF filter can carry actions
		// too: the one on m1's class 1:10 gives both its program's id and a mirror to m0.
		if (!options.contains("actions"))
			continue;
		// A mirror from va to m0 becomes ("va mirror", "m0"). The hook is not part of the pair, so
		// whether a tap is on ingress or egress is checked by the text of -a only.
		for (const json &action : options.at("actions"))
			if (action.at("kind") == "mirred")
				mirred.emplace(link + " " + action.at("mirred_action").get<std::string>(),
				               action.at("to_dev").get<std::string>());
	}
}

// Replaces each mark by the id the kernel gave in this run: with tc_m1 at 42, "@tc_m1@" turns into
// "42". A mark whose key has no id stays in the text and makes the comparison fail.
std::string with_ids(std::string text, const std::map<std::string, unsigned> &ids)
{
	for (const auto &[key, id] : ids) {
		std::string mark = "@" + key + "@";
		// Ends because an id is digits only, so a replacement never brings the mark back.
		for (size_t at; (at = text.find(mark)) != std::string::npos;)
			text.replace(at, mark.size(), std::to_string(id));
	}
	return text;
}

// Checks one host three ways: the text of -a against the case, the JSON of -j against the schema,
// and the taps in that JSON against those read from ip and tc.
TEST_P(Taps, ListsEachTapOnceUnderItsLink)
{
	const tap_case &c = GetParam();
	// The host is gone when the run ends, so the tool, ip and tc are all asked within the one
	// command, and a file for each keeps their outputs apart.
	std::string text = scratch_path("text"), json_out = scratch_path("json"),
	            ip_out = scratch_path("ip"), tc_out = scratch_path("tc");
	// The shell saves $5 in out because set -- then replaces the arguments with the hooks to ask
	// for. Filters on a class are asked for by naming that class as parent, hence the loop over tc
	// class show. $h is left unquoted so that "parent 1:" reaches tc as two words. A failure of
	// the tool or of ip ends the run with status 1, while tc's complaints about hooks a link lacks
	// are dropped.
	tool_result run = run_as_root_with_processes(
		"objects='" + programs + "'\n" + links + c.setup,
		{"/bin/sh", "-c",
		 "\"$1\" -a >\"$2\" && \"$1\" -j >\"$3\" && ip -d -j link show >\"$4\" || exit 1\n"
		 "out=$5\n"
		 "for l in " + every + "; do\n"
		 "  set -- ingress egress 'parent 1:'\n"
		 "  for c in $(tc class show dev $l | awk '{print $3}'); do set -- \"$@\" \"parent $c\"; done\n"
		 "  for h in \"$@\"; do\n"
		 "    printf '%s|%s\\n' $l \"$(tc -j filter show dev $l $h 2>/dev/null)\"\n"
		 "  done\n"
		 "done >\"$out\"",
		 "sh", SNIFFWATCH_PATH, text, json_out, ip_out, tc_out});
	// As root nothing is withheld from the tool, so it has nothing to say on stderr.
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);

	// What ip and tc say is there.
	std::map<std::string, unsigned> ids;
	// Link name to the mode its XDP program is attached in, in the tool's words.
	std::map<std::string, std::string> xdp_mode;
	// The false turns exceptions off: bad JSON gives a discarded value, which is no array, so the
	// next line fails the test and shows the text.
	json ip_links = json::parse(read_file(ip_out), nullptr, false);
	ASSERT_TRUE(ip_links.is_array()) << read_file(ip_out);
	// Tunnels by name: their kind and remote, as ip shows them.
	std::map<std::string, std::pair<std::string, json>> tunnels;
	for (const json &link : ip_links) {
		const json info = link.value("linkinfo", json::object());
		std::string kind = info.value("info_kind", "");
		// Searching for "gre" and "erspan" as parts also takes in kinds such as gretap, ip6gre and
		// ip6erspan.
		if (kind != "vxlan" && kind != "geneve" && kind.find("gre") == std::string::npos &&
		    kind.find("erspan") == std::string::npos)
			continue;
		const json data = info.value("info_data", json::object());
		// An IPv6 remote is under a key of its own, remote6. A tunnel with neither, like vx1, gets
		// null, which is also what the tool must write for it.
		json remote = data.contains("remote") ? data.at("remote") : data.contains("remote6") ? data.at("remote6") : json();
		tunnels[link.at("ifname")] = {kind, remote};
	}
	for (const json &link : ip_links) {
		if (!link.contains("xdp"))
			continue;
		std::string name = link.at("ifname");
		ids["xdp_" + name] = link.at("xdp").at("prog").at("id").get<unsigned>();
		// The kernel numbers these XDP_ATTACHED_DRV 1 and XDP_ATTACHED_SKB 2. The cases here
		// attach with xdpgeneric, so they give 2.
		int mode = link.at("xdp").at("mode");
		xdp_mode[name] = mode == 1 ? "native" : mode == 2 ? "generic" : "offload";
	}
	std::set<std::pair<std::string, std::string>> tc_mirred;
	std::istringstream views(read_file(tc_out));
	for (std::string line; std::getline(views, line);) {
		// Each line is a link, a bar and tc's JSON on one line: "vb|[{...}]" splits into "vb" and
		// "[{...}]", and "lo|" into "lo" and an empty string.
		std::string link = line.substr(0, line.find('|'));
		std::string shown = line.substr(link.size() + 1);
		// Where there is no filter, tc writes nothing.
		json filters = json::parse(shown.empty() ? "[]" : shown, nullptr, false);
		ASSERT_TRUE(filters.is_array()) << line;
		add_tc_view(filters, tc_mirred, ids, link);
	}
	// Has to come after the loops over ip's and tc's views, which fill in the ids that take the
	// place of the marks.
	EXPECT_EQ(links_only(read_file(text)), with_ids(c.text, ids));

	json document = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(document.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	// Captures that apply to every link are added to each link here, so the loop below sees them
	// under each name.
	json survey = survey_links(document);
	std::set<std::pair<std::string, std::string>> mirred;
	std::map<std::string, unsigned> tool_ids;
	std::map<std::string, std::string> tool_mode;
	for (const json &link : survey) {
		std::string name = link.at("ifname");
		for (const json &capture : link.at("captures")) {
			// Prints the capture at hand with any failure inside this round of the loop.
			SCOPED_TRACE(capture.dump());
			std::string kind = capture.at("kind");
			// Captures of other kinds are passed over; the text comparison above still covers what
			// -a prints.
			if (kind == "tc_mirred") {
				std::string target = capture.at("target");
				mirred.emplace(name + " " + capture.at("action").get<std::string>(), target);
				auto tunnel = tunnels.find(target);
				// A target that is no tunnel must have both keys present and null: at() throws if
				// a key is left out.
				EXPECT_EQ(capture.at("tunnel"), tunnel == tunnels.end() ? json() : json(tunnel->second.first));
				EXPECT_EQ(capture.at("remote"), tunnel == tunnels.end() ? json() : tunnel->second.second);
			} else if (kind == "tc_bpf") {
				tool_ids["tc_" + name] = capture.at("prog_id").get<unsigned>();
			} else if (kind == "xdp") {
				tool_ids["xdp_" + name] = capture.at("prog_id").get<unsigned>();
				// The mode is noted by link, so a program reported as native where ip says generic
				// fails below.
				tool_mode[name] = capture.at("mode");
				// Read as root: the program and its maps are known.
				EXPECT_TRUE(capture.at("prog_name").is_string());
				EXPECT_TRUE(capture.at("map_types").is_array());
			}
		}
	}
	// tc lists a u32 entry under every hook of its link; the tool once, so
	// the two agree as sets.
	EXPECT_EQ(mirred, tc_mirred);
	// Equality of the maps works both ways: a program the tool misses fails, and so does one that
	// ip and tc do not show.
	EXPECT_EQ(tool_ids, ids);
	EXPECT_EQ(tool_mode, xdp_mode);
	// The scratch directory is removed at exit by rmdir, which needs it empty.
	for (const std::string &path : {text, json_out, ip_out, tc_out})
		unlink(path.c_str());
}

// The line of a link that is not promiscuous. A link's taps follow this line, each indented by a
// tab, so expected texts put them right after it.
std::string idle(const std::string &name)
{
	return name + " : Not in promiscuous mode.\n";
}
const std::string idle_lo = idle("lo"), idle_vb = idle("vb"), idle_va = idle("va"), idle_m1 = idle("m1"),
                  idle_m0 = idle("m0");
// A value of 0 under a mask of 0 matches any packet. The text begins and ends with a space, to be
// joined to the filter's place before it and mirred's own arguments after it.
const std::string match_all = " u32 match u32 0 0 action mirred ";

// Expected texts list links by index, then each link's taps with ingress before egress, whichever
// was added first, as the case with the order turned round shows. The word ingress or egress in a
// mirred line is the hook the filter sits on, not the direction given to mirred: "ingress prio 1
// ... egress mirror dev m0" is listed as "mirror ingress to m0".
INSTANTIATE_TEST_SUITE_P(Hosts, Taps, testing::Values(
	tap_case{"a link with none", "", idle_lo + idle_vb + idle_va + idle_m1 + idle_m0},
	tap_case{"mirror on ingress and redirect on egress of one priority",
	         "tc qdisc add dev va clsact\n"
	         "tc filter add dev va ingress prio 1" + match_all + "egress mirror dev m0\n"
	         "tc filter add dev va egress prio 1" + match_all + "egress redirect dev m0\n",
	         idle_lo + idle_vb + idle_va + "\ttap: tc mirred mirror ingress to m0\n"
	         "\ttap: tc mirred redirect egress to m0\n" + idle_m1 + idle_m0},
	tap_case{"redirect on egress and mirror on ingress, added the other way round",
	         "tc qdisc add dev va clsact\n"
	         "tc filter add dev va egress prio 3" + match_all + "egress redirect dev m1\n"
	         "tc filter add dev va ingress prio 3" + match_all + "ingress mirror dev m0\n",
	         idle_lo + idle_vb + idle_va + "\ttap: tc mirred mirror ingress to m0\n"
	         "\ttap: tc mirred redirect egress to m1\n" + idle_m1 + idle_m0},
	tap_case{"ingress qdisc redirecting to another link's ingress",
	         "tc qdisc add dev vb ingress\n"
	         "tc filter add dev vb parent ffff:" + match_all + "ingress redirect dev m1\n",
	         idle_lo + idle_vb + "\ttap: tc mirred redirect ingress to m1\n" + idle_va + idle_m1 + idle_m0},
	tap_case{"classful root qdisc mirroring what it sends",
	         "tc qdisc add dev m1 root handle 1: htb\n"
	         "tc filter add dev m1 parent 1:" + match_all + "egress mirror dev va\n",
	         idle_lo + idle_vb + idle_va + idle_m1 + "\ttap: tc mirred mirror egress to va\n" + idle_m0},
	tap_case{"mirred in u32 and BPF filters on HTB classes, in two chains; a u32 entry seen at the root and its class",
	         "tc qdisc add dev m1 root handle 1: htb\n"
	         "tc class add dev m1 parent 1: classid 1:1 htb rate 100mbit\n"
	         "tc class add dev m1 parent 1:1 classid 1:10 htb rate 10mbit\n"
	         "tc filter add dev m1 parent 1: prio 1" + match_all + "egress mirror dev va\n"
	         "tc filter add dev m1 parent 1:10 prio 1" + match_all + "egress redirect dev vb\n"
	         "tc filter add dev m1 parent 1:10 prio 2 bpf da obj \"$objects/tc_pass.o\" sec tc action mirred egress mirror dev m0\n"
	         "tc filter add dev m1 parent 1:1 chain 1 prio 3" + match_all + "egress mirror dev vb\n",
	         idle_lo + idle_vb + idle_va + idle_m1 + "\ttap: tc mirred mirror egress to va\n"
	         "\ttap: tc mirred redirect egress to vb\n"
	         "\ttap: tc bpf egress program @tc_m1@ \"tc_pass.o:[tc]\", hands no frame on\n"
	         "\ttap: tc mirred mirror egress to m0\n\ttap: tc mirred mirror egress to vb\n" + idle_m0},
	tap_case{"mirrors and a redirect to vxlan tunnels: a remote, an IPv6 remote, none",
	         "ip link add vx0 type vxlan id 5 remote 192.0.2.9 dstport 4789\n"
	         "ip link add vx6 type vxlan id 6 remote 2001:db8::9 dstport 4789\n"
	         "ip link add vx1 type vxlan id 7 dstport 4789\n"
	         "tc qdisc add dev va clsact\n"
	         "tc filter add dev va ingress prio 1" + match_all + "egress mirror dev vx0\n"
	         "tc filter add dev va ingress prio 2" + match_all + "egress redirect dev vx6\n"
	         "tc filter add dev va egress prio 3" + match_all + "egress mirror dev vx1\n",
	         idle_lo + idle_vb + idle_va + "\ttap: tc mirred mirror ingress to vx0 (vxlan to 192.0.2.9)\n"
	         "\ttap: tc mirred redirect ingress to vx6 (vxlan to 2001:db8::9)\n"
	         "\ttap: tc mirred mirror egress to vx1 (vxlan)\n" + idle_m1 + idle_m0 + idle("vx0") + idle("vx6") +
	         idle("vx1")},
	tap_case{"one shared action on two links",
	         "tc actions add action mirred egress mirror dev m0 index 7\n"
	         "tc qdisc add dev va clsact\ntc qdisc add dev vb clsact\n"
	         "tc filter add dev va ingress" + match_all + "index 7\n"
	         "tc filter add dev vb ingress" + match_all + "index 7\n",
	         idle_lo + idle_vb + "\ttap: tc mirred mirror ingress to m0\n" + idle_va +
	         "\ttap: tc mirred mirror ingress to m0\n" + idle_m1 + idle_m0},
	tap_case{"tc BPF programs: one cloning frames, one handing nothing on",
	         "tc qdisc add dev vb clsact\ntc qdisc add dev m0 clsact\n"
	         "tc filter add dev vb ingress bpf da obj \"$objects/tc_clone.o\" sec tc\n"
	         "tc filter add dev m0 egress bpf da obj \"$objects/tc_pass.o\" sec tc\n",
	         idle_lo + idle_vb + "\ttap: tc bpf ingress program @tc_vb@ \"tc_clone.o:[tc]\"\n" + idle_va +
	         idle_m1 + idle_m0 + "\ttap: tc bpf egress program @tc_m0@ \"tc_pass.o:[tc]\", hands no frame on\n"},
	tap_case{"generic XDP programs: one with a ring buffer, one handing nothing on",
	         "ip link set dev va xdpgeneric obj \"$objects/xdp_ring.o\" sec xdp\n"
	         "ip link set dev vb xdpgeneric obj \"$objects/xdp_pass.o\" sec xdp\n",
	         idle_lo + idle_vb + "\ttap: xdp generic program @xdp_vb@ \"xdp_pass_all\", hands no frame on\n" +
	         idle_va + "\ttap: xdp generic program @xdp_va@ \"xdp_ring\"\n" + idle_m1 + idle_m0}),
	case_name<tap_case>);

// Derived for SetUp's checks only. Its test is a TEST_F and has no parameter, so GetParam() must
// not be called in it.
class TapsAsAnotherUser : public Taps {};

// The id of the first program in what ip or tc writes.
std::string first_program_id(const std::string &text)
{
	// Relies on compact JSON, with no space after the colons.
	size_t at = text.find("\"prog\":{\"id\":");
	// "none" can equal no id in the tool's output, so a program that was not attached fails the
	// test.
	if (at == std::string::npos)
		return "none";
	// The searched text is 13 characters long. From "prog":{"id":42,"name" the digits up to the
	// comma are taken, giving "42".
	at += 13;
	return text.substr(at, text.find_first_not_of("0123456789", at) - at);
}

// An ordinary user is shown no BPF program: its XDP program is listed from
// the link dump, its name and maps unknown, and counted as handing frames
// on; a tc program keeps the name tc shows anyone.
TEST_F(TapsAsAnotherUser, AnUnreadableProgramCountsAsHandingFramesOn)
{
	// Drops root's uid, gid and supplementary groups, and with the uid its capabilities, for the
	// tool alone: the setup and the views of ip and tc are still made as root.
	const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"";
	// The output has a fixed order that the reading below follows: ip's view on the first line,
	// tc's on the second, the JSON up to a line "--", then the text of -a.
	tool_result run = run_as_root_with_processes(
		links + "ip link set dev va xdpgeneric obj '" + programs + "/xdp_pass.o' sec xdp\n"
		        "tc qdisc add dev vb clsact\n"
		        "tc filter add dev vb ingress bpf da obj '" + programs + "/tc_pass.o' sec tc\n",
		{"/bin/sh", "-c",
		 "printf '%s\\n%s\\n' \"$(ip -j link show va)\" \"$(tc -j filter show dev vb ingress)\" && " + as_nobody +
		         " -j && echo -- && " + as_nobody + " -a",
		 "sh", SNIFFWATCH_PATH});
	// The netfilter rules are not shown to it either, and it says so.
	const std::string said = bpf_unsurveyed_line +
	                         std::string("sniffwatch: BPF programs cannot be read (Operation not permitted)\n"
	                                     "sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n");
	// Twice, since the tool runs twice, with -j and with -a, and each run says all of it.
	EXPECT_EQ(run.err, said + said);
	ASSERT_EQ(run.status, 0);
	std::istringstream lines(run.out);
	std::string ip_view, tc_view, json_text, text;
	std::getline(lines, ip_view);
	std::getline(lines, tc_view);
	// Reads up to the separator and drops it; the next loop takes all that is left.
	for (std::string line; std::getline(lines, line) && line != "--";)
		json_text += line + "\n";
	for (std::string line; std::getline(lines, line);)
		text += line + "\n";
	std::string xdp_id = first_program_id(ip_view), tc_id = first_program_id(tc_view);
	// Compared whole rather than through links_only, so a host part before the first link would
	// fail it.
	EXPECT_EQ(text, idle_lo + idle_vb + "\ttap: tc bpf ingress program " + tc_id + " \"tc_pass.o:[tc]\"\n" +
	                        idle_va + "\ttap: xdp generic program " + xdp_id + "\n" + idle_m1 + idle_m0);
	json document = json::parse(json_text, nullptr, false);
	ASSERT_TRUE(document.is_object()) << json_text;
	EXPECT_TRUE(matches_schema(json_text, "survey"));
	json survey = survey_links(document);
	// Links come by index, lo, vb, va, which puts va third.
	ASSERT_EQ(survey.at(2).at("ifname"), "va");
	// The whole array is compared, so an extra capture fails too. This is the same xdp_pass.o that
	// root sees as handing no frame on: unread, its traffic is true.
	EXPECT_EQ(survey.at(2).at("captures"),
	          json::parse(R"([{"kind": "xdp", "scope": "link", "mode": "generic", "prog_id": )" + xdp_id +
	                      R"(, "prog_name": null, "map_types": null, "xdp_sockets": [], "xdp_socket_links_known": true, "traffic": true}])"));
}

} // namespace

namespace {

// A suite of its own on Taps' checks, again without a parameter.
class TapsGoneMeanwhile : public Taps {};

// A tc program unloaded between the filter dump and the reading of its
// program went with its filter: no tap is left of it, and nothing is said.
TEST_F(TapsGoneMeanwhile, AProgramUnloadedOnceListedIsLeftOut)
{
	// The tool runs twice on one host: plainly, then with a preloaded library that is told the
	// program's id. If no id is found in tc's output the run fails, so the second run cannot pass
	// by having nothing to act on.
	tool_result run = run_as_root_with_processes(
		links + "tc qdisc add dev vb clsact\n"
		        "tc filter add dev vb ingress bpf da obj '" + programs + "/tc_pass.o' sec tc\n",
		{"/bin/sh", "-c",
		 "id=$(tc -j filter show dev vb ingress | sed -n 's/.*\"prog\":{\"id\":\\([0-9]*\\).*/\\1/p')\n"
		 "[ -n \"$id\" ] && \"$1\" -a && echo -- &&\n"
		 "LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_BPF_PROG_GONE=$id \"$1\" -a",
		 "sh", SNIFFWATCH_PATH});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	size_t split = run.out.find("--\n");
	ASSERT_NE(split, std::string::npos) << run.out;
	// The 3 skips the separator, "--" and its newline.
	std::string listed = links_only(run.out.substr(0, split)), gone = links_only(run.out.substr(split + 3));
	// Shows that the tap was there without the library, so its absence from the second listing
	// comes from the unloading. Only the start of the line is sought, as the id differs from run
	// to run.
	EXPECT_NE(listed.find(idle_vb + "\ttap: tc bpf ingress program "), std::string::npos) << listed;
	EXPECT_EQ(gone, idle_lo + idle_vb + idle_va + idle_m1 + idle_m0);
}

// A program that cannot be read after one found unloaded is said with its
// own reason, not with the unloaded one's ENOENT: here the kernel withholds
// its instructions, where no request fails at all.
TEST_F(TapsGoneMeanwhile, AProgramUnreadableAfterAnUnloadedOneIsSaidWithItsOwnReason)
{
	// After set --, $1 is the tool and $2 and $3 are the ids of the filters with pref 1 and pref
	// 2. The count of 3 makes sure that both were found. Loading one object twice gives two
	// programs, each with its own id. The second id is printed first for the test to read.
	tool_result run = run_as_root_with_processes(
		links + "tc qdisc add dev vb clsact\n"
		        "tc filter add dev vb ingress pref 1 bpf da obj '" + programs + "/tc_pass.o' sec tc\n"
		        "tc filter add dev vb ingress pref 2 bpf da obj '" + programs + "/tc_pass.o' sec tc\n",
		{"/bin/sh", "-c",
		 "set -- \"$1\" $(tc -j filter show dev vb ingress | grep -o '\"prog\":{\"id\":[0-9]*' | grep -o '[0-9]*$')\n"
		 "[ $# -eq 3 ] && echo \"$3\" &&\n"
		 "LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_BPF_PROG_GONE=$2 INJECT_BPF_INSNS_WITHHELD=$3 \"$1\" -a",
		 "sh", SNIFFWATCH_PATH});
	// One line only: nothing is said of the program that was unloaded.
	EXPECT_EQ(run.err, "sniffwatch: BPF programs cannot be read (instructions withheld)\n");
	ASSERT_EQ(run.status, 0);
	size_t end = run.out.find('\n');
	ASSERT_NE(end, std::string::npos) << run.out;
	// The id echoed before the tool ran, which is the program whose instructions are withheld.
	std::string kept = run.out.substr(0, end);
	// Just the second program is left. It is listed without "hands no frame on", since that cannot
	// be known of instructions that were not read, and it keeps its name from tc.
	EXPECT_EQ(links_only(run.out.substr(end + 1)),
	          idle_lo + idle_vb + "\ttap: tc bpf ingress program " + kept + " \"tc_pass.o:[tc]\"\n" + idle_va + idle_m1 +
	                  idle_m0);
}

} // namespace
