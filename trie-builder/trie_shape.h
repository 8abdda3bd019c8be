#pragma once
// The vocabulary's trie as plain arrays in breadth-first order: the shape that placement
// lays out. Node 0 is the root; the children of a node are consecutive nodes in ascending
// byte order; a level's nodes follow the level above. This is exactly the order in which a
// first-in first-out walk from the root, children taken by ascending byte, meets the nodes.

#include <cstdint>
#include <vector>

#include "tokenizer_model.h"

namespace quillmere {

struct TrieShape {
    // The children of node u are the nodes first_child[u] .. first_child[u + 1] - 1.
    std::vector<uint32_t> first_child;  // node count + 1 entries
    std::vector<uint8_t> label;         // byte on the edge into the node; 0 for the root
    std::vector<uint8_t> has_token;
    std::vector<uint32_t> token_id;     // valid under has_token

    uint32_t node_count() const { return uint32_t(label.size()); }
    uint32_t children_begin(uint32_t node) const { return first_child[node]; }
    uint32_t children_end(uint32_t node) const { return first_child[node + 1]; }
};

// One node per distinct prefix of the vocabulary's texts (the empty text is the root); each
// text's node carries its id.
TrieShape build_shape(const VocabMap& vocab);

}  // namespace quillmere
