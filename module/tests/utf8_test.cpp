// The UTF-8 check: every ill-formed sequence is found at its first byte, through the
// eight-bytes-at-a-time path and the byte path alike.

#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace quillmere {
namespace {

constexpr size_t VALID = std::string_view::npos;

// An independent reading of well-formedness: decode by the bit patterns, then reject
// overlong forms, surrogates and values above U+10FFFF.
size_t reference_invalid_at(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = s[i];
        size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return i;
        uint32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((s[i + k] >> 6) != 0x2) return i;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return i;
        i += length;
    }
    return VALID;
}

std::string encode(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
        out += {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
    } else {
        out += {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                char(0x80 | (cp & 0x3F))};
    }
    return out;
}

TEST(FindInvalidUtf8, KnownSequences) {
    const struct {
        std::string bytes;
        size_t expected;
    } cases[] = {
        {"", VALID},
        {"plain ascii \x7F", VALID},
        {std::string("nul \0 inside", 12), VALID},
        {"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 \xF4\x8F\xBF\xBF", VALID},
        {"\xED\x9F\xBF \xEE\x80\x80", VALID},  // U+D7FF and U+E000 around the surrogates
        {"\xE9", 0},                           // a Latin-1 letter
        {"caf\xE9", 3},
        {"\x80", 0},                           // stray continuation bytes
        {"ab\xBF", 2},
        {"\xC0\x80", 0},                       // overlong forms
        {"\xC1\xBF", 0},
        {"\xE0\x80\x80", 0},
        {"\xE0\x9F\xBF", 0},
        {"\xF0\x80\x80\x80", 0},
        {"\xF0\x8F\xBF\xBF", 0},
        {"\xED\xA0\x80", 0},                   // surrogates
        {"\xED\xBF\xBF", 0},
        {"\xF4\x90\x80\x80", 0},               // above U+10FFFF
        {"\xF5\x80\x80\x80", 0},
        {"\xFF", 0},
        {"\xFE", 0},
        {"x\xE2\x82", 1},                      // truncated at the end
        {"x\xF0\x9F\x98", 1},
        {"\xE2\x82x", 0},                      // cut short by another character
        {"\xE2x\x82", 0},
        {"\xC3\xA9\xC3", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(find_invalid_utf8(c.bytes), c.expected);
        EXPECT_EQ(reference_invalid_at(c.bytes), c.expected);  // the table itself is right
    }
}

TEST(FindInvalidUtf8, EveryCodePointAndNoSurrogate) {
    std::string all;
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp < 0xD800 || cp > 0xDFFF) all += encode(cp);
    }
    EXPECT_EQ(find_invalid_utf8(all), VALID);
    for (uint32_t cp = 0xD800; cp <= 0xDFFF; ++cp) ASSERT_EQ(find_invalid_utf8("ab" + encode(cp)), 2u) << cp;
}

TEST(FindInvalidUtf8, EveryLeadByteWithBoundaryContinuations) {
    const unsigned char seconds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (const unsigned char second : seconds) {
            for (const char* rest : {"", "\x80", "\x80\x80", "\xBF\xBF\xBF", "\x80" "A"}) {
                const std::string bytes = std::string{char(lead), char(second)} + rest;
                SCOPED_TRACE(testing::PrintToString(bytes));
                ASSERT_EQ(find_invalid_utf8(bytes), reference_invalid_at(bytes));
            }
        }
    }
}

TEST(FindInvalidUtf8, PositionIsExactAtEveryOffsetOfLongRuns) {
    // Places the bad byte at every offset of ASCII and of mixed text, across word boundaries.
    const std::string fillers[] = {std::string(40, 'a'), "\xC3\xA9" "abc\xE2\x82\xAC" "defgh\xF0\x9F\x98\x80" "ijklmnopq"
                                                         "rstuvwxyz0123456789"};
    for (const std::string& filler : fillers) {
        for (size_t at = 0; at <= filler.size(); ++at) {
            if (find_invalid_utf8(filler.substr(0, at)) != VALID) continue;  // not at a character boundary
            for (const char* bad : {"\xFF", "\x80", "\xC3", "\xED\xA0\x80"}) {
                const std::string bytes = filler.substr(0, at) + bad + filler.substr(at);
                SCOPED_TRACE(testing::PrintToString(bytes));
                ASSERT_EQ(find_invalid_utf8(bytes), at);
            }
        }
    }
}

}  // namespace
}  // namespace quillmere
