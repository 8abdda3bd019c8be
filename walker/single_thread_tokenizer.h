#pragma once
// A tokenizer together with the working memory of the one thread that encodes with it at a
// time: what PyTokenizer, the tests, the benchmarks and the fuzz targets hold. Its encode
// is RuntimeTokenizer::encode with this scratch, nothing more; callers on several threads
// share one RuntimeTokenizer and give each thread a scratch of its own instead.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "encode_scratch.h"
#include "error.h"
#include "runtime_tokenizer.h"

namespace quillmere {

class SingleThreadTokenizer {
public:
    using WordCacheUse = RuntimeTokenizer::WordCacheUse;

    explicit SingleThreadTokenizer(RuntimeTokenizer tokenizer)
        : tokenizer_(std::move(tokenizer)), scratch_(tokenizer_.new_scratch()) {}

    std::optional<Error> encode(std::string_view text, std::vector<uint32_t>& ids,
                                WordCacheUse cache_use = WordCacheUse::USE) {
        return tokenizer_.encode(text, ids, scratch_, cache_use);
    }

    const RuntimeTokenizer& tokenizer() const { return tokenizer_; }
    const EncodeTables& tables() const { return tokenizer_.tables(); }
    size_t memory_bytes() const { return tokenizer_.memory_bytes(); }

private:
    RuntimeTokenizer tokenizer_;
    EncodeScratch scratch_;
};

}  // namespace quillmere
