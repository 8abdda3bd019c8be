#pragma once
// The words of a text for the encode driver: with their word-cache keys, split a few words
// ahead of the word being encoded (KeyedWords), or one by one and without keys when no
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
    // Words split ahead: about as many as are answered from the cache while one bucket
    // comes from memory.
    static constexpr size_t AHEAD = 8;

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
        while (!split_all_ && pending_ < AHEAD) split_one();
        if (pending_ == 0) return nullptr;
        const Word* word = &ring_[first_];
        first_ = (first_ + 1) % AHEAD;
        --pending_;
        return word;
    }

private:
    void split_one() {
        Word& word = ring_[(first_ + pending_) % AHEAD];
        if (!splitter_.next(word.text)) {
            split_all_ = true;
            return;
        }
        word.cacheable = WordCache::cacheable(word.text);
        if (word.cacheable) {
            word.key = WordCache::key_of(word.text, text_end_);
            if (word.key.length <= HotWords::MAX_WORD_BYTES) cache_.hot_words().prefetch(word.key);
            cache_.prefetch(word.key);
        }
        word.long_cacheable = !word.cacheable && LongWordCache::cacheable(word.text);
        if (word.long_cacheable) {
            word.long_hash = LongWordCache::hash_of(word.text);
            cache_.long_words().prefetch(word.long_hash);
        }
        ++pending_;
    }

    WhitespaceSplitter splitter_;
    const char* text_end_;
    const WordCache& cache_;
    Word ring_[AHEAD];
    size_t first_ = 0;    // the ring slot of the oldest word not yet handed out
    size_t pending_ = 0;  // words split but not handed out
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
