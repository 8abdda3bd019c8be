#pragma once
// Words are the maximal runs of a text without White_Space characters (the 25 of the
// Unicode property; U+001C..U+001F, U+180E, U+200B and U+FEFF are word characters).

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

bool is_unicode_whitespace(uint32_t code_point);

namespace whitespace_detail {

// What one byte tells the splitter on its own. Most bytes are WORD; the ASCII whitespace
// bytes end a word outright; the four lead bytes of multi-byte whitespace need a look at
// the bytes after them.
enum ByteClass : uint8_t { WORD = 0, ASCII_SPACE = 1, MAYBE_SPACE = 2 };

extern const uint8_t BYTE_CLASSES[256];

// Byte length of the whitespace character at p[0], a MAYBE_SPACE byte with `rest` bytes
// from p to the end of the text (at least 1), or 0 when the bytes there spell some other
// character. Never reads past the end.
size_t multibyte_space_length(const char* p, size_t rest);

// A byte that can begin whitespace: everything up to 0x20 (a superset of the ASCII
// whitespace) and the four MAYBE_SPACE lead bytes. Every other byte is a word byte.
inline bool may_begin_space(uint8_t b) { return b <= 0x20 || b == 0xC2 || uint8_t(b - 0xE1) <= 2; }

// The first position in [pos, n) whose byte may begin whitespace, or n: byte by byte.
inline size_t find_candidate_bytes(const char* p, size_t pos, size_t n) {
    while (pos < n && !may_begin_space(static_cast<uint8_t>(p[pos]))) ++pos;
    return pos;
}

// The same answer, 16 bytes at a time while a whole block lies inside the text.
inline size_t find_candidate(const char* p, size_t pos, size_t n) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i e1 = _mm_set1_epi8(static_cast<char>(0xE1));
    const __m128i two = _mm_set1_epi8(2);
    while (n - pos >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
        const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(b, space), b);   // b <= 0x20
        const __m128i lead_c2 = _mm_cmpeq_epi8(b, c2);
        const __m128i d = _mm_sub_epi8(b, e1);
        const __m128i lead_e = _mm_cmpeq_epi8(_mm_min_epu8(d, two), d);  // b - 0xE1 <= 2
        const unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, lead_c2), lead_e)));
        if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(mask));
        pos += 16;
    }
#endif
    return find_candidate_bytes(p, pos, n);
}

}  // namespace whitespace_detail

// Yields the words of a text left to right as views into it; no allocation.
class WhitespaceSplitter {
public:
    explicit WhitespaceSplitter(std::string_view text) : text_(text) {}

    // Stores the next word in `word` and returns true, or returns false at the end.
    bool next(std::string_view& word) {
        using namespace whitespace_detail;
        const char* p = text_.data();
        const size_t n = text_.size();
        size_t pos = pos_;

        // Skip the whitespace before the word.
        for (;;) {
            if (pos >= n) {
                pos_ = pos;
                return false;
            }
            const uint8_t byte_class = BYTE_CLASSES[static_cast<uint8_t>(p[pos])];
            if (byte_class == WORD) break;
            if (byte_class == ASCII_SPACE) {
                ++pos;
                continue;
            }
            const size_t length = multibyte_space_length(p + pos, n - pos);
            if (length == 0) break;
            pos += length;
        }

        // The word runs to the next whitespace character or the end; the scan skips the
        // bytes that cannot begin whitespace and looks closer only at the others.
        const size_t start = pos;
        pos = start + 1;  // the first byte is known to be a word byte
        for (;;) {
            pos = find_candidate(p, pos, n);
            if (pos >= n) break;
            const uint8_t byte_class = BYTE_CLASSES[static_cast<uint8_t>(p[pos])];
            if (byte_class == ASCII_SPACE) break;
            if (byte_class == MAYBE_SPACE && multibyte_space_length(p + pos, n - pos) != 0) break;
            ++pos;
        }
        word = std::string_view(p + start, pos - start);
        pos_ = pos;
        return true;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

}  // namespace quillmere
