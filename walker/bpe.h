#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

// Per-word working arrays of the merge loop, kept across the words of one call.
struct BpeScratch {
    // TODO(bpe)
};

// Merges the word's characters by lowest rank, then maps every live symbol through the
// vocabulary. Appends the word's ids to `ids`, or returns the error (with `ids` as on entry).
std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     const VocabMap& vocab, BpeScratch& scratch,
                                     std::vector<uint32_t>& ids);

}  // namespace quillmere
