/*
 * Lines about the run reach one current sink, either the static fallback or the one a
 * diagnostics_scope has installed. Misses and failures pass through keep_first before being
 * written, while notes are only written. The _once forms ask first_time about their key and then
 * call the plain form. After a failure nothing more is written, though misses are still counted.
 */
#include "diagnostics.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "output_escape.h"

namespace {

diagnostics fallback;
diagnostics *installed = nullptr;

void write_line(diagnostics &sink, std::string_view line)
{
	if (sink.failed)
		return;
	fwrite(line.data(), 1, line.size(), sink.out);
	fputc('\n', sink.out);
}

// A note (what is only said) never names what was missed.
void keep_first(diagnostics &sink, std::string_view line)
{
	if (!sink.failed && sink.first_line.empty())
		sink.first_line = line;
}

bool first_time(diagnostics &sink, std::string_view key)
{
	if (std::find(sink.said_once.begin(), sink.said_once.end(), key) != sink.said_once.end())
		return false;
	// Misses and notes share this list, so a key already used for a note also keeps a later miss
	// with that key from being said or counted.
	sink.said_once.emplace_back(key);
	return true;
}

} // namespace

diagnostics &run_diagnostics()
{
	return installed != nullptr ? *installed : fallback;
}

diagnostics_scope::diagnostics_scope(diagnostics &sink) : before_(installed)
{
	// Only the address is kept, so the sink must outlive the scope.
	installed = &sink;
}

diagnostics_scope::~diagnostics_scope()
{
	installed = before_;
}

void say_miss(std::string_view line)
{
	diagnostics &sink = run_diagnostics();
	keep_first(sink, line);
	write_line(sink, line);
	sink.misses++;
}

void say_misses(std::string_view line, unsigned long count)
{
	diagnostics &sink = run_diagnostics();
	keep_first(sink, line);
	write_line(sink, line);
	sink.misses += count;
}

void count_miss()
{
	run_diagnostics().misses++;
}

void say_note(std::string_view line)
{
	write_line(run_diagnostics(), line);
}

void say_miss_once(std::string_view key, std::string_view line)
{
	if (first_time(run_diagnostics(), key))
		say_miss(line);
}

void say_note_once(std::string_view key, std::string_view line)
{
	if (first_time(run_diagnostics(), key))
		say_note(line);
}

void say_failure(std::string_view line)
{
	diagnostics &sink = run_diagnostics();
	keep_first(sink, line);
	// The line goes out before the flag is set, since write_line drops everything once failed is
	// true.
	write_line(sink, line);
	sink.failed = true;
}

std::string with_error(std::string_view what, int error)
{
	std::string line(what);
	line += ": ";
	line += strerror(error);
	return line;
}

std::string text_name(std::string_view name)
{
	char *text = nullptr;
	size_t size = 0;
	FILE *out = open_memstream(&text, &size);
	if (out == nullptr)
		return std::string(name);
	write_text_name(out, name);
	// Closing flushes the stream; only then are text and size final.
	fclose(out);
	std::string escaped(text, size);
	free(text);
	return escaped;
}
