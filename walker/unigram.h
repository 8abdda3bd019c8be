#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "double_array_trie.h"
#include "error.h"

namespace quillmere {

constexpr float FALLBACK_SCORE = -10.0f;

// Per-word arrays of the best-score search, kept across the words of one call so that a
// word costs no allocation once they have grown to its length.
struct UnigramScratch {
    std::vector<float> best_score;
    // The last token of the best path to a position: its byte length (a trie walk or the
    // one-byte unknown step, so never more than the trie has slots) and its id.
    struct BackLink {
        uint32_t length;
        uint32_t id;
    };
    std::vector<BackLink> back_link;
};

// Best-total segmentation over the word's byte positions (32-bit float sums). Appends the
// word's ids to `ids`, or returns the error (with `ids` as on entry).
std::optional<Error> encode_unigram_word(const DoubleArrayTrie& trie, std::string_view word,
                                         std::optional<uint32_t> unk_id,
                                         UnigramScratch& scratch, std::vector<uint32_t>& ids);

}  // namespace quillmere
