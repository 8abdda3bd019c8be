#pragma once
// A flat hash table keyed by a pair of 32-bit numbers, filled once and then only read.
//
// Bucketed cuckoo hashing: one contiguous array of 64-byte buckets, each a cache line of
// four slots, and every key in one of the two buckets its hash names. A lookup loads both
// buckets (two independent loads, whose waits overlap) and compares all eight slots, then
// picks its answer from the compares: neither a hit nor a miss takes a branch that depends
// on the table's contents, and no lookup reads a third line. A slot is stored by field
// (the bucket holds its four first numbers, then the four second numbers, then the four
// values), so that one vector compare per field tests a whole bucket.
//
// A free slot holds the key (FREE, FREE) and the table's absent value: a lookup that lands
// on one finds the absent value, which is the answer for a missing key anyway, so lookups
// need no test for the free marker. A key whose first number is FREE cannot be stored.
//
// Inserting a key whose two buckets are full moves a key out of one of them into that
// key's other bucket, and so on, up to MAX_MOVES moves; then the table grows. With two
// choices of four slots such walks stay short up to a load far above the MAX_LOAD_EIGHTHS
// kept here, so a table reserved for its final size is filled to about 7/8 (four buckets
// in nine of the size one choice of bucket would need at a load of 2/3).
//
// The bucket count need not be a power of two: a hash is mapped onto it by a multiply.
// The BPE pair table maps (left symbol, right symbol) to what merging them gives; keys are
// two integers, so a lookup hashes eight bytes and compares them, never texts.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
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
    static constexpr size_t SLOTS_PER_BUCKET = 4;
    static_assert(sizeof(Value) <= sizeof(uint64_t) && std::is_trivially_copyable_v<Value>,
                  "values are picked through the bits of a 64-bit word");

    // Where a key's lookup reads: the key, and its two buckets.
    struct Probe {
        uint32_t first;
        uint32_t second;
        size_t bucket;
        size_t other_bucket;
    };

    // `absent` is what lookups of a key that is not stored give.
    explicit PairTable(const Value& absent = Value{}) : absent_(absent), free_bucket_(absent) {}

    // Makes room for `count` keys without growing.
    void reserve(size_t count) {
        const size_t buckets = buckets_for(count * 8 / MAX_LOAD_EIGHTHS + 1);
        if (buckets > buckets_.size()) rehash(buckets, nullptr);
    }

    // Stores the value under the key, overwriting the value of a present key.
    void insert_or_assign(uint32_t first, uint32_t second, const Value& value) {
        if (first == FREE) internal_failure("PairTable: key uses the free marker");
        if (!buckets_.empty()) {
            const Probe where = probe(first, second);
            for (const size_t b : {where.bucket, where.other_bucket}) {
                Bucket& here = buckets_[b];
                if (const unsigned holders = here.holders(first, second); holders != 0) {
                    here.values[__builtin_ctz(holders)] = value;
                    return;
                }
            }
        }
        if (buckets_.empty() || (count_ + 1) * 8 > capacity() * MAX_LOAD_EIGHTHS) {
            rehash(buckets_.empty() ? buckets_for(MIN_SLOTS) : grown(buckets_.size()), nullptr);
        }
        Entry entry{first, second, value};
        // A walk that ends without room leaves one key out: the table grows, with it.
        if (!place(entry)) rehash(grown(buckets_.size()), &entry);
        ++count_;
    }

    class Lookups;

    // The lookups over the buckets alone: a small value that a hot loop keeps in registers
    // (read through the table, its fields would be read again after every store the loop
    // makes through a pointer that might alias them). An empty table's lookups read a free
    // bucket of its own. Valid while its table is, unchanged.
    Lookups lookups() const {
        return buckets_.empty() ? Lookups(&free_bucket_, 1, absent_) : Lookups(buckets_.data(), buckets_.size(), absent_);
    }

    // Where the lookup of (first, second) reads.
    Probe probe(uint32_t first, uint32_t second) const { return lookups().probe(first, second); }

    // The value stored under the probe's key, or the absent value.
    Value value_at(const Probe& probe) const { return lookups().value_at(probe); }

    // The value stored under the key, or nullptr.
    const Value* find(uint32_t first, uint32_t second) const {
        if (buckets_.empty() || first == FREE) return nullptr;
        const Probe where = probe(first, second);
        for (const size_t b : {where.bucket, where.other_bucket}) {
            const Bucket& here = buckets_[b];
            if (const unsigned holders = here.holders(first, second); holders != 0) {
                return &here.values[__builtin_ctz(holders)];
            }
        }
        return nullptr;
    }

    // Starts loading the probe's buckets into the cache: lookups of one word are mostly
    // misses of a large table, and several issued together overlap their waits.
    void prefetch(const Probe& probe) const { lookups().prefetch(probe); }

    size_t size() const { return count_; }
    size_t capacity() const { return buckets_.size() * SLOTS_PER_BUCKET; }
    size_t memory_bytes() const { return buckets_.capacity() * sizeof(Bucket); }

    // Growth keeps the load at most MAX_LOAD_EIGHTHS / 8.
    static constexpr size_t MAX_LOAD_EIGHTHS = 7;

