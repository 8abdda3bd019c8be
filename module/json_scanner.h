#pragma once
// The lexical layer of the definition reader: a cursor over the text that checks RFC 8259
// syntax, decodes strings and skips whole values without recursion. Each reading function
// returns false on a problem; the first problem is kept, with its position, for the cause.
// Bytes of 0x80 and above may only stand inside strings, where they are checked to be UTF-8:
// a text that the scanner has read to its end without a problem is UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere {

// A number as written, checked against the JSON grammar but not yet converted.
struct JsonNumber {
    std::string_view text;
    bool negative;
    bool integer;  // neither a fraction nor an exponent
    uint64_t whole;  // the value of the digits before any fraction, modulo 2^64 (exact up to 19 digits)
};

// A decoded string: a view into the text itself when the string held no escape (the common
// case, no copy), else into the scanner's scratch buffer, valid until the next string is read.
struct JsonString {
    std::string_view text;
    bool copied;
};

class JsonScanner {
public:
    static constexpr int END = -1;

    // What the next step through a container found.
    enum class Step : uint8_t { Item, End, Fail };

    explicit JsonScanner(std::string_view text)
        : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

    // Skips whitespace (space, tab, line feed, carriage return only); the next byte, or END.
    int peek() {
        if (pos_ != end_ && *pos_ == ' ') ++pos_;  // the one space after ',' or ':'
        if (pos_ != end_ && static_cast<unsigned char>(*pos_) > ' ') return static_cast<unsigned char>(*pos_);
        skip_whitespace();
        return pos_ == end_ ? END : static_cast<unsigned char>(*pos_);
    }

    // Steps over the byte that peek() returned.
    void advance() { ++pos_; }

    // Skips whitespace, then the byte `c`, which must come next.
    bool expect(char c, const char* problem) {
        if (peek() != static_cast<unsigned char>(c)) return fail(problem);
        ++pos_;
        return true;
    }

    bool at_end() { return peek() == END; }
    size_t remaining() const { return size_t(end_ - pos_); }

    // Each reads the value that starts after whitespace, or fails if another kind starts there.
    bool read_string(JsonString& out);
    bool read_number(JsonNumber& out);
    bool read_null();

    // Checks and passes over one whole value of any kind and depth. Strings in it are checked
    // but not decoded (a lone surrogate escape is accepted); numbers may have any size.
    bool skip_value();

    // After the opening bracket: consumes ',' or ']' as needed; Item leaves the cursor
    // before the element, End has consumed the closing bracket.
    Step next_element(bool& first);
    // After the opening brace: likewise, and on Item it has read the member's key and ':'.
    Step next_member(bool& first, JsonString& key);

    // Records the problem (the first one only) at the cursor or at `where`; returns false.
    bool fail(const char* problem) { return fail_at(pos_, problem); }
    bool fail_at(const char* where, const char* problem);

    // "line L, column C: problem", counting from 1 (columns in characters).
    std::string failure() const;

private:
    void skip_whitespace();
    const char* find_special(const char* p);
    bool decode_rest(JsonString& out);
    bool decode_escape();
    bool read_hex4(uint32_t& unit);
    bool skip_string();
    bool skip_key();
    bool skip_scalar(int c);
    bool expect_word(std::string_view word);

    const char* begin_;
    const char* pos_;
    const char* end_;
    std::string scratch_;
    const char* problem_ = nullptr;
    const char* problem_at_ = nullptr;
};

}  // namespace quillmere
