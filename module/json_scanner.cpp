#include "json_scanner.h"

#include <cstring>
#include <vector>

#include "utf8.h"
#include "wide_scan.h"

namespace quillmere {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Which containers are open while a value is skipped: one bit per level (1 = object), so
// a million levels cost 125 KB and no stack frames.
class OpenContainers {
public:
    bool empty() const { return depth_ == 0; }
    bool object_on_top() const { return (words_[(depth_ - 1) / 64] >> ((depth_ - 1) % 64)) & 1; }
    void push(bool object) {
        if (depth_ % 64 == 0) words_.push_back(0);
        if (object) words_[depth_ / 64] |= uint64_t(1) << (depth_ % 64);
        ++depth_;
    }
    void pop() {
        --depth_;
        words_[depth_ / 64] &= ~(uint64_t(1) << (depth_ % 64));
        if (depth_ % 64 == 0) words_.pop_back();
    }

private:
    std::vector<uint64_t> words_;
    size_t depth_ = 0;
};

}  // namespace

void JsonScanner::skip_whitespace() { pos_ = wide_scan::skip_whitespace(pos_, end_); }

// The first '"', '\\' or control byte at or after p, or end_. The bytes passed over are string
// content, the only place where a byte of 0x80 or above is allowed, so they are checked to be
// UTF-8 here: a successful read has then checked the whole text. On a bad byte the problem is
// recorded and end_ returned, so the caller fails (its own problem is not kept: the first is).
const char* JsonScanner::find_special(const char* p) {
    bool high = false;
    const char* stop = wide_scan::find_string_special(p, end_, high);
    if (high) {
        const size_t invalid = find_invalid_utf8(std::string_view(p, size_t(stop - p)));
        if (invalid != std::string_view::npos) {
            fail_at(p + invalid, "invalid UTF-8");
            return end_;
        }
    }
    return stop;
}

bool JsonScanner::read_string(JsonString& out) {
    if (peek() != '"') return fail("expected a string");
    const char* start = ++pos_;
    const char* stop = find_special(start);
    if (stop != end_ && *stop == '"') {
        out = JsonString{std::string_view(start, size_t(stop - start)), false};
        pos_ = stop + 1;
        return true;
    }
    if (stop == end_) return fail("unterminated string");
    scratch_.assign(start, stop);
    pos_ = stop;
    return decode_rest(out);
}

// The slow path of read_string: the cursor is on a backslash, a control byte or the end.
bool JsonScanner::decode_rest(JsonString& out) {
    for (;;) {
        if (pos_ == end_) return fail("unterminated string");
        if (*pos_ == '"') break;
        if (*pos_ != '\\') return fail("control character in a string");
        if (!decode_escape()) return false;
        const char* stop = find_special(pos_);
        if (stop == end_) return fail("unterminated string");
        scratch_.append(pos_, stop);
        pos_ = stop;
    }
    ++pos_;
    out = JsonString{scratch_, true};
    return true;
}

bool JsonScanner::read_hex4(uint32_t& unit) {
    if (end_ - pos_ < 4) return fail("truncated \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_value(pos_[i]);
        if (digit < 0) return fail("invalid \\u escape");
        unit = unit * 16 + uint32_t(digit);
    }
    pos_ += 4;
    return true;
}

// Decodes the escape at the cursor into scratch_.
bool JsonScanner::decode_escape() {
    const char* escape = pos_++;
    if (pos_ == end_) return fail("unterminated string");
    const char c = *pos_++;
    switch (c) {
        case '"': scratch_.push_back('"'); return true;
        case '\\': scratch_.push_back('\\'); return true;
        case '/': scratch_.push_back('/'); return true;
        case 'b': scratch_.push_back('\b'); return true;
        case 'f': scratch_.push_back('\f'); return true;
        case 'n': scratch_.push_back('\n'); return true;
        case 'r': scratch_.push_back('\r'); return true;
        case 't': scratch_.push_back('\t'); return true;
        case 'u': break;
        default: return fail_at(escape, "invalid escape");
    }
    uint32_t unit;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_at(escape, "lone low surrogate escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        uint32_t low = 0;
        if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u') {
            return fail_at(escape, "lone high surrogate escape");
        }
        pos_ += 2;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_at(escape, "lone high surrogate escape");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(scratch_, unit);
    return true;
}

