#pragma once
// First-fit placement of the vocabulary's trie into a double array.

#include <cstdint>
#include <vector>

#include "double_array_trie.h"
#include "sorted_vocabulary.h"

namespace quillmere {

struct PlacedSlots {
    std::vector<TrieSlot> slots;  // at least slot_count entries; any past it are free
    uint32_t slot_count;          // the highest occupied slot + 1
};

// Slot by slot base, check and token id of the trie of the texts: the root in slot 0; then,
// node by node in breadth-first order, a node's children at base + byte for the smallest
// base >= 1 at which every one of their slots is still free. Throws std::bad_alloc if a slot
// would reach DoubleArrayTrie::MAX_SLOTS.
PlacedSlots place_nodes(const SortedVocabulary& vocabulary);

}  // namespace quillmere
