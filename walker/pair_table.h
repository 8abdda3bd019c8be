#pragma once
// A flat open-addressing hash table keyed by a pair of 32-bit numbers.
//
// One contiguous array of slots, linear probing, load factor at most 3/4, no removal.
// The slot count need not be a power of two (a hash is mapped onto it by a multiply), so a
// table reserved for its final size is filled to about 2/3: a third less memory than the
// next power of two would often take, and absent keys still end their probe within a few
// slots.
// The BPE pair table maps (left symbol, right symbol) to what merging them gives; keys
// are two integers, so a lookup hashes eight bytes and compares them, never texts.
// A key whose first number is FREE cannot be stored: it marks an empty slot.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "error.h"

namespace quillmere {

template <class Value>
class PairTable {
public:
    static constexpr uint32_t FREE = 0xFFFFFFFFu;

    struct Slot {
        uint32_t first = FREE;
        uint32_t second = 0;
        Value value{};
    };

    // Makes room for `count` keys without growing.
    void reserve(size_t count) {
        const size_t capacity = count + count / 2 + MIN_SLOTS;
        if (capacity > slots_.size()) rehash(capacity);
    }

    // Stores the value under the key, overwriting the value of a present key.
    void insert_or_assign(uint32_t first, uint32_t second, const Value& value) {
        if (first == FREE) internal_failure("PairTable: key uses the free marker");
        if (slots_.empty() || count_ + 1 > slots_.size() / 4 * 3) {
            rehash(slots_.empty() ? MIN_SLOTS : slots_.size() * 2);
        }
        for (size_t b = bucket(first, second);; b = following(b)) {
            Slot& slot = slots_[b];
            if (slot.first == FREE) {
                slot = Slot{first, second, value};
                ++count_;
                return;
            }
            if (slot.first == first && slot.second == second) {
                slot.value = value;
                return;
            }
        }
    }

    // The value stored under the key, or nullptr.
    const Value* find(uint32_t first, uint32_t second) const {
        if (slots_.empty() || first == FREE) return nullptr;
        for (size_t b = bucket(first, second);; b = following(b)) {
            const Slot& slot = slots_[b];
            if (slot.first == first && slot.second == second) return &slot.value;
            if (slot.first == FREE) return nullptr;
        }
    }

    // Starts loading the key's first slot into the cache: lookups of one word are mostly
    // misses of a large table, and several issued together overlap their waits.
    void prefetch(uint32_t first, uint32_t second) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[bucket(first, second)]);
    }

    size_t size() const { return count_; }
    size_t capacity() const { return slots_.size(); }
    size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
    static constexpr size_t MIN_SLOTS = 16;

    size_t bucket(uint32_t first, uint32_t second) const {
        // Each number times its own odd constant: symbol numbers are small and dense, and
        // the products spread their bits into the high half that picks the bucket. Two
        // independent multiplies keep a lookup's wait for its slot short.
        const uint64_t h = (uint64_t(first) * 0x9E3779B97F4A7C15ull) ^
                           (uint64_t(second) * 0xC2B2AE3D27D4EB4Full);
        return size_t(((h >> 32) * slots_.size()) >> 32);  // slot counts stay below 2^32
    }

    size_t following(size_t b) const { return b + 1 == slots_.size() ? 0 : b + 1; }

    void rehash(size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.first == FREE) continue;
            size_t b = bucket(slot.first, slot.second);
            while (slots_[b].first != FREE) b = following(b);
            slots_[b] = slot;
        }
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
};

}  // namespace quillmere
