#pragma once
// A bounded cache of the results of words too long for the word cache's buckets (25 to 96
// bytes: addresses, paths, long compounds), which mail and similar text repeats often and
// which cost the most to encode again.
//
// A word's ids depend only on its bytes and the (immutable) model, so a cached result is
// exactly what encoding the word again would give; failures are never cached. Each slot
// keeps the word's bytes in full and a hit needs equal length, hash and bytes.
//
// The table is allocated on first use with FIRST_SETS sets and grows with the word cache,
// by as many times, up to SETS * WAYS * SLOT_BYTES = 512 KiB times the word cache's scale.
// A word's 64-bit hash picks a set of two slots: a new result goes into the first while it
// is empty, else into the second, replacing what it held, and a hit there swaps the two. So
// a word that comes back is kept in the first slot against any number of words seen once
// (most long words are), two words that share a set both stay, and a store writes one
// slot, as far as its word and ids reach.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "zeroed_buffer.h"

namespace quillmere {

class LongWordCache {
public:
    static constexpr size_t MIN_WORD_BYTES = 25;  // shorter words are the word cache's
    static constexpr size_t MAX_WORD_BYTES = 96;
    static constexpr size_t SLOT_BYTES = 256;
    static constexpr size_t MAX_IDS = (SLOT_BYTES - 16 - MAX_WORD_BYTES) / sizeof(uint32_t);  // 36
    static constexpr size_t WAYS = 2;
    static constexpr size_t FIRST_SETS = 64;  // 32 KiB
    static constexpr size_t SETS = 1024;      // 512 KiB, the size at scale 1

    // A table that may grow to `scale` times SETS sets; the scale is a power of two.
    explicit LongWordCache(size_t scale = 1) : set_count_(FIRST_SETS), largest_set_count_(SETS * scale) {}

    static bool cacheable(std::string_view word) {
        return word.size() >= MIN_WORD_BYTES && word.size() <= MAX_WORD_BYTES;
    }

    // The hash of a cacheable word: its 8-byte pieces mixed in order, the last one read
    // where it ends (overlapping the one before), so no byte outside the word is read.
    static uint64_t hash_of(std::string_view word) {
        const char* const p = word.data();
        const size_t n = word.size();
        uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
        for (size_t at = 0;; at += 8) {
            const bool last = at + 8 >= n;
            uint64_t piece;
            std::memcpy(&piece, p + (last ? n - 8 : at), sizeof piece);
            h = (h ^ piece) * 0xC2B2AE3D27D4EB4Full;
            h ^= h >> 29;
            if (last) break;
        }
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return h;
    }

    // Appends the cached ids of the word and returns true, or returns false on a miss.
    bool lookup(std::string_view word, uint64_t hash, std::vector<uint32_t>& ids) {
        if (!slots_) return false;
        Slot* const set = set_of(hash);
        for (size_t way = 0; way < WAYS; ++way) {
            const Slot& slot = set[way];
            if (slot.hash == hash && slot.length == word.size() &&
                std::memcmp(slot.word, word.data(), word.size()) == 0) {
                ids.insert(ids.end(), slot.ids, slot.ids + slot.count);
                if (way != 0) std::swap(set[0], set[way]);
                return true;
            }
        }
        return false;
    }

    // Remembers the word's ids in its set's first slot when empty, else its last; results with more than MAX_IDS ids
    // are not kept. Only for a word that lookup has just missed: a set holds each word at
    // most once.
    void store(std::string_view word, uint64_t hash, const uint32_t* ids, size_t count) {
        if (count == 0 || count > MAX_IDS || !cacheable(word)) return;
        if (!slots_) slots_ = ZeroedBuffer<Slot>(set_count_ * WAYS);
        Slot* const set = set_of(hash);
        Slot& slot = set[0].length == 0 ? set[0] : set[WAYS - 1];
        slot.hash = hash;
        slot.length = uint32_t(word.size());
        slot.count = uint32_t(count);
        std::memcpy(slot.word, word.data(), word.size());
        std::memcpy(slot.ids, ids, sizeof(uint32_t) * count);
    }

    // Asks the processor to bring the first cache line of each slot of the word's set closer.
    void prefetch(uint64_t hash) const {
        if (!slots_) return;
        const Slot* set = set_of(hash);
        for (size_t way = 0; way < WAYS; ++way) __builtin_prefetch(&set[way]);
    }

    size_t memory_bytes() const { return slots_ ? set_count_ * WAYS * sizeof(Slot) : 0; }

    // Takes `factor` (a power of two) times as many sets, or the largest number allowed,
    // moving every slot to its set there, in the same way: a set there takes the slots of
    // one set here (the set counts are powers of two).
    void grow(size_t factor) {
        const size_t grown_count = std::min(factor * set_count_, largest_set_count_);
        if (slots_ && grown_count != set_count_) {
            ZeroedBuffer<Slot> grown(grown_count * WAYS);
            for (size_t i = 0; i < set_count_ * WAYS; ++i) {
                const Slot& slot = slots_[i];
                if (slot.length != 0) grown[(slot.hash & (grown_count - 1)) * WAYS + i % WAYS] = slot;
            }
            slots_ = std::move(grown);
        }
        set_count_ = grown_count;
    }

private:
    struct alignas(64) Slot {
        uint64_t hash = 0;
        uint32_t length = 0;  // 0: empty
        uint32_t count = 0;
        unsigned char word[MAX_WORD_BYTES];
        uint32_t ids[MAX_IDS];
    };
    static_assert(sizeof(Slot) == SLOT_BYTES);

    Slot* set_of(uint64_t hash) const { return &slots_[(hash & (set_count_ - 1)) * WAYS]; }

    size_t set_count_;
    size_t largest_set_count_;
    ZeroedBuffer<Slot> slots_;
};

}  // namespace quillmere
