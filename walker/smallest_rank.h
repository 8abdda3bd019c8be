#pragma once
// The places of the smallest rank in a short array of ranks (at most 64), as one bit per
// entry; no bit when every entry is NO_RANK. The array is read in blocks of sixteen; the
// caller pads it to a multiple of sixteen entries with NO_RANK, so that most words are one
// block and the scan runs without a branch.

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

// Entry by entry; the answer of the grouped variant below, which uses it where vector
// instructions are missing.
inline uint64_t smallest_rank_places_plain(const uint32_t* ranks, size_t blocks, uint32_t& smallest) {
    const size_t count = 16 * blocks;
    smallest = smallest_rank_detail::NO_RANK;
    for (size_t i = 0; i < count; ++i) smallest = ranks[i] < smallest ? ranks[i] : smallest;
    if (smallest == smallest_rank_detail::NO_RANK) return 0;
    uint64_t places = 0;
    for (size_t i = 0; i < count; ++i) places |= uint64_t(ranks[i] == smallest) << i;
    return places;
}

// Four ranks at a time: unsigned order through signed compares of the ranks with their top
// bit flipped.
inline uint64_t smallest_rank_places(const uint32_t* ranks, size_t blocks, uint32_t& smallest) {
#if defined(__SSE2__)
    using smallest_rank_detail::smaller;
    const __m128i flip = _mm_set1_epi32(static_cast<int>(0x80000000u));
    auto load = [&](size_t group) {
        return _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ranks + 4 * group)), flip);
    };
    __m128i least = _mm_set1_epi32(0x7FFFFFFF);  // NO_RANK, flipped
    for (size_t b = 0; b < blocks; ++b) {
        const size_t g = 4 * b;
        least = smaller(least, smaller(smaller(load(g), load(g + 1)), smaller(load(g + 2), load(g + 3))));
    }
    least = smaller(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(1, 0, 3, 2)));
    least = smaller(least, _mm_shuffle_epi32(least, _MM_SHUFFLE(2, 3, 0, 1)));
    smallest = uint32_t(_mm_cvtsi128_si32(least)) ^ 0x80000000u;
    auto places_in = [&](size_t group) {
        return uint64_t(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(load(group), least))));
    };
    uint64_t places = 0;
    for (size_t b = 0; b < blocks; ++b) {
        const size_t g = 4 * b;
        places |= (places_in(g) | places_in(g + 1) << 4 | places_in(g + 2) << 8 | places_in(g + 3) << 12)
                  << (16 * b);
    }
    if (smallest == smallest_rank_detail::NO_RANK) return 0;
    return places;
#else
    return smallest_rank_places_plain(ranks, blocks, smallest);
#endif
}

#if defined(__SSE2__)
// Sixteen ranks kept in four vectors rather than in memory: a rank just set reaches the
// next scan without a store and a wider load of the same bytes, which would wait for the
// store to reach the cache. Each rank is held as the bits of a positive normal float,
// rank + 2^23 (NO_RANK as infinity): such floats order as their bits do, so one float
// minimum instruction compares four ranks, and no rounding, denormal or NaN can arise.
// Ranks must be below RANK_LIMIT.
class SixteenRanks {
public:
    static constexpr size_t KEYS = 16;
    static constexpr uint32_t RANK_LIMIT = 0x7F000000u;

    // Every rank NO_RANK, the first ones to be given by seed().
    void reset() {
        for (uint32_t& bits : seeded_) bits = INFINITY_BITS;
    }

    // The first ranks of a word go to memory, and into the vectors all at once: one wait
    // for the stores instead of a blend per rank.
    void seed(size_t key, uint32_t rank) { seeded_[key] = bits_of(rank); }

    void seeded() {
        g0_ = _mm_loadu_ps(reinterpret_cast<const float*>(seeded_));
        g1_ = _mm_loadu_ps(reinterpret_cast<const float*>(seeded_ + 4));
        g2_ = _mm_loadu_ps(reinterpret_cast<const float*>(seeded_ + 8));
        g3_ = _mm_loadu_ps(reinterpret_cast<const float*>(seeded_ + 12));
    }

    // The rank of `key` (below KEYS): each lane takes it where its index is the key's.
    void set(size_t key, uint32_t rank) {
        const __m128i k = _mm_set1_epi32(static_cast<int>(key));
        const __m128 r = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(bits_of(rank))));
        auto put = [&](__m128& group, int first_lane) {
            const __m128i lanes = _mm_setr_epi32(first_lane, first_lane + 1, first_lane + 2, first_lane + 3);
            const __m128 here = _mm_castsi128_ps(_mm_cmpeq_epi32(lanes, k));
            group = _mm_or_ps(_mm_and_ps(here, r), _mm_andnot_ps(here, group));
        };
        put(g0_, 0);
        put(g1_, 4);
        put(g2_, 8);
        put(g3_, 12);
    }

    // As smallest_rank_places over the sixteen ranks.
    uint64_t smallest_places(uint32_t& smallest) const {
        __m128 least = _mm_min_ps(_mm_min_ps(g0_, g1_), _mm_min_ps(g2_, g3_));
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t least_bits = uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(least)));
        auto places_in = [&](__m128 group) { return uint64_t(_mm_movemask_ps(_mm_cmpeq_ps(group, least))); };
        const uint64_t places = places_in(g0_) | places_in(g1_) << 4 | places_in(g2_) << 8 | places_in(g3_) << 12;
        if (least_bits == INFINITY_BITS) {
            smallest = smallest_rank_detail::NO_RANK;
            return 0;
        }
        smallest = least_bits - NORMAL_OFFSET;
        return places;
    }

private:
    static constexpr uint32_t NORMAL_OFFSET = 0x00800000u;  // the smallest normal float
    static constexpr uint32_t INFINITY_BITS = 0x7F800000u;

    static uint32_t bits_of(uint32_t rank) {
        return rank == smallest_rank_detail::NO_RANK ? INFINITY_BITS : rank + NORMAL_OFFSET;
    }

    __m128 g0_, g1_, g2_, g3_;
    uint32_t seeded_[KEYS];
};
#endif

}  // namespace quillmere
