#ifndef SNIFFWATCH_DIAGNOSTICS_H
#define SNIFFWATCH_DIAGNOSTICS_H

// One sink for what a run could not do. Collectors say each miss here, and
// only here: the sink writes it on its stream (standard error), counts it,
// keeps the first line for the check to name, and decides the run's status.
// A failure is a request the run cannot go on without: it is said, later
// lines are not (they would only follow from it), and the run reports
// nothing. Main installs the run's sink; tests install their own.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct diagnostics {
	FILE *out = stderr;
	unsigned long misses = 0;   // parts of the host not read, each said
	bool failed = false;        // the run cannot report what it read
	std::string first_line;     // the first miss or failure said, without its newline
	std::vector<std::string> said_once;

	// 0 when every part was read, else 1.
	int status() const { return failed || misses > 0 ? 1 : 0; }
};

// The sink of the run, or one that writes on standard error when none is
// installed.
diagnostics &run_diagnostics();

// Installs a sink for as long as it lives, and puts back the one before.
class diagnostics_scope {
public:
	explicit diagnostics_scope(diagnostics &sink);
	~diagnostics_scope();
	diagnostics_scope(const diagnostics_scope &) = delete;
	diagnostics_scope &operator=(const diagnostics_scope &) = delete;

private:
	diagnostics *before_;
};

// A part of the host not read: the line said and counted.
void say_miss(std::string_view line);
// count parts not read, of one kind, said in one line.
void say_misses(std::string_view line, unsigned long count);
// A part not read whose line was said already, as a note.
void count_miss();
// Said, but no part missed on its account (a count of the rest, a note).
void say_note(std::string_view line);
// Said and counted once a run whatever the key is asked again for: a kind
// of request the kernel refuses everywhere is one miss, not one a link.
void say_miss_once(std::string_view key, std::string_view line);
// Said once a run, counted never: what the reports make up for themselves
// (a share left unattributed, a tap taken to hand frames on).
void say_note_once(std::string_view key, std::string_view line);
// A request the run cannot do without.
void say_failure(std::string_view line);
// "what: strerror(error)", as perror would say it.
std::string with_error(std::string_view what, int error);

// A name from outside as the text escaping writes it.
std::string text_name(std::string_view name);

#endif
