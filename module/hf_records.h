#pragma once
// The records of a definition file, as read by parse_definition.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes appended front to back into one block allocated at a bound of their total, so the
// block never moves and the assembled model takes it over without a copy.
struct TextArena {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;

    const char* data() const { return bytes.get(); }
};

struct HfModel {
    std::string type;
    VocabMap vocab;
    std::optional<std::vector<HfMergeItem>> merges;
    std::optional<std::vector<ScoreEntry>> vocab_scores;
    std::optional<std::string> continuing_subword_prefix;

    TextArena merge_text;  // decoded bytes of every merge item's strings
};

struct HfJson {
    HfModel model;
};

}  // namespace quillmere
