#include "unigram.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quillmere {
namespace {

constexpr float UNREACHED = -std::numeric_limits<float>::infinity();

// Fills best_score and back_link for every position of the word, left to right. Both
// arrays hold at least n + 1 entries. An edge (start -> end, id) with total `candidate`
// replaces the stored one only when strictly greater: ties keep the earlier-starting last
// token, and NaN never wins.
void forward_pass(const TrieLookups trie, std::string_view word,
                  std::optional<uint32_t> unk_id, UnigramScratch& scratch) {
    const size_t n = word.size();
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(word.data());
    float* const best_score = scratch.best_score.data();
    UnigramScratch::BackLink* const back_link = scratch.back_link.data();
    for (size_t i = 0; i < n; ++i) {
        const float here = best_score[i];
        if (here == UNREACHED) continue;

        // The walk of the prefix matches, with every match offered as it is found: the
        // offers only touch positions after i, which the walk never reads.
        bool matched = false;
        uint32_t state = ROOT_STATE;
        for (size_t j = i; j < n; ++j) {
            // No state is FREE_SLOT (states stay below MAX_SLOTS), so it can stand for none.
            state = trie.transition(state, bytes[j]).value_or(FREE_SLOT);
            if (state == FREE_SLOT) break;
            const std::optional<uint32_t> id = trie.token_id_at(state);
            if (!id) continue;
            matched = true;
            const float candidate = here + trie.score_at(state).value_or(FALLBACK_SCORE);
            if (candidate > best_score[j + 1]) {
                best_score[j + 1] = candidate;
                back_link[j + 1] = UnigramScratch::BackLink{i, *id};
            }
        }
        // The one-byte unknown step only where no entry starts.
        if (!matched && unk_id) {
            const float candidate = here + FALLBACK_SCORE;
            if (candidate > best_score[i + 1]) {
                best_score[i + 1] = candidate;
                back_link[i + 1] = UnigramScratch::BackLink{i, *unk_id};
            }
        }
    }
}

}  // namespace

std::optional<Error> encode_unigram_word(const DoubleArrayTrie& trie, std::string_view word,
                                         std::optional<uint32_t> unk_id,
                                         UnigramScratch& scratch, std::vector<uint32_t>& ids) {
    const size_t n = word.size();
    scratch.best_score.assign(n + 1, UNREACHED);
    scratch.best_score[0] = 0.0f;
    // Links are written before they are read (only reached positions are followed), so
    // the array keeps whatever the previous word left.
    if (scratch.back_link.size() < n + 1) scratch.back_link.resize(n + 1);

    forward_pass(trie.lookups(), word, unk_id, scratch);

    if (scratch.best_score[n] == UNREACHED) {
        if (!unk_id) return Error{"unigram tokenization failed for `" + std::string(word) + "`", {}};
        ids.push_back(*unk_id);
        return std::nullopt;
    }

    // Follow the links back from the end, then put the word's ids into text order.
    const size_t ids_on_entry = ids.size();
    for (size_t p = n; p != 0;) {
        const UnigramScratch::BackLink& link = scratch.back_link[p];
        if (link.start >= p) internal_failure("encode_unigram_word: back link does not go back");
        ids.push_back(link.id);
        p = static_cast<size_t>(link.start);
    }
    std::reverse(ids.begin() + static_cast<std::ptrdiff_t>(ids_on_entry), ids.end());
    return std::nullopt;
}

}  // namespace quillmere
