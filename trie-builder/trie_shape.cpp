#include "trie_shape.h"

#include <algorithm>
#include <new>

namespace quillmere {

namespace {

// A vocabulary entry with the sort key of its text at some depth: text bytes depth ..
// depth + 6 in the top seven bytes (zero-padded), and in the low byte how many of those the
// text has, or 8 when it goes on past them. Comparing keys compares the texts by those bytes,
// a text before its extensions; equal keys ending in 8 need the next seven bytes.
struct SortedText {
    uint64_t key;
    const char* text;
    uint32_t length;
    uint32_t id;
};

uint64_t text_key(const SortedText& t, uint32_t depth) {
    const uint32_t rest = t.length - depth;
    const uint32_t count = std::min(rest, 7u);
    uint64_t key = 0;
    for (uint32_t i = 0; i < count; ++i) key |= uint64_t(uint8_t(t.text[depth + i])) << (56 - 8 * i);
    return key | (rest > 7 ? 8 : rest);
}

// The vocabulary's texts in byte order, shorter before longer with the same start.
std::vector<SortedText> sorted_texts(const VocabMap& vocab) {
    std::vector<SortedText> texts;
    texts.reserve(vocab.size());
    for (const VocabMap::Entry& e : vocab.entries()) {
        const std::string_view text = vocab.text_of(e);
        texts.push_back(SortedText{0, text.data(), uint32_t(text.size()), e.id});
        texts.back().key = text_key(texts.back(), 0);
    }
    struct Run {
        size_t begin, end;
        uint32_t depth;
    };
    std::vector<Run> pending{{0, texts.size(), 0}};
    while (!pending.empty()) {
        const Run run = pending.back();
        pending.pop_back();
        const auto first = texts.begin() + run.begin;
        const auto last = texts.begin() + run.end;
        if (run.depth > 0) {
            for (auto t = first; t != last; ++t) t->key = text_key(*t, run.depth);
        }
        std::sort(first, last, [](const SortedText& a, const SortedText& b) { return a.key < b.key; });
        // Texts that agree on these seven bytes and go on are ordered by the next seven.
        for (size_t i = run.begin; i < run.end;) {
            size_t j = i + 1;
            while (j < run.end && texts[j].key == texts[i].key) ++j;
            if (j - i > 1 && (texts[i].key & 0xFF) == 8) pending.push_back({i, j, run.depth + 7});
            i = j;
        }
    }
    return texts;
}

uint32_t common_prefix(const SortedText& a, const SortedText& b) {
    const uint32_t limit = std::min(a.length, b.length);
    uint32_t i = 0;
    while (i < limit && a.text[i] == b.text[i]) ++i;
    return i;
}

}  // namespace

TrieShape build_shape(const VocabMap& vocab) {
    // With the texts in byte order, each text adds the nodes for its bytes past the prefix it
    // shares with the text before it, and siblings come up in ascending byte order. Numbering
    // each level's nodes in that order gives the breadth-first order; the first pass counts
    // the nodes of every level, the second numbers and fills them.
    const std::vector<SortedText> texts = sorted_texts(vocab);
    std::vector<uint32_t> shared(texts.size(), 0);  // with the text before
    uint32_t longest = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) shared[i] = common_prefix(texts[i - 1], texts[i]);
        longest = std::max(longest, texts[i].length);
    }

    // level_next[d]: the next free index among the nodes of depth d.
    std::vector<uint64_t> level_next(size_t(longest) + 2, 0);
    for (size_t i = 0; i < texts.size(); ++i) {
        ++level_next[shared[i] + 1];
        --level_next[texts[i].length + 1];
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
    for (size_t i = 0; i < texts.size(); ++i) {
        const SortedText& t = texts[i];
        for (uint32_t d = shared[i] + 1; d <= t.length; ++d) {
            const uint32_t node = uint32_t(level_next[d]++);
            shape.label[node] = uint8_t(t.text[d - 1]);
            ++shape.first_child[path[d - 1] + 1];  // counts children for now
            path[d] = node;
        }
        shape.flags[path[t.length]] |= TrieShape::HAS_TOKEN;
        shape.token_id[path[t.length]] = t.id;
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
