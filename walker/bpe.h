#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "merge_queue.h"
#include "merge_ranks.h"

namespace quillmere {

// Words of up to this many bytes (nearly all words) keep their per-word arrays on the
// stack, with byte-sized links; longer ones use the arrays of BpeScratch. Both run the
// same merge loop.
constexpr size_t SHORT_BPE_WORD_BYTES = 64;

// Per-word arrays of the words longer than SHORT_BPE_WORD_BYTES, kept across words and
// calls so that such a word costs no allocation once they have grown to its length.
struct BpeScratch {
    std::vector<uint32_t> numbers;
    std::vector<uint32_t> joined;
    std::vector<size_t> next;
    std::vector<size_t> prev;
    std::vector<uint8_t> has_rule;
    std::vector<MergeQueueEntry<size_t>> heap;
    std::vector<size_t> slot_of_key;

    size_t capacity() const { return numbers.capacity(); }
};

// Merges the word's characters by lowest rank, then maps every live symbol through the
// vocabulary. Appends the word's ids to `ids`, or returns the error (with `ids` as on entry).
// The word is not empty.
std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     BpeScratch& scratch, std::vector<uint32_t>& ids);

}  // namespace quillmere
