#include "whitespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace quillmere {
namespace {

// The White_Space property, written out as a plain list.
constexpr std::array<uint32_t, 25> WHITE_SPACE = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool reference_whitespace(uint32_t cp) {
    return std::find(WHITE_SPACE.begin(), WHITE_SPACE.end(), cp) != WHITE_SPACE.end();
}

std::string utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

std::vector<std::string> split(std::string_view text) {
    std::vector<std::string> words;
    WhitespaceSplitter splitter(text);
    std::string_view word;
    while (splitter.next(word)) {
        // Every word is a view into the text itself.
        EXPECT_GE(word.data(), text.data());
        EXPECT_LE(word.data() + word.size(), text.data() + text.size());
        words.emplace_back(word);
    }
    return words;
}

using Words = std::vector<std::string>;

TEST(Whitespace, PredicateMatchesTheListOnEveryCodePoint) {
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        ASSERT_EQ(is_unicode_whitespace(cp), reference_whitespace(cp)) << std::hex << cp;
    }
}

TEST(Whitespace, SplitterSeparatesExactlyAtTheListOnEveryCodePoint) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string ch = utf8(cp);
        const Words words = split("a" + ch + "b");
        if (reference_whitespace(cp)) {
            ASSERT_EQ(words, (Words{"a", "b"})) << std::hex << cp;
        } else {
            ASSERT_EQ(words, (Words{"a" + ch + "b"})) << std::hex << cp;
        }
        // The character alone and at either end of a word.
        ASSERT_EQ(split(ch).size(), reference_whitespace(cp) ? 0u : 1u) << std::hex << cp;
        ASSERT_EQ(split(ch + "x").back(), reference_whitespace(cp) ? "x" : ch + "x") << std::hex << cp;
        ASSERT_EQ(split("x" + ch).front(), reference_whitespace(cp) ? "x" : "x" + ch) << std::hex << cp;
    }
}

TEST(Whitespace, EmptyAndWhitespaceOnlyTextsHaveNoWords) {
    EXPECT_EQ(split(""), Words{});
    EXPECT_EQ(split(" "), Words{});
    EXPECT_EQ(split(" \t\n\v\f\r\u0085\u00a0\u3000\u2028  "), Words{});
}

TEST(Whitespace, LeadingTrailingAndRepeatedWhitespaceChangeNothing) {
    EXPECT_EQ(split("  one \t\ntwo  "), (Words{"one", "two"}));
    EXPECT_EQ(split("one"), (Words{"one"}));
    EXPECT_EQ(split("one\u3000\u00a0two\u2028"), (Words{"one", "two"}));
    EXPECT_EQ(split("a b c"), (Words{"a", "b", "c"}));
}

TEST(Whitespace, NearMissesAreWordCharacters) {
    // U+001C..U+001F, U+180E, U+200B, U+FEFF, and neighbours of the multi-byte whitespace.
    for (const char* ch : {"\x1c", "\x1f", "\u180e", "\u200b", "\ufeff", "\u0084", "\u00a1",
                           "\u1681", "\u200c", "\u2027", "\u202a", "\u202e", "\u2030", "\u205e",
                           "\u2060", "\u3001", "\u2f00"}) {
        const std::string word = std::string("a") + ch + "b";
        EXPECT_EQ(split(word), Words{word}) << word;
    }
}

TEST(Whitespace, MalformedBytesNeverReadPastTheEnd) {
    // Truncated lead bytes of multi-byte whitespace at the end, and stray continuations.
    const std::vector<std::string> cases = {"\xc2", "a\xc2", "\xe2\x80", "a\xe2\x80", "\xe3",
                                            "\xe1\x9a", "\x85\xa0", "\xe2\x80\x80\x80"};
    for (const std::string& bytes : cases) {
        // Copy into an exact-size heap block so that AddressSanitizer sees any overread.
        std::vector<char> exact(bytes.begin(), bytes.end());
        size_t total = 0;
        for (const std::string& w : split(std::string_view(exact.data(), exact.size()))) total += w.size();
        EXPECT_LE(total, bytes.size());
    }
    EXPECT_EQ(split("a\xe2\x80\x80\x80" "b"), (Words{"a", "\x80" "b"}));
}

}  // namespace
}  // namespace quillmere
