#pragma once
// Words are the maximal runs of a text without White_Space characters (the 25 of the
// Unicode property; U+001C..U+001F, U+180E, U+200B and U+FEFF are word characters).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmere {

bool is_unicode_whitespace(uint32_t code_point);

// Yields the words of a text left to right as views into it; no allocation.
class WhitespaceSplitter {
public:
    explicit WhitespaceSplitter(std::string_view text) : text_(text) {}
    // Stores the next word in `word` and returns true, or returns false at the end.
    bool next(std::string_view& word);

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace quillmere
