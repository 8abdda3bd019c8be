#pragma once
// The BPE word encoder written the literal way for tests: symbols are strings, pairs are
// looked up by their two texts in a std::map, merging concatenates, and the queue is the
// plain reference queue.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "reference_merge_queue.h"

namespace quillmere::testing {

using ReferenceRanks = std::map<std::pair<std::string, std::string>, uint32_t>;

// Later rules overwrite earlier ones: a repeated pair keeps its last rank.
inline ReferenceRanks reference_ranks(const std::vector<std::pair<std::string, std::string>>& merges) {
    ReferenceRanks ranks;
    for (size_t r = 0; r < merges.size(); ++r) ranks[merges[r]] = uint32_t(r);
    return ranks;
}

struct ReferenceOutcome {
    std::vector<uint32_t> ids;
    std::string error;  // empty on success
    bool operator==(const ReferenceOutcome&) const = default;
};

// The word's characters. Words are valid UTF-8, but whatever the bytes, a lead byte's
// announced length is cut at the word's end and any other byte is a character of its own.
inline std::vector<std::string> utf8_chars(const std::string& word) {
    std::vector<std::string> chars;
    for (size_t pos = 0; pos < word.size();) {
        const auto lead = static_cast<unsigned char>(word[pos]);
        const size_t length = lead >= 0xC0 && lead < 0xE0   ? 2
                              : lead >= 0xE0 && lead < 0xF0 ? 3
                              : lead >= 0xF0 && lead < 0xF8 ? 4
                                                            : 1;
        chars.push_back(word.substr(pos, length));
        pos += length;
    }
    return chars;
}

inline ReferenceOutcome reference_encode(const std::string& word, const ReferenceRanks& ranks,
                                         const std::map<std::string, uint32_t>& vocab) {
    std::vector<std::string> symbols = utf8_chars(word);
    const size_t n = symbols.size();
    if (n == 1) {
        auto found = vocab.find(symbols[0]);
        if (found == vocab.end()) return {{}, "unknown token: " + symbols[0]};
        return {{found->second}, ""};
    }
    std::vector<bool> alive(n, true);
    std::vector<size_t> next(n), prev(n);
    for (size_t i = 0; i < n; ++i) {
        next[i] = i + 1;
        prev[i] = i - 1;
    }
    auto rank_of = [&](size_t a, size_t b) -> const uint32_t* {
        auto found = ranks.find({symbols[a], symbols[b]});
        return found == ranks.end() ? nullptr : &found->second;
    };
    ReferenceMergeQueue queue;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (const uint32_t* rank = rank_of(i, i + 1)) queue.push(i, *rank);
    }
    while (auto popped = queue.pop()) {
        const size_t i = popped->key;
        if (!alive[i]) continue;
        const size_t j = next[i];
        if (j == n || !alive[j]) continue;
        if (rank_of(i, j) == nullptr) continue;
        symbols[i] += symbols[j];
        alive[j] = false;
        next[i] = next[j];
        if (next[i] < n) prev[next[i]] = i;
        if (i != 0) {
            const size_t p = prev[i];
            if (p < n && alive[p]) {
                if (const uint32_t* rank = rank_of(p, i)) queue.push(p, *rank);
            }
        }
        const size_t k = next[i];
        if (k < n && alive[k]) {
            if (const uint32_t* rank = rank_of(i, k)) queue.push(i, *rank);
        }
    }
    ReferenceOutcome outcome;
    for (size_t s = 0; s < n; ++s) {
        if (!alive[s]) continue;
        auto found = vocab.find(symbols[s]);
        if (found == vocab.end()) return {{}, "merged token not in vocab: " + symbols[s]};
        outcome.ids.push_back(found->second);
    }
    return outcome;
}

}  // namespace quillmere::testing
