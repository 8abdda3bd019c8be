#include "trie_shape.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>
#include <new>

namespace quillmere {

namespace {

// The vocabulary in byte order of its texts (a text before its extensions), the texts copied
// one after another in that order so that the passes over them read memory in sequence.
struct SortedVocabulary {
    struct Text {
        uint32_t offset;  // into bytes
        uint32_t length;
        uint32_t id;
    };
    std::vector<char> bytes;
    std::vector<Text> texts;

    std::string_view text(size_t i) const { return {bytes.data() + texts[i].offset, texts[i].length}; }
};

// A text's first eight bytes, big-endian and zero-padded: ordering by it orders the texts,
// except among texts with equal keys.
uint64_t text_key(std::string_view text) {
    uint64_t key = 0;
    if (text.size() >= 8) {
        for (size_t i = 0; i < 8; ++i) key |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
        return key;
    }
    for (size_t i = 0; i < text.size(); ++i) key |= uint64_t(uint8_t(text[i])) << (56 - 8 * i);
    return key;
}

struct KeyedEntry {
    uint64_t key;
    uint32_t entry;
};

// Least significant byte first; a byte that all keys share costs no pass.
void radix_sort(std::vector<KeyedEntry>& items) {
    std::array<std::array<uint32_t, 256>, 8> counts{};
    for (const KeyedEntry& item : items) {
        for (unsigned b = 0; b < 8; ++b) ++counts[b][uint8_t(item.key >> (8 * b))];
    }
    std::vector<KeyedEntry> buffer(items.size());
    for (unsigned b = 0; b < 8; ++b) {
        std::array<uint32_t, 256>& start = counts[b];
        if (std::find(start.begin(), start.end(), uint32_t(items.size())) != start.end()) continue;
        uint32_t sum = 0;
        for (uint32_t& count : start) sum += std::exchange(count, sum);
        for (const KeyedEntry& item : items) buffer[start[uint8_t(item.key >> (8 * b))]++] = item;
        items.swap(buffer);
    }
}

SortedVocabulary sort_vocabulary(const VocabMap& vocab) {
    std::vector<KeyedEntry> keyed;
    keyed.reserve(vocab.size());
    size_t total = 0;
    for (uint32_t e = 0; e < vocab.size(); ++e) {
        const std::string_view text = vocab.text_at(e);
        keyed.push_back(KeyedEntry{text_key(text), e});
        total += text.size();
    }
    radix_sort(keyed);

    SortedVocabulary sorted;
    sorted.bytes.resize(total);
    sorted.texts.reserve(keyed.size());
    uint32_t offset = 0;
    for (size_t i = 0; i < keyed.size(); ++i) {
        const KeyedEntry& item = keyed[i];
#if defined(__GNUC__) || defined(__clang__)
        // Entries are read in random order: ask for those a little ahead.
        if (i + 8 < keyed.size()) __builtin_prefetch(&vocab.entries()[keyed[i + 8].entry]);
        if (i + 4 < keyed.size()) __builtin_prefetch(vocab.text_at(keyed[i + 4].entry).data());
#endif
        const std::string_view text = vocab.text_at(item.entry);
        std::copy(text.begin(), text.end(), sorted.bytes.begin() + offset);
        sorted.texts.push_back({offset, uint32_t(text.size()), vocab.id_at(item.entry)});
        offset += uint32_t(text.size());
    }
    // Equal keys: the texts agree on their first eight bytes, where a text shorter than that
    // counts as padded with zeros; so such a text is a prefix of the others.
    const auto by_text = [&](const SortedVocabulary::Text& a, const SortedVocabulary::Text& b) {
        if (a.length <= 8 || b.length <= 8) return a.length < b.length;
        return std::string_view(sorted.bytes.data() + a.offset + 8, a.length - 8) <
               std::string_view(sorted.bytes.data() + b.offset + 8, b.length - 8);
    };
    for (size_t i = 0; i < keyed.size();) {
        size_t j = i + 1;
        while (j < keyed.size() && keyed[j].key == keyed[i].key) ++j;
        if (j - i > 1) std::sort(sorted.texts.begin() + i, sorted.texts.begin() + j, by_text);
        i = j;
    }
    return sorted;
}

uint32_t common_prefix(std::string_view a, std::string_view b) {
    const size_t limit = std::min(a.size(), b.size());
    size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= limit; i += 8) {  // eight bytes at a time; the lowest set bit is the first difference
            uint64_t x, y;
            std::memcpy(&x, a.data() + i, 8);
            std::memcpy(&y, b.data() + i, 8);
            if (x != y) return uint32_t(i + std::countr_zero(x ^ y) / 8);
        }
    }
    while (i < limit && a[i] == b[i]) ++i;
    return uint32_t(i);
}

}  // namespace

