#pragma once
// BPE for short words, which are nearly all words: the same merges as the general loop,
// with every per-word array on the stack and byte-sized links.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"
#include "merge_ranks.h"
#include "tokenizer_model.h"

namespace quillmere {

constexpr size_t SHORT_BPE_WORD_BYTES = 64;

// As encode_bpe_word, for a non-empty word of at most SHORT_BPE_WORD_BYTES bytes.
std::optional<Error> encode_short_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                           const VocabMap& vocab, std::vector<uint32_t>& ids);

}  // namespace quillmere
