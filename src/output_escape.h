#ifndef SNIFFWATCH_OUTPUT_ESCAPE_H
#define SNIFFWATCH_OUTPUT_ESCAPE_H

// Names that come from outside (link names, command names) written so that no
// name can add a line, a field or a terminal sequence.

#include <cstdio>
#include <string_view>

// Bytes below 0x20, 0x7f and backslash as C escapes: \n, \t, \\, else \xHH.
void write_text_name(FILE *out, std::string_view name);

// A JSON string (RFC 8259), quotes included: '"', '\\' and control bytes
// escaped, valid UTF-8 kept, and each byte that is not part of valid UTF-8
// written as the code point of the same value (\u0080 to \u00ff).
void write_json_string(FILE *out, std::string_view text);

// A label value of the Prometheus text exposition format, quotes included:
// backslash, '"' and newline escaped, the only escapes the format has, valid
// UTF-8 kept, and each byte that is not part of valid UTF-8 written as the
// code point of the same value, since a parser rejects the whole file for
// one invalid label value.
void write_label_value(FILE *out, std::string_view text);

#endif
