#pragma once
// The lowest and highest id of a vocabulary and its number of entries: what sizes the table
// of `int` objects that a tokenizer keeps for its results (IntTable).

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vocab_map.h"

namespace quillmere {

struct IdRange {
    uint32_t lowest = 0;
    uint32_t highest = 0;
    size_t count = 0;
};

inline IdRange id_range(const VocabMap& vocab) {
    IdRange range;
    if (vocab.empty()) return range;
    range.lowest = UINT32_MAX;
    for (const VocabMap::Entry& entry : vocab.entries()) {
        range.lowest = std::min(range.lowest, entry.id);
        range.highest = std::max(range.highest, entry.id);
    }
    range.count = vocab.size();
    return range;
}

}  // namespace quillmere
