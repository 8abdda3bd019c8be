/*
 * Numbers distinct texts in order of first insertion and finds them again by hash. The texts lie
 * end to end in one arena, the entries record where each one starts, and a power-of-two bucket
 * array holds entry positions plus one. Lookup and insertion hash the text, then probe linearly
 * from the same bucket until they meet the text or an empty bucket. Insertion grows the buckets
 * beforehand, so a probe has an empty bucket to end at.
 */
#include "vocab_map.h"

#include <cstring>
#include <new>

namespace quillmere {

uint32_t VocabMap::hash_bytes(std::string_view text) {
    // 64-bit multiply-xorshift over 8-byte words; the tail is folded in with its length.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    // The length has to enter the hash because the tail is padded with zeros: "a" and "a" plus a
    // zero byte would otherwise fold in the same word.
    uint64_t h = 0x9E3779B97F4A7C15ull ^ (n * 0xC2B2AE3D27D4EB4Full);
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
        p += 8;
        n -= 8;
    }
    uint64_t tail = 0;
    // The first byte lands lowest: a tail of "abc" becomes 0x636261.
    for (size_t i = 0; i < n; ++i) tail |= uint64_t(p[i]) << (8 * i);
    h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    h *= 0x9E3779B97F4A7C15ull;
    return uint32_t(h >> 32);
}

void VocabMap::reserve(size_t count, size_t text_bytes) {
    arena_.reserve(text_bytes);
    entries_.reserve(count);
    // The bucket count stays a power of two so that masking can replace a modulo: a count of 100
    // gives 256 buckets.
    size_t buckets = 16;
    while (buckets < count * 2) buckets *= 2;
    if (buckets > index_.size()) {
        std::vector<uint32_t> fresh(buckets, 0);
        index_.swap(fresh);
        mask_ = uint32_t(buckets - 1);
        // The stored hashes place the entries again without reading their texts.
        for (uint32_t i = 0; i < entries_.size(); ++i) {
            uint32_t b = entries_[i].hash & mask_;
            while (index_[b] != 0) b = (b + 1) & mask_;
            index_[b] = i + 1;
        }
    }
}

void VocabMap::grow_index() {
    const size_t buckets = index_.empty() ? 16 : index_.size() * 2;
    // Hashes and mask_ are 32-bit, so buckets past 2^32 could not be reached.
    if (buckets > (size_t(1) << 32)) throw std::bad_alloc();
    std::vector<uint32_t> fresh(buckets, 0);
    index_.swap(fresh);
    mask_ = uint32_t(buckets - 1);
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        uint32_t b = entries_[i].hash & mask_;
        while (index_[b] != 0) b = (b + 1) & mask_;
        index_[b] = i + 1;
    }
}

uint32_t VocabMap::find_index(std::string_view text) const {
    // Before the first insertion there is no bucket to read.
    if (index_.empty()) return NOT_FOUND;
    const uint32_t h = hash_bytes(text);
    for (uint32_t b = h & mask_;; b = (b + 1) & mask_) {
        const uint32_t slot = index_[b];
        if (slot == 0) return NOT_FOUND;
        const Entry& e = entries_[slot - 1];
        if (e.hash == h && e.length == text.size() &&
            std::memcmp(arena_.data() + e.offset, text.data(), text.size()) == 0) {
            return slot - 1;
        }
    }
}

uint32_t VocabMap::assign(std::string_view text, uint32_t id) {
    // Keep the load factor at or below one half.
    if ((entries_.size() + 1) * 2 > index_.size()) grow_index();
    // Hashed and masked only after the growth above, which changes mask_ and moves the buckets.
    const uint32_t h = hash_bytes(text);
    uint32_t b = h & mask_;
    for (;; b = (b + 1) & mask_) {
        const uint32_t slot = index_[b];
        if (slot == 0) break;
        Entry& e = entries_[slot - 1];
        if (e.hash == h && e.length == text.size() &&
            std::memcmp(arena_.data() + e.offset, text.data(), text.size()) == 0) {
            e.id = id;
            return slot - 1;
        }
    }
    // Offsets and counts are 32-bit: a vocabulary past that size cannot be held.
    if (arena_.size() + text.size() > 0xFFFFFFFFull || entries_.size() >= 0xFFFFFFFEull) {
        throw std::bad_alloc();
    }
    const uint32_t index = uint32_t(entries_.size());
    // The offset is the arena's size before the append, so the entry is made first.
    entries_.push_back(Entry{uint32_t(arena_.size()), uint32_t(text.size()), id, h});
    arena_.append(text.data(), text.size());
    index_[b] = index + 1;
    return index;
}

size_t VocabMap::memory_bytes() const {
    return arena_.capacity() + entries_.capacity() * sizeof(Entry) +
           index_.capacity() * sizeof(uint32_t);
}

}  // namespace quillmere
