// Names from outside, as the survey writes them in text and in JSON.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_escape.h"

namespace {

std::string written(void (*write)(FILE *, std::string_view), const std::string &name)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	if (out == nullptr) {
		ADD_FAILURE() << "open_memstream failed";
		return "";
	}
	write(out, name);
	fclose(out);
	std::string result(text, size);
	free(text);
	return result;
}

struct escape_case {
	const char *what;
	std::string name;
	std::string text;
	std::string json;
};
void PrintTo(const escape_case &c, std::ostream *os) { *os << c.what; }

class Escape : public testing::TestWithParam<escape_case> {};

TEST_P(Escape, NoNameCanAddALineOrASequence)
{
	const escape_case &c = GetParam();
	EXPECT_EQ(written(write_text_name, c.name), c.text);
	std::string json = written(write_json_string, c.name);
	EXPECT_EQ(json, c.json);
	// Whatever the bytes, a JSON parser takes it as one string.
	nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
	EXPECT_TRUE(parsed.is_string()) << json;
}

INSTANTIATE_TEST_SUITE_P(Names, Escape, testing::Values(
	escape_case{"plain", "eth0", "eth0", R"("eth0")"},
	escape_case{"empty", "", "", R"("")"},
	escape_case{"newline and tab", "a\nb\tc", R"(a\nb\tc)", R"("a\nb\tc")"},
	escape_case{"backslash", "a\\b", R"(a\\b)", R"("a\\b")"},
	escape_case{"quote", "a\"b", "a\"b", R"("a\"b")"},
	escape_case{"terminal escape", "\033[2J", R"(\x1b[2J)", R"("\u001b[2J")"},
	escape_case{"carriage return and other controls", "\r\001\037\177", R"(\x0d\x01\x1f\x7f)",
	            R"("\r\u0001\u001f\u007f")"},
	escape_case{"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d",
	            "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d",
	            "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x8d\""},
	escape_case{"stray bytes as their code points", "\x80\xff", "\x80\xff", R"("\u0080\u00ff")"},
	escape_case{"sequence cut short", "\xc3", "\xc3", R"("\u00c3")"},
	escape_case{"overlong slash", "\xc0\xaf", "\xc0\xaf", R"("\u00c0\u00af")"},
	escape_case{"surrogate", "\xed\xa0\x80", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
	escape_case{"past U+10FFFF", "\xf4\x90\x80\x80", "\xf4\x90\x80\x80",
	            R"("\u00f4\u0090\u0080\u0080")"},
	escape_case{"lead byte then ASCII", "\xe2x", "\xe2x", R"("\u00e2x")"}),
	[](const testing::TestParamInfo<escape_case> &info) {
		std::string name;
		for (const char *p = info.param.what; *p; p++)
			name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
		return name;
	});

struct label_case {
	const char *what;
	std::string name;
	std::string label;
};
void PrintTo(const label_case &c, std::ostream *os) { *os << c.what; }

class LabelEscape : public testing::TestWithParam<label_case> {};

// The exposition format has three escapes and wants UTF-8; anything else
// would end the line or make the collector drop the whole file.
TEST_P(LabelEscape, NoNameCanEndTheValueOrTheLine)
{
	EXPECT_EQ(written(write_label_value, GetParam().name), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Names, LabelEscape, testing::Values(
	label_case{"plain", "eth0", R"("eth0")"},
	label_case{"empty", "", R"("")"},
	label_case{"quote backslash newline", "a\"b\\c\nd", R"("a\"b\\c\nd")"},
	label_case{"escape-like text", "\\n", R"("\\n")"},
	label_case{"other controls kept", "\t\r\033", "\"\t\r\033\""},
	label_case{"valid UTF-8 kept", "caf\xc3\xa9 \xf0\x9f\x90\x8d", "\"caf\xc3\xa9 \xf0\x9f\x90\x8d\""},
	label_case{"stray bytes as their code points", "\x80\xff\xc3", "\"\xc2\x80\xc3\xbf\xc3\x83\""},
	label_case{"surrogate", "\xed\xa0\x80", "\"\xc3\xad\xc2\xa0\xc2\x80\""}),
	[](const testing::TestParamInfo<label_case> &info) {
		std::string name;
		for (const char *p = info.param.what; *p; p++)
			name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
		return name;
	});

} // namespace
