#include "output_escape.h"

namespace {

// The length of the valid UTF-8 sequence at text, or 0: no overlong forms, no
// surrogates, nothing past U+10FFFF.
int utf8_sequence(const unsigned char *text, const unsigned char *end)
{
	unsigned char lead = text[0];
	int length;
	unsigned min;
	unsigned code;
	if (lead >= 0xc2 && lead <= 0xdf) {
		length = 2, min = 0x80, code = lead & 0x1f;
	} else if (lead >= 0xe0 && lead <= 0xef) {
		length = 3, min = 0x800, code = lead & 0x0f;
	} else if (lead >= 0xf0 && lead <= 0xf4) {
		length = 4, min = 0x10000, code = lead & 0x07;
	} else {
		return 0;
	}
	if (end - text < length)
		return 0;
	for (int i = 1; i < length; i++) {
		if ((text[i] & 0xc0) != 0x80)
			return 0;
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

} // namespace

void write_text_name(FILE *out, std::string_view name)
{
	for (const unsigned char *p = bytes_of(name), *end = p + name.size(); p < end; p++) {
		if (*p == '\\')
			fputs("\\\\", out);
		else if (*p == '\n')
			fputs("\\n", out);
		else if (*p == '\t')
			fputs("\\t", out);
		else if (*p < 0x20 || *p == 0x7f)
			fprintf(out, "\\x%02x", *p);
		else
			putc(*p, out);
	}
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
		int length = control ? 0 : *p < 0x80 ? 1 : utf8_sequence(p, end);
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
		if (*p == '"' || *p == '\\') {
			putc('\\', out);
			putc(*p, out);
			continue;
		}
		if (*p == '\n') {
			fputs("\\n", out);
			continue;
		}
		int length = *p < 0x80 ? 1 : utf8_sequence(p, end);
		if (length == 0) {
			putc(0xc0 | *p >> 6, out);
			putc(0x80 | (*p & 0x3f), out);
			continue;
		}
		fwrite(p, 1, static_cast<size_t>(length), out);
		p += length - 1;
	}
	putc('"', out);
}
