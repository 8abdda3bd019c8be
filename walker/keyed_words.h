#pragma once
// The words of a text for the encode driver: with their word-cache keys, split a batch of
// words ahead of the word being encoded (KeyedWords), or one by one and without keys when no
// cache is used (UnkeyedWords). Each key's bucket is prefetched when its word is split, so
// by the time the word's turn comes the bucket is on its way from memory: a cache of a few
// MiB misses the processor's nearer caches on almost every lookup, and a hit is otherwise
// mostly waiting for that memory.

#include <cstddef>
#include <string_view>

#include "whitespace.h"
#include "word_cache.h"

namespace quillmere {

class KeyedWords {
public:
    static constexpr bool KEYED = true;
    // Words split ahead, in one batch: about as many as are answered from the cache while
    // one bucket comes from memory.
    static constexpr size_t BATCH = 16;

    struct Word {
        std::string_view text;
        bool cacheable;       // short enough for the word cache's buckets
        bool long_cacheable;  // longer, but short enough for its long-word table
        WordCache::Key key;   // meaningful only when cacheable
        uint64_t long_hash;   // meaningful only when long_cacheable
    };

    // `cache` is only read, to prefetch.
    KeyedWords(std::string_view text, const WordCache& cache)
        : splitter_(text), text_end_(text.data() + text.size()), cache_(cache) {}

    // The next word in text order, or nullptr at the end. The word stays valid until the
    // next call.
    const Word* next() {
        if (next_ == count_) {
            if (split_all_) return nullptr;
            split_batch();
            if (count_ == 0) return nullptr;
        }
        return &batch_[next_++];
    }

private:
    // The next words, up to BATCH of them, each with its key and its buckets prefetched.
    void split_batch() {
        count_ = 0;
        next_ = 0;
        while (count_ < BATCH) {
            Word& word = batch_[count_];
            if (!splitter_.next(word.text)) {
                split_all_ = true;
                return;
            }
            word.cacheable = WordCache::cacheable(word.text);
            word.long_cacheable = !word.cacheable && LongWordCache::cacheable(word.text);
            if (word.cacheable) {
                word.key = WordCache::key_of(word.text, text_end_);
                if (word.key.length <= HotWords::MAX_WORD_BYTES) cache_.hot_words().prefetch(word.key);
                cache_.prefetch(word.key);
            } else if (word.long_cacheable) {
                word.long_hash = LongWordCache::hash_of(word.text);
                cache_.long_words().prefetch(word.long_hash);
            }
            ++count_;
        }
    }

    WhitespaceSplitter splitter_;
    const char* text_end_;
    const WordCache& cache_;
    Word batch_[BATCH];
    size_t count_ = 0;  // words in the batch
    size_t next_ = 0;   // the batch's first word not yet handed out
    bool split_all_ = false;
};

class UnkeyedWords {
public:
    static constexpr bool KEYED = false;
    using Word = KeyedWords::Word;

    explicit UnkeyedWords(std::string_view text) : splitter_(text) {}

    // The next word, never cacheable (in either table), or nullptr at the end; valid until the next call.
    const Word* next() { return splitter_.next(word_.text) ? &word_ : nullptr; }

private:
    WhitespaceSplitter splitter_;
    Word word_{{}, false, false, {}, 0};
};

}  // namespace quillmere
