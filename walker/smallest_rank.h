#pragma once
// Finds the one smallest rank in a short array of ranks, or tells that it is held twice or
// that every entry is NO_RANK. The array is read in groups of four; the caller pads it to
// a multiple of four entries with NO_RANK.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

namespace smallest_rank_detail {
constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

#if defined(__SSE2__)
// The lane-wise smaller of two vectors of signed 32-bit numbers.
inline __m128i smaller(__m128i a, __m128i b) {
    const __m128i less = _mm_cmplt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
}
#endif
}  // namespace smallest_rank_detail

enum class SmallestRank : uint8_t { NONE, SOLE, TIED };

// Entry by entry; the answer of the grouped variant below, which uses it where vector
// instructions are missing.
inline SmallestRank find_smallest_rank_plain(const uint32_t* ranks, size_t groups, size_t& key) {
    const size_t count = 4 * groups;
    uint32_t smallest = smallest_rank_detail::NO_RANK;
    for (size_t i = 0; i < count; ++i) smallest = ranks[i] < smallest ? ranks[i] : smallest;
    if (smallest == smallest_rank_detail::NO_RANK) return SmallestRank::NONE;
    size_t holders = 0;
    for (size_t i = count; i-- > 0;) {
        if (ranks[i] == smallest) key = i, ++holders;
    }
    return holders == 1 ? SmallestRank::SOLE : SmallestRank::TIED;
}

// Four ranks at a time: unsigned order through signed compares of the ranks with their top
// bit flipped, and one bit per entry for the places of the smallest. At most 64 entries.
inline SmallestRank find_smallest_rank(const uint32_t* ranks, size_t groups, size_t& key) {
#if defined(__SSE2__)
    using smallest_rank_detail::smaller;
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    __m128i smallest = _mm_set1_epi32(0x7FFFFFFF);  // NO_RANK, flipped
    for (size_t g = 0; g < groups; ++g) {
        const __m128i v =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + 4 * g)), flip);
        smallest = smaller(v, smallest);
    }
    smallest = smaller(smallest, _mm_shuffle_epi32(smallest, _MM_SHUFFLE(1, 0, 3, 2)));
    smallest = smaller(smallest, _mm_shuffle_epi32(smallest, _MM_SHUFFLE(2, 3, 0, 1)));
    if (_mm_cvtsi128_si32(smallest) == 0x7FFFFFFF) return SmallestRank::NONE;
    uint64_t places = 0;
    for (size_t g = 0; g < groups; ++g) {
        const __m128i v =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + 4 * g)), flip);
        const int bits = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, smallest)));
        places |= uint64_t(bits) << (4 * g);
    }
    if ((places & (places - 1)) != 0) return SmallestRank::TIED;
    key = size_t(__builtin_ctzll(places));
    return SmallestRank::SOLE;
#else
    return find_smallest_rank_plain(ranks, groups, key);
#endif
}

}  // namespace quillmere
