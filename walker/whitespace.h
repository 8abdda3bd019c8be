#pragma once
// Words are the maximal runs of a text without White_Space characters (the 25 of the
// Unicode property; U+001C..U+001F, U+180E, U+200B and U+FEFF are word characters).

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The whitespace of one 64-byte block, one bit per byte (bit i for byte i): the bytes of
// ASCII whitespace, and the bytes that may lead a multi-byte whitespace character (the four
// MAYBE_SPACE bytes), which the splitter then checks one by one.
struct BlockBits {
    uint64_t ascii_spaces;
    uint64_t leads;
};

inline bool is_ascii_space(uint8_t b) { return b == 0x20 || uint8_t(b - 0x09) <= 0x0D - 0x09; }
inline bool is_space_lead(uint8_t b) { return b == 0xC2 || uint8_t(b - 0xE1) <= 0xE3 - 0xE1; }

// Byte by byte: the answer of the vector variant below, which uses it where vector
// instructions are missing.
inline BlockBits block_bits_plain(const char* p) {
    BlockBits bits{0, 0};
    for (size_t i = 0; i < 64; ++i) {
        const uint8_t b = static_cast<uint8_t>(p[i]);
        bits.ascii_spaces |= uint64_t(is_ascii_space(b)) << i;
        bits.leads |= uint64_t(is_space_lead(b)) << i;
    }
    return bits;
}

// Sixteen bytes at a time; an unsigned range test is a subtraction and a minimum.
inline BlockBits block_bits(const char* p) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i tab = _mm_set1_epi8(0x09);
    const __m128i four = _mm_set1_epi8(0x0D - 0x09);
    const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
    const __m128i e1 = _mm_set1_epi8(static_cast<char>(0xE1));
    const __m128i two = _mm_set1_epi8(0xE3 - 0xE1);
    BlockBits bits{0, 0};
    for (int k = 0; k < 4; ++k) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i control = _mm_sub_epi8(b, tab);
        const __m128i ascii = _mm_or_si128(_mm_cmpeq_epi8(b, space),
                                           _mm_cmpeq_epi8(_mm_min_epu8(control, four), control));
        const __m128i upper = _mm_sub_epi8(b, e1);
        const __m128i lead = _mm_or_si128(_mm_cmpeq_epi8(b, c2),
                                          _mm_cmpeq_epi8(_mm_min_epu8(upper, two), upper));
        bits.ascii_spaces |= uint64_t(uint16_t(_mm_movemask_epi8(ascii))) << (16 * k);
        bits.leads |= uint64_t(uint16_t(_mm_movemask_epi8(lead))) << (16 * k);
    }
    return bits;
#else
    return block_bits_plain(p);
#endif
}

}  // namespace whitespace_detail

// Yields the words of a text left to right as views into it; no allocation. The text is
// read a 64-byte block at a time into one bit per byte that tells whether the byte is
// whitespace: a word starts at the first clear bit and ends at the next set one. The last,
// partial block is read from a copy padded with spaces, so nothing past the text is read.
class WhitespaceSplitter {
public:
    explicit WhitespaceSplitter(std::string_view text) : text_(text) { load_block(); }

    // Stores the next word in `word` and returns true, or returns false at the end.
    bool next(std::string_view& word) {
        uint64_t word_bytes = ~spaces_ & (~uint64_t(0) << offset_);
        while (word_bytes == 0) {
            if (!next_block()) return false;
            word_bytes = ~spaces_;
        }
        offset_ = size_t(__builtin_ctzll(word_bytes));
        const size_t start = block_ + offset_;
        uint64_t space_bytes = spaces_ & (~uint64_t(0) << offset_);
        while (space_bytes == 0) {
            if (!next_block()) {
                word = std::string_view(text_.data() + start, text_.size() - start);
                return true;
            }
            space_bytes = spaces_;
        }
        offset_ = size_t(__builtin_ctzll(space_bytes));
        word = std::string_view(text_.data() + start, block_ + offset_ - start);
        return true;
    }

private:
    static constexpr size_t BLOCK = 64;

    // Moves to the next block; false (with every byte whitespace) past the end.
    bool next_block() {
        block_ += BLOCK;
        offset_ = 0;
        if (block_ >= text_.size()) {
            spaces_ = ~uint64_t(0);
            return false;
        }
        load_block();
        return true;
    }

    // The whitespace bits of the block at block_, with the bytes past the end as spaces and
    // the continuation bytes of a multi-byte space that began in the block before.
    void load_block() {
        using namespace whitespace_detail;
        const char* const p = text_.data() + block_;
        const size_t rest = text_.size() - block_;
        BlockBits bits;
        if (rest >= BLOCK) {
            bits = block_bits(p);
        } else {
            char padded[BLOCK];
            std::memset(padded, ' ', BLOCK);
            std::memcpy(padded, p, rest);
            bits = block_bits(padded);
        }
        uint64_t spaces = bits.ascii_spaces | carried_;
        carried_ = 0;
        for (uint64_t leads = bits.leads; leads != 0; leads &= leads - 1) {
            const size_t at = size_t(__builtin_ctzll(leads));
            const size_t length = multibyte_space_length(p + at, rest - at);
            if (length == 0) continue;
            const uint64_t run = (uint64_t(1) << length) - 1;
            spaces |= run << at;
            if (at + length > BLOCK) carried_ = run >> (BLOCK - at);
        }
        spaces_ = spaces;
    }

    std::string_view text_;
    size_t block_ = 0;        // offset of the block whose bits are in spaces_
    size_t offset_ = 0;       // in the block: where the search for the next word starts
    uint64_t spaces_ = 0;     // bit i: byte block_ + i is whitespace (or past the end)
    uint64_t carried_ = 0;    // bits of the next block that a multi-byte space reaches
};

}  // namespace quillmere
