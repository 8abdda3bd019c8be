#pragma once
// The vocabulary map: token text -> token id, with exact-key lookup.
//
// A flat open-addressing table over one contiguous text arena: loading a 150k-token
// vocabulary costs a handful of allocations instead of one per token, and lookups hash
// and compare bytes without building std::string keys. Entries keep the order in which
// their text was first inserted; each entry's index is stable and serves as a dense
// number for its text (BPE interns symbols by it).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

class VocabMap {
public:
    struct Entry {
        uint32_t offset;  // into the text arena
        uint32_t length;
        uint32_t id;
        uint32_t hash;
    };

    VocabMap() = default;

    // Inserts the text with the id, or, if the text is present, overwrites its id:
    // the last value given for a text wins. Returns the entry's index.
    uint32_t assign(std::string_view text, uint32_t id);

    std::optional<uint32_t> find(std::string_view text) const {
        const uint32_t index = find_index(text);
        if (index == NOT_FOUND) return std::nullopt;
        return entries_[index].id;
    }

    // Index of the entry holding the text, or NOT_FOUND.
    uint32_t find_index(std::string_view text) const;

    static constexpr uint32_t NOT_FOUND = 0xFFFFFFFFu;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::string_view text_of(const Entry& e) const { return {arena_.data() + e.offset, e.length}; }
    std::string_view text_at(uint32_t index) const { return text_of(entries_[index]); }
    uint32_t id_at(uint32_t index) const { return entries_[index].id; }

    // Bytes held by the map's arrays (arena, entries, index), for memory reports.
    size_t memory_bytes() const;

    // Reserve room for about `count` entries holding `text_bytes` bytes of text in all.
    void reserve(size_t count, size_t text_bytes);

    static uint32_t hash_bytes(std::string_view text);

private:
    void grow_index();

    std::string arena_;
    std::vector<Entry> entries_;
    std::vector<uint32_t> index_;  // entry index + 1; 0 marks an empty bucket
    uint32_t mask_ = 0;
};

}  // namespace quillmere
