#pragma once
// What a PyTokenizer instance holds: the trie, the model it was built from, and the BPE
// pair table derived from the model's merges, none of which changes after construction;
// and the encode calls' working memory (the cache of recent word results, which only ever
// holds what encoding gives anyway, and the encoders' per-word arrays).

#include "double_array_trie.h"
#include "encode_scratch.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

struct TokenizerState {
    DoubleArrayTrie trie;
    TokenizerModel model;
    MergeRanks merge_ranks;
    EncodeScratch scratch;
};

}  // namespace quillmere
