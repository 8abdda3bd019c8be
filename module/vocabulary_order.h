#pragma once
// The entries of a vocabulary in the order of their texts, for lookups by bisection.
//
// Texts compare as their bytes taken unsigned (as std::string_view compares them), which for
// UTF-8 is the order of their code points: the order in which Python compares the same texts
// as str, so the package can bisect its list of str with the positions given here.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "vocab_map.h"

namespace quillmere {

inline std::vector<uint32_t> entries_in_text_order(const VocabMap& vocab) {
    std::vector<uint32_t> positions(vocab.size());
    for (size_t i = 0; i < positions.size(); ++i) positions[i] = uint32_t(i);
    std::sort(positions.begin(), positions.end(),
              [&](uint32_t a, uint32_t b) { return vocab.text_at(a) < vocab.text_at(b); });
    return positions;
}

}  // namespace quillmere
