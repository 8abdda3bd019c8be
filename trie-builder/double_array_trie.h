#pragma once
// The vocabulary as a byte trie in double-array form. Built once per tokenizer by
// build_trie, read-only afterwards. A lookup step is two array reads and a compare.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

constexpr uint32_t ROOT_STATE = 0;
constexpr uint32_t FREE_SLOT = 0xFFFFFFFFu;
constexpr uint32_t MIN_SLOTS = 512;

struct PrefixMatch {
    size_t length;  // bytes, at least 1
    uint32_t token_id;
    bool has_score;
    float score;
};

class DoubleArrayTrie {
public:
    // --- per-slot data (public for the builder and for tests) ---
    // TODO(trie): storage layout chosen by the trie implementation.

    size_t slot_count() const;
    int32_t base_at(uint32_t slot) const;
    uint32_t check_at(uint32_t slot) const;

    // Child of `state` on `byte`, or none. A state outside the arrays is an internal error.
    std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const;
    std::optional<uint32_t> token_id_at(uint32_t state) const;
    std::optional<float> score_at(uint32_t state) const;

    // Every vocabulary entry that is a non-empty prefix of `bytes`, shortest first.
    // `out` is cleared first; it is the caller's buffer so repeated calls do not allocate.
    void common_prefix_matches(std::string_view bytes, std::vector<PrefixMatch>& out) const;

    const std::string& continuing_subword_prefix() const { return continuing_subword_prefix_; }

    size_t memory_bytes() const;

    std::string continuing_subword_prefix_;
};

}  // namespace quillmere
