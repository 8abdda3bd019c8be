#pragma once
// The records of a definition file, as read by parse_definition.

#include <optional>
#include <string>
#include <vector>

#include "tokenizer_model.h"

namespace quillmere {

// A "merges" item: a "first second" string or a ["first", "second"] pair.
// Both forms keep their decoded texts in the owning HfModel's `merge_text` buffer,
// so a list of half a million rules does not cost a million small allocations.
struct HfMergeItem {
    enum class Form : uint8_t { Joined, Pair };
    Form form;
    uint32_t first_offset;   // Joined: the whole string; Pair: the first string
    uint32_t first_length;
    uint32_t second_offset;  // Pair only
    uint32_t second_length;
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
