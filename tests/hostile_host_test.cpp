// The real binary on hosts that their other users made hostile: what an
// unprivileged user or a careless administrator can put in the tool's way,
// and that it must survey past, in throwaway namespaces.
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_run.h"

namespace {

using nlohmann::json;

const std::string long_names = link_of_long_names("a0");

// Whether out has a line that starts with start, holds within and ends with end.
bool has_line(const std::string &out, const std::string &start, const std::string &within,
              const std::string &end)
{
	size_t at = 0;
	for (size_t line_end; (line_end = out.find('\n', at)) != std::string::npos; at = line_end + 1) {
		std::string line = out.substr(at, line_end - at);
		if (line.rfind(start, 0) == 0 && line.find(within) != std::string::npos &&
		    line.size() >= end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
			return true;
	}
	return false;
}

// Whether some object within document is link name, promiscuous or not as said.
bool has_link(const json &document, const std::string &name, bool promiscuous)
{
	if (document.is_object() && document.value("ifname", "") == name &&
	    document.value("promiscuous", !promiscuous) == promiscuous)
		return true;
	if (document.is_structured())
		for (const json &item : document)
			if (has_link(item, name, promiscuous))
				return true;
	return false;
}

enum class answer { text, json, metrics };

struct long_names_case {
	const char *what;
	std::vector<std::string> args;
	answer form;
	bool every_netns; // a0 in a namespace of its own, made by an unprivileged user
};
void PrintTo(const long_names_case &c, std::ostream *os) { *os << c.what; }

class LongNames : public ProcessHostTest, public testing::WithParamInterface<long_names_case> {};

// The link of long names does not hide va, promiscuous beside it or in
// another namespace; a0 itself is reported too. Made first, a0 shares the
// dump's first read with lo, more than 64 KiB in all.
TEST_P(LongNames, HideNoOtherLink)
{
	const long_names_case &c = GetParam();
	std::string setup = "ip link add va type veth peer name vb\nip link set va promisc on\n";
	tool_result run{};
	if (c.every_netns) {
		REQUIRE_CAPABILITY(geteuid() == 0, "needs root, to survey every namespace");
		// The user's namespace, kept by a sleeper once its links are made.
		setup = "mount -t tmpfs tmpfs /run\nip netns add blue\n"
		        "ip netns exec blue sh -c '" + setup + "'\n"
		        "cat >/run/names <<'EOF'\n" + long_names + "echo made\nexec sleep 1000\nEOF\n"
		        "setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user --map-root-user "
		        "--net sh /run/names >/run/made &\n"
		        "tries=0; until grep -q made /run/made || [ $tries -gt 500 ]; do\n"
		        "\ttries=$((tries + 1)); sleep 0.02; done\ngrep -q made /run/made\n";
		run = run_as_root_with_processes(setup, sniffwatch(c.args));
	} else {
		run = run_with_processes(long_names + setup, sniffwatch(c.args));
	}
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
	switch (c.form) {
	case answer::text:
		EXPECT_NE(run.out.find("\nva : Promiscuous mode detected.\n"), std::string::npos) << run.out;
		EXPECT_NE(run.out.find("\na0 : Not in promiscuous mode.\n"), std::string::npos) << run.out;
		break;
	case answer::json: {
		json document = json::parse(run.out, nullptr, false);
		ASSERT_FALSE(document.is_discarded()) << run.out;
		EXPECT_TRUE(has_link(document, "va", true)) << run.out;
		EXPECT_TRUE(has_link(document, "a0", false)) << run.out;
		break;
	}
	case answer::metrics:
		EXPECT_TRUE(has_line(run.out, "sniffwatch_link_promiscuous{", "ifname=\"va\"", "} 1")) << run.out;
		EXPECT_TRUE(has_line(run.out, "sniffwatch_link_promiscuous{", "ifname=\"a0\"", "} 0")) << run.out;
		EXPECT_TRUE(has_line(run.out, "sniffwatch_scrape_duration_seconds ", "", "")) << run.out;
		break;
	}
}

INSTANTIATE_TEST_SUITE_P(Surveys, LongNames, testing::Values(
	long_names_case{"every link", {"-a"}, answer::text, false},
	long_names_case{"json", {"-j"}, answer::json, false},
	long_names_case{"metrics", {"-m"}, answer::metrics, false},
	long_names_case{"every namespace", {"-n"}, answer::text, true},
	long_names_case{"every namespace as json", {"-n", "-j"}, answer::json, true},
	long_names_case{"every namespace as metrics", {"-m", "-n"}, answer::metrics, true}),
	case_name<long_names_case>);

} // namespace
