#pragma once
#include "double_array_trie.h"
#include "tokenizer_model.h"

namespace quillmere {

// Lays the model's vocabulary out as a double array: breadth-first, children in ascending
// byte order, each node's base the smallest b >= 1 whose child slots are all free. A trie
// that would need DoubleArrayTrie::MAX_SLOTS slots or more is refused with std::bad_alloc.
DoubleArrayTrie build_trie(const TokenizerModel& model);

}  // namespace quillmere