// A string checked for syntax only: escapes must be well formed, lone surrogates are fine.
bool JsonScanner::skip_string() {
    ++pos_;
    for (;;) {
        pos_ = find_special(pos_);
        if (pos_ == end_) return fail("unterminated string");
        if (*pos_ == '"') break;
        if (*pos_ != '\\') return fail("control character in a string");
        const char* escape = pos_++;
        if (pos_ == end_) return fail("unterminated string");
        const char c = *pos_++;
        if (c == 'u') {
            uint32_t unit;
            if (!read_hex4(unit)) return false;
        } else if (std::string_view("\"\\/bfnrt").find(c) == std::string_view::npos) {
            return fail_at(escape, "invalid escape");
        }
    }
    ++pos_;
    return true;
}

bool JsonScanner::read_number(JsonNumber& out) {
    const int first = peek();
    if (first != '-' && !is_digit(first)) return fail("expected a number");
    const char* start = pos_;
    const bool negative = first == '-';
    if (negative) ++pos_;
    if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid number");
    // Token ids are read here once: the value of the whole digits comes with the number.
    uint64_t whole = 0;
    if (*pos_ == '0') {
        ++pos_;  // no leading zeros: what follows a 0 is not part of the number
    } else {
        for (; pos_ != end_ && is_digit(*pos_); ++pos_) whole = whole * 10 + uint64_t(*pos_ - '0');
    }
    bool integer = true;
    if (pos_ != end_ && *pos_ == '.') {
        ++pos_;
        if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid number");
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
        integer = false;
    }
    if (pos_ != end_ && (*pos_ == 'e' || *pos_ == 'E')) {
        ++pos_;
        if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-')) ++pos_;
        if (pos_ == end_ || !is_digit(*pos_)) return fail("invalid number");
        while (pos_ != end_ && is_digit(*pos_)) ++pos_;
        integer = false;
    }
    out = JsonNumber{std::string_view(start, size_t(pos_ - start)), negative, integer, whole};
    return true;
}

bool JsonScanner::expect_word(std::string_view word) {
    if (size_t(end_ - pos_) < word.size() || std::memcmp(pos_, word.data(), word.size()) != 0) {
        return fail("invalid literal");
    }
    pos_ += word.size();
    return true;
}

bool JsonScanner::read_null() {
    if (peek() != 'n') return fail("expected null");
    return expect_word("null");
}

bool JsonScanner::skip_key() {
    if (peek() != '"') return fail("expected a string key");
    return skip_string() && expect(':', "expected ':'");
}

bool JsonScanner::skip_scalar(int c) {
    switch (c) {
        case '"': return skip_string();
        case 't': return expect_word("true");
        case 'f': return expect_word("false");
        case 'n': return expect_word("null");
        default: {
            if (c != '-' && !is_digit(c)) return fail("expected a value");
            JsonNumber ignored;
            return read_number(ignored);
        }
    }
}

bool JsonScanner::skip_value() {
    OpenContainers open;
    for (;;) {
        // A value starts here: open a container, or pass over an empty one or a scalar.
        const int c = peek();
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            ++pos_;
            if (peek() != (object ? '}' : ']')) {
                open.push(object);
                if (object && !skip_key()) return false;
                continue;
            }
            ++pos_;  // an empty container is a whole value
        } else if (!skip_scalar(c)) {
            return false;
        }
        // A value ended: close the containers it completes, then move to the next element.
        for (;;) {
            if (open.empty()) return true;
            const bool object = open.object_on_top();
            const int next = peek();
            if (next == ',') {
                ++pos_;
                if (object && !skip_key()) return false;
                break;
            }
            if (next != (object ? '}' : ']')) return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
            ++pos_;
            open.pop();
        }
    }
}

JsonScanner::Step JsonScanner::next_element(bool& first) {
    const int c = peek();
    if (c == ']') {
        ++pos_;
        return Step::End;
    }
    if (!first) {
        if (c != ',') {
            fail("expected ',' or ']'");
            return Step::Fail;
        }
        ++pos_;
    }
    first = false;
    return Step::Item;
}

JsonScanner::Step JsonScanner::next_member(bool& first, JsonString& key) {
    const int c = peek();
    if (c == '}') {
        ++pos_;
        return Step::End;
    }
    if (!first) {
        if (c != ',') {
            fail("expected ',' or '}'");
            return Step::Fail;
        }
        ++pos_;
    }
    first = false;
    if (!read_string(key) || !expect(':', "expected ':'")) return Step::Fail;
    return Step::Item;
}

bool JsonScanner::fail_at(const char* where, const char* problem) {
    if (problem_ == nullptr) {
        problem_ = problem;
        problem_at_ = where;
    }
    return false;
}

std::string JsonScanner::failure() const {
    if (problem_ == nullptr) return {};
    size_t line = 1;
    size_t column = 1;
    for (const char* p = begin_; p != problem_at_; ++p) {
        if (*p == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + problem_;
}

}  // namespace quillmere
