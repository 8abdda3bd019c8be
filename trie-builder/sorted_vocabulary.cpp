#include "sorted_vocabulary.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

namespace quillmere {

namespace {

// A text's first eight bytes, big-endian and zero-padded: ordering by it orders the texts,
// except among texts with equal keys.
uint64_t text_key(std::string_view text) {
    unsigned char first[8] = {};
    std::memcpy(first, text.data(), std::min<size_t>(text.size(), 8));
    uint64_t key = 0;
    for (const unsigned char byte : first) key = key << 8 | byte;
    return key;
}

struct KeyedEntry {
    uint64_t key;
    uint32_t entry;
    uint32_t length;
};

// The common prefix of two texts with different keys: the bytes before the first that differs.
// (For equal keys it is a placeholder, replaced once the texts are ordered by the rest.)
uint32_t shared_by_keys(const KeyedEntry& a, const KeyedEntry& b) {
    const uint32_t differs_at = uint32_t(std::countl_zero(a.key ^ b.key) / 8);
    return std::min({differs_at, a.length, b.length});
}

uint32_t common_prefix(std::string_view a, std::string_view b) {
    const size_t limit = std::min(a.size(), b.size());
    size_t i = 0;
    while (i < limit && a[i] == b[i]) ++i;
    return uint32_t(i);
}

// Least significant digit first, 11 bits at a time; a digit that all keys share costs no pass.
void radix_sort(std::vector<KeyedEntry>& items) {
    constexpr unsigned BITS = 11;
    constexpr unsigned PASSES = (64 + BITS - 1) / BITS;
    const auto digit = [](uint64_t key, unsigned pass) { return uint32_t(key >> (BITS * pass)) & ((1u << BITS) - 1); };
    std::vector<std::array<uint32_t, 1u << BITS>> counts(PASSES);
    for (const KeyedEntry& item : items) {
        for (unsigned pass = 0; pass < PASSES; ++pass) ++counts[pass][digit(item.key, pass)];
    }
    std::vector<KeyedEntry> buffer(items.size());
    for (unsigned pass = 0; pass < PASSES; ++pass) {
        auto& start = counts[pass];
        if (std::find(start.begin(), start.end(), uint32_t(items.size())) != start.end()) continue;
        uint32_t sum = 0;
        for (uint32_t& count : start) sum += std::exchange(count, sum);
        for (const KeyedEntry& item : items) buffer[start[digit(item.key, pass)]++] = item;
        items.swap(buffer);
    }
}

}  // namespace

SortedVocabulary sort_vocabulary(const VocabMap& vocab) {
    std::vector<KeyedEntry> keyed;
    keyed.reserve(vocab.size());
    size_t total = 0;
    for (uint32_t e = 0; e < vocab.size(); ++e) {
        const std::string_view text = vocab.text_at(e);
        keyed.push_back(KeyedEntry{text_key(text), e, uint32_t(text.size())});
        total += text.size();
    }
    radix_sort(keyed);

    SortedVocabulary sorted;
    sorted.bytes.resize(total + 8);  // room for whole keys
    sorted.texts.resize(keyed.size());
    sorted.shared.resize(keyed.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
#if defined(__GNUC__) || defined(__clang__)
        // Entries are read in random order: ask for those a little ahead.
        if (i + 8 < keyed.size()) __builtin_prefetch(&vocab.entries()[keyed[i + 8].entry]);
        if (i + 4 < keyed.size()) __builtin_prefetch(vocab.text_at(keyed[i + 4].entry).data());
#endif
        const std::string_view text = vocab.text_at(keyed[i].entry);
        if (text.size() <= 8) {  // all in the key: one store, no call
            uint64_t key = keyed[i].key;
            unsigned char first[8];
            for (int b = 7; b >= 0; --b, key >>= 8) first[b] = uint8_t(key);
            std::memcpy(sorted.bytes.data() + offset, first, 8);
        } else {
            std::memcpy(sorted.bytes.data() + offset, text.data(), text.size());
        }
        sorted.texts[i] = {offset, uint32_t(text.size()), vocab.id_at(keyed[i].entry)};
        sorted.shared[i] = i == 0 ? 0 : shared_by_keys(keyed[i - 1], keyed[i]);
        offset += uint32_t(text.size());
    }

    // Equal keys: the texts agree on their first eight bytes, where a text shorter than that
    // counts as padded with zeros (so it is a prefix of the others). Such runs are ordered by
    // the rest, and their common prefixes taken from the texts.
    const auto by_text = [&](const SortedVocabulary::Text& a, const SortedVocabulary::Text& b) {
        if (a.length <= 8 || b.length <= 8) return a.length < b.length;
        return std::string_view(sorted.bytes.data() + a.offset + 8, a.length - 8) <
               std::string_view(sorted.bytes.data() + b.offset + 8, b.length - 8);
    };
    for (size_t i = 0; i < keyed.size();) {
        size_t j = i + 1;
        while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
        if (j - i > 1) {
            std::sort(sorted.texts.begin() + i, sorted.texts.begin() + j, by_text);
            for (size_t k = i; k <= j && k < keyed.size(); ++k) {
                sorted.shared[k] = k == 0 ? 0 : common_prefix(sorted.text(k - 1), sorted.text(k));
            }
        }
        i = j;
    }
    return sorted;
}

}  // namespace quillmere
