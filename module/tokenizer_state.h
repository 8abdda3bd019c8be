#pragma once
// What a PyTokenizer instance holds: the trie, the model it was built from, and the BPE
// pair table derived from the model's merges, none of which changes after construction;
// and the cache of recent word results, which only ever holds what encoding gives anyway.

#include "double_array_trie.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"
#include "word_cache.h"

namespace quillmere {

struct TokenizerState {
    DoubleArrayTrie trie;
    TokenizerModel model;
    MergeRanks merge_ranks;
    WordCache word_cache;
};

}  // namespace quillmere
