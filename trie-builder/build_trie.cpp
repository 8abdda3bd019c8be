#include "build_trie.h"

#include <algorithm>
#include <utility>

#include "place_nodes.h"
#include "trie_shape.h"

namespace quillmere {

DoubleArrayTrie build_trie(const TokenizerModel& model) {
    TrieShape shape = build_shape(model.vocab);
    const bool unigram = model.model_type == ModelType::Unigram;
    if (unigram) attach_scores(shape, model.scores);
    std::string prefix = model.continuing_subword_prefix.value_or("##");
    const std::vector<uint32_t> slot_of = place_nodes(shape);

    // The arrays end at the highest occupied slot; they are allocated at that size, once.
    const uint32_t slot_count = *std::max_element(slot_of.begin(), slot_of.end()) + 1;
    DoubleArrayTrie trie(slot_count, unigram, std::move(prefix));
    for (uint32_t node = 0; node < shape.node_count(); ++node) {
        const uint32_t slot = slot_of[node];
        const uint32_t begin = shape.children_begin(node);
        const uint32_t end = shape.children_end(node);
        if (begin != end) trie.set_base(slot, slot_of[begin] - shape.label[begin]);
        for (uint32_t child = begin; child < end; ++child) trie.set_check(slot_of[child], slot);
        if (shape.flags[node] & TrieShape::HAS_TOKEN) trie.set_token(slot, shape.token_id[node]);
        if (shape.flags[node] & TrieShape::HAS_SCORE) trie.set_score(slot, shape.score[node]);
    }
    return trie;
}

}  // namespace quillmere
