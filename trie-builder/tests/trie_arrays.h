/*
 * Turns literal tables into tokenizer models and flattens a built trie into vectors that can be
 * compared slot by slot. A test makes a model, builds a trie from it, copies the trie out through
 * its accessors, and then either checks single slots or asks for the first difference from an
 * expected set of arrays. Expected arrays may also be filled in directly, without a trie, as long
 * as the four vectors have the same length.
 */
#pragma once
// Test support: models from literal tables, and a trie's arrays in plain form for comparison.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "double_array_trie.h"
#include "tokenizer_model.h"

namespace quillmere::trie_test {

// Pairs are assigned in the order given. A prefix left out stays unset in the model, which is
// distinct from an empty one.
inline TokenizerModel make_model(ModelType type,
                                 const std::vector<std::pair<std::string, uint32_t>>& vocab,
                                 const std::vector<ScoreEntry>& scores = {},
                                 std::optional<std::string> prefix = std::nullopt) {
    TokenizerModel model;
    model.model_type = type;
    for (const auto& [text, id] : vocab) model.vocab.assign(text, id);
    model.scores = scores;
    model.continuing_subword_prefix = std::move(prefix);
    return model;
}

// The four per-slot arrays and the prefix; scores as bit patterns so that -0.0 and the
// infinities compare exactly.
struct TrieArrays {
    std::vector<int32_t> base;
    std::vector<uint32_t> check;
    std::vector<std::optional<uint32_t>> token_ids;
    std::vector<std::optional<uint32_t>> score_bits;
    std::string prefix;
};

inline TrieArrays arrays_of(const DoubleArrayTrie& trie) {
    TrieArrays a;
    for (uint32_t s = 0; s < trie.slot_count(); ++s) {
        a.base.push_back(trie.base_at(s));
        a.check.push_back(trie.check_at(s));
        a.token_ids.push_back(trie.token_id_at(s));
        const std::optional<float> score = trie.score_at(s);
        // A missing score stays nullopt, so it can't be mistaken for 0.0, whose bit pattern is 0.
        a.score_bits.push_back(score ? std::optional(std::bit_cast<uint32_t>(*score)) : std::nullopt);
    }
    a.prefix = trie.continuing_subword_prefix();
    return a;
}

inline std::string show(const std::optional<uint32_t>& v) {
    return v ? std::to_string(*v) : "none";
}

// "" when equal, else where and how they first differ (whole arrays would flood the log).
inline std::string first_difference(const TrieArrays& expected, const TrieArrays& actual) {
    // Only the base lengths are compared; the loop below then indexes the other three vectors with
    // the same range.
    if (expected.base.size() != actual.base.size()) {
        return "slot count " + std::to_string(expected.base.size()) + " vs " +
               std::to_string(actual.base.size());
    }
    for (size_t s = 0; s < expected.base.size(); ++s) {
        const std::string at = " at slot " + std::to_string(s) + ": ";
        if (expected.base[s] != actual.base[s]) {
            return "base" + at + std::to_string(expected.base[s]) + " vs " + std::to_string(actual.base[s]);
        }
        if (expected.check[s] != actual.check[s]) {
            return "check" + at + std::to_string(expected.check[s]) + " vs " + std::to_string(actual.check[s]);
        }
        if (expected.token_ids[s] != actual.token_ids[s]) {
            return "token id" + at + show(expected.token_ids[s]) + " vs " + show(actual.token_ids[s]);
        }
        if (expected.score_bits[s] != actual.score_bits[s]) {
            return "score bits" + at + show(expected.score_bits[s]) + " vs " + show(actual.score_bits[s]);
        }
    }
    // Compared last, so a prefix mismatch is reported only when all slots agree.
    if (expected.prefix != actual.prefix) return "prefix `" + expected.prefix + "` vs `" + actual.prefix + "`";
    return "";
}

}  // namespace quillmere::trie_test
