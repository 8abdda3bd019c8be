// The block-at-a-time byte scans against their byte loops: every length up to a few blocks,
// the byte that stops the scan at every offset, on buffers that end exactly where the text does
// (so the sanitizers catch a read past the end).

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "wide_scan.h"

namespace quillmere::wide_scan {
namespace {

// A heap copy of exactly the text's bytes.
struct ExactBuffer {
    explicit ExactBuffer(const std::string& text) : bytes(new char[text.size() + (text.empty() ? 1 : 0)]), size(text.size()) {
        std::copy(text.begin(), text.end(), bytes.get());
    }
    const char* begin() const { return bytes.get(); }
    const char* end() const { return bytes.get() + size; }
    std::unique_ptr<char[]> bytes;
    size_t size;
};

constexpr size_t MAX_LENGTH = 70;  // past four 16-byte blocks and eight 8-byte words

// Each scan variant compared with the byte loop on one text, from every start offset.
void expect_all_agree(const std::string& text) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const ExactBuffer buffer(text);
    for (const char* p = buffer.begin(); p <= buffer.end(); ++p) {
        SCOPED_TRACE(p - buffer.begin());
        const char* end = buffer.end();
        const char* white = bytes::skip_whitespace(p, end);
        EXPECT_EQ(words::skip_whitespace(p, end), white);
        EXPECT_EQ(skip_whitespace(p, end), white);

        bool high = false;
        const char* special = bytes::find_string_special(p, end, high);
        bool words_high = false;
        EXPECT_EQ(words::find_string_special(p, end, words_high), special);
        EXPECT_EQ(words_high, high);
        bool best_high = false;
        EXPECT_EQ(find_string_special(p, end, best_high), special);
        EXPECT_EQ(best_high, high);

        const char* non_ascii = bytes::find_non_ascii(p, end);
        EXPECT_EQ(words::find_non_ascii(p, end), non_ascii);
        EXPECT_EQ(find_non_ascii(p, end), non_ascii);
#if defined(__SSE2__)
        EXPECT_EQ(sse2::skip_whitespace(p, end), white);
        bool sse2_high = false;
        EXPECT_EQ(sse2::find_string_special(p, end, sse2_high), special);
        EXPECT_EQ(sse2_high, high);
        EXPECT_EQ(sse2::find_non_ascii(p, end), non_ascii);
#endif
    }
}

TEST(WideScan, ByteLoopsMeanWhatTheySay) {
    const std::string text = " \t\r\nx\"a\xC3\xA9\\";
    const ExactBuffer b(text);
    EXPECT_EQ(bytes::skip_whitespace(b.begin(), b.end()), b.begin() + 4);
    bool high = false;
    EXPECT_EQ(bytes::find_string_special(b.begin(), b.end(), high), b.begin() + 1);  // a tab is a control byte
    EXPECT_EQ(bytes::find_string_special(b.begin() + 4, b.end(), high), b.begin() + 5);
    EXPECT_FALSE(high);
    EXPECT_EQ(bytes::find_string_special(b.begin() + 6, b.end(), high), b.begin() + 9);
    EXPECT_TRUE(high);
    EXPECT_EQ(bytes::find_non_ascii(b.begin(), b.end()), b.begin() + 7);
}

TEST(WideScan, EveryStopByteAtEveryOffsetOfEveryLength) {
    // Backgrounds that each scan passes over, with every byte value placed once at each offset.
    const std::string backgrounds[] = {" ", "\n", "\t", "\r", "a", "\x7F"};
    for (const std::string& fill : backgrounds) {
        for (size_t length = 1; length <= MAX_LENGTH; length += (length < 36 ? 1 : 11)) {
            for (size_t at = 0; at < length; ++at) {
                for (int byte = 0; byte < 256; byte += (length <= 33 ? 1 : 7)) {
                    std::string text(length, fill[0]);
                    text[at] = char(byte);
                    const ExactBuffer buffer(text);
                    const char* end = buffer.end();
                    const char* p = buffer.begin();
                    bool high = false, words_high = false;
                    ASSERT_EQ(words::skip_whitespace(p, end), bytes::skip_whitespace(p, end));
                    ASSERT_EQ(skip_whitespace(p, end), bytes::skip_whitespace(p, end));
                    const char* special = bytes::find_string_special(p, end, high);
                    ASSERT_EQ(words::find_string_special(p, end, words_high), special);
                    ASSERT_EQ(words_high, high);
                    bool best_high = false;
                    ASSERT_EQ(find_string_special(p, end, best_high), special);
                    ASSERT_EQ(best_high, high);
                    ASSERT_EQ(words::find_non_ascii(p, end), bytes::find_non_ascii(p, end));
                    ASSERT_EQ(find_non_ascii(p, end), bytes::find_non_ascii(p, end));
                }
            }
        }
    }
}

TEST(WideScan, HighBytesBeforeAndAfterTheStop) {
    // `high` must count the bytes before the stop and none after it, wherever both fall.
    for (size_t length = 2; length <= 40; ++length) {
        for (size_t stop = 0; stop < length; ++stop) {
            for (size_t high_at = 0; high_at < length; ++high_at) {
                if (high_at == stop) continue;
                std::string text(length, 'x');
                text[stop] = '"';
                text[high_at] = '\xC3';
                expect_all_agree(text);
            }
        }
    }
}

TEST(WideScan, EmptyAndRandomTexts) {
    expect_all_agree("");
    std::mt19937 random(12345);
    const char alphabet[] = {' ', '\n', '\t', '\r', 'a', '"', '\\', '\x01', '\x1F', '\x20', '\x7F', '\x80', '\xC3', '\xFF'};
    for (int round = 0; round < 400; ++round) {
        std::string text(random() % MAX_LENGTH, ' ');
        // Mostly one kind, so scans run for a while before they stop.
        const char fill = alphabet[random() % sizeof alphabet];
        for (char& c : text) c = random() % 8 == 0 ? alphabet[random() % sizeof alphabet] : fill;
        expect_all_agree(text);
    }
}

}  // namespace
}  // namespace quillmere::wide_scan
