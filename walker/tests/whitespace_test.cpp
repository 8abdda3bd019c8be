/*
 * Checks the whitespace predicate and the splitter that cuts a text into words. The first half
 * holds both against a written-out list of code points, then tries empty, near-miss and malformed
 * input. The second half compares the splitter's word positions with those of a plain byte loop,
 * and the 64-byte block masks with a plain rendering of them. Texts there are copied into buffers
 * of their exact size, and the special sequences are moved across block boundaries, where a scan
 * by blocks has to carry a word or a character over.
 */
#include "whitespace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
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

// Encodes a code point in one to four bytes: U+00A0 becomes C2 A0, as 0xA0 >> 6 is 2 and the low
// six bits are 0x20. Surrogates are not refused here, so callers leave them out.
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

// Copies the words out of the splitter, so the results stay valid after a temporary text passed in
// by a test is gone.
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
    // The predicate takes plain numbers, so the surrogates are asked about too, unlike in the
    // splitter test below.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        ASSERT_EQ(is_unicode_whitespace(cp), reference_whitespace(cp)) << std::hex << cp;
    }
}

TEST(Whitespace, SplitterSeparatesExactlyAtTheListOnEveryCodePoint) {
    for (uint32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        // Surrogates have no valid UTF-8 form.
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
        // A separator in front must be dropped in full: a leftover continuation byte would show up
        // as part of the word.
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
        // Many of these share their first bytes with real whitespace: U+200B is E2 80 8B and
        // U+200A is E2 80 8A. A match on the lead or on the first two bytes alone would split the
        // word.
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
        // Words do not overlap, so their lengths cannot add up to more than the input, even when
        // it is malformed.
        EXPECT_LE(total, bytes.size());
    }
    // E2 80 80 is U+2000 and separates; the stray 80 after it begins the next word. The literal is
    // cut before "b" because b is a hex digit and would be read into the escape.
    EXPECT_EQ(split("a\xe2\x80\x80\x80" "b"), (Words{"a", "\x80" "b"}));
}

}  // namespace
}  // namespace quillmere

// --- the block scan against the plain byte loops ----------------------------------------

