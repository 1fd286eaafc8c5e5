// The bash completions in contrib/bash-completion, driven as bash drives
// them: COMP_WORDS and COMP_CWORD set, the function that `complete` names for
// the command called, COMPREPLY read. Each runs in a throwaway network
// namespace, so that the links -x offers are the test's.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_run.h"

namespace {

// Each line makes both ends of a pair, and a new namespace already has lo, so five links exist.
// The names share no prefix across pairs: completing "v" must give va and vb and leave the mirror
// links out. Renaming one means changing the "check links" cases too.
const char host[] = "ip link add va type veth peer name vb\nip link add mirror0 type veth peer name mirror1";

// Sources the completion file $1, completes the words after it, the last one
// being the word under the cursor, and prints COMPREPLY sorted, one a line.
const char driver[] = R"(file=$1; shift
source "$file" || exit 1
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
function=$(complete -p "$1" | sed -n 's/^complete -F \([^ ]*\) .*/\1/p')
[ -n "$function" ] || { echo "no completion function for $1" >&2; exit 1; }
COMPREPLY=()
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
[ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)";

// The first word serves twice, as the command completed and as the name of its completion file. A
// last word of "" puts the cursor on a new, empty word. The offers must stand in C locale order,
// because they are compared with sorted output as one text.
struct completion_case {
	const char *what;
	std::vector<std::string> words; // the command, then its words, the last under the cursor
	std::vector<std::string> offers;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in a failure
// instead of the struct's raw bytes.
void PrintTo(const completion_case &c, std::ostream *os) { *os << c.what; }

class Completion : public NamespaceTest, public testing::WithParamInterface<completion_case> {};

TEST_P(Completion, OffersWhatTheCommandLineCanTakeNext)
{
	const completion_case &c = GetParam();
	// With -c, bash takes the first argument after the script as $0, so the second "bash" fills
	// that place and the completion file becomes $1.
	std::vector<std::string> command{"bash", "--norc", "--noprofile", "-c", driver, "bash",
	                                 std::string(COMPLETION_DIR "/") + c.words.at(0)};
	// The command goes in again as the first word, since the driver looks up its function by it
	// once the file is shifted off. For sniffwatch, -q and "", COMP_CWORD is 2 and the function
	// gets "sniffwatch", "" and "-q".
	command.insert(command.end(), c.words.begin(), c.words.end());
	tool_result run = run_on_host(host, command);
	std::string expected;
	// One newline ends each offer, as in the driver's printf; no offers gives an empty text,
	// matching a driver that then prints nothing.
	for (const std::string &offer : c.offers)
		expected += offer + "\n";
	// The driver's sort keeps duplicates, so an option offered twice fails here.
	EXPECT_EQ(run.out, expected);
	EXPECT_EQ(run.err, "");
	EXPECT_EQ(run.status, 0);
}

using offers = std::vector<std::string>;
// In byte order "-" comes before capitals and capitals before small letters. -i is absent because
// it is expected only once -w is given.
const offers every_option{"--check", "--help", "--version", "-V", "-a", "-h", "-j", "-m", "-n", "-q", "-w"};

INSTANTIATE_TEST_SUITE_P(Bash, Completion, testing::Values(
	completion_case{"nothing yet", {"sniffwatch", ""}, every_option},
	completion_case{"a dash", {"sniffwatch", "-"}, every_option},
	completion_case{"long options", {"sniffwatch", "--"}, {"--check", "--help", "--version"}},
	completion_case{"after q", {"sniffwatch", "-q", ""}, {"-a", "-n", "-w"}},
	completion_case{"after a", {"sniffwatch", "-a", ""}, {"-q"}},
	completion_case{"after j", {"sniffwatch", "-j", ""}, {"-n", "-w"}},
	completion_case{"after m", {"sniffwatch", "-m", ""}, {"-n"}},
	completion_case{"after n", {"sniffwatch", "-n", ""}, {"-j", "-m", "-q", "-w"}},
	completion_case{"after w", {"sniffwatch", "-w", ""}, {"-i", "-j", "-n", "-q"}},
	completion_case{"after w and n", {"sniffwatch", "-w", "-n", ""}, {"-i", "-j", "-q"}},
	completion_case{"grouped wn", {"sniffwatch", "-wn", ""}, {"-i", "-j", "-q"}},
	completion_case{"seconds after i", {"sniffwatch", "-w", "-i", ""}, {}},
	completion_case{"after i and its seconds", {"sniffwatch", "-w", "-i", "2", ""}, {"-j", "-n", "-q"}},
	completion_case{"after n and q", {"sniffwatch", "-n", "-q", ""}, {"-w"}},
	completion_case{"nothing after a full set", {"sniffwatch", "-w", "-n", "-j", "-i", "1", ""}, {}},
	completion_case{"nothing after help", {"sniffwatch", "-h", ""}, {}},
	completion_case{"nothing after long version", {"sniffwatch", "--version", ""}, {}},
	completion_case{"nothing after the end of options", {"sniffwatch", "--", ""}, {}},
	completion_case{"a prefix", {"sniffwatch", "-n", "-j"}, {"-j"}},
	completion_case{"check options", {"check_sniffwatch", ""}, {"--help", "-V", "-X", "-h", "-n", "-p", "-t", "-u", "-x"}},
	completion_case{"check options once, allowlists again",
	                {"check_sniffwatch", "-n", "-x", "va", "-t", "5", ""}, {"-X", "-p", "-u", "-x"}},
	completion_case{"check links", {"check_sniffwatch", "-x", ""}, {"lo", "mirror0", "mirror1", "va", "vb"}},
	completion_case{"check links by prefix", {"check_sniffwatch", "-n", "-x", "v"}, {"va", "vb"}},
	completion_case{"check timeout is a number", {"check_sniffwatch", "-t", ""}, {}},
	completion_case{"check command names are free", {"check_sniffwatch", "-X", ""}, {}}),
	case_name<completion_case>);

} // namespace
