#pragma once
// Working memory that the encode calls of one thread reuse: the word cache and the
// encoders' per-word arrays. Nothing in it changes a result; keeping it between calls only
// saves building it again. It is touched by encode_text alone, which never calls back into
// the interpreter; its owner makes sure that one thread at a time uses it.

#include <cstddef>

#include "bpe.h"
#include "unigram.h"
#include "word_cache.h"

namespace quillmere {

struct EncodeScratch {
    explicit EncodeScratch(size_t word_cache_scale = 1) : word_cache(word_cache_scale) {}

    WordCache word_cache;
    BpeScratch bpe;
    UnigramScratch unigram;

    // Gives back arrays that a very long word made large, so that one huge call does not
    // keep them for the tokenizer's lifetime.
    void release_oversized() {
        constexpr size_t KEEP_ELEMENTS = 4096;
        if (bpe.capacity() > KEEP_ELEMENTS) bpe = BpeScratch{};
        if (unigram.best_score.capacity() > KEEP_ELEMENTS ||
            unigram.back_link.capacity() > KEEP_ELEMENTS) {
            unigram = UnigramScratch{};
        }
    }
};

}  // namespace quillmere
