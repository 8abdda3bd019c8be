#pragma once
// The vocabulary's trie as plain arrays in breadth-first order: the shape that placement
// lays out. Node 0 is the root; the children of a node are consecutive nodes in ascending
// byte order; a level's nodes follow the level above. This is exactly the order in which a
// first-in first-out walk from the root, children taken by ascending byte, meets the nodes.

#include <cstdint>
#include <string_view>
#include <vector>

#include "tokenizer_model.h"

namespace quillmere {

struct TrieShape {
    static constexpr uint8_t HAS_TOKEN = 1;
    static constexpr uint8_t HAS_SCORE = 2;
    static constexpr uint32_t NO_NODE = 0xFFFFFFFFu;

    // The children of node u are the nodes first_child[u] .. first_child[u + 1] - 1.
    std::vector<uint32_t> first_child;  // node count + 1 entries
    std::vector<uint8_t> label;         // byte on the edge into the node; 0 for the root
    std::vector<uint8_t> flags;         // HAS_TOKEN, HAS_SCORE
    std::vector<uint32_t> token_id;     // valid under HAS_TOKEN
    std::vector<float> score;           // valid under HAS_SCORE; empty until scores attach

    uint32_t node_count() const { return uint32_t(label.size()); }
    uint32_t children_begin(uint32_t node) const { return first_child[node]; }
    uint32_t children_end(uint32_t node) const { return first_child[node + 1]; }
};

// One node per distinct prefix of the vocabulary's texts (the empty text is the root); each
// text's node carries its id.
TrieShape build_shape(const VocabMap& vocab);

// The node spelling `bytes`, or NO_NODE. The root for no bytes.
uint32_t find_node(const TrieShape& shape, std::string_view bytes);

// Gives the node of each entry's token its score, a later entry for a token overriding an
// earlier one; a token without a node is skipped.
void attach_scores(TrieShape& shape, const std::vector<ScoreEntry>& scores);

}  // namespace quillmere
