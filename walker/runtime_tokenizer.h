#pragma once
// The tokenizer as encoding reads it, built in one place from a TokenizerModel: the trie
// (WordPiece, Unigram), the BPE pair table, the unknown-token id and the WordPiece prefix
// state. None of it changes after construction, so any number of threads may encode with
// one tokenizer at once; what a call writes (the word cache and the encoders' per-word
// arrays) is an EncodeScratch that the caller owns, one per thread, kept across calls.
//
// Everything that encodes text (the modules, the bulk encoder, the tests, the benchmarks,
// the fuzz targets) goes through `encode`, so all of them run one and the same path.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "double_array_trie.h"
#include "encode_scratch.h"
#include "error.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

// What the word encoders read; nothing in it changes after construction.
struct EncodeTables {
    ModelType model_type = ModelType::BPE;
    std::optional<DoubleArrayTrie> trie;    // WordPiece and Unigram walk it; BPE has none
    std::optional<uint32_t> unk_id;         // WordPiece ("[UNK]", else "<unk>"), Unigram (the reverse)
    std::optional<uint32_t> prefix_state;   // WordPiece: the trie state of the continuing prefix
    MergeRanks merge_ranks;                 // BPE: symbol numbers, pairs and ids
};

class RuntimeTokenizer {
public:
    enum class WordCacheUse : uint8_t { USE, BYPASS };

    explicit RuntimeTokenizer(EncodeTables tables) : tables_(std::move(tables)) {}

    // Working memory for one thread's calls; it allocates nothing until the first word.
    EncodeScratch new_scratch() const { return EncodeScratch(word_cache_scale(tables_)); }

    // Appends the ids of `text` to `ids`. On failure returns the error and leaves `ids` as
    // it was on entry. `scratch` (from new_scratch, used by one thread at a time) changes no
    // result. The ids are the same whether the word cache is used or bypassed (tests
    // compare the two); production always uses it.
    std::optional<Error> encode(std::string_view text, std::vector<uint32_t>& ids, EncodeScratch& scratch,
                                WordCacheUse cache_use = WordCacheUse::USE) const;

    const EncodeTables& tables() const { return tables_; }

    // Bytes held by the tables (not the working memory), for memory reports.
    size_t memory_bytes() const;

    // The word cache's size for these tables, as a scale of its base size: the largest power
    // of two, up to WordCache::MAX_SCALE, that a BPE vocabulary's entries reach in units of
    // WORDS_PER_CACHE_STEP (twice from 65,536 entries, four times from 131,072). A word
    // that the cache misses costs BPE several times what it costs the other types, and a
    // large vocabulary is made for large and varied text, whose distinct words overflow the
    // base size; the other types keep it, so that a small tokenizer stays small.
    static constexpr size_t WORDS_PER_CACHE_STEP = 32768;
    static size_t word_cache_scale(const EncodeTables& tables);

private:
    EncodeTables tables_;
};

// Builds what encoding reads from the model and drops the rest of it: WordPiece and Unigram
// keep the trie (which holds the ids and scores) and their unknown-token id, BPE the pair
// table with the ids of its symbols; no type keeps the vocabulary map or the rule lists.
RuntimeTokenizer build_runtime_tokenizer(TokenizerModel model);

}  // namespace quillmere
