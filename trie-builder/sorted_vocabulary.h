#pragma once
// The vocabulary in byte order of its texts, the form the trie is laid out from: the texts
// that share a prefix stand together, a text before its extensions, so each node of the trie
// is a run of consecutive texts and its children split the run by their next byte.

#include <cstdint>
#include <string_view>
#include <vector>

#include "vocab_map.h"

namespace quillmere {

struct SortedVocabulary {
    struct Text {
        uint32_t offset;  // into bytes
        uint32_t length;
        uint32_t id;
    };
    std::vector<char> bytes;  // the texts one after another, in order, so passes read in sequence
    std::vector<Text> texts;
    std::vector<uint32_t> shared;  // per text: bytes in common with the one before (0 for the first)

    std::string_view text(size_t i) const { return {bytes.data() + texts[i].offset, texts[i].length}; }
};

SortedVocabulary sort_vocabulary(const VocabMap& vocab);

}  // namespace quillmere