TrieShape build_shape(const VocabMap& vocab) {
    // With the texts in byte order, each text adds the nodes for its bytes past the prefix it
    // shares with the text before it, and siblings come up in ascending byte order. Numbering
    // each level's nodes in that order gives the breadth-first order; the first pass counts
    // the nodes of every level, the second numbers and fills them.
    const SortedVocabulary sorted = sort_vocabulary(vocab);
    const size_t count = sorted.texts.size();
    std::vector<uint32_t> shared(count, 0);  // with the text before
    uint32_t longest = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) shared[i] = common_prefix(sorted.text(i - 1), sorted.text(i));
        longest = std::max(longest, sorted.texts[i].length);
    }

    // level_next[d]: the next free index among the nodes of depth d.
    std::vector<uint64_t> level_next(size_t(longest) + 2, 0);
    for (size_t i = 0; i < count; ++i) {
        ++level_next[shared[i] + 1];
        --level_next[sorted.texts[i].length + 1];
    }
    uint64_t nodes = 1;
    uint64_t at_depth = 0;
    for (uint32_t d = 1; d <= longest; ++d) {
        at_depth += level_next[d];
        level_next[d] = nodes;
        nodes += at_depth;
    }
    // Node indices are 32-bit with one value kept for NO_NODE.
    if (nodes >= TrieShape::NO_NODE) throw std::bad_alloc();

    TrieShape shape;
    shape.first_child.assign(nodes + 1, 0);
    shape.label.assign(nodes, 0);
    shape.flags.assign(nodes, 0);
    shape.token_id.assign(nodes, 0);
    std::vector<uint32_t> path(size_t(longest) + 1, 0);  // nodes on the current text, by depth
    for (size_t i = 0; i < count; ++i) {
        const std::string_view text = sorted.text(i);
        for (uint32_t d = shared[i] + 1; d <= text.size(); ++d) {
            const uint32_t node = uint32_t(level_next[d]++);
            shape.label[node] = uint8_t(text[d - 1]);
            ++shape.first_child[path[d - 1] + 1];  // counts children for now
            path[d] = node;
        }
        shape.flags[path[text.size()]] |= TrieShape::HAS_TOKEN;
        shape.token_id[path[text.size()]] = sorted.texts[i].id;
    }
    shape.first_child[0] = 1;
    for (uint64_t node = 0; node < nodes; ++node) shape.first_child[node + 1] += shape.first_child[node];
    return shape;
}

uint32_t find_node(const TrieShape& shape, std::string_view bytes) {
    uint32_t node = 0;
    for (const char byte : bytes) {
        const auto first = shape.label.begin() + shape.children_begin(node);
        const auto last = shape.label.begin() + shape.children_end(node);
        const auto child = std::lower_bound(first, last, uint8_t(byte));
        if (child == last || *child != uint8_t(byte)) return TrieShape::NO_NODE;
        node = uint32_t(child - shape.label.begin());
    }
    return node;
}

void attach_scores(TrieShape& shape, const std::vector<ScoreEntry>& scores) {
    shape.score.assign(shape.node_count(), 0.0f);
    for (const ScoreEntry& entry : scores) {
        const uint32_t node = find_node(shape, entry.token);
        if (node == TrieShape::NO_NODE) continue;
        shape.flags[node] |= TrieShape::HAS_SCORE;
        shape.score[node] = entry.score;
    }
}

}  // namespace quillmere
