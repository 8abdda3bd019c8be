/*
 * Turns a loaded model into the tables encoding reads, and runs encoding over them. The model type
 * decides which tables are filled; the others keep their defaults. Each encode call passes those
 * tables, unchanged, to encode_text along with the caller's scratch.
 */
#include "runtime_tokenizer.h"

#include <utility>

#include "build_trie.h"
#include "encode_text.h"
#include "wordpiece.h"

namespace quillmere {
namespace {

// Looks `first` up, then `second` only if the first is absent.
std::optional<uint32_t> resolve_unk_id(const VocabMap& vocab, std::string_view first,
                                       std::string_view second) {
    if (const std::optional<uint32_t> id = vocab.find(first)) return id;
    // Empty when the vocabulary has neither spelling, so unk_id may stay unset.
    return vocab.find(second);
}

}  // namespace

RuntimeTokenizer build_runtime_tokenizer(TokenizerModel model) {
    EncodeTables tables;
    tables.model_type = model.model_type;
    switch (model.model_type) {
        case ModelType::WordPiece:
            tables.trie.emplace(build_trie(model));
            tables.unk_id = resolve_unk_id(model.vocab, "[UNK]", "<unk>");
            // Needs the trie emplaced above, since it dereferences it.
            tables.prefix_state = continuing_prefix_state(*tables.trie);
            break;
        case ModelType::Unigram:
            tables.trie.emplace(build_trie(model));
            tables.unk_id = resolve_unk_id(model.vocab, "<unk>", "[UNK]");
            break;
        case ModelType::BPE:
            // BPE looks symbols up by number, never in the trie.
            tables.merge_ranks = build_merge_ranks(model);
            break;
    }
    return RuntimeTokenizer(std::move(tables));
}

std::optional<Error> RuntimeTokenizer::encode(std::string_view text, std::vector<uint32_t>& ids,
                                              EncodeScratch& scratch, WordCacheUse cache_use) const {
    // Null means bypass; the scratch itself is still passed on.
    WordCache* cache = cache_use == WordCacheUse::USE ? &scratch.word_cache : nullptr;
    std::optional<Error> failure = encode_text(tables_, text, ids, scratch, cache);
    // Runs after failures too, which is why the result waits in a local.
    scratch.release_oversized();
    return failure;
}

size_t RuntimeTokenizer::word_cache_scale(const EncodeTables& tables) {
    if (tables.model_type != ModelType::BPE) return 1;
    size_t scale = 1;
    // The division rounds down: 100,000 entries give 3 steps, which reaches 2 but not 4, so the
    // scale ends at 2.
    while (scale < WordCache::MAX_SCALE && tables.merge_ranks.vocab_size / WORDS_PER_CACHE_STEP >= 2 * scale) {
        scale *= 2;
    }
    return scale;
}

size_t RuntimeTokenizer::memory_bytes() const {
    // BPE has no trie, which then counts as 0.
    return (tables_.trie ? tables_.trie->memory_bytes() : 0) + tables_.merge_ranks.memory_bytes();
}

}  // namespace quillmere
