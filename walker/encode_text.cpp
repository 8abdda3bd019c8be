#include "encode_text.h"

#include <algorithm>
#include <utility>

#include "bpe.h"
#include "encode_scratch.h"
#include "hot_words.h"
#include "keyed_words.h"
#include "runtime_tokenizer.h"
#include "unigram.h"
#include "word_cache.h"
#include "wordpiece.h"

namespace quillmere {

namespace {

// Ids answered by the caches, gathered on the stack and appended to the result in runs, so
// that a cached word's ids are one fixed-size copy with no check of the vector's room.
class StagedIds {
public:
    explicit StagedIds(std::vector<uint32_t>& ids) : ids_(ids) {}

    // Room for `count` ids at the end of the staged ones.
    uint32_t* room(size_t count) {
        if (size_ + count > CAPACITY) flush();
        return buffer_ + size_;
    }
    // The first `count` ids of the room are staged.
    void commit(size_t count) { size_ += count; }

    // Appends the staged ids to the result.
    void flush() {
        ids_.insert(ids_.end(), buffer_, buffer_ + size_);
        size_ = 0;
    }

private:
    static constexpr size_t CAPACITY = 1024;
    std::vector<uint32_t>& ids_;
    size_t size_ = 0;
    uint32_t buffer_[CAPACITY];
};

constexpr size_t ROOM_FOR_CACHED_IDS = std::max(HotWords::MAX_IDS, WordCache::MAX_IDS);

// Runs `encode_word(word, ids)` on every word in order, answering the cacheable ones from
// the cache when it has them: a short word from its first level, else its second level
// (which then puts it in the first, as a word found again). The first error ends the call
// and takes back every id this call appended.
template <class Words, class EncodeWord>
std::optional<Error> encode_each(Words& words, WordCache* cache, std::vector<uint32_t>& ids,
                                 EncodeWord encode_word) {
    const size_t ids_on_entry = ids.size();
    StagedIds staged(ids);
    while (const KeyedWords::Word* word = words.next()) {
        if constexpr (Words::KEYED) {
            if (word->cacheable) {
                uint32_t* const out = staged.room(ROOM_FOR_CACHED_IDS);
                if (word->key.length <= HotWords::MAX_WORD_BYTES) {
                    if (const size_t count = cache->hot_words().find(word->key, out)) {
                        staged.commit(count);
                        continue;
                    }
                }
                if (const size_t count = cache->lookup(word->key, out)) {
                    if (word->key.length <= HotWords::MAX_WORD_BYTES) cache->hot_words().put(word->key, out, count);
                    staged.commit(count);
                    continue;
                }
            }
            staged.flush();
            if (word->long_cacheable && cache->long_words().lookup(word->text, word->long_hash, ids)) continue;
        }
        const size_t word_start = ids.size();
        if (std::optional<Error> failure = encode_word(word->text, ids)) {
            ids.resize(ids_on_entry);
            return failure;
        }
        if constexpr (Words::KEYED) {
            const uint32_t* const word_ids = ids.data() + word_start;
            const size_t count = ids.size() - word_start;
            if (word->cacheable) cache->store(word->key, word_ids, count);
            if (word->long_cacheable) cache->long_words().store(word->text, word->long_hash, word_ids, count);
        }
    }
    staged.flush();
    return std::nullopt;
}

template <class EncodeWord>
std::optional<Error> encode_words(std::string_view text, std::vector<uint32_t>& ids,
                                  WordCache* cache, EncodeWord encode_word) {
    if (cache == nullptr) {
        UnkeyedWords words(text);
        return encode_each(words, nullptr, ids, encode_word);
    }
    KeyedWords words(text, *cache);
    return encode_each(words, cache, ids, encode_word);
}

}  // namespace

std::optional<Error> encode_text(const EncodeTables& tables, std::string_view text,
                                 std::vector<uint32_t>& ids, EncodeScratch& scratch,
                                 WordCache* cache) {
    if (tables.model_type != ModelType::BPE && !tables.trie) {
        internal_failure("encode_text: no trie for a type that walks one");
    }
    switch (tables.model_type) {
        case ModelType::WordPiece: {
            // A WordPiece word is one short trie walk per piece, about what a cache lookup
            // costs with the cache out of the processor's nearer caches: no cache (its first
            // level measured no faster either).
            const DoubleArrayTrie& trie = *tables.trie;
            return encode_words(text, ids, nullptr, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_wordpiece_word(trie, word, tables.unk_id, tables.prefix_state, out);
            });
        }
        case ModelType::Unigram: {
            const DoubleArrayTrie& trie = *tables.trie;
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_unigram_word(trie, word, tables.unk_id, scratch.unigram, out);
            });
        }
        case ModelType::BPE:
            return encode_words(text, ids, cache, [&](std::string_view word, std::vector<uint32_t>& out) {
                return encode_bpe_word(word, tables.merge_ranks, scratch.bpe, out);
            });
    }
    internal_failure("encode_text: unknown model type");
}

}  // namespace quillmere
