#pragma once
// The working memory (word caches, per-word arrays) that one tokenizer's calls keep between
// them, one scratch per thread of a call: a call takes as many as it runs threads, the ones
// used last first (their caches are warm), and gives them back when it ends; at most `keep`
// stay, the others are freed. Only ever touched with the interpreter lock held, which is what
// keeps two calls from taking one scratch, and what makes a forked child find it whole.

#include <cstddef>
#include <memory>
#include <vector>

#include "encode_scratch.h"
#include "runtime_tokenizer.h"

namespace quillmere {

class ScratchPool {
public:
    using Scratches = std::vector<std::unique_ptr<EncodeScratch>>;

    ScratchPool(const RuntimeTokenizer& tokenizer, size_t keep) : tokenizer_(tokenizer), keep_(keep) {}

    // Throws std::bad_alloc when memory runs out (the scratches taken go back at once).
    Scratches take(size_t count) {
        Scratches taken;
        taken.reserve(count);
        while (taken.size() < count && !idle_.empty()) {
            taken.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
        try {
            while (taken.size() < count) taken.push_back(std::make_unique<EncodeScratch>(tokenizer_.new_scratch()));
        } catch (...) {
            give_back(taken);
            throw;
        }
        return taken;
    }

    // The most recently used last, so that they are taken first. Never throws.
    void give_back(Scratches& scratches) {
        for (auto it = scratches.rbegin(); it != scratches.rend(); ++it) {
            if (idle_.size() >= keep_) break;
            try {
                idle_.push_back(std::move(*it));
            } catch (...) {
                break;  // no room to keep it: it is freed below
            }
        }
        scratches.clear();
    }

private:
    const RuntimeTokenizer& tokenizer_;
    size_t keep_;
    Scratches idle_;
};

}  // namespace quillmere
