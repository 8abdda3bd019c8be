#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "merge_queue.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

// Per-word working arrays of the merge loop, kept across the words of one call.
// Symbol i starts as the word's i-th character; a live symbol's text is the byte range from
// its start to the start of the next live symbol.
struct BpeScratch {
    std::vector<uint32_t> symbols;  // number of each symbol's text (see MergeRanks)
    std::vector<size_t> starts;     // byte offset of each symbol, then the word's length
    std::vector<uint8_t> alive;     // 0 once absorbed into the left neighbour
    std::vector<size_t> next;       // next live symbol to the right; n for none
    std::vector<size_t> prev;       // previous live symbol to the left; NO_SYMBOL for none
    MergeQueue queue;

    static constexpr size_t NO_SYMBOL = static_cast<size_t>(-1);
};

// Merges the word's characters by lowest rank, then maps every live symbol through the
// vocabulary. Appends the word's ids to `ids`, or returns the error (with `ids` as on entry).
// Short words take encode_short_bpe_word, the others the general loop below.
std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     const VocabMap& vocab, BpeScratch& scratch,
                                     std::vector<uint32_t>& ids);

// The general loop, for words of any length (tests compare it with the short-word path).
std::optional<Error> encode_bpe_word_in_scratch(std::string_view word,
                                                const MergeRanks& merge_ranks,
                                                const VocabMap& vocab, BpeScratch& scratch,
                                                std::vector<uint32_t>& ids);

}  // namespace quillmere
