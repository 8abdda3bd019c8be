#pragma once
// First-fit placement of a trie shape into a double array.

#include <cstdint>
#include <vector>

#include "trie_shape.h"

namespace quillmere {

// The slot of every node: the root takes slot 0; then, node by node in breadth-first order,
// a node's children go to base + byte for the smallest base >= 1 at which every one of their
// slots is still free. Throws std::bad_alloc if a slot would reach DoubleArrayTrie::MAX_SLOTS.
std::vector<uint32_t> place_nodes(const TrieShape& shape);

}  // namespace quillmere
