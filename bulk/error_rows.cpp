/*
 * Turns failures into escaped rows in two passes that must agree byte for byte: one measures, the
 * other writes without checking for room. error_rows joins them, sizing a string by the first pass
 * and filling it by the second. append_tsv_field grows a string instead, but takes its four
 * characters from the same needs_escape, so a change there must reach both switches that write the
 * escapes.
 */
#include "error_rows.h"

#include <charconv>
#include <limits>
#include <vector>

namespace quillmere::bulk {

namespace {

bool needs_escape(char c) { return c == '\\' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void append_tsv_field(std::string_view text, std::string& out) {
    size_t start = 0;  // of the run of characters that stand as they are
    for (size_t i = 0; i < text.size(); ++i) {
        if (!needs_escape(text[i])) continue;
        // For "a", tab, "b" this copies "a", the switch adds the escape, and the next run starts
        // at "b".
        out.append(text.substr(start, i - start));
        out += '\\';
        switch (text[i]) {
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\r': out += 'r'; break;
            default: out += '\\';
        }
        start = i + 1;
    }
    out.append(text.substr(start));
}

namespace {

// digits10 is 19 here, but the largest value, 18446744073709551615, has 20 digits.
constexpr size_t MAX_DIGITS = std::numeric_limits<uint64_t>::digits10 + 1;

size_t digits(uint64_t number) {
    size_t count = 1;
    while (number >= 10) {
        number /= 10;
        ++count;
    }
    return count;
}

size_t escaped_size(std::string_view text) {
    size_t size = text.size();
    for (const char c : text) size += needs_escape(c) ? 1 : 0;
    return size;
}

char* write_field(std::string_view text, char* out) {
    for (const char c : text) {
        if (!needs_escape(c)) {
            *out++ = c;
            continue;
        }
        *out++ = '\\';
        *out++ = c == '\t' ? 't' : c == '\n' ? 'n' : c == '\r' ? 'r' : '\\';
    }
    return out;
}

}  // namespace

size_t error_rows_size(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                       uint64_t first_line) {
    std::vector<size_t> field_sizes(messages.size());  // each message measured once
    for (size_t m = 0; m < messages.size(); ++m) field_sizes[m] = escaped_size(messages[m]);
    size_t size = 0;
    for (const DocumentFailure& failure : failures) {
        size += digits(first_line + failure.document) + 2 + field_sizes[failure.message];
    }
    return size;
}

void write_error_rows(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                      uint64_t first_line, char* out) {
    for (const DocumentFailure& failure : failures) {
        // MAX_DIGITS fits any uint64_t, so to_chars cannot fail here and its error code is not
        // read.
        out = std::to_chars(out, out + MAX_DIGITS, first_line + failure.document).ptr;
        *out++ = '\t';
        out = write_field(messages[failure.message], out);
        *out++ = '\n';
    }
}

std::string error_rows(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                       uint64_t first_line) {
    std::string rows(error_rows_size(failures, messages, first_line), '\0');
    write_error_rows(failures, messages, first_line, rows.data());
    return rows;
}

}  // namespace quillmere::bulk
