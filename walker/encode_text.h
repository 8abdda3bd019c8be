#pragma once
// The encode driver: splits a text at Unicode whitespace and encodes every word with the
// encoder of the model's type, appending each word's ids once the word is complete.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "double_array_trie.h"
#include "error.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

class WordCache;
struct EncodeScratch;

// Appends the ids of `text` to `ids`. On failure returns the error and leaves `ids` as it
// was on entry (nothing partial is kept). `cache`, when given, answers repeated words; the
// ids are the same with or without it.
std::optional<Error> encode_text(const DoubleArrayTrie& trie, const TokenizerModel& model,
                                 const MergeRanks& merge_ranks, std::string_view text,
                                 std::vector<uint32_t>& ids, WordCache* cache = nullptr);

// The same, with the cache and the per-word arrays that a tokenizer keeps between calls.
std::optional<Error> encode_text(const DoubleArrayTrie& trie, const TokenizerModel& model,
                                 const MergeRanks& merge_ranks, std::string_view text,
                                 std::vector<uint32_t>& ids, EncodeScratch& scratch);

// Looks `first` up, then `second` only if the first is absent.
std::optional<uint32_t> resolve_unk_id(const VocabMap& vocab, std::string_view first,
                                       std::string_view second);

// Drops the vocabulary entries that encoding never reads once the trie is built. BPE looks
// symbols up by text and keeps the whole map; WordPiece and Unigram take their ids from
// the trie and read only the unknown-token entries "[UNK]" and "<unk>".
void keep_vocabulary_read_by_encoding(TokenizerModel& model);

}  // namespace quillmere
