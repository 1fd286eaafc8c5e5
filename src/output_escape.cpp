/*
 * Writes strings from outside as text, JSON, Prometheus label values or hexadecimal, with the
 * escapes each form needs. The text, JSON and label writers walk the bytes with a pointer and ask
 * utf8_sequence whether a whole valid sequence starts there; they then move on by its length less
 * one, since the loop's own step adds the last byte. No state is kept between calls, and write
 * errors are left on the stream.
 */
#include "output_escape.h"

namespace {

// The length of the valid UTF-8 sequence at text, or 0: no overlong forms, no
// surrogates, nothing past U+10FFFF; its code point in code.
int utf8_sequence(const unsigned char *text, const unsigned char *end, unsigned &code)
{
	unsigned char lead = text[0];
	int length;
	unsigned min;
	// Leads c0 and c1 could begin only overlong forms, and leads above f4 only code points past
	// U+10FFFF.
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2, min = 0x80, code = lead & 0x1f;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3, min = 0x800, code = lead & 0x0f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4, min = 0x10000, code = lead & 0x07;
	} else {
		return 0;
	}
	// Checked before the continuation bytes are read, so a name cut inside a sequence is not read
	// past its end.
	if (end - text < length)
		return 0;
	for (int i = 1; i < length; i++) {
		if ((text[i] & 0xc0) != 0x80)
			return 0;
		// Bytes e2 80 ae build up as 0x2, 0x80, 0x202e, a bidirectional control.
		code = code << 6 | (text[i] & 0x3f);
	}
	if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
		return 0;
	return length;
}

const unsigned char *bytes_of(std::string_view text)
{
	return reinterpret_cast<const unsigned char *>(text.data());
}

bool misleads_a_terminal(unsigned code)
{
	return (code >= 0x80 && code <= 0x9f) || (code >= 0x202a && code <= 0x202e) ||
	       (code >= 0x2066 && code <= 0x2069);
}

// The bytes from p on that are not ASCII: a sequence as it is, or as \xHH
// each when it misleads or is no valid UTF-8. How many bytes it took.
int write_text_sequence(FILE *out, const unsigned char *p, const unsigned char *end)
{
	unsigned code;
	int length = utf8_sequence(p, end, code);
	if (length != 0 && !misleads_a_terminal(code)) {
		fwrite(p, 1, static_cast<size_t>(length), out);
		return length;
	}
	// An invalid sequence costs one byte, so that the next byte is judged afresh; a misleading one
	// is written out whole, U+202E as \xe2\x80\xae.
	for (int i = 0; i < (length ? length : 1); i++)
		fprintf(out, "\\x%02x", p[i]);
	return length ? length : 1;
}

void write_text(FILE *out, std::string_view name, bool quoted)
{
	for (const unsigned char *p = bytes_of(name), *end = p + name.size(); p < end; p++) {
		// Doubled so that a backslash followed by n, written \\n, differs from a newline, written
		// \n.
		if (*p == '\\') {
			fputs("\\\\", out);
		} else if (*p == '"' && quoted) {
			fputs("\\\"", out);
		} else if (*p == '\n') {
			fputs("\\n", out);
		} else if (*p == '\t') {
			fputs("\\t", out);
		} else if (*p < 0x20 || *p == 0x7f) {
			fprintf(out, "\\x%02x", *p);
		} else if (*p < 0x80) {
			putc(*p, out);
		} else {
			p += write_text_sequence(out, p, end) - 1;
		}
	}
}

} // namespace

void write_text_name(FILE *out, std::string_view name)
{
	write_text(out, name, false);
}

void write_text_quoted(FILE *out, std::string_view name)
{
	putc('"', out);
	write_text(out, name, true);
	putc('"', out);
}

bool is_valid_utf8(std::string_view text)
{
	for (const unsigned char *p = bytes_of(text), *end = p + text.size(); p < end; p++) {
		if (*p < 0x80)
			continue;
		unsigned code;
		int length = utf8_sequence(p, end, code);
		if (length == 0)
			return false;
		p += length - 1;
	}
	return true;
}

void write_hex_bytes(FILE *out, std::string_view text)
{
	for (unsigned char byte : text)
		fprintf(out, "%02x", byte);
}

void write_json_string(FILE *out, std::string_view text)
{
	putc('"', out);
	for (const unsigned char *p = bytes_of(text), *end = p + text.size(); p < end; p++) {
		switch (*p) {
		case '"':
			fputs("\\\"", out);
			continue;
		case '\\':
			fputs("\\\\", out);
			continue;
		case '\n':
			fputs("\\n", out);
			continue;
		case '\t':
			fputs("\\t", out);
			continue;
		case '\r':
			fputs("\\r", out);
			continue;
		default:
			break;
		}
		bool control = *p < 0x20 || *p == 0x7f;
		unsigned code;
		int length = control ? 0 : *p < 0x80 ? 1 : utf8_sequence(p, end, code);
		if (length == 0) {
			fprintf(out, "\\u%04x", *p);
			continue;
		}
		fwrite(p, 1, static_cast<size_t>(length), out);
		p += length - 1;
	}
	putc('"', out);
}

void write_label_value(FILE *out, std::string_view text)
{
	putc('"', out);
	for (const unsigned char *p = bytes_of(text), *end = p + text.size(); p < end; p++) {
		// The value's own \\ is the format's \\\\.
		if (*p == '\\') {
			fputs("\\\\\\\\", out);
			continue;
		}
		if (*p == '"') {
			fputs("\\\"", out);
			continue;
		}
		if (*p == '\n') {
			fputs("\\n", out);
			continue;
		}
		// A control byte would reach whatever shows the label (a terminal, an
		// alert's mail): as \xHH, as in text.
		unsigned code = *p;
		int length = *p < 0x80 ? 1 : utf8_sequence(p, end, code);
		bool control = *p < 0x20 || *p == 0x7f || (length > 1 && misleads_a_terminal(code));
		if (length == 0 || control) {
			for (int i = 0; i < (length ? length : 1); i++)
				fprintf(out, "\\\\x%02x", p[i]);
			p += (length ? length : 1) - 1;
			continue;
		}
		fwrite(p, 1, static_cast<size_t>(length), out);
		p += length - 1;
	}
	putc('"', out);
}
