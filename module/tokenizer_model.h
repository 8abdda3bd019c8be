#pragma once
// The runtime model assembled from a definition file. Read-only after assembly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vocab_map.h"

namespace quillmere {

enum class ModelType : uint8_t { BPE = 0, WordPiece = 1, Unigram = 2 };

// One BPE merge rule. Its texts live in the owning model's merge-text arena, so a rule
// costs no allocation of its own; `rank` is the rule's 0-based position in the file.
struct MergeRule {
    std::string_view first;
    std::string_view second;
    uint32_t rank;
};

struct ScoreEntry {
    std::string token;
    float score;
};

struct TokenizerModel {
    std::vector<MergeRule> merges;  // BPE only, file order: merges[i].rank == i
    std::vector<ScoreEntry> scores;  // Unigram only, file order, repeats kept
    std::optional<std::string> continuing_subword_prefix;
    VocabMap vocab;
    ModelType model_type = ModelType::BPE;

    // Backing store of the merge rules' texts; a heap block whose address survives moves.
    std::unique_ptr<char[]> merge_text;
};

}  // namespace quillmere
