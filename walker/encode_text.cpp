#include "encode_text.h"

#include <utility>

#include "bpe.h"
#include "encode_scratch.h"
#include "unigram.h"
#include "whitespace.h"
#include "word_cache.h"
#include "wordpiece.h"

namespace quillmere {

std::optional<uint32_t> resolve_unk_id(const VocabMap& vocab, std::string_view first,
                                       std::string_view second) {
    if (const std::optional<uint32_t> id = vocab.find(first)) return id;
    return vocab.find(second);
}

void keep_vocabulary_read_by_encoding(TokenizerModel& model) {
    if (model.model_type == ModelType::BPE) return;
    VocabMap kept;
    for (const std::string_view text : {std::string_view("[UNK]"), std::string_view("<unk>")}) {
        if (const std::optional<uint32_t> id = model.vocab.find(text)) kept.assign(text, *id);
    }
    model.vocab = std::move(kept);
}

namespace {

// Runs `encode_word(word, ids)` on every word of the text in order, answering short words
// from the cache when it has them; the first error ends the call and takes back every id
// this call appended.
template <class EncodeWord>
std::optional<Error> encode_words(std::string_view text, std::vector<uint32_t>& ids,
                                  WordCache* cache, EncodeWord encode_word) {
    const size_t ids_on_entry = ids.size();
    const char* const text_end = text.data() + text.size();
    WhitespaceSplitter words(text);
    std::string_view word;
    while (words.next(word)) {
        const bool cached = cache != nullptr && WordCache::cacheable(word);
        WordCache::Key key;
        if (cached) {
            key = WordCache::key_of(word, text.data(), text_end);
            if (cache->lookup(key, ids)) continue;
        }
        const size_t word_start = ids.size();
        if (std::optional<Error> failure = encode_word(word, ids)) {
            ids.resize(ids_on_entry);
            return failure;
        }
        if (cached) cache->store(key, ids.data() + word_start, ids.size() - word_start);
    }
    return std::nullopt;
}

std::optional<Error> encode_with(const DoubleArrayTrie& trie, const TokenizerModel& model,
                                 const MergeRanks& merge_ranks, std::string_view text,
                                 std::vector<uint32_t>& ids, WordCache* cache,
                                 BpeScratch& bpe_scratch, UnigramScratch& unigram_scratch) {
    switch (model.model_type) {
        case ModelType::WordPiece: {
            const std::optional<uint32_t> unk_id = resolve_unk_id(model.vocab, "[UNK]", "<unk>");
            const std::optional<uint32_t> prefix_state = continuing_prefix_state(trie);
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_wordpiece_word(trie, word, unk_id, prefix_state, out);
            });
        }
        case ModelType::Unigram: {
            const std::optional<uint32_t> unk_id = resolve_unk_id(model.vocab, "<unk>", "[UNK]");
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_unigram_word(trie, word, unk_id, unigram_scratch, out);
            });
        }
        case ModelType::BPE: {
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_bpe_word(word, merge_ranks, model.vocab, bpe_scratch, out);
            });
        }
    }
    internal_failure("encode_text: unknown model type");
}

}  // namespace

std::optional<Error> encode_text(const DoubleArrayTrie& trie, const TokenizerModel& model,
                                 const MergeRanks& merge_ranks, std::string_view text,
                                 std::vector<uint32_t>& ids, WordCache* cache) {
    BpeScratch bpe_scratch;
    UnigramScratch unigram_scratch;
    return encode_with(trie, model, merge_ranks, text, ids, cache, bpe_scratch, unigram_scratch);
}

std::optional<Error> encode_text(const DoubleArrayTrie& trie, const TokenizerModel& model,
                                 const MergeRanks& merge_ranks, std::string_view text,
                                 std::vector<uint32_t>& ids, EncodeScratch& scratch) {
    std::optional<Error> failure = encode_with(trie, model, merge_ranks, text, ids,
                                               &scratch.word_cache, scratch.bpe, scratch.unigram);
    scratch.release_oversized();
    return failure;
}

}  // namespace quillmere
