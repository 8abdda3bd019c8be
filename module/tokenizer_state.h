#pragma once
// What a PyTokenizer instance holds: the trie, the model it was built from, and the BPE
// pair table derived from the model's merges. Never changed after construction.

#include "double_array_trie.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

struct TokenizerState {
    DoubleArrayTrie trie;
    TokenizerModel model;
    MergeRanks merge_ranks;
};

}  // namespace quillmere
