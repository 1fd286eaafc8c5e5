// The README's examples of output, against the real tool on the host they
// describe: what changes from run to run (socket inodes, the namespace's
// inode, the survey's duration, whether BPF programs were read) made alike on both sides, and the rest
// compared line for line, so that a README that falls behind the tool fails.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

std::string readme()
{
	std::ifstream file(README_PATH);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// The indented block that follows the line "    PROMPT" in the README,
// without its indentation, one line each.
std::string example_after(const std::string &text, const std::string &prompt)
{
	std::istringstream lines(text);
	std::string block, indent;
	bool in_block = false;
	for (std::string line; std::getline(lines, line);) {
		if (!in_block) {
			size_t at = line.find(prompt);
			if (at != std::string::npos && at > 0 && line.find_first_not_of(' ') == at &&
			    line.size() == at + prompt.size()) {
				in_block = true;
				indent = line.substr(0, at);
			}
			continue;
		}
		if (line.rfind(indent, 0) != 0 || line.size() == indent.size())
			break;
		block += line.substr(indent.size()) + "\n";
	}
	return block;
}

// Each run of digits (and points) right after prefix as N.
std::string numbers_after(const std::string &text, const std::string &prefix)
{
	std::string out;
	size_t at = 0;
	for (size_t found; (found = text.find(prefix, at)) != std::string::npos;) {
		size_t end = found + prefix.size();
		out.append(text, at, end - at);
		size_t digits = text.find_first_not_of("0123456789.", end);
		if (digits == std::string::npos)
			digits = text.size();
		if (digits > end)
			out += 'N';
		at = digits;
	}
	return out + text.substr(at);
}

std::string normalized(const std::string &text)
{
	// Only real root reads the host's BPF programs, and the tests run as
	// root of a user namespace.
	return numbers_after(numbers_after(numbers_after(numbers_after(text, "inode "), "net:["),
	                                   "sniffwatch_scrape_duration_seconds "),
	                     "sniffwatch_bpf_programs_surveyed ");
}

// The namespace of the README's survey examples: va with the flag, a
// DHCP client's listener and tcpdump -p with a filter on it; a capture
// program holding vb promiscuous.
const char example_host[] = "hold() { '" PROMISC_HOLDER_PATH "' \"$@\" >/dev/null; }\n"
                            "ip link add va type veth peer name vb\nip link set va up\nip link set vb up\n"
                            "ip link set va promisc on\n"
                            "hold -p 17 -e 0x0800 -f dhcp -B va dhclient\n"
                            "hold -p 10 -e 3 -B vb capture vb\n"
                            "hold -p 31 -e 3 -f dns -B va tcpdump\n";

class ReadmeExamples : public ProcessHostTest {};

TEST_F(ReadmeExamples, AreWhatTheToolWrites)
{
	const std::string text = readme();
	for (const std::vector<std::string> &args :
	     {std::vector<std::string>{"-a"}, std::vector<std::string>{"-q", "-a"}, std::vector<std::string>{"-m"}}) {
		std::string prompt = "# sniffwatch";
		for (const std::string &arg : args)
			prompt += " " + arg;
		std::string example = example_after(text, prompt);
		ASSERT_FALSE(example.empty()) << "no example after \"" << prompt << "\" in the README";
		tool_result run = run_with_processes(example_host, sniffwatch(args));
		EXPECT_EQ(run.status, 0) << run.err;
		EXPECT_EQ(normalized(example), normalized(run.out)) << prompt;
	}
}

// The prose before the metrics example counts its gauges.
TEST(ReadmeMetrics, CountsItsGauges)
{
	const std::string text = readme();
	std::string example = example_after(text, "# sniffwatch -m");
	size_t gauges = 0;
	for (size_t at = 0; (at = example.find("# TYPE ", at)) != std::string::npos; at++)
		gauges++;
	const char *words[] = {"", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten"};
	ASSERT_LT(gauges, std::size(words));
	EXPECT_NE(text.find(std::string(words[gauges]) + " gauges each under"), std::string::npos)
		<< gauges << " gauges in the example";
}

} // namespace
