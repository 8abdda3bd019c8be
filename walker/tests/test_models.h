#pragma once
// Small models for the encoder tests: entries get the ids 0, 1, 2, ... in list order.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_trie.h"
#include "double_array_trie.h"
#include "runtime_tokenizer.h"
#include "single_thread_tokenizer.h"
#include "tokenizer_model.h"

namespace quillmere::testing {

struct TestTokenizer {
    explicit TestTokenizer(TokenizerModel m) : model(std::move(m)), trie(build_trie(model)) {}

    TokenizerModel model;
    DoubleArrayTrie trie;  // built from `model` above

    uint32_t id(std::string_view text) const { return model.vocab.find(text).value(); }

    std::vector<uint32_t> ids_of(std::initializer_list<std::string_view> texts) const {
        std::vector<uint32_t> ids;
        for (std::string_view text : texts) ids.push_back(id(text));
        return ids;
    }
};

// The runtime tokenizer of a copy of the model (the merge rules' texts are read only while
// it is built), so that a test can keep the model to ask about it.
inline SingleThreadTokenizer runtime_of(const TokenizerModel& model) {
    TokenizerModel copy;
    copy.merges = model.merges;
    copy.scores = model.scores;
    copy.continuing_subword_prefix = model.continuing_subword_prefix;
    copy.vocab = model.vocab;
    copy.model_type = model.model_type;
    return SingleThreadTokenizer(build_runtime_tokenizer(std::move(copy)));
}

inline TestTokenizer make_tokenizer(ModelType type, std::initializer_list<std::string_view> entries,
                                    std::vector<ScoreEntry> scores = {},
                                    std::optional<std::string> prefix = std::nullopt) {
    TokenizerModel model;
    model.model_type = type;
    uint32_t id = 0;
    for (std::string_view entry : entries) model.vocab.assign(entry, id++);
    model.scores = std::move(scores);
    model.continuing_subword_prefix = std::move(prefix);
    return TestTokenizer(std::move(model));
}

}  // namespace quillmere::testing
