#pragma once
// Byte scans of the definition reader, a block at a time: 16 bytes with SSE2 (always there on
// x86-64), else 8 bytes in a 64-bit word; the tail goes byte by byte. Every variant returns
// exactly what the byte loop would; the tests compare them at every offset.

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere::wide_scan {

inline bool is_json_whitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_string_special(char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; }
inline bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// The byte loops, which also finish the block loops' tails.
namespace bytes {

inline const char* skip_whitespace(const char* p, const char* end) {
    while (p != end && is_json_whitespace(*p)) ++p;
    return p;
}

inline const char* find_string_special(const char* p, const char* end, bool& high) {
    for (; p != end && !is_string_special(*p); ++p) high |= is_high(*p);
    return p;
}

inline const char* find_non_ascii(const char* p, const char* end) {
    while (p != end && !is_high(*p)) ++p;
    return p;
}

}  // namespace bytes

// Eight bytes in a 64-bit word (little-endian byte order assumed by the bit positions).
namespace words {

constexpr uint64_t ONES = 0x0101010101010101ull;
constexpr uint64_t LOWS = 0x7F7F7F7F7F7F7F7Full;
constexpr uint64_t HIGHS = 0x8080808080808080ull;

inline uint64_t load(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// High bit of each byte of x that is zero: exact per byte (no carries between bytes).
inline uint64_t zero_bytes(uint64_t x) { return ~(((x & LOWS) + LOWS) | x) & HIGHS; }

inline const char* skip_whitespace(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
        const uint64_t w = load(p);
        const uint64_t white = zero_bytes(w ^ (ONES * ' ')) | zero_bytes(w ^ (ONES * '\n')) |
                               zero_bytes(w ^ (ONES * '\r')) | zero_bytes(w ^ (ONES * '\t'));
        const uint64_t other = ~white & HIGHS;
        if (other != 0) return p + std::countr_zero(other) / 8;
    }
    return bytes::skip_whitespace(p, end);
}

inline const char* find_string_special(const char* p, const char* end, bool& high) {
    for (; end - p >= 8; p += 8) {
        const uint64_t w = load(p);
        const uint64_t q = w ^ (ONES * '"');
        const uint64_t b = w ^ (ONES * '\\');
        // For each kind the lowest flagged byte is exact (borrows only run upwards from it).
        const uint64_t flags = (((q - ONES) & ~q) | ((b - ONES) & ~b) | ((w - ONES * 0x20) & ~w)) & HIGHS;
        if (flags != 0) {
            high |= (w & HIGHS & ((flags & (~flags + 1)) - 1)) != 0;  // the bytes before it only
            return p + std::countr_zero(flags) / 8;
        }
        high |= (w & HIGHS) != 0;
    }
    return bytes::find_string_special(p, end, high);
}

inline const char* find_non_ascii(const char* p, const char* end) {
    for (; end - p >= 8; p += 8) {
        const uint64_t highs = load(p) & HIGHS;
        if (highs != 0) return p + std::countr_zero(highs) / 8;
    }
    return bytes::find_non_ascii(p, end);
}

}  // namespace words

#if defined(__SSE2__)
namespace sse2 {

inline __m128i load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline unsigned mask(__m128i v) { return unsigned(_mm_movemask_epi8(v)); }

inline const char* skip_whitespace(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        const __m128i v = load(p);
        const __m128i white = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
        const unsigned other = ~mask(white) & 0xFFFFu;
        if (other != 0) return p + std::countr_zero(other);
    }
    return bytes::skip_whitespace(p, end);
}

inline const char* find_string_special(const char* p, const char* end, bool& high) {
    for (; end - p >= 16; p += 16) {
        const __m128i v = load(p);
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);  // v <= 0x1F
        const __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
        const unsigned found = mask(special);
        if (found != 0) {
            high |= (mask(v) & (found - 1)) != 0;  // the bytes before it only
            return p + std::countr_zero(found);
        }
        high |= mask(v) != 0;
    }
    return bytes::find_string_special(p, end, high);
}

inline const char* find_non_ascii(const char* p, const char* end) {
    for (; end - p >= 16; p += 16) {
        const unsigned highs = mask(load(p));
        if (highs != 0) return p + std::countr_zero(highs);
    }
    return bytes::find_non_ascii(p, end);
}

}  // namespace sse2
namespace best = sse2;
#else
namespace best = words;
#endif

// The first byte at or after p that is not space, tab, line feed or carriage return; or end.
inline const char* skip_whitespace(const char* p, const char* end) { return best::skip_whitespace(p, end); }

// The first '"', '\\' or control byte (below 0x20) at or after p, or end. Sets `high` when a
// byte before it is 0x80 or above, leaves it alone otherwise: only such spans need a UTF-8 check.
inline const char* find_string_special(const char* p, const char* end, bool& high) {
    return best::find_string_special(p, end, high);
}

// The first byte at or after p that is 0x80 or above, or end.
inline const char* find_non_ascii(const char* p, const char* end) { return best::find_non_ascii(p, end); }

}  // namespace quillmere::wide_scan
