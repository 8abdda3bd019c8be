#pragma once
// The records of a definition file, as read by parse_definition.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tokenizer_model.h"

namespace quillmere {

// A "merges" item: a "first second" string (Joined) or a ["first", "second"] pair (Pair).
// Both forms keep their decoded texts in the owning HfModel's `merge_text` buffer, so a list
// of half a million rules does not cost a million small allocations. A Joined item is split
// at its first space only when the model is assembled.
struct HfMergeItem {
    enum class Form : uint8_t { Joined, Pair };
    Form form;
    uint32_t offset;         // into merge_text: Joined, the whole string; Pair, the first string
    uint32_t first_length;   // Joined: the whole string's length
    uint32_t second_length;  // Pair only: the second string follows the first in merge_text
};

struct HfModel {
    std::string type;
    VocabMap vocab;
    std::optional<std::vector<HfMergeItem>> merges;
    std::optional<std::vector<ScoreEntry>> vocab_scores;
    std::optional<std::string> continuing_subword_prefix;

    std::string merge_text;  // decoded bytes of every merge item's strings
};

struct HfJson {
    HfModel model;
};

}  // namespace quillmere