namespace quillmere {
namespace {

// Splitting by the byte loop alone: the splitter before the block scan, kept as the measure.
std::vector<std::pair<size_t, size_t>> reference_split(std::string_view text) {
    using namespace whitespace_detail;
    std::vector<std::pair<size_t, size_t>> words;
    const size_t n = text.size();
    size_t pos = 0;
    for (;;) {
        for (;;) {
            if (pos >= n) return words;
            const uint8_t c = BYTE_CLASSES[static_cast<uint8_t>(text[pos])];
            if (c == WORD) break;
            if (c == ASCII_SPACE) {
                ++pos;
                continue;
            }
            // Only a byte that may begin a multi-byte space gets here. The remaining length is
            // passed along so that a sequence cut short by the end of the text can be told from a
            // whole one.
            const size_t length = multibyte_space_length(text.data() + pos, n - pos);
            // Not whitespace after all, so a word begins at this byte.
            if (length == 0) break;
            pos += length;
        }
        // This byte is already known to belong to the word, so the loop below starts behind it and
        // no word is empty.
        const size_t start = pos++;
        while (pos < n) {
            const uint8_t c = BYTE_CLASSES[static_cast<uint8_t>(text[pos])];
            if (c == ASCII_SPACE) break;
            // The position stays on the space, and the next round of the outer loop skips it.
            if (c == MAYBE_SPACE && multibyte_space_length(text.data() + pos, n - pos) != 0) break;
            ++pos;
        }
        words.emplace_back(start, pos - start);
    }
}

std::vector<std::pair<size_t, size_t>> block_split(std::string_view text) {
    std::vector<std::pair<size_t, size_t>> words;
    WhitespaceSplitter splitter(text);
    std::string_view word;
    while (splitter.next(word)) words.emplace_back(size_t(word.data() - text.data()), word.size());
    return words;
}

// The text in a buffer of exactly its size, so that a read past the end is a sanitizer error.
std::vector<std::pair<size_t, size_t>> block_split_exact(const std::string& text) {
    // An empty text still gets a block of one byte, while the view over it has length 0.
    std::unique_ptr<char[]> exact(new char[text.size() + (text.empty() ? 1 : 0)]);
    std::copy(text.begin(), text.end(), exact.get());
    return block_split(std::string_view(exact.get(), text.size()));
}

TEST(WhitespaceBlockScan, BlockBitsAreTheByteLoopsForEveryByteAtEveryOffset) {
    using namespace whitespace_detail;
    for (unsigned b = 0; b < 256; ++b) {
        for (size_t at = 0; at < 64; ++at) {
            // The byte among word bytes, and among whitespace and lead bytes.
            for (const char fill : {'a', ' ', '\xE2'}) {
                char block[64];
                std::fill(block, block + 64, fill);
                block[at] = char(b);
                // Bit i stands for byte i of the block: a space at offset 5 among letters sets bit
                // 5 alone, the value 32. Comparing whole masks also covers the 63 fill bytes.
                const BlockBits plain = block_bits_plain(block);
                const BlockBits wide = block_bits(block);
                ASSERT_EQ(wide.ascii_spaces, plain.ascii_spaces) << "byte " << b << " at " << at;
                ASSERT_EQ(wide.leads, plain.leads) << "byte " << b << " at " << at;
                // Ties the plain masks to the class table itself, so that the two variants cannot
                // agree on a wrong answer for this byte.
                ASSERT_EQ((plain.ascii_spaces >> at) & 1, uint64_t(BYTE_CLASSES[b] == ASCII_SPACE));
                ASSERT_EQ((plain.leads >> at) & 1, uint64_t(BYTE_CLASSES[b] == MAYBE_SPACE));
            }
        }
    }
}

TEST(WhitespaceBlockScan, SplitsLikeTheByteLoopWithEverySpecialSequenceAtEveryOffset) {
    std::vector<std::string> specials;
    // Built with an explicit length, so that the zero byte is kept as a character.
    for (unsigned b = 0; b <= 0x20; ++b) specials.push_back(std::string(1, char(b)));
    for (uint32_t cp : WHITE_SPACE) specials.push_back(utf8(cp));
    // Lead bytes that begin other characters or are cut short, and near misses.
    for (const char* s : {"\xC2", "\xC2\x84", "\xC2\xA1", "\xE1", "\xE1\x9A", "\xE1\x9A\x81",
                          "\xE2", "\xE2\x80", "\xE2\x80\x8B", "\xE2\x80\xB0", "\xE2\x81\x9E",
                          "\xE3", "\xE3\x80", "\xE3\x80\x81", "\xE0\x80\x80", "\xE4\x80\x80",
                          "\xC3\xA9", "\xFF", "\x80", "\x7F", "\x21"}) {
        specials.push_back(s);
    }
    for (const std::string& special : specials) {
        // Steps by 1 up to 40, from 61 to 72 and from 121 on, and by 7 in between. A three-byte
        // sequence starting at 62 or 63 crosses the boundary at 64, and one starting at 126 or 127
        // crosses the one at 128.
        for (size_t before = 0; before <= 131; before += before < 40 || (before > 56 && before < 72) || before > 120 ? 1 : 7) {
            // With nothing after it, the special sequence ends the buffer, where a read for its
            // missing bytes would go past the end.
            for (size_t after : {size_t(0), size_t(1), size_t(2), size_t(15), size_t(16), size_t(17)}) {
                const std::string text = std::string(before, 'w') + special + std::string(after, 'v');
                ASSERT_EQ(block_split_exact(text), reference_split(text))
                    << "special of " << special.size() << " bytes after " << before;
                // Puts three copies into one text. With nothing after the first, two of them stand
                // side by side, so a cut-off sequence is followed directly by another lead byte.
                const std::string doubled = text + special + text;
                ASSERT_EQ(block_split_exact(doubled), reference_split(doubled));
            }
        }
    }
}

TEST(WhitespaceBlockScan, SplitsRandomTextsLikeTheByteLoop) {
    const std::vector<std::string> pieces = {" ", "\t", "\n", "\xC2\xA0", "\xC2\x85", "\xE3\x80\x80",
                                             "\xE2\x80\xA8", "\xE2\x80\x8B", "\xE1\x9A\x80", "\xC2",
                                             "\xE2\x80", "\x1F", "\x00", "ab", "xyz", "\xC3\xA9",
                                             "longerwordpiece"};
    uint64_t state = 12345;
    auto next_random = [&] {
        // A linear congruential generator that wraps modulo 2^64. The shift keeps the upper 31
        // bits, as the low bits of such a generator repeat after short periods. The fixed start
        // makes a failing round repeatable.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // From 0 to 47 pieces: an empty text is possible, and long ones span several blocks.
        const size_t count = next_random() % 48;
        for (size_t i = 0; i < count; ++i) text += pieces[next_random() % pieces.size()];
        ASSERT_EQ(block_split_exact(text), reference_split(text)) << "round " << round;
    }
}

}  // namespace
}  // namespace quillmere
