#pragma once
// A flat open-addressing hash table keyed by a pair of 32-bit numbers.
//
// One contiguous array of 64-byte buckets, each a cache line: the keys of its slots, then
// their values. Slots fill front to back (no removal); a key lives in its home bucket or,
// when that was full, in the first bucket after it with room. A lookup then reads one cache
// line nearly always: its home bucket either holds the key or, with a free slot left,
// proves it absent. Load factor at most 3/4. The bucket count need not be a power of two
// (a hash is mapped onto it by a multiply), so a table reserved for its final size is
// filled to about 2/3: a third less memory than the next power of two would often take.
// The BPE pair table maps (left symbol, right symbol) to what merging them gives; keys
// are two integers, so a lookup hashes eight bytes and compares them, never texts.
// A key whose first number is FREE cannot be stored: it marks an empty slot.

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "error.h"

namespace quillmere {

template <class Value>
class PairTable {
public:
    static constexpr uint32_t FREE = 0xFFFFFFFFu;
    static constexpr size_t SLOTS_PER_BUCKET = 64 / (sizeof(uint64_t) + sizeof(Value));
    static_assert(SLOTS_PER_BUCKET > 0, "a bucket holds at least one slot");

    // Where a key's lookup starts: the key as one word, and its home bucket.
    struct Probe {
        uint64_t key;
        size_t bucket;
    };

    // Makes room for `count` keys without growing.
    void reserve(size_t count) {
        const size_t buckets = buckets_for(count + count / 2 + 1);
        if (buckets > buckets_.size()) rehash(buckets);
    }

    // Stores the value under the key, overwriting the value of a present key.
    void insert_or_assign(uint32_t first, uint32_t second, const Value& value) {
        if (first == FREE) internal_failure("PairTable: key uses the free marker");
        if (buckets_.empty() || count_ + 1 > capacity() / 4 * 3) {
            rehash(buckets_.empty() ? buckets_for(MIN_SLOTS) : buckets_.size() * 2);
        }
        const Probe probe = probe_of(first, second);
        for (size_t b = probe.bucket;; b = following(b)) {
            Bucket& here = buckets_[b];
            if (const unsigned holders = here.holders(probe.key); holders != 0) {
                here.values[__builtin_ctz(holders)] = value;
                return;
            }
            if (!here.full()) {
                here.place(probe.key, value);
                ++count_;
                return;
            }
        }
    }

    // Where the lookup of (first, second) starts.
    Probe probe(uint32_t first, uint32_t second) const {
        return buckets_.empty() ? Probe{FREE_KEY, 0} : probe_of(first, second);
    }

    // The value stored under the probe's key, or nullptr.
    const Value* find(const Probe& probe) const {
        if ((probe.key & FREE) == FREE) return nullptr;  // also an empty table's probe
        for (size_t b = probe.bucket;; b = following(b)) {
            const Bucket& here = buckets_[b];
            if (const unsigned holders = here.holders(probe.key); holders != 0) {
                return &here.values[__builtin_ctz(holders)];
            }
            if (!here.full()) return nullptr;
        }
    }

    const Value* find(uint32_t first, uint32_t second) const { return find(probe(first, second)); }

    // The value stored under the probe's key, or `absent`. Whether the key is there is not
    // a branch: which of the two values is taken is chosen after both are at hand.
    Value find_or(const Probe& probe, const Value& absent) const {
        if ((probe.key & FREE) == FREE) return absent;
        for (size_t b = probe.bucket;; b = following(b)) {
            const Bucket& here = buckets_[b];
            const unsigned holders = here.holders(probe.key);
            if (holders != 0 || !here.full()) {
                const Value& stored = here.values[__builtin_ctz(holders | 1u << (SLOTS_PER_BUCKET - 1))];
                return holders != 0 ? stored : absent;
            }
        }
    }

    // Starts loading the probe's home bucket into the cache: lookups of one word are mostly
    // misses of a large table, and several issued together overlap their waits.
    void prefetch(const Probe& probe) const {
        if (!buckets_.empty()) __builtin_prefetch(&buckets_[probe.bucket]);
    }