private:
    static constexpr size_t MIN_SLOTS = 16;
    static constexpr size_t MAX_MOVES = 500;
    static constexpr unsigned LAST_SLOT_BIT = 1u << (SLOTS_PER_BUCKET - 1);

    struct Entry {
        uint32_t first;
        uint32_t second;
        Value value;
    };

    struct alignas(64) Bucket {
        uint32_t firsts[SLOTS_PER_BUCKET];
        uint32_t seconds[SLOTS_PER_BUCKET];
        Value values[SLOTS_PER_BUCKET];

        explicit Bucket(const Value& absent) {
            for (size_t s = 0; s < SLOTS_PER_BUCKET; ++s) {
                firsts[s] = FREE;
                seconds[s] = FREE;
                values[s] = absent;
            }
        }

        // One bit per slot that holds the key: at most one for a stored key, every free slot
        // for (FREE, FREE).
        unsigned holders(uint32_t first, uint32_t second) const {
#if defined(__SSE2__)
            const __m128i same_first = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(firsts)),
                                                       _mm_set1_epi32(static_cast<int>(first)));
            const __m128i same_second = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(seconds)),
                                                        _mm_set1_epi32(static_cast<int>(second)));
            return unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_and_si128(same_first, same_second))));
#else
            unsigned bits = 0;
            for (size_t s = 0; s < SLOTS_PER_BUCKET; ++s) bits |= unsigned(firsts[s] == first && seconds[s] == second) << s;
            return bits;
#endif
        }

        // The first free slot, or SLOTS_PER_BUCKET when the bucket is full. Slots fill front
        // to back and are never emptied.
        size_t free_slot() const {
            size_t s = 0;
            while (s < SLOTS_PER_BUCKET && firsts[s] != FREE) ++s;
            return s;
        }

        void put(size_t slot, const Entry& entry) {
            firsts[slot] = entry.first;
            seconds[slot] = entry.second;
            values[slot] = entry.value;
        }

        Entry take(size_t slot) const { return Entry{firsts[slot], seconds[slot], values[slot]}; }
    };
    static_assert(sizeof(Bucket) == 64, "a bucket is one cache line");

public:
    class Lookups {
    public:
        Probe probe(uint32_t first, uint32_t second) const {
            // Each number times its own odd constant: symbol numbers are small and dense, and
            // the products spread their bits over the word. Its two halves name the buckets.
            const uint64_t h = (uint64_t(first) * 0x9E3779B97F4A7C15ull) ^ (uint64_t(second) * 0xC2B2AE3D27D4EB4Full);
            const size_t bucket = size_t(((h >> 32) * count_) >> 32);  // bucket counts stay below 2^32
            size_t other = size_t(((h & 0xFFFFFFFFu) * count_) >> 32);
            if (other == bucket) other = bucket + 1 == count_ ? 0 : bucket + 1;  // two buckets from two on
            return Probe{first, second, bucket, other};
        }

        Value value_at(const Probe& probe) const {
            const Bucket& one = buckets_[probe.bucket];
            const Bucket& other = buckets_[probe.other_bucket];
            const unsigned in_one = one.holders(probe.first, probe.second);
            const unsigned in_other = other.holders(probe.first, probe.second);
            // Both values are read whatever the compares found (slot 3 where none matched),
            // and the answer is picked from them as words (a conditional move, not a branch).
            const Value& from_one = one.values[__builtin_ctz(in_one | LAST_SLOT_BIT)];
            const Value& from_other = other.values[__builtin_ctz(in_other | LAST_SLOT_BIT)];
            return pick(in_one != 0, from_one, pick(in_other != 0, from_other, absent_));
        }

        void prefetch(const Probe& probe) const {
            __builtin_prefetch(&buckets_[probe.bucket]);
            __builtin_prefetch(&buckets_[probe.other_bucket]);
        }

    private:
        friend class PairTable;
        Lookups(const Bucket* buckets, size_t count, const Value& absent)
            : buckets_(buckets), count_(count), absent_(absent) {}

        const Bucket* buckets_;
        size_t count_;
        Value absent_;
    };

