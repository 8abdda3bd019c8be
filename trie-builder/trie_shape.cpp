#include "trie_shape.h"

#include <algorithm>
#include <array>
#include <new>
#include <numeric>

namespace quillmere {

namespace {

// What follows a node's string in an entry's text: 0 when the text ends there, c + 1 when
// it goes on with byte c. Sorting by it puts the node's own entry first, then its children's
// entries grouped by byte, in ascending order.
uint16_t next_key(const VocabMap& vocab, uint32_t entry, uint32_t depth) {
    const std::string_view text = vocab.text_at(entry);
    return depth < text.size() ? uint16_t(uint8_t(text[depth]) + 1) : uint16_t(0);
}

// Sorts one node's range of entries by next_key, stably, leaving each entry's key in `keys`.
// Small ranges (most of them: chains and leaves) by insertion, large ones by counting.
class RangeSorter {
public:
    void sort(const VocabMap& vocab, uint32_t* entries, uint32_t count, uint32_t depth) {
        keys_.resize(count);
        for (uint32_t i = 0; i < count; ++i) keys_[i] = next_key(vocab, entries[i], depth);
        if (count <= 32) {
            insertion_sort(entries, count);
        } else {
            counting_sort(entries, count);
        }
    }

    uint16_t key(uint32_t i) const { return keys_[i]; }

private:
    void insertion_sort(uint32_t* entries, uint32_t count) {
        for (uint32_t i = 1; i < count; ++i) {
            const uint16_t key = keys_[i];
            const uint32_t entry = entries[i];
            uint32_t j = i;
            for (; j > 0 && keys_[j - 1] > key; --j) {
                keys_[j] = keys_[j - 1];
                entries[j] = entries[j - 1];
            }
            keys_[j] = key;
            entries[j] = entry;
        }
    }

    void counting_sort(uint32_t* entries, uint32_t count) {
        std::array<uint32_t, 258> start{};
        for (uint32_t i = 0; i < count; ++i) ++start[keys_[i] + 1];
        for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
        sorted_entries_.resize(count);
        sorted_keys_.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t to = start[keys_[i]]++;
            sorted_entries_[to] = entries[i];
            sorted_keys_[to] = keys_[i];
        }
        std::copy(sorted_entries_.begin(), sorted_entries_.end(), entries);
        keys_.swap(sorted_keys_);
    }

    std::vector<uint16_t> keys_;
    std::vector<uint16_t> sorted_keys_;
    std::vector<uint32_t> sorted_entries_;
};

uint32_t add_node(TrieShape& shape, uint8_t label) {
    // Node indices are 32-bit with one value kept for NO_NODE.
    if (shape.label.size() >= TrieShape::NO_NODE) throw std::bad_alloc();
    shape.label.push_back(label);
    shape.flags.push_back(0);
    shape.token_id.push_back(0);
    return uint32_t(shape.label.size() - 1);
}

}  // namespace

TrieShape build_shape(const VocabMap& vocab) {
    // Each node owns the range of `order` holding the entries whose texts pass through it;
    // a node's children split its range. Nodes are made level by level, so node indices come
    // out in breadth-first order with siblings ascending by byte.
    std::vector<uint32_t> order(vocab.size());
    std::iota(order.begin(), order.end(), 0u);
    std::vector<uint32_t> range_begin{0};
    std::vector<uint32_t> range_end{uint32_t(order.size())};

    TrieShape shape;
    add_node(shape, 0);
    RangeSorter sorter;
    uint32_t depth = 0;  // of the nodes before level_end
    uint32_t level_end = 1;
    for (uint32_t node = 0; node < shape.node_count(); ++node) {
        if (node == level_end) {
            ++depth;
            level_end = shape.node_count();
        }
        shape.first_child.push_back(shape.node_count());

        const uint32_t begin = range_begin[node];
        const uint32_t count = range_end[node] - begin;
        sorter.sort(vocab, order.data() + begin, count, depth);
        uint32_t i = 0;
        for (; i < count && sorter.key(i) == 0; ++i) {  // texts are distinct: at most one
            shape.flags[node] |= TrieShape::HAS_TOKEN;
            shape.token_id[node] = vocab.id_at(order[begin + i]);
        }
        while (i < count) {
            const uint16_t key = sorter.key(i);
            uint32_t j = i + 1;
            while (j < count && sorter.key(j) == key) ++j;
            add_node(shape, uint8_t(key - 1));
            range_begin.push_back(begin + i);
            range_end.push_back(begin + j);
            i = j;
        }
    }
    shape.first_child.push_back(shape.node_count());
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
