#pragma once
// A bounded cache of recent word results, kept by a tokenizer across encode calls.
//
// A word's ids depend only on its bytes and the (immutable) model, so a cached result is
// exactly what encoding the word again would give; ordinary text repeats its common words
// so often that most words are answered here. Only short words with few ids are kept, in
// a two-way set-associative table of fixed size allocated on first use, the more recently
// used entry of a set first; failures are never cached.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <string_view>
#include <vector>

namespace quillmere {

namespace word_cache_detail {

// For each word length up to 24, the masks that keep the word's bytes of the three key words.
struct KeyMasks {
    uint64_t masks[25][3];
};

constexpr KeyMasks make_key_masks() {
    KeyMasks m{};
    for (size_t n = 0; n <= 24; ++n) {
        for (size_t k = 0; k < 3; ++k) {
            const size_t kept = n <= 8 * k ? 0 : n - 8 * k >= 8 ? 8 : n - 8 * k;
            m.masks[n][k] = kept == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * kept)) - 1;
        }
    }
    return m;
}

inline constexpr KeyMasks KEY_MASKS = make_key_masks();

// The k bytes at p (1 <= k <= 8) as a little-endian number, read without touching a byte
// outside them: two overlapping 4-byte loads, or three single bytes.
inline uint64_t load_bytes(const char* p, size_t k) {
    if (k >= 4) {
        uint32_t low, high;
        std::memcpy(&low, p, 4);
        std::memcpy(&high, p + k - 4, 4);
        return uint64_t(low) | (uint64_t(high) << (8 * (k - 4)));
    }
    const uint64_t first = uint8_t(p[0]), middle = uint8_t(p[k / 2]), last = uint8_t(p[k - 1]);
    return first | (middle << (8 * (k / 2))) | (last << (8 * (k - 1)));
}

}  // namespace word_cache_detail

class WordCache {
public:
    static constexpr size_t MAX_WORD_BYTES = 24;
    static constexpr size_t MAX_IDS = 9;
    static constexpr size_t WAYS = 2;
    static constexpr size_t SETS = 16384;
    static constexpr size_t ENTRIES = WAYS * SETS;  // 64 bytes each: 2 MiB
    static_assert(MAX_WORD_BYTES == 24);

    // The key of a word short enough to be cached: its bytes zero-padded to 24.
    struct Key {
        uint64_t words[3];
        uint32_t length;
        uint32_t hash;
    };

    static bool cacheable(std::string_view word) {
        return !word.empty() && word.size() <= MAX_WORD_BYTES;
    }

    static Key key_of(std::string_view word) {
        uint64_t words[3] = {0, 0, 0};
        std::memcpy(words, word.data(), word.size());
        return key_from(words[0], words[1], words[2], word.size());
    }

    // The same key, for a word that ends at or before `readable_end`, read with a few
    // fixed-size loads and no call to a copy routine: the 24 bytes from the word's start
    // when they are readable (the bytes past the word are masked off), else each key word
    // from the word's own bytes alone.
    static Key key_of(std::string_view word, const char* readable_end) {
        if constexpr (std::endian::native == std::endian::little) {
            const char* const p = word.data();
            const size_t n = word.size();
            uint64_t w[3];
            if (size_t(readable_end - p) >= MAX_WORD_BYTES) {
                std::memcpy(w, p, MAX_WORD_BYTES);
                const uint64_t* mask = word_cache_detail::KEY_MASKS.masks[n];
                for (size_t k = 0; k < 3; ++k) w[k] &= mask[k];
            } else {
                for (size_t k = 0; k < 3; ++k) {
                    w[k] = n > 8 * k ? word_cache_detail::load_bytes(p + 8 * k, std::min<size_t>(n - 8 * k, 8)) : 0;
                }
            }
            return key_from(w[0], w[1], w[2], n);
        }
        return key_of(word);
    }

    // Appends the cached ids of the word and returns true, or returns false on a miss.
    // A hit in the second way swaps the set's entries, so the first holds the recent one.
    bool lookup(const Key& key, std::vector<uint32_t>& ids) {
        if (!entries_) return false;
        Entry* set = set_of(key);
        if (!set[0].holds(key)) {
            if (!set[1].holds(key)) return false;
            std::swap(set[0], set[1]);
        }
        for (size_t i = 0, count = set[0].id_count; i < count; ++i) ids.push_back(set[0].ids[i]);
        return true;
    }

    // Remembers the word's ids in the first way of its set, moving what was there to the
    // second and dropping the older entry; results with more than MAX_IDS ids are not kept.
    void store(const Key& key, const uint32_t* ids, size_t count) {
        if (count == 0 || count > MAX_IDS) return;
        if (!entries_) entries_ = std::make_unique<Entry[]>(ENTRIES);
        Entry* set = set_of(key);
        set[1] = set[0];
        Entry& e = set[0];
        std::memcpy(e.words, key.words, sizeof e.words);
        e.length = uint16_t(key.length);
        e.id_count = uint16_t(count);
        std::memcpy(e.ids, ids, count * sizeof(uint32_t));
    }

    // Asks the processor to bring the word's set (one cache line per way) closer.
    void prefetch(const Key& key) const {
        if (!entries_) return;
        const Entry* set = set_of(key);
        for (size_t way = 0; way < WAYS; ++way) __builtin_prefetch(set + way);
    }

    size_t memory_bytes() const { return entries_ ? ENTRIES * sizeof(Entry) : 0; }

private:
    struct alignas(64) Entry {
        uint64_t words[3];
        uint16_t length;  // 0 marks an empty entry: cached words are never empty
        uint16_t id_count;
        uint32_t ids[MAX_IDS];

        bool holds(const Key& key) const {
            return length == key.length && words[0] == key.words[0] &&
                   words[1] == key.words[1] && words[2] == key.words[2];
        }
    };
    static_assert(sizeof(Entry) == 64);

    // The key of the word whose bytes, zero-padded, are the three words; computed from
    // values in registers and stored once.
    static Key key_from(uint64_t w0, uint64_t w1, uint64_t w2, size_t length) {
        uint64_t h = (w0 * 0x9E3779B97F4A7C15ull) ^ (w1 * 0xC2B2AE3D27D4EB4Full) ^
                     (w2 * 0x165667B19E3779F9ull) ^ length;
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        return Key{{w0, w1, w2}, uint32_t(length), uint32_t(h)};
    }

    Entry* set_of(const Key& key) const { return &entries_[(key.hash & (SETS - 1)) * WAYS]; }

    std::unique_ptr<Entry[]> entries_;
};

}  // namespace quillmere
