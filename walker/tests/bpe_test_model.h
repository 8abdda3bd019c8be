#pragma once
// Builds small BPE models in tests: the merge rules' texts live in a deque kept beside the
// model, as the loader keeps them in the model's arena.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tokenizer_model.h"

namespace quillmere::testing {

using Rules = std::vector<std::pair<std::string, std::string>>;

struct TestModel {
    std::deque<std::string> texts;
    TokenizerModel model;

    TestModel(const Rules& rules, const std::map<std::string, uint32_t>& vocab) {
        for (const auto& [first, second] : rules) {
            const std::string& a = texts.emplace_back(first);
            const std::string& b = texts.emplace_back(second);
            model.merges.push_back(MergeRule{a, b, uint32_t(model.merges.size())});
        }
        for (const auto& [text, id] : vocab) model.vocab.assign(text, id);
    }
};

}  // namespace quillmere::testing
