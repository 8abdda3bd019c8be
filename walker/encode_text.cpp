#include "encode_text.h"

#include <utility>

#include "bpe.h"
#include "encode_scratch.h"
#include "runtime_tokenizer.h"
#include "unigram.h"
#include "whitespace.h"
#include "word_cache.h"
#include "wordpiece.h"

namespace quillmere {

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

}  // namespace

std::optional<Error> encode_text(const EncodeTables& tables, std::string_view text,
                                 std::vector<uint32_t>& ids, EncodeScratch& scratch,
                                 WordCache* cache) {
    switch (tables.model_type) {
        case ModelType::WordPiece:
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_wordpiece_word(tables.trie, word, tables.unk_id, tables.prefix_state, out);
            });
        case ModelType::Unigram:
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_unigram_word(tables.trie, word, tables.unk_id, scratch.unigram, out);
            });
        case ModelType::BPE:
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_bpe_word(word, tables.merge_ranks, tables.vocab, scratch.bpe, out);
            });
    }
    internal_failure("encode_text: unknown model type");
}

}  // namespace quillmere
