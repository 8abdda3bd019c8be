#pragma once
// The word cache's first level: the results of the words a text keeps finding, in
// fixed-size entries of one cache line that a lookup reads in one probe, compares in one
// step and copies out in one fixed-size copy, so that the words that make up most of a text
// cost no loop and no branch that depends on their length or their number of ids.
//
// A word's ids depend only on its bytes and the (immutable) model, so an entry is exactly
// what encoding the word again would give. Each word of up to MAX_WORD_BYTES bytes has one
// place, picked by its hash; a word put there replaces the one it held. Only words found
// again in the second level are put here (never a word on its first sighting), so a text's
// many words seen once do not push out the words it repeats.
//
// The table is allocated on first use: ENTRIES * 64 bytes = 256 KiB, about what a core's
// own cache keeps close, times the word cache's scale (a large BPE vocabulary, whose misses
// cost the most, is made for text with many more distinct words).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zeroed_buffer.h"

namespace quillmere {

class HotWords {
public:
    static constexpr size_t MAX_WORD_BYTES = 16;
    static constexpr size_t MAX_IDS = 10;
    static constexpr size_t ENTRIES = 4096;  // at scale 1

    // A table of `scale` (a power of two) times ENTRIES entries.
    explicit HotWords(size_t scale = 1) : entry_bits_(ENTRY_BITS + unsigned(__builtin_ctzll(scale))) {}

    // A key is the word cache's (WordCache::Key): the word's bytes zero-padded in words[],
    // its length and its hash; here the length is at most MAX_WORD_BYTES.

    // Copies the word's MAX_IDS id slots to `out` (which has room for MAX_IDS) and returns
    // its id count, or returns 0 when the word is not here. Only the first count slots are
    // its ids; the rest are whatever the entry holds.
    template <class Key>
    size_t find(const Key& key, uint32_t* out) const {
        if (!entries_) return 0;
        const Entry& entry = entry_of(key);
        if (((entry.low ^ key.words[0]) | (entry.high ^ key.words[1]) | (entry.length ^ key.length)) != 0) return 0;
        std::memcpy(out, entry.ids, sizeof entry.ids);
        return entry.count;
    }

    // Puts the word's ids (1 to MAX_IDS of them) in its place.
    template <class Key>
    void put(const Key& key, const uint32_t* ids, size_t count) {
        if (count == 0 || count > MAX_IDS) return;
        if (!entries_) entries_ = ZeroedBuffer<Entry>(entry_count());
        Entry& entry = entry_of(key);
        entry.low = key.words[0];
        entry.high = key.words[1];
        entry.length = key.length;
        entry.count = uint32_t(count);
        std::memcpy(entry.ids, ids, sizeof(uint32_t) * count);
    }

    // Asks the processor to bring the word's entry closer.
    template <class Key>
    void prefetch(const Key& key) const {
        if (entries_) __builtin_prefetch(&entry_of(key));
    }

    size_t memory_bytes() const { return entries_ ? entry_count() * sizeof(Entry) : 0; }

private:
    struct alignas(64) Entry {
        uint64_t low, high;
        uint32_t length;  // 0: empty (no word has length 0)
        uint32_t count;
        uint32_t ids[MAX_IDS];
    };
    static_assert(sizeof(Entry) == 64, "an entry is one cache line");

    // The hash's high bits: the second level picks its bucket by the low ones.
    template <class Key>
    Entry& entry_of(const Key& key) const { return entries_[key.hash >> (32 - entry_bits_)]; }

    size_t entry_count() const { return size_t(1) << entry_bits_; }

    static constexpr unsigned ENTRY_BITS = 12;
    static_assert(ENTRIES == size_t(1) << ENTRY_BITS);

    unsigned entry_bits_;
    ZeroedBuffer<Entry> entries_;
};

}  // namespace quillmere
