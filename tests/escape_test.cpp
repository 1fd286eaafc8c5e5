// Names from outside, as the survey writes them in text and in JSON.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "output_escape.h"

namespace {

// Runs one of the writers on a name against an in-memory stream and returns the exact bytes it
// produced, so each test compares whole output, including any quotes the writer adds.
std::string written(void (*write)(FILE *, std::string_view), const std::string &name)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	if (out == nullptr) {
		// ADD_FAILURE rather than an ASSERT_ macro, which returns without a value and so cannot be
		// used in a function that returns a string.
		ADD_FAILURE() << "open_memstream failed";
		return "";
	}
	write(out, name);
	// The stream sets text and size only on a flush or close, so neither may be read before this;
	// the buffer outlives the stream and is freed below, once copied.
	fclose(out);
	std::string result(text, size);
	free(text);
	return result;
}

// One name with its expected form from both writers. The label in what becomes part of the test's
// name, so it must stay unique within the table even after its punctuation is replaced.
struct escape_case {
	const char *what;
	std::string name;
	std::string text;
	std::string json;
};
// GoogleTest finds this through the type's namespace and prints the label on a failure, in place
// of a dump of the struct.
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
	// With exceptions turned off, bad JSON gives a discarded value, for which is_string() is
	// false, so it fails here instead of throwing.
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
	escape_case{"stray bytes", "\x80\xff", R"(\x80\xff)", R"("\u0080\u00ff")"},
	escape_case{"sequence cut short", "\xc3", R"(\xc3)", R"("\u00c3")"},
	escape_case{"overlong slash", "\xc0\xaf", R"(\xc0\xaf)", R"("\u00c0\u00af")"},
	escape_case{"surrogate", "\xed\xa0\x80", R"(\xed\xa0\x80)", R"("\u00ed\u00a0\u0080")"},
	escape_case{"past U+10FFFF", "\xf4\x90\x80\x80", R"(\xf4\x90\x80\x80)",
	            R"("\u00f4\u0090\u0080\u0080")"},
	escape_case{"lead byte then ASCII", "\xe2x", R"(\xe2x)", R"("\u00e2x")"},
	escape_case{"C1 control that terminals take for CSI", "a\xc2\x9b" "2J", R"(a\xc2\x9b2J)", "\"a\xc2\x9b" "2J\""},
	escape_case{"C1 controls at both ends", "\xc2\x80\xc2\x9f", R"(\xc2\x80\xc2\x9f)", "\"\xc2\x80\xc2\x9f\""},
	escape_case{"no C1 past it", "\xc2\xa0", "\xc2\xa0", "\"\xc2\xa0\""},
	escape_case{"right-to-left override", "ab\xe2\x80\xae" "cd", R"(ab\xe2\x80\xaecd)", "\"ab\xe2\x80\xae" "cd\""},
	escape_case{"bidirectional embeddings and isolates", "\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9",
	            R"(\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9)", "\"\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9\""},
	escape_case{"neighbours of the bidirectional controls kept", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5",
	            "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5", "\"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\""}),
	[](const testing::TestParamInfo<escape_case> &info) {
		std::string name;
		// Test names may hold only letters, digits and underscores: "newline and tab" becomes
		// newline_and_tab. The cast matters because isalnum is undefined for negative char values.
		for (const char *p = info.param.what; *p; p++)
			name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
		return name;
	});

// Inside the quotes, a quote cannot end the name.
TEST(QuotedText, KeepsItsQuotesItsOwn)
{
	EXPECT_EQ(written(write_text_quoted, "tcpdump"), R"("tcpdump")");
	// Left unescaped, this name would read as two quoted entries with a pid between them.
	EXPECT_EQ(written(write_text_quoted, "x\" (pid 1), \"y"), R"("x\" (pid 1), \"y")");
	EXPECT_EQ(written(write_text_quoted, "a\\\"\n"), R"("a\\\"\n")");
	// The unquoted writer leaves a quote alone, having none around the name to protect.
	EXPECT_EQ(written(write_text_name, "a\""), "a\"");
}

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

// A backslash in the name comes out as four: the text form doubles it, and the label format
// doubles each again. A newline stays a single \n escape, so it differs from a backslash followed
// by n. A tab becomes \\x09 here, although the text writer gives \t.
INSTANTIATE_TEST_SUITE_P(Names, LabelEscape, testing::Values(
	label_case{"plain", "eth0", R"("eth0")"},
	label_case{"empty", "", R"("")"},
	label_case{"quote backslash newline", "a\"b\\c\nd", R"("a\"b\\\\c\nd")"},
	label_case{"escape-like text", "\\n", R"("\\\\n")"},
	label_case{"other controls as bytes", "\t\r\033\a\x7f", R"("\\x09\\x0d\\x1b\\x07\\x7f")"},
	label_case{"C1 and bidirectional controls as bytes", "a\u0085b\u202ec", R"("a\\xc2\\x85b\\xe2\\x80\\xaec")"},
	label_case{"valid UTF-8 kept", "caf\xc3\xa9 \xf0\x9f\x90\x8d", "\"caf\xc3\xa9 \xf0\x9f\x90\x8d\""},
	label_case{"stray bytes as text writes them", "\x80\xff\xc3", R"("\\x80\\xff\\xc3")"},
	label_case{"a stray byte and its character differ", "\xe9", R"("\\xe9")"},
	label_case{"surrogate", "\xed\xa0\x80", R"("\\xed\\xa0\\x80")"}),
	[](const testing::TestParamInfo<label_case> &info) {
		std::string name;
		for (const char *p = info.param.what; *p; p++)
			name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
		return name;
	});

} // namespace
