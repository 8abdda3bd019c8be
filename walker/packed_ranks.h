#pragma once
// The candidate merges of a short BPE word, one per key (the index of a pair's left symbol),
// for the smallest-rank scan. Each is held as a 32-bit word that orders as the candidate
// does: a candidate of rank r at key k is ((r << KEY_BITS) | k) + 2^23, and a key without
// one holds 0x7F800000. These words are the bits of positive normal floats and of
// infinity, which order as their bits do, so that with SSE2 one float minimum compares
// four of them, with no rounding, denormal or NaN; the plain variant takes the smallest
// word in a loop. Either way the smallest word names the smallest rank and, of the keys
// holding it, the leftmost, and the scan also tells whether that key holds it alone.
//
// The words live in memory, one store per change, and a scan loads all of them: no
// change has to reach every vector. Ranks must be below RANK_LIMIT.

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quillmere {

template <size_t GROUPS>
class PackedRanks {
public:
    static constexpr size_t KEYS = 4 * GROUPS;  // keys 0 .. KEYS - 1 are scanned
    static constexpr uint32_t KEY_BITS = 6;
    static_assert(KEYS <= (size_t(1) << KEY_BITS), "every key fits in its bits");
    static constexpr uint32_t NO_RANK = 0xFFFFFFFFu;
    static constexpr uint32_t NONE = 0x7F800000u;    // infinity: above every candidate
    static constexpr uint32_t OFFSET = 0x00800000u;  // the smallest normal float
    static constexpr uint32_t RANK_LIMIT = (NONE - OFFSET) >> KEY_BITS;

    struct Smallest {
        bool any;      // false when no key holds a candidate; the rest is then meaningless
        bool alone;    // no other key holds the same rank
        size_t key;    // the leftmost key of the smallest rank
        uint32_t rank;
    };

    // No key holds a candidate.
    void clear() {
        for (uint32_t& word : words_) word = NONE;
    }


    // The candidate of `key` (at most KEYS: the one past the last is kept and never scanned,
    // so that the symbol after a word's last pair can be cleared like any other) now has
    // `rank`, NO_RANK for none. No branch: a rank of NO_RANK packs above NONE and is cut to it.
    void set(size_t key, uint32_t rank) {
        const uint64_t packed = ((uint64_t(rank) << KEY_BITS) | key) + OFFSET;
        words_[key] = uint32_t(packed < NONE ? packed : NONE);
    }

    Smallest smallest() const {
#if defined(__SSE2__)
        __m128 least = group(0);
        for (size_t g = 1; g < GROUPS; ++g) least = _mm_min_ps(least, group(g));
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
        least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
        const uint32_t word = uint32_t(_mm_cvtsi128_si32(_mm_castps_si128(least)));
        // The words of the same rank are those below the rank's last possible word, plus
        // one; each compare gives -1 where it holds, and the sum counts them.
        const __m128 above_rank = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>((word | KEY_MASK) + 1)));
        __m128i count = _mm_castps_si128(_mm_cmplt_ps(group(0), above_rank));
        for (size_t g = 1; g < GROUPS; ++g) {
            count = _mm_add_epi32(count, _mm_castps_si128(_mm_cmplt_ps(group(g), above_rank)));
        }
        count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(1, 0, 3, 2)));
        count = _mm_add_epi32(count, _mm_shuffle_epi32(count, _MM_SHUFFLE(2, 3, 0, 1)));
        return unpack(word, _mm_cvtsi128_si32(count) == -1);
#else
        return smallest_plain();
#endif
    }

    // Word by word; the answer of the vector variant, which it stands in for.
    Smallest smallest_plain() const {
        uint32_t word = NONE;
        for (size_t k = 0; k < KEYS; ++k) word = words_[k] < word ? words_[k] : word;
        size_t holders = 0;
        for (size_t k = 0; k < KEYS; ++k) holders += (words_[k] | KEY_MASK) == (word | KEY_MASK);
        return unpack(word, holders == 1);
    }

    // One bit per key whose candidate has `rank` (a rank below RANK_LIMIT).
    uint64_t places(uint32_t rank) const {
        uint64_t places = 0;
        for (size_t k = 0; k < KEYS; ++k) {
            places |= uint64_t(words_[k] != NONE && (words_[k] - OFFSET) >> KEY_BITS == rank) << k;
        }
        return places;
    }

private:
    static constexpr uint32_t KEY_MASK = (1u << KEY_BITS) - 1;

#if defined(__SSE2__)
    __m128 group(size_t g) const { return _mm_load_ps(reinterpret_cast<const float*>(words_ + 4 * g)); }
#endif

    static Smallest unpack(uint32_t word, bool alone) {
        const uint32_t packed = word - OFFSET;
        return Smallest{word != NONE, alone, size_t(packed & KEY_MASK), packed >> KEY_BITS};
    }

    alignas(16) uint32_t words_[KEYS + 4];
};



}  // namespace quillmere