    size_t size() const { return count_; }
    size_t capacity() const { return buckets_.size() * SLOTS_PER_BUCKET; }
    size_t memory_bytes() const { return buckets_.capacity() * sizeof(Bucket); }

private:
    static constexpr size_t MIN_SLOTS = 16;
    // The key of a free slot: its first number is FREE (the low half of the word).
    static constexpr uint64_t FREE_KEY = ~uint64_t(0);

    struct alignas(64) Bucket {
        uint64_t keys[SLOTS_PER_BUCKET];
        Value values[SLOTS_PER_BUCKET]{};

        Bucket() {
            for (uint64_t& key : keys) key = FREE_KEY;
        }

        // Slots fill front to back, so a bucket has room while its last slot is free.
        bool full() const { return (keys[SLOTS_PER_BUCKET - 1] & FREE) != FREE; }

        // One bit per slot that holds the key (a key that is stored, so at most one).
        unsigned holders(uint64_t key) const {
#if defined(__SSE2__)
            if constexpr (SLOTS_PER_BUCKET == 4) {
                // Two keys per vector; a key matches where both of its halves do.
                const __m128i wanted = _mm_set1_epi64x(static_cast<long long>(key));
                auto pair_at = [&](size_t s) {
                    const __m128i same = _mm_cmpeq_epi32(
                        _mm_load_si128(reinterpret_cast<const __m128i*>(keys + s)), wanted);
                    const __m128i both = _mm_and_si128(same, _mm_shuffle_epi32(same, _MM_SHUFFLE(2, 3, 0, 1)));
                    return unsigned(_mm_movemask_pd(_mm_castsi128_pd(both)));
                };
                return pair_at(0) | pair_at(2) << 2;
            }
#endif
            unsigned bits = 0;
            for (size_t s = 0; s < SLOTS_PER_BUCKET; ++s) bits |= unsigned(keys[s] == key) << s;
            return bits;
        }

        // Into the first free slot (the bucket is not full).
        void place(uint64_t key, const Value& value) {
            size_t s = 0;
            while ((keys[s] & FREE) != FREE) ++s;
            keys[s] = key;
            values[s] = value;
        }
    };
    static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

    static size_t buckets_for(size_t slots) { return (slots + SLOTS_PER_BUCKET - 1) / SLOTS_PER_BUCKET; }

    // The first number in the low half, so that a free slot's key has FREE there. A key
    // with first number FREE probes as FREE_KEY, which no lookup finds.
    Probe probe_of(uint32_t first, uint32_t second) const {
        if (first == FREE) return Probe{FREE_KEY, 0};
        return Probe{uint64_t(first) | uint64_t(second) << 32, bucket(first, second)};
    }

    size_t bucket(uint32_t first, uint32_t second) const {
        // Each number times its own odd constant: symbol numbers are small and dense, and
        // the products spread their bits into the high half that picks the bucket. Two
        // independent multiplies keep a lookup's wait for its bucket short.
        const uint64_t h = (uint64_t(first) * 0x9E3779B97F4A7C15ull) ^
                           (uint64_t(second) * 0xC2B2AE3D27D4EB4Full);
        return size_t(((h >> 32) * buckets_.size()) >> 32);  // bucket counts stay below 2^32
    }

    size_t following(size_t b) const { return b + 1 == buckets_.size() ? 0 : b + 1; }

    void rehash(size_t bucket_count) {
        std::vector<Bucket> old(bucket_count);
        old.swap(buckets_);
        for (const Bucket& from : old) {
            for (size_t s = 0; s < SLOTS_PER_BUCKET; ++s) {
                const uint64_t key = from.keys[s];
                if ((key & FREE) == FREE) continue;
                size_t b = bucket(uint32_t(key), uint32_t(key >> 32));
                while (buckets_[b].full()) b = following(b);
                buckets_[b].place(key, from.values[s]);
            }
        }
    }

    std::vector<Bucket> buckets_;
    size_t count_ = 0;
};

}  // namespace quillmere
