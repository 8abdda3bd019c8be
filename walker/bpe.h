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

// Per-word arrays of the words longer than SHORT_BPE_WORD_BYTES, with links of type Index.
template <class Index>
struct LongWordArrays {
    std::vector<uint32_t> numbers;
    std::vector<uint32_t> joined;
    std::vector<Index> next;
    std::vector<Index> prev;
    std::vector<uint8_t> has_rule;
    std::vector<MergeQueueEntry<Index>> heap;
    std::vector<Index> slot_of_key;

    // Room for a word of `symbols` symbols.
    void resize(size_t symbols) {
        numbers.resize(symbols);
        joined.resize(symbols);
        next.resize(symbols);
        prev.resize(symbols);
        has_rule.resize(symbols);
        heap.resize(symbols);
        slot_of_key.resize(symbols);
    }

    size_t capacity() const { return numbers.capacity(); }
};

// The long words' arrays, kept across words and calls so that such a word costs no
// allocation once they have grown to its length. 32-bit links number the symbols of any
// word under 4 GiB; a longer one takes arrays of its own.
using BpeScratch = LongWordArrays<uint32_t>;

// Merges the word's characters by lowest rank, then maps every live symbol through the
// vocabulary. Appends the word's ids to `ids`, or returns the error (with `ids` as on entry).
// The word is not empty.
std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     BpeScratch& scratch, std::vector<uint32_t>& ids);

}  // namespace quillmere
