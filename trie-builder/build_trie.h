#pragma once
#include "double_array_trie.h"
#include "tokenizer_model.h"

namespace quillmere {

// Lays the model's vocabulary out as a double array: breadth-first, children in ascending
// byte order, each node's base the smallest b >= 1 whose child slots are all free.
DoubleArrayTrie build_trie(const TokenizerModel& model);

}  // namespace quillmere
