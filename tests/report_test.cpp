// The status line for one record, over hand-made records.
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "command_line.h"
#include "status_report.h"

namespace {

// Every byte that the name does not use is set, so a report that reads past
// the name's NUL or looks at more than one flag shows it.
ifreq record(const char *name, unsigned short flags)
{
	ifreq r;
	memset(&r, 0xff, sizeof r);
	strcpy(r.ifr_name, name);
	r.ifr_flags = static_cast<short>(flags);
	return r;
}

std::string report_of(const ifreq &r)
{
	fflush(stdout);
	FILE *capture = tmpfile();
	if (capture == nullptr) {
		ADD_FAILURE() << "tmpfile failed";
		return "";
	}
	int saved = dup(STDOUT_FILENO);
	dup2(fileno(capture), STDOUT_FILENO);
	report_interface(r);
	fflush(stdout);
	dup2(saved, STDOUT_FILENO);
	close(saved);

	std::string text;
	rewind(capture);
	int c;
	while ((c = getc(capture)) != EOF)
		text += static_cast<char>(c);
	fclose(capture);
	return text;
}

constexpr unsigned short all_but_promisc = 0xffff & ~IFF_PROMISC;

struct report_case {
	int quiet;
	const char *name;
	unsigned short flags;
	const char *line;
};

TEST(ReportInterface, LineFollowsQuietFlagAndPromiscBit)
{
	const report_case cases[] = {
		{0, "eth0", IFF_PROMISC, "eth0 : Promiscuous mode detected.\n"},
		{0, "eth0", 0, "eth0 : Not in promiscuous mode.\n"},
		{1, "eth0", IFF_PROMISC, "eth0\n"},
		{1, "eth0", 0, ""},
		{0, "lo", all_but_promisc, "lo : Not in promiscuous mode.\n"},
		{1, "lo", all_but_promisc, ""},
		{0, "eth0:1", IFF_PROMISC | IFF_UP | IFF_RUNNING, "eth0:1 : Promiscuous mode detected.\n"},
		{0, "abcdefghijklmno", IFF_PROMISC, "abcdefghijklmno : Promiscuous mode detected.\n"},
		{1, "abcdefghijklmno", 0xffff, "abcdefghijklmno\n"},
		{0, "abcdefghijklmno", all_but_promisc, "abcdefghijklmno : Not in promiscuous mode.\n"},
	};
	for (const report_case &c : cases) {
		quiet_mode = c.quiet;
		EXPECT_EQ(report_of(record(c.name, c.flags)), c.line)
			<< "quiet " << c.quiet << ", name " << c.name << ", flags 0x" << std::hex << c.flags;
	}
	quiet_mode = 0;
}

} // namespace
