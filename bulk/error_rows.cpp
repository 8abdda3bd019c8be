#include "error_rows.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <vector>

namespace quillmere::bulk {

void append_tsv_field(std::string_view text, std::string& out) {
    for (const char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
}

std::string error_rows(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                       uint64_t first_line) {
    // Each distinct message escaped once, its row's tail ("\t" MESSAGE "\n") kept whole: a
    // message repeats over many failures, and a row is then a number and one copy.
    std::vector<std::string> tails(messages.size());
    for (size_t m = 0; m < messages.size(); ++m) {
        tails[m] += '\t';
        append_tsv_field(messages[m], tails[m]);
        tails[m] += '\n';
    }
    size_t bytes = 0;
    for (const DocumentFailure& failure : failures) bytes += tails[failure.message].size();
    constexpr size_t MAX_DIGITS = std::numeric_limits<uint64_t>::digits10 + 1;
    std::string rows;
    rows.reserve(bytes + failures.size() * MAX_DIGITS);
    for (const DocumentFailure& failure : failures) {
        char number[MAX_DIGITS];
        const auto written = std::to_chars(number, number + MAX_DIGITS, first_line + failure.document);
        rows.append(number, written.ptr);
        rows += tails[failure.message];
    }
    return rows;
}

}  // namespace quillmere::bulk
