#pragma once
// A bounded cache of recent word results, kept by a tokenizer across encode calls.
//
// A word's ids depend only on its bytes and the (immutable) model, so a cached result is
// exactly what encoding the word again would give; ordinary text repeats its common words
// so often that most words are answered here. Only short words with few ids are kept, in
// a direct-mapped table of fixed size allocated on first use; failures are never cached.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace quillmere {

class WordCache {
public:
    static constexpr size_t MAX_WORD_BYTES = 24;
    static constexpr size_t MAX_IDS = 9;
    static constexpr size_t ENTRIES = 4096;  // 64 bytes each: 256 KiB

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
        Key key{{0, 0, 0}, uint32_t(word.size()), 0};
        std::memcpy(key.words, word.data(), word.size());
        uint64_t h = (key.words[0] * 0x9E3779B97F4A7C15ull) ^
                     (key.words[1] * 0xC2B2AE3D27D4EB4Full) ^
                     (key.words[2] * 0x165667B19E3779F9ull) ^ word.size();
        h ^= h >> 31;
        h *= 0xD6E8FEB86659FD93ull;
        h ^= h >> 32;
        key.hash = uint32_t(h);
        return key;
    }

    // Appends the cached ids of the word and returns true, or returns false on a miss.
    bool lookup(const Key& key, std::vector<uint32_t>& ids) const {
        if (!entries_) return false;
        const Entry& e = entries_[key.hash & (ENTRIES - 1)];
        if (e.length != key.length || e.words[0] != key.words[0] || e.words[1] != key.words[1] ||
            e.words[2] != key.words[2]) {
            return false;
        }
        ids.insert(ids.end(), e.ids, e.ids + e.id_count);
        return true;
    }

    // Remembers the word's ids, replacing whatever shared its slot; results with more
    // than MAX_IDS ids are not kept.
    void store(const Key& key, const uint32_t* ids, size_t count) {
        if (count == 0 || count > MAX_IDS) return;
        if (!entries_) entries_ = std::make_unique<Entry[]>(ENTRIES);
        Entry& e = entries_[key.hash & (ENTRIES - 1)];
        std::memcpy(e.words, key.words, sizeof e.words);
        e.length = uint16_t(key.length);
        e.id_count = uint16_t(count);
        std::memcpy(e.ids, ids, count * sizeof(uint32_t));
    }

    size_t memory_bytes() const { return entries_ ? ENTRIES * sizeof(Entry) : 0; }

private:
    struct Entry {
        uint64_t words[3];
        uint16_t length;  // 0 marks an empty entry: cached words are never empty
        uint16_t id_count;
        uint32_t ids[MAX_IDS];
    };
    static_assert(sizeof(Entry) == 64);

    std::unique_ptr<Entry[]> entries_;
};

}  // namespace quillmere
