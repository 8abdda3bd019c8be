#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "double_array_trie.h"
#include "error.h"

namespace quillmere {

// The trie state reached by the continuing-subword prefix, or none when the trie has no
// path for it; the same for every word, so a call finds it once.
std::optional<uint32_t> continuing_prefix_state(const DoubleArrayTrie& trie);

// Greedy longest-match-first pieces, the continuing-subword prefix before every piece but
// the first; `prefix_state` is continuing_prefix_state(trie). Appends the word's ids to
// `ids`; an uncovered word appends the unknown id alone, or returns the error (with `ids`
// as on entry) when there is none.
std::optional<Error> encode_wordpiece_word(const DoubleArrayTrie& trie, std::string_view word,
                                           std::optional<uint32_t> unk_id,
                                           std::optional<uint32_t> prefix_state,
                                           std::vector<uint32_t>& ids);

}  // namespace quillmere
