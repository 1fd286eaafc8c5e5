#ifndef SNIFFWATCH_OUTPUT_ESCAPE_H
#define SNIFFWATCH_OUTPUT_ESCAPE_H

// Names that come from outside (link names, command names, namespace names)
// written so that no name can add a line, a field or a terminal sequence,
// and no two names read the same.

#include <cstdio>
#include <string_view>

// Text: backslash, newline and tab as \\, \n and \t; as \xHH each byte
// below 0x20, 0x7f, each byte that is not part of valid UTF-8, and each byte
// of a C1 control (U+0080 to U+009F, which terminals may take as a sequence)
// or of a bidirectional control (U+202A to U+202E, U+2066 to U+2069, which
// reorder what a terminal shows); all else as it is.
void write_text_name(FILE *out, std::string_view name);

// The same inside double quotes, '"' written as \", so that a command name
// cannot pose as the fields around it.
void write_text_quoted(FILE *out, std::string_view name);

// A JSON string (RFC 8259), quotes included: '"', '\\' and control bytes
// escaped, valid UTF-8 kept, and each byte that is not part of valid UTF-8
// written as the code point of the same value (\u0080 to \u00ff).
void write_json_string(FILE *out, std::string_view text);

// Whether text is valid UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// The bytes of text as lowercase hexadecimal, two digits each.
void write_hex_bytes(FILE *out, std::string_view text);

// A label value of the Prometheus text exposition format, quotes included,
// that is an exact image of the name: the backslash as \\, and as \xHH each
// byte that is not part of valid UTF-8, each control byte but the newline
// (below 0x20, 0x7f) and each byte of a C1 or bidirectional control, as in
// text; other valid UTF-8 kept; then, as the format escapes them,
// backslash, '"' and newline.
void write_label_value(FILE *out, std::string_view text);

#endif
