#pragma once
// Small definitions of every model type for the bulk tests, with words that fail (BPE
// characters outside the vocabulary) and multi-byte characters, and the per-document results
// that the bulk encoder must reproduce: each document encoded alone on one thread.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bulk_result.h"
#include "load_model.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"

namespace quillmere::bulk::testing {

inline constexpr const char* DEFINITIONS[] = {
    R"({"model": {"type": "WordPiece", "vocab": {"[UNK]": 0, "a": 1, "b": 2, "ab": 3, "##a": 4,
        "##b": 5, "\u00e9": 6, "##\u00e9": 7, "\u4e2d": 8}}})",
    R"({"model": {"type": "Unigram", "vocab": {"<unk>": 0, "a": 1, "b": 2, "ab": 3, "\u00e9": 4,
        "b\u00e9": 5}, "vocab_scores": [["a", -1], ["b", -1.5], ["ab", -2], ["\u00e9", -1], ["b\u00e9", -2]]}})",
    // No "c" and no "\u4e2d": words holding them fail.
    R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "aa": 3, "\u00e9": 4, "a\u00e9": 5},
        "merges": ["a b", "a a", "a \u00e9"]}})",
};

inline RuntimeTokenizer tokenizer_of(std::string_view definition) {
    Result<TokenizerModel> model = load_model_from_bytes(definition);
    if (!model.ok()) ADD_FAILURE() << model.error().message << " " << model.error().cause;
    return build_runtime_tokenizer(std::move(model.value()));
}

// Documents of random words over a small alphabet (failing characters among them), separated
// by every kind of whitespace, some empty.
inline std::string random_document(std::mt19937& random, size_t max_words) {
    static const std::vector<std::string> pieces = {"a", "b", "ab", "aa", "\xC3\xA9", "c", "\xE4\xB8\xAD",
                                                    " ", " ", "  ", "\t", "\r", "\xE3\x80\x80"};
    std::string document;
    const size_t words = random() % (max_words + 1);
    for (size_t i = 0; i < words; ++i) {
        document += pieces[random() % pieces.size()];
        if (random() % 3 == 0) document += ' ';
    }
    return document;
}

// What the bulk result must be: the documents one by one, as encode gives them.
struct Expected {
    std::vector<uint32_t> ids;
    std::vector<uint64_t> offsets{0};
    std::vector<std::pair<uint64_t, std::string>> failures;
};

inline Expected encode_each(const RuntimeTokenizer& tokenizer, const std::vector<std::string_view>& documents) {
    Expected expected;
    EncodeScratch scratch = tokenizer.new_scratch();
    for (size_t d = 0; d < documents.size(); ++d) {
        if (std::optional<Error> failure = tokenizer.encode(documents[d], expected.ids, scratch)) {
            expected.failures.emplace_back(d, failure->message);
        }
        expected.offsets.push_back(expected.ids.size());
    }
    return expected;
}

inline void expect_result(const BulkResult& got, const Expected& expected) {
    ASSERT_EQ(got.abort, Abort::NONE) << got.abort_detail;
    ASSERT_EQ(std::vector<uint64_t>(got.offsets.data(), got.offsets.data() + got.offsets.size()), expected.offsets);
    ASSERT_EQ(std::vector<uint32_t>(got.ids.data(), got.ids.data() + got.ids.size()), expected.ids);
    std::vector<std::pair<uint64_t, std::string>> failures;
    for (const DocumentFailure& failure : got.failures) failures.emplace_back(failure.document, got.message_of(failure));
    ASSERT_EQ(failures, expected.failures);
}

// The lines of a buffer as the bulk encoder must see them.
inline std::vector<std::string_view> lines_of(std::string_view buffer) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < buffer.size()) {
        size_t end = buffer.find('\n', start);
        if (end == std::string_view::npos) end = buffer.size();
        lines.push_back(buffer.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace quillmere::bulk::testing
