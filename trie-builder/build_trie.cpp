#include "build_trie.h"

#include <algorithm>

#include "place_nodes.h"
#include "trie_shape.h"

namespace quillmere {

DoubleArrayTrie build_trie(const TokenizerModel& model) {
    const TrieShape shape = build_shape(model.vocab);
    const std::vector<uint32_t> slot_of = place_nodes(shape);

    // The arrays end at the highest occupied slot; they are allocated at that size, once.
    const uint32_t slot_count = *std::max_element(slot_of.begin(), slot_of.end()) + 1;
    const bool unigram = model.model_type == ModelType::Unigram;
    DoubleArrayTrie trie(slot_count, unigram, model.continuing_subword_prefix.value_or("##"));
    for (uint32_t node = 0; node < shape.node_count(); ++node) {
        const uint32_t slot = slot_of[node];
        const uint32_t begin = shape.children_begin(node);
        const uint32_t end = shape.children_end(node);
        // Placement put the first child at base + its byte; a leaf keeps base 0.
        trie.set_base(slot, begin == end ? 0 : slot_of[begin] - shape.label[begin]);
        for (uint32_t child = begin; child < end; ++child) trie.set_check(slot_of[child], slot);
        if (shape.has_token[node]) trie.set_token(slot, shape.token_id[node]);
    }

    // Each score goes to the node of its token, a later entry for a token overriding an
    // earlier one; a token without a node is skipped. The finished array finds the nodes.
    if (unigram) {
        for (const ScoreEntry& entry : model.scores) {
            std::optional<uint32_t> state = ROOT_STATE;
            for (size_t i = 0; state && i < entry.token.size(); ++i) {
                state = trie.transition(*state, uint8_t(entry.token[i]));
            }
            if (state) trie.set_score(*state, entry.score);
        }
    }
    return trie;
}

}  // namespace quillmere
