#include "build_trie.h"

#include "place_nodes.h"
#include "sorted_vocabulary.h"

namespace quillmere {

DoubleArrayTrie build_trie(const TokenizerModel& model) {
    const PlacedSlots placed = place_nodes(sort_vocabulary(model.vocab));
    const bool unigram = model.model_type == ModelType::Unigram;
    DoubleArrayTrie trie(placed.slots, placed.slot_count, unigram,
                         model.continuing_subword_prefix.value_or("##"));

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
