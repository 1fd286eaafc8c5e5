// Host taps: the host's BPF programs that see packets with no one link of
// their own, in -a, -j and -m of the real binary and the check, as root, on
// programs built by clang and attached by the test (a cgroup of its own, a
// bpffs and tracefs of its own mount namespace), each compared with what
// bpftool shows of the same programs, links and cgroups at the same moment;
// and what a run without real root says instead.
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

const std::string programs = BPF_PROGRAM_DIR;

// The unified cgroup hierarchy's mount point, as the tool finds it.
std::string cgroup_root()
{
	FILE *mounts = fopen("/proc/self/mountinfo", "r");
	if (mounts == nullptr)
		return {};
	char line[4096], point[4096];
	std::string root;
	while (root.empty() && fgets(line, sizeof line, mounts) != nullptr)
		if (strstr(line, " - cgroup2 ") != nullptr && sscanf(line, "%*s %*s %*s %*s %4095s", point) == 1)
			root = point;
	fclose(mounts);
	return root;
}

bool installed(const char *tool)
{
	return run_on_host("", {"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

class HostTaps : public RootHostTest {
protected:
	void SetUp() override
	{
		RootHostTest::SetUp();
		if (IsSkipped() || HasFailure())
			return;
		REQUIRE_CAPABILITY(access((programs + "/host_cgroup_ring.o").c_str(), R_OK) == 0,
		                   "the BPF programs were not built (needs clang)");
		REQUIRE_CAPABILITY(installed("bpftool"), "bpftool is not installed (package bpftool)");
		REQUIRE_CAPABILITY(!cgroup_root().empty(), "no cgroup2 hierarchy is mounted");
		cgroup = cgroup_root() + "/sniffwatch-test-" + std::to_string(getpid());
	}
	void TearDown() override
	{
		// Its programs go with it; the pins went with the run's mounts.
		if (!cgroup.empty())
			rmdir(cgroup.c_str());
	}
	std::string cgroup;
};

// The programs of the test, by name: those named hosttap_, and when ids
// are given, only those of these ids, as other runs on the host may load
// programs of the same names meanwhile.
std::map<std::string, json> ours(const json &list, const char *name_key, const std::set<unsigned> *ids = nullptr,
                                 const char *id_key = "id")
{
	std::map<std::string, json> found;
	for (const json &item : list)
		if (item.is_object() && item.contains(name_key) &&
		    item.at(name_key).get<std::string>().rfind("hosttap_", 0) == 0 &&
		    (ids == nullptr || ids->count(item.at(id_key).get<unsigned>()) != 0))
			found[item.at(name_key).get<std::string>()] = item;
	return found;
}

// Appended to a setup: what bpftool shows of each program and link pinned in
// the test's own bpffs, an object a line, into the file at path. A pin is
// one or the other (or the kernel's own iterators' *.debug), so one of the
// two fails for each.
std::string record_pinned(const std::string &path)
{
	return "\nfor pin in /sys/fs/bpf/*; do\n"
	       "  bpftool -j prog show pinned \"$pin\" 2>/dev/null || :; echo\n"
	       "  bpftool -j link show pinned \"$pin\" 2>/dev/null || :; echo\n"
	       "done >'" + path + "'\n";
}

// The ids of the programs that bpftool's lines show (each a program, or a
// link with its program's id).
std::set<unsigned> pinned_ids(const std::string &lines)
{
	std::set<unsigned> ids;
	size_t start = 0;
	for (size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
		json item = json::parse(lines.substr(start, end - start), nullptr, false);
		if (item.is_object())
			ids.insert(item.value("prog_id", item.value("id", 0u)));
	}
	return ids;
}

TEST_F(HostTaps, EveryProgramThatSeesPacketsAsBpftoolShowsIt)
{
	const std::string attach = BPF_ATTACH_PATH;
	std::string text = scratch_path("text"), json_out = scratch_path("json"), metrics = scratch_path("metrics"),
	            progs = scratch_path("progs"), links = scratch_path("links"), tree = scratch_path("tree"),
	            check = scratch_path("check"), allowed = scratch_path("allowed"), nf = scratch_path("nf"),
	            quiet = scratch_path("quiet"), pinned = scratch_path("pinned");
	tool_result run = run_as_root_with_processes(
		"objects='" + programs + "'\ncg='" + cgroup + "'\n"
		"mount -t bpf bpf /sys/fs/bpf\n"
		"[ -e /sys/kernel/tracing/events ] || mount -t tracefs tracefs /sys/kernel/tracing\n"
		"ip link add va type veth peer name vb\n"
		"mkdir \"$cg\"\n"
		"for p in cgroup_ring cgroup_count trace_rx raw_rx trace_sched tcx; do\n"
		"  bpftool prog load \"$objects/host_$p.o\" /sys/fs/bpf/$p\n"
		"done\n"
		"bpftool cgroup attach \"$cg\" ingress pinned /sys/fs/bpf/cgroup_ring\n"
		"'" + attach + "' cgroup /sys/fs/bpf/cgroup_count \"$cg\" egress /sys/fs/bpf/count_link\n"
		"'" + attach + "' tracepoint /sys/fs/bpf/trace_rx net/netif_receive_skb /sys/fs/bpf/rx_link\n"
		"'" + attach + "' raw_tracepoint /sys/fs/bpf/raw_rx netif_receive_skb /sys/fs/bpf/raw_rx_link\n"
		"'" + attach + "' tracepoint /sys/fs/bpf/trace_sched sched/sched_switch /sys/fs/bpf/sched_link\n"
		"'" + attach + "' tcx /sys/fs/bpf/tcx va ingress /sys/fs/bpf/tcx_link\n"
		// Kernels before 6.4 have no netfilter programs.
		"if '" + attach + "' netfilter /sys/fs/bpf/nf_link 2>/dev/null; then echo yes >'" + nf + "'; fi\n",
		{"/bin/sh", "-c",
		 "\"$1\" -a >\"$2\" && \"$1\" -j >\"$3\" && \"$1\" -m >\"$4\" || exit 1\n"
		 "bpftool -j prog show >\"$5\" && bpftool -j link show >\"$6\" && bpftool -j cgroup tree >\"$7\" || exit 1\n"
		 "for p in cgroup_ring cgroup_count trace_rx raw_rx trace_sched tcx; do\n"
		 "  bpftool -j prog show pinned /sys/fs/bpf/$p && echo || exit 1\n"
		 "done >\"${11}\"\n"
		 "[ ! -e /sys/fs/bpf/nf_link ] || { bpftool -j link show pinned /sys/fs/bpf/nf_link && echo; } >>\"${11}\" || exit 1\n"
		 "'" CHECK_SNIFFWATCH_PATH "' -p \"$1\" >\"$8\"\n"
		 "\"$1\" -a -q >\"${10}\" || exit 1\n"
		 "'" CHECK_SNIFFWATCH_PATH "' -p \"$1\" -X hosttap_ring -X hosttap_rx -X hosttap_raw_rx -X hosttap_nf >\"$9\"\n"
		 "exit 0",
		 "sh", SNIFFWATCH_PATH, text, json_out, metrics, progs, links, tree, check, allowed, quiet, pinned});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	bool netfilter = read_file(nf) == "yes\n";

	// What bpftool shows: each program's id by name, the cgroup's programs,
	// and the link of each linked program.
	json prog_list = json::parse(read_file(progs), nullptr, false), link_list = json::parse(read_file(links), nullptr, false),
	     cgroup_tree = json::parse(read_file(tree), nullptr, false);
	ASSERT_TRUE(prog_list.is_array() && link_list.is_array() && cgroup_tree.is_array()) << read_file(progs);
	std::set<unsigned> own_ids = pinned_ids(read_file(pinned));
	std::map<std::string, json> loaded = ours(prog_list, "name", &own_ids);
	ASSERT_EQ(loaded.size(), netfilter ? 7u : 6u) << read_file(progs);
	auto id_of = [&loaded](const std::string &name) { return loaded[name].at("id").get<unsigned>(); };
	std::set<unsigned> linked;
	for (const json &link : link_list)
		linked.insert(link.at("prog_id").get<unsigned>());
	for (const char *name : {"hosttap_count", "hosttap_rx", "hosttap_raw_rx", "hosttap_sched", "hosttap_tcx"})
		EXPECT_EQ(linked.count(id_of(name)), 1u) << name << " has no link: " << read_file(links);
	std::map<std::string, std::string> cgroup_hooks; // name -> attach type, as bpftool names it
	for (const json &entry : cgroup_tree)
		if (entry.at("cgroup") == cgroup)
			for (const json &program : entry.at("programs"))
				cgroup_hooks[program.at("name")] = program.at("attach_type");
	EXPECT_EQ(cgroup_hooks, (std::map<std::string, std::string>{{"hosttap_count", "cgroup_inet_egress"},
	                                                            {"hosttap_ring", "cgroup_inet_ingress"}}))
		<< read_file(tree);

	// The tool's: the same programs, but the scheduler's, which is handed no packet.
	json document = json::parse(read_file(json_out), nullptr, false);
	ASSERT_TRUE(document.is_object()) << read_file(json_out);
	EXPECT_TRUE(matches_schema(read_file(json_out), "survey"));
	std::map<std::string, json> taps = ours(document.at("host_taps"), "name", &own_ids);
	std::map<std::string, json> expected = {
		{"hosttap_ring", {{"kind", "cgroup_skb"}, {"name", "hosttap_ring"}, {"id", id_of("hosttap_ring")},
		                  {"attach", "cgroup " + cgroup + " ingress"}, {"map_types", {"ringbuf"}}, {"traffic", true}}},
		{"hosttap_count", {{"kind", "cgroup_skb"}, {"name", "hosttap_count"}, {"id", id_of("hosttap_count")},
		                   {"attach", "cgroup " + cgroup + " egress"}, {"map_types", {"hash"}}, {"traffic", false}}},
		{"hosttap_rx", {{"kind", "tracing"}, {"name", "hosttap_rx"}, {"id", id_of("hosttap_rx")},
		                {"attach", "tracepoint netif_receive_skb"}, {"map_types", {"ringbuf"}}, {"traffic", true}}},
		{"hosttap_raw_rx", {{"kind", "tracing"}, {"name", "hosttap_raw_rx"}, {"id", id_of("hosttap_raw_rx")},
		                    {"attach", "raw_tracepoint netif_receive_skb"}, {"map_types", {"ringbuf"}}, {"traffic", true}}}};
	if (netfilter)
		expected["hosttap_nf"] = {{"kind", "netfilter"}, {"name", "hosttap_nf"}, {"id", id_of("hosttap_nf")},
		                          {"attach", "netfilter ipv4 prerouting priority -100"},
		                          {"map_types", {"ringbuf"}}, {"traffic", true}};
	EXPECT_EQ(json(taps), json(expected));
	// The tcx program is va's, through its link.
	json va = survey_links(document).at(2);
	EXPECT_EQ(va.at("ifname"), "va");
	EXPECT_EQ(va.at("captures"), json::parse(R"([{"kind": "tcx", "scope": "link", "direction": "ingress", "prog_id": )" +
	                                         std::to_string(id_of("hosttap_tcx")) +
	                                         R"(, "prog_name": "hosttap_tcx", "map_types": [], "traffic": true}])"));

	// The text: the host's block first, its taps in the order of their ids,
	// which is the order they were loaded in.
	std::string shown = read_file(text);
	EXPECT_EQ(shown.rfind("host:\n\ttap: ", 0), 0u) << shown;
	size_t last = 0;
	for (const auto &[name, line] : std::vector<std::pair<std::string, std::string>>{
	             {"hosttap_ring", "cgroup_skb program @ \"hosttap_ring\", at \"cgroup " + cgroup + " ingress\"\n"},
	             {"hosttap_count", "cgroup_skb program @ \"hosttap_count\", at \"cgroup " + cgroup + " egress\", hands no frame on\n"},
	             {"hosttap_rx", "tracing program @ \"hosttap_rx\", at \"tracepoint netif_receive_skb\"\n"}}) {
		std::string whole = "\ttap: " + line;
		whole.replace(whole.find('@'), 1, std::to_string(id_of(name)));
		size_t at = shown.find(whole);
		EXPECT_NE(at, std::string::npos) << whole << shown;
		EXPECT_LT(at, shown.find("lo : ")) << shown;
		if (at == std::string::npos)
			continue;
		EXPECT_GE(at, last) << shown;
		last = at;
	}
	EXPECT_EQ(shown.find("hosttap_sched"), std::string::npos) << shown;
	EXPECT_NE(shown.find("\ttap: tcx ingress program " + std::to_string(id_of("hosttap_tcx")) + " \"hosttap_tcx\"\n"),
	          std::string::npos) << shown;

	// -q: the host's taps that can hand packets on, by name, before the links.
	std::string named = read_file(quiet);
	size_t ring = named.find("host: hosttap_ring\n"), rx = named.find("host: hosttap_rx\n");
	EXPECT_NE(ring, std::string::npos) << named;
	EXPECT_LT(ring, rx) << named;
	EXPECT_LT(rx, named.find("va\n")) << named;
	EXPECT_EQ(named.find("hosttap_count"), std::string::npos) << named;

	// The metrics, a series each.
	std::string exposition = read_file(metrics);
	EXPECT_NE(exposition.find("\nsniffwatch_host_taps{kind=\"tracing\",name=\"hosttap_rx\",id=\"" +
	                          std::to_string(id_of("hosttap_rx")) +
	                          "\",attach=\"tracepoint netif_receive_skb\",traffic=\"true\"} 1\n"),
	          std::string::npos) << exposition;
	EXPECT_NE(exposition.find("\nsniffwatch_host_taps{kind=\"cgroup_skb\",name=\"hosttap_count\",id=\"" +
	                          std::to_string(id_of("hosttap_count")) + "\",attach=\"cgroup " + cgroup +
	                          " egress\",traffic=\"false\"} 1\n"),
	          std::string::npos) << exposition;
	EXPECT_NE(exposition.find("\nsniffwatch_bpf_programs_surveyed 1\n"), std::string::npos) << exposition;

	// The check: a capture of the host, allowlisted by program name.
	std::string said = read_file(check), let = read_file(allowed);
	EXPECT_EQ(said.rfind("SNIFFWATCH CRITICAL - capture: host (", 0), 0u) << said;
	EXPECT_NE(said.find("cgroup_skb program \"hosttap_ring\""), std::string::npos) << said;
	EXPECT_NE(said.find("tracing program \"hosttap_rx\""), std::string::npos) << said;
	EXPECT_EQ(said.find("hosttap_count"), std::string::npos) << said;
	EXPECT_NE(let.find("allowed cgroup_skb program \"hosttap_ring\""), std::string::npos) << let;
	EXPECT_NE(let.find("allowed tracing program \"hosttap_rx\""), std::string::npos) << let;
	EXPECT_EQ(let.find(" cgroup_skb program \"hosttap_ring\""), let.find("allowed cgroup_skb program \"hosttap_ring\"") + 7)
		<< let;
	for (const std::string &path : {text, json_out, metrics, progs, links, tree, check, allowed, nf, quiet, pinned})
		unlink(path.c_str());
}

// A tracepoint's perf event given its program by its own ioctl has no link:
// the process holding the event tells what it traces. The program on the
// scheduler's tracepoint is handed no packet, and neither is listed as found
// nowhere.
TEST_F(HostTaps, ProgramsOfPerfEventsAreFoundThroughTheirHolders)
{
	const std::string attach = BPF_ATTACH_PATH;
	const std::string pinned = scratch_path("pinned");
	tool_result run = run_as_root_with_processes(
		"mount -t bpf bpf /sys/fs/bpf\nmount -t tmpfs tmpfs /run\n"
		"[ -e /sys/kernel/tracing/events ] || mount -t tracefs tracefs /sys/kernel/tracing\n"
		"bpftool prog load '" + programs + "/host_trace_rx.o' /sys/fs/bpf/rx\n"
		"bpftool prog load '" + programs + "/host_trace_sched.o' /sys/fs/bpf/sched\n"
		"for p in rx:net/netif_receive_skb sched:sched/sched_switch; do\n"
		"  fifo=/run/${p%%:*}.ready; mkfifo \"$fifo\"\n"
		"  '" + attach + "' hold /sys/fs/bpf/${p%%:*} ${p#*:} >\"$fifo\" &\n"
		"  read ready <\"$fifo\"; [ \"$ready\" = ready ]\n"
		"done\n" + record_pinned(pinned),
		{SNIFFWATCH_PATH, "-j"});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	json document = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(document.is_object()) << run.out;
	std::set<unsigned> own_ids = pinned_ids(read_file(pinned));
	unlink(pinned.c_str());
	std::map<std::string, json> taps = ours(document.at("host_taps"), "name", &own_ids);
	ASSERT_EQ(taps.size(), 1u) << run.out;
	EXPECT_EQ(taps.begin()->first, "hosttap_rx");
	EXPECT_EQ(taps.begin()->second.at("attach"), "tracepoint netif_receive_skb");
	EXPECT_EQ(taps.begin()->second.at("traffic"), true);
}

// A program unloaded between the survey's list and its reading of the
// program is gone from the host, not unreadable: left out, nothing said.
TEST_F(HostTaps, AProgramUnloadedOnceListedIsLeftOut)
{
	std::string listed = scratch_path("listed");
	tool_result run = run_as_root_with_processes(
		"mount -t bpf bpf /sys/fs/bpf\n"
		// A tracing program on no tracepoint: a tap found nowhere.
		"bpftool prog load '" + programs + "/host_trace_rx.o' /sys/fs/bpf/rx\n",
		{"/bin/sh", "-c",
		 "id=$(bpftool -j prog show pinned /sys/fs/bpf/rx | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\n"
		 "[ -n \"$id\" ] && echo \"$id\" >\"$2\" && \"$1\" -j >>\"$2\" || exit 1\n"
		 "LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_BPF_PROG_GONE=$id \"$1\" -j",
		 "sh", SNIFFWATCH_PATH, listed});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	std::string before = read_file(listed);
	unlink(listed.c_str());
	size_t end = before.find('\n');
	ASSERT_NE(end, std::string::npos) << before;
	const std::set<unsigned> id{static_cast<unsigned>(std::stoul(before.substr(0, end)))};
	json plain = json::parse(before.substr(end + 1), nullptr, false), gone = json::parse(run.out, nullptr, false);
	ASSERT_TRUE(plain.is_object() && gone.is_object()) << before << run.out;
	std::map<std::string, json> seen = ours(plain.at("host_taps"), "name", &id);
	ASSERT_EQ(seen.size(), 1u) << before;
	EXPECT_EQ(seen.begin()->second.at("attach"), "not found");
	EXPECT_EQ(ours(gone.at("host_taps"), "name", &id).size(), 0u) << run.out;
}

// The one host tap of the program whose id a run printed on its first
// line, before the tool's JSON; none when it is not there once.
std::optional<json> tap_of_printed_id(const std::string &out)
{
	size_t end = out.find('\n');
	if (end == 0 || end == std::string::npos || out.find_first_not_of("0123456789") != end)
		return std::nullopt;
	const std::set<unsigned> id{static_cast<unsigned>(std::stoul(out.substr(0, end)))};
	json document = json::parse(out.substr(end + 1), nullptr, false);
	if (!document.is_object() || !document.contains("host_taps"))
		return std::nullopt;
	std::map<std::string, json> seen = ours(document.at("host_taps"), "name", &id);
	if (seen.size() != 1)
		return std::nullopt;
	return seen.begin()->second;
}

// A program that cannot be read is said with what failed: the walk's own
// requests leave errno set (each list ends in ENOENT, a link's record asked
// in the shape of another type is EINVAL), so one whose instructions are
// withheld, with no request failing, is said as such, not with one of
// those; and a map of a program the walk holds open cannot go away, so one
// that cannot be opened is said with the errno of that request. The count
// program's only map is a hash, so only its instructions could tell; the
// kernel that withholds them gives their length and leaves the buffer
// unwritten, whose zeros are no instructions to judge. The ring program's
// ring buffer tells with no instructions read, so their being withheld
// costs nothing. A program that cannot even be opened may be of any kind,
// a miss (said with its id, which is the run's first line): the cgroups are
// asked, and tell where it is and its kind, but not its name.
TEST_F(HostTaps, AProgramThatCannotBeReadIsSaidWithWhatFailed)
{
	struct failure_case {
		const char *program;
		const char *injected; // sh words, with $id the program's and $map its map's
		std::string said;     // with @ for the program's id
		bool opened;
	};
	const failure_case cases[] = {
		{"count", "INJECT_BPF_INSNS_WITHHELD=$id", "sniffwatch: BPF programs cannot be read (instructions withheld)\n", true},
		{"count", "INJECT_BPF_MAP_REFUSED=$map:13", "sniffwatch: BPF programs cannot be read (Permission denied)\n", true},
		{"ring", "INJECT_BPF_INSNS_WITHHELD=$id", "", true},
		{"count", "INJECT_BPF_PROG_REFUSED=$id:13",
		 "sniffwatch: BPF program @ cannot be read (Permission denied)\n"
		 "sniffwatch: BPF programs cannot be read (Permission denied)\n",
		 false},
	};
	// A cgroup of each case's own, removed whatever the case found.
	auto check = [&](const failure_case &each, const std::string &group) {
		tool_result run = run_as_root_with_processes(
			"mount -t bpf bpf /sys/fs/bpf\nmkdir '" + group + "'\n"
			"bpftool prog load '" + programs + "/host_cgroup_" + each.program + ".o' /sys/fs/bpf/count\n"
			"bpftool cgroup attach '" + group + "' egress pinned /sys/fs/bpf/count\n",
			{"/bin/sh", "-c",
			 "id=$(bpftool -j prog show pinned /sys/fs/bpf/count | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\n"
			 "map=$(bpftool -j prog show pinned /sys/fs/bpf/count | sed -n 's/.*\"map_ids\":\\[\\([0-9]*\\)\\].*/\\1/p')\n"
			 "[ -n \"$id\" ] && [ -n \"$map\" ] && echo \"$id\" &&\n"
			 "LD_PRELOAD='" INJECT_LIBRARY_PATH "' " + std::string(each.injected) + " \"$1\" -j",
			 "sh", SNIFFWATCH_PATH});
		std::string said = each.said, id = run.out.substr(0, run.out.find('\n'));
		if (size_t at = said.find('@'); at != std::string::npos)
			said.replace(at, 1, id);
		EXPECT_EQ(run.err, said);
		ASSERT_EQ(run.status, each.opened ? 0 : 1);
		std::optional<json> tap = tap_of_printed_id(run.out);
		if (!each.opened) {
			json document = json::parse(run.out.substr(id.size() + 1), nullptr, false);
			ASSERT_TRUE(document.is_object()) << run.out;
			for (const json &host_tap : document.at("host_taps"))
				if (std::to_string(host_tap.at("id").get<unsigned>()) == id)
					tap = host_tap;
			ASSERT_TRUE(tap.has_value()) << run.out;
			EXPECT_EQ(*tap, json({{"kind", "cgroup_skb"}, {"name", ""}, {"id", std::stoul(id)},
			                      {"attach", "cgroup " + group + " egress"}, {"map_types", nullptr},
			                      {"traffic", true}}));
			return;
		}
		ASSERT_TRUE(tap.has_value()) << run.out;
		EXPECT_EQ(tap->at("attach"), "cgroup " + group + " egress");
		EXPECT_EQ(tap->at("traffic"), true);
	};
	for (const failure_case &each : cases) {
		SCOPED_TRACE(std::string(each.program) + " " + each.injected);
		std::string group = cgroup + "-" + std::to_string(&each - cases);
		check(each, group);
		rmdir(group.c_str());
	}
}

// A cgroup that cannot be opened or asked for its programs, or a sockmap
// that cannot be asked, is said on standard error (its name escaped), once
// for each kind with how many more, and costs only itself: the programs seen
// elsewhere are still listed, the run's status is 1, the metrics say the
// survey incomplete and the check is no OK. A cgroup under one not opened is
// not reached, so not said; an sk_skb program whose map cannot be asked is
// found nowhere. The count program sits on the test's cgroup with no link,
// so every cgroup is asked; the sk_skb one on a sockmap, with none either.
TEST_F(HostTaps, ACgroupOrSockmapThatCannotBeAskedIsSaidAndTheRestListed)
{
	struct part_case {
		const char *injected; // sh words
		std::string said;     // with @ for the test's cgroup, # for the map's id
		const char *checked;  // what the check line names of it
		const char *sockmap;  // the sk_skb tap's attach
	};
	const std::string esc = "\x1b";
	const part_case cases[] = {
		{"", "", "", "sockmap map # stream_verdict"},
		{"INJECT_OPEN_REFUSED=sw-hidden-a:13",
		 "sniffwatch: cgroup @/sw-hidden-a cannot be read (open: Permission denied)\n",
		 "1 part not read (sniffwatch: cgroup @/sw-hidden-a cannot be read (open: Permission denied))",
		 "sockmap map # stream_verdict"},
		{"INJECT_BPF_QUERY_REFUSED='sw-hidden-b*:1'",
		 "sniffwatch: cgroup @/sw-hidden-a/sw-hidden-b\\x1b cannot be read (BPF_PROG_QUERY: Operation not permitted)\n",
		 "1 part not read (sniffwatch: cgroup @/sw-hidden-a/sw-hidden-b\\\\x1b cannot be read", "sockmap map # stream_verdict"},
		{"INJECT_BPF_QUERY_REFUSED='sw-hidden-*:1'",
		 "sniffwatch: cgroup @/sw-hidden-a cannot be read (BPF_PROG_QUERY: Operation not permitted) (and 1 more like it)\n",
		 "2 parts not read (sniffwatch: cgroup @/sw-hidden-a cannot be read", "sockmap map # stream_verdict"},
		{"INJECT_BPF_QUERY_REFUSED='anon_inode:bpf-map:1'",
		 "sniffwatch: BPF map # cannot be read (BPF_PROG_QUERY: Operation not permitted)\n",
		 "1 part not read (sniffwatch: BPF map # cannot be read (BPF_PROG_QUERY: Operation not permitted))", "not found"},
	};
	auto filled = [](std::string text, const std::string &group, const std::string &map) {
		for (size_t at; (at = text.find('@')) != std::string::npos;)
			text.replace(at, 1, group);
		for (size_t at; (at = text.find('#')) != std::string::npos;)
			text.replace(at, 1, map);
		return text;
	};
	for (const part_case &each : cases) {
		SCOPED_TRACE(each.injected);
		std::string group = cgroup + "-" + std::to_string(&each - cases), ids = scratch_path("ids"),
		            metrics = scratch_path("metrics"), check = scratch_path("check");
		const std::string preload = "env LD_PRELOAD='" INJECT_LIBRARY_PATH "' " + std::string(each.injected);
		tool_result run = run_as_root_with_processes(
			"mount -t bpf bpf /sys/fs/bpf\ncg='" + group + "'\n"
			"mkdir \"$cg\" \"$cg/sw-hidden-a\" \"$cg/sw-hidden-a/sw-hidden-b" + esc + "\"\n"
			"bpftool prog load '" + programs + "/host_cgroup_count.o' /sys/fs/bpf/count\n"
			"bpftool cgroup attach \"$cg\" egress pinned /sys/fs/bpf/count\n"
			"bpftool prog load '" + programs + "/host_sk_skb.o' /sys/fs/bpf/skb\n"
			"bpftool map create /sys/fs/bpf/sm type sockmap key 4 value 4 entries 4 name hosttap_sm\n"
			"bpftool prog attach pinned /sys/fs/bpf/skb stream_verdict pinned /sys/fs/bpf/sm\n",
			{"/bin/sh", "-c",
			 "{ bpftool -j prog show pinned /sys/fs/bpf/count && bpftool -j prog show pinned /sys/fs/bpf/skb &&\n"
			 "  bpftool -j map show pinned /sys/fs/bpf/sm; } >\"$2\" || exit 1\n" +
			         preload + " \"$1\" -m >\"$3\" 2>/dev/null\n" + preload + " '" CHECK_SNIFFWATCH_PATH
			         "' -p \"$1\" >\"$4\" 2>/dev/null\necho $? >>\"$4\"\n" + preload + " \"$1\" -j",
			 "sh", SNIFFWATCH_PATH, ids, metrics, check});
		std::string listed = read_file(ids), exposition = read_file(metrics), said = read_file(check);
		for (const std::string &path : {ids, metrics, check})
			unlink(path.c_str());
		rmdir((group + "/sw-hidden-a/sw-hidden-b" + esc).c_str());
		rmdir((group + "/sw-hidden-a").c_str());
		rmdir(group.c_str());

		std::vector<json> objects;
		for (size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1)
			objects.push_back(json::parse(listed.substr(start, end - start), nullptr, false));
		ASSERT_EQ(objects.size(), 3u) << listed;
		ASSERT_TRUE(objects[0].is_object() && objects[1].is_object() && objects[2].is_object()) << listed;
		const std::string map = std::to_string(objects[2].at("id").get<unsigned>());
		const bool refused = !each.said.empty();
		EXPECT_EQ(run.err, filled(each.said, group, map));
		EXPECT_EQ(run.status, refused ? 1 : 0);
		json document = json::parse(run.out, nullptr, false);
		ASSERT_TRUE(document.is_object()) << run.out;
		const std::set<unsigned> own{objects[0].at("id").get<unsigned>(), objects[1].at("id").get<unsigned>()};
		EXPECT_EQ(json(ours(document.at("host_taps"), "name", &own)),
		          json({{"hosttap_count", {{"kind", "cgroup_skb"}, {"name", "hosttap_count"}, {"id", objects[0].at("id")},
		                                   {"attach", "cgroup " + group + " egress"}, {"map_types", {"hash"}},
		                                   {"traffic", false}}},
		                {"hosttap_skb", {{"kind", "sk_skb"}, {"name", "hosttap_skb"}, {"id", objects[1].at("id")},
		                                 {"attach", filled(each.sockmap, group, map)}, {"map_types", json::array()},
		                                 {"traffic", false}}}}))
			<< run.out;
		EXPECT_NE(exposition.find(std::string("\nsniffwatch_survey_complete ") + (refused ? "0" : "1") + "\n"),
		          std::string::npos) << exposition;
		if (!refused)
			continue;
		// Other runs on the host may load programs that hand packets on
		// meanwhile: the check is then CRITICAL, and incomplete still.
		size_t end = said.find('\n');
		ASSERT_NE(end, std::string::npos) << said;
		std::string status = said.substr(end + 1);
		EXPECT_TRUE(status == "1\n" || status == "2\n") << said;
		EXPECT_EQ(said.rfind(status == "1\n" ? "SNIFFWATCH WARNING - no capture seen, but the survey is incomplete: "
		                                     : "SNIFFWATCH CRITICAL - ",
		                     0),
		          0u) << said;
		EXPECT_NE(said.find("incomplete: " + filled(each.checked, group, map)), std::string::npos) << said;
	}
}

// The kernel lists a link's id before its attachment settles, and opening
// it answers EAGAIN till then: a link not made yet, left out with nothing
// said, its program counted as one of no link.
TEST_F(HostTaps, ALinkStillBeingMadeIsLeftOut)
{
	const std::string attach = BPF_ATTACH_PATH;
	tool_result run = run_as_root_with_processes(
		"mount -t bpf bpf /sys/fs/bpf\n"
		"[ -e /sys/kernel/tracing/events ] || mount -t tracefs tracefs /sys/kernel/tracing\n"
		"bpftool prog load '" + programs + "/host_trace_rx.o' /sys/fs/bpf/rx\n"
		"'" + attach + "' tracepoint /sys/fs/bpf/rx net/netif_receive_skb /sys/fs/bpf/rx_link\n",
		{"/bin/sh", "-c",
		 "id=$(bpftool -j prog show pinned /sys/fs/bpf/rx | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\n"
		 "link=$(bpftool -j link show pinned /sys/fs/bpf/rx_link | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\n"
		 "[ -n \"$id\" ] && [ -n \"$link\" ] && echo \"$id\" &&\n"
		 "LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_BPF_LINK_UNSETTLED=$link \"$1\" -j",
		 "sh", SNIFFWATCH_PATH});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	std::optional<json> tap = tap_of_printed_id(run.out);
	ASSERT_TRUE(tap.has_value()) << run.out;
	EXPECT_EQ(tap->at("attach"), "not found");
	EXPECT_EQ(tap->at("traffic"), true);
}

// Without the kernel's types no tracepoint can be told from one handed a
// packet: said once, and the scheduler's program, with its ring buffer,
// counts as a tap, where with them it is none.
TEST_F(HostTaps, WithoutTheKernelsTypesATracingProgramCountsAsHandedPackets)
{
	struct types_case {
		const char *injected;
		const char *said;
		bool listed;
	};
	const types_case cases[] = {
		{"", "", false},
		{"INJECT_OPEN_REFUSED=vmlinux:13",
		 "sniffwatch: kernel types cannot be read (/sys/kernel/btf/vmlinux: Permission denied); tracing programs "
		 "count as handed packets\n",
		 true},
	};
	const std::string attach = BPF_ATTACH_PATH;
	for (const types_case &each : cases) {
		SCOPED_TRACE(each.injected);
		tool_result run = run_as_root_with_processes(
			"mount -t bpf bpf /sys/fs/bpf\n"
			"[ -e /sys/kernel/tracing/events ] || mount -t tracefs tracefs /sys/kernel/tracing\n"
			"bpftool prog load '" + programs + "/host_trace_sched.o' /sys/fs/bpf/sched\n"
			"'" + attach + "' tracepoint /sys/fs/bpf/sched sched/sched_switch /sys/fs/bpf/sched_link\n",
			{"/bin/sh", "-c",
			 "id=$(bpftool -j prog show pinned /sys/fs/bpf/sched | sed -n 's/^{\"id\":\\([0-9]*\\),.*/\\1/p')\n"
			 "[ -n \"$id\" ] && echo \"$id\" && env LD_PRELOAD='" INJECT_LIBRARY_PATH "' " +
			         std::string(each.injected) + " \"$1\" -j",
			 "sh", SNIFFWATCH_PATH});
		EXPECT_EQ(run.err, each.said);
		ASSERT_EQ(run.status, 0);
		std::optional<json> tap = tap_of_printed_id(run.out);
		ASSERT_EQ(tap.has_value(), each.listed) << run.out;
		if (!tap)
			continue;
		EXPECT_EQ(tap->at("attach"), "tracepoint sched_switch");
		EXPECT_EQ(tap->at("traffic"), true);
	}
}

// The ids of the programs of a type named hosttap_ that one bpftool list
// has and an earlier one had not: those the test's own commands loaded in
// between, whatever other runs on the host load meanwhile.
std::map<unsigned, json> loaded_between(const json &before, const json &after)
{
	std::set<unsigned> earlier;
	for (const json &program : before)
		earlier.insert(program.at("id").get<unsigned>());
	std::map<unsigned, json> found;
	for (const json &program : after)
		if (!earlier.count(program.at("id").get<unsigned>()) && program.contains("name") &&
		    program.at("name").get<std::string>().rfind("hosttap_", 0) == 0)
			found[program.at("id").get<unsigned>()] = program;
	return found;
}

// Lightweight-tunnel programs are held by routes, which name them only by
// the name they were given (iproute2's "FILE:[SECTION]"): each tap names the
// routes of its hook in the namespace as ip route shows them, with how many
// programs of the host share the hook (each route loads a program of its
// own), so the two IPv4 routes' in-programs list both routes, and the IPv6
// route's and a nexthop object's xmit programs both of theirs.
TEST_F(HostTaps, LightweightTunnelProgramsNameTheirRoutesAsIpRouteShowsThem)
{
	const std::string object = programs + "/host_lwt.o";
	std::string before = scratch_path("before"), after = scratch_path("after"), routes = scratch_path("routes"),
	            routes6 = scratch_path("routes6"), tool = scratch_path("tool"), refused = scratch_path("refused"),
	            unnamed = scratch_path("unnamed");
	tool_result run = run_as_root_with_processes(
		"ip link set lo up\n"
		"bpftool -j prog show >'" + before + "'\n"
		"ip route add 10.9.0.0/24 encap bpf in obj '" + object + "' section lwt_in dev lo\n"
		"ip route add 10.8.0.0/16 encap bpf in obj '" + object + "' section lwt_in dev lo table 100\n"
		"ip -6 route add 2001:db8::/64 encap bpf xmit obj '" + object + "' section lwt_xmit dev lo\n"
		// A route through a nexthop object, whose encap the route's dump shows.
		"ip nexthop add id 10 encap bpf xmit obj '" + object + "' section lwt_xmit dev lo\n"
		"ip route add 10.7.0.0/24 nhid 10\n",
		{"/bin/sh", "-c",
		 "\"$1\" -j >\"$2\" && bpftool -j prog show >\"$3\" && ip -4 -j route show table all >\"$4\" && "
		 "ip -j -6 route show table all >\"$5\" || exit 1\n"
		 // The routes refused: said, the run incomplete, the hooks unnamed.
		 "env LD_PRELOAD='" INJECT_LIBRARY_PATH "' INJECT_NETLINK_REFUSE=26:*:1 \"$1\" -j >\"$7\" 2>\"$6\"\n"
		 "echo $? >>\"$6\"",
		 "sh", SNIFFWATCH_PATH, tool, after, routes, routes6, refused, unnamed});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	json document = json::parse(read_file(tool), nullptr, false), prog_list = json::parse(read_file(after), nullptr, false);
	ASSERT_TRUE(document.is_object() && prog_list.is_array()) << read_file(tool);
	std::map<unsigned, json> ours = loaded_between(json::parse(read_file(before)), prog_list);
	ASSERT_EQ(ours.size(), 4u) << read_file(after);
	std::map<std::string, size_t> sharing; // type -> the host's programs of it
	for (const json &program : prog_list)
		sharing[program.at("type")]++;

	// What ip route shows: each route of a hook, with its table.
	const std::string netns = document.at("namespaces").at(0).at("netns");
	std::map<std::string, std::string> named; // hook -> its routes, as the tool writes them
	for (const std::string &path : {routes, routes6})
		for (const json &route : json::parse(read_file(path)))
			for (const char *hook : {"in", "out", "xmit"})
				if (route.value("encap", "") == "bpf" && route.contains(hook)) {
					std::string &text = named[hook];
					text += (text.empty() ? ": " : "; ") + route.at("dst").get<std::string>() + " table " +
					        route.value("table", "main") + " netns " + netns;
				}
	EXPECT_EQ(named.size(), 2u) << read_file(routes) << read_file(routes6);

	std::map<unsigned, json> taps;
	for (const json &tap : document.at("host_taps"))
		if (ours.count(tap.at("id").get<unsigned>()))
			taps[tap.at("id").get<unsigned>()] = tap;
	ASSERT_EQ(taps.size(), 4u) << read_file(tool);
	auto hook_of = [&sharing](const json &program) {
		bool in = program.at("type") == "lwt_in";
		size_t programs = sharing[program.at("type")];
		return std::string(in ? "in" : "xmit") +
		       (programs > 1 ? ", one of " + std::to_string(programs) + " programs" : std::string());
	};
	for (const auto &[id, program] : ours) {
		bool in = program.at("type") == "lwt_in";
		std::string attach = "routes, " + hook_of(program) + named[in ? "in" : "xmit"];
		EXPECT_EQ(taps[id], json({{"kind", "lwt"}, {"name", program.at("name")}, {"id", id}, {"attach", attach},
		                          {"map_types", in ? json::array({"ringbuf"}) : json::array()}, {"traffic", in}}))
			<< read_file(tool);
	}
	EXPECT_EQ(read_file(refused), "netlink: RTM_GETROUTE in netns " + netns + ": Operation not permitted\n1\n");
	json without = json::parse(read_file(unnamed), nullptr, false);
	ASSERT_TRUE(without.is_object()) << read_file(unnamed);
	size_t unnamed_taps = 0;
	for (const json &tap : without.at("host_taps")) {
		auto program = ours.find(tap.at("id").get<unsigned>());
		if (program == ours.end() || program->second.at("type") != "lwt_xmit")
			continue;
		unnamed_taps++;
		EXPECT_EQ(tap.at("attach"), "routes, " + hook_of(program->second) + ": routes not read");
	}
	EXPECT_EQ(unnamed_taps, 2u) << read_file(unnamed);
	for (const std::string &path : {before, after, routes, routes6, tool, refused, unnamed})
		unlink(path.c_str());
}

// A socket filter put on a UDP socket with SO_ATTACH_BPF, its descriptor
// closed: no dump of sockets names the socket that holds it, so it is the
// host's, at "socket", and as its ring buffer can carry packets away, a
// capture for the check.
TEST_F(HostTaps, ASocketFilterOnAnotherSocketIsTheHosts)
{
	const std::string attach = BPF_ATTACH_PATH;
	std::string shown = scratch_path("shown"), check = scratch_path("check");
	tool_result run = run_as_root_with_processes(
		"mount -t bpf bpf /sys/fs/bpf\nmount -t tmpfs tmpfs /run\n"
		"bpftool prog load '" + programs + "/host_socket.o' /sys/fs/bpf/sock\n"
		"mkfifo /run/ready\n"
		"'" + attach + "' socket /sys/fs/bpf/sock >/run/ready &\n"
		"read ready </run/ready; [ \"$ready\" = ready ]\n",
		{"/bin/sh", "-c",
		 "bpftool -j prog show pinned /sys/fs/bpf/sock >\"$2\" && \"$1\" -j || exit 1\n"
		 "'" CHECK_SNIFFWATCH_PATH "' -p \"$1\" >\"$3\"; exit 0",
		 "sh", SNIFFWATCH_PATH, shown, check});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	json document = json::parse(run.out, nullptr, false), program = json::parse(read_file(shown), nullptr, false);
	ASSERT_TRUE(document.is_object() && program.is_object()) << run.out << read_file(shown);
	EXPECT_EQ(program.at("type"), "socket_filter");
	json found;
	for (const json &tap : document.at("host_taps"))
		if (tap.at("id") == program.at("id"))
			found = tap;
	EXPECT_EQ(found, json({{"kind", "socket_filter"}, {"name", "hosttap_sock"}, {"id", program.at("id")},
	                       {"attach", "socket"}, {"map_types", {"ringbuf"}}, {"traffic", true}}))
		<< run.out;
	EXPECT_TRUE(matches_schema(run.out, "survey"));
	std::string said = read_file(check);
	EXPECT_EQ(said.rfind("SNIFFWATCH CRITICAL - capture: host (", 0), 0u) << said;
	EXPECT_NE(said.find("socket_filter program \"hosttap_sock\""), std::string::npos) << said;
	unlink(shown.c_str());
	unlink(check.c_str());
}

// The tcx hooks are asked only of links the host's lists say may hold a
// program: on a host with none (its lists emptied), no link is asked, however
// many it has. The lists are answered in the tool, so the kernel sees no
// request of BPF at all.
TEST_F(HostTaps, NoLinkIsAskedForTcxProgramsOnAHostWithoutAny)
{
	std::string trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		"ip link add va type veth peer name vb\nip link add vc type veth peer name vd\n",
		{"/bin/sh", "-c",
		 "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -qq -e trace=bpf -o \"$2\" "
		 "-E LD_PRELOAD='" INJECT_LIBRARY_PATH "' -E INJECT_BPF_NONE=1 \"$1\" -a",
		 "sh", SNIFFWATCH_PATH, trace});
	EXPECT_EQ(run.err, "");
	ASSERT_EQ(run.status, 0);
	EXPECT_NE(run.out.find("va : "), std::string::npos) << run.out;
	std::string calls = read_file(trace);
	unlink(trace.c_str());
	EXPECT_EQ(calls.find("bpf("), std::string::npos) << calls;
}

// Without real root the lists cannot be read: said once, nothing listed,
// the status kept; the tcx hooks, which only real root may ask, not asked.
TEST_F(HostTaps, WithoutRealRootSaysSoOnce)
{
	const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups \"$1\"";
	std::string trace = scratch_path("trace");
	tool_result run = run_as_root_with_processes(
		"cg='" + cgroup + "'\nmkdir \"$cg\"\nmount -t bpf bpf /sys/fs/bpf\n"
		"bpftool prog load '" + programs + "/host_cgroup_ring.o' /sys/fs/bpf/ring type cgroup/skb\n"
		"bpftool cgroup attach \"$cg\" ingress pinned /sys/fs/bpf/ring\n"
		"ip link add va type veth peer name vb\n",
		{"/bin/sh", "-c",
		 as_nobody + " -a && " + as_nobody + " -j && \n"
		 // LeakSanitizer cannot run under a tracer.
		 "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -qq -e trace=bpf -o \"$2\" " + as_nobody +
		         " -a >/dev/null",
		 "sh", SNIFFWATCH_PATH, trace});
	const std::string nft = "sniffwatch: netfilter rules cannot be read (NFT_MSG_GETRULE: Operation not permitted)\n";
	const std::string once = bpf_unsurveyed_line + nft;
	EXPECT_EQ(run.err, once + once + once);
	ASSERT_EQ(run.status, 0);
	EXPECT_EQ(run.out.find("host:"), std::string::npos) << run.out;
	EXPECT_NE(run.out.find("\"host_taps\": [], "), std::string::npos) << run.out;
	// The one refused list, and no question of a link.
	std::string calls = read_file(trace);
	EXPECT_NE(calls.find("BPF_PROG_GET_NEXT_ID"), std::string::npos) << calls;
	EXPECT_EQ(calls.find("BPF_PROG_QUERY"), std::string::npos) << calls;
	unlink(trace.c_str());
}

} // namespace