private:

    // `yes` when `condition` holds, else `no`, through the values' bits.
    static Value pick(bool condition, const Value& yes, const Value& no) {
        uint64_t yes_bits = 0, no_bits = 0;
        std::memcpy(&yes_bits, &yes, sizeof(Value));
        std::memcpy(&no_bits, &no, sizeof(Value));
        // Both words are made to exist in registers first, so that the choice between them
        // is a conditional move rather than a branch around one of the loads.
        __asm__("" : "+r"(yes_bits), "+r"(no_bits));
        const uint64_t bits = condition ? yes_bits : no_bits;
        Value picked;
        std::memcpy(&picked, &bits, sizeof(Value));
        return picked;
    }

    static size_t buckets_for(size_t slots) { return (slots + SLOTS_PER_BUCKET - 1) / SLOTS_PER_BUCKET; }
    static size_t grown(size_t buckets) { return buckets + buckets / 2 + 1; }

    // Puts the entry (whose key is not stored) into one of its buckets, moving keys to
    // their other buckets to make room. False when the walk ends without room: `entry`
    // then holds the key that is left out, which may be another one than it held.
    bool place(Entry& entry) {
        Probe where = probe(entry.first, entry.second);
        for (const size_t b : {where.bucket, where.other_bucket}) {
            if (const size_t slot = buckets_[b].free_slot(); slot < SLOTS_PER_BUCKET) {
                buckets_[b].put(slot, entry);
                return true;
            }
        }
        size_t b = where.bucket;
        for (size_t move = 0; move < MAX_MOVES; ++move) {
            // The slot whose key moves: from a fixed sequence, so that a build is repeatable.
            walk_ = walk_ * 6364136223846793005ull + 1442695040888963407ull;
            const size_t slot = size_t(walk_ >> 62);
            const Entry moved = buckets_[b].take(slot);
            buckets_[b].put(slot, entry);
            entry = moved;
            where = probe(entry.first, entry.second);
            b = where.bucket == b ? where.other_bucket : where.bucket;
            if (const size_t free = buckets_[b].free_slot(); free < SLOTS_PER_BUCKET) {
                buckets_[b].put(free, entry);
                return true;
            }
        }
        return false;
    }

    // Refills the table with `bucket_count` buckets (more when a walk fails), with the
    // `extra` entry, if any, besides the stored ones.
    void rehash(size_t bucket_count, const Entry* extra) {
        std::vector<Entry> entries;
        entries.reserve(count_ + 1);
        for (const Bucket& from : buckets_) {
            for (size_t s = 0; s < SLOTS_PER_BUCKET && from.firsts[s] != FREE; ++s) entries.push_back(from.take(s));
        }
        if (extra != nullptr) entries.push_back(*extra);
        for (;; bucket_count = grown(bucket_count)) {
            buckets_.assign(bucket_count, Bucket(absent_));
            bool placed_all = true;
            for (Entry entry : entries) {
                if (!place(entry)) {
                    placed_all = false;
                    break;
                }
            }
            if (placed_all) break;
        }
    }

    Value absent_;
    Bucket free_bucket_;  // what an empty table's lookups read
    std::vector<Bucket> buckets_;
    size_t count_ = 0;
    uint64_t walk_ = 0;  // the state of the walks' slot sequence
};

}  // namespace quillmere
