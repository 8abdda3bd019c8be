#include "unigram.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quillmere {
namespace {

constexpr float UNREACHED = -std::numeric_limits<float>::infinity();

// Keeps the edge with total `candidate` only when strictly greater than the stored total.
inline void offer(float& best, UnigramScratch::BackLink& link, float candidate,
                  UnigramScratch::BackLink edge) {
    if (candidate > best) {
        best = candidate;
        link = edge;
    }
}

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
            state = trie.child_or_free(state, bytes[j]);
            if (state == FREE_SLOT) break;
            const TrieLookups::ScoredEntry entry = trie.scored_entry_at(state);
            matched |= entry.has_token;
            if (!entry.has_token) continue;
            const float score = entry.has_score ? entry.score : FALLBACK_SCORE;
            offer(best_score[j + 1], back_link[j + 1], here + score,
                  UnigramScratch::BackLink{uint32_t(j + 1 - i), entry.token_id});
        }
        // The one-byte unknown step only where no entry starts.
        if (!matched && unk_id) {
            offer(best_score[i + 1], back_link[i + 1], here + FALLBACK_SCORE,
                  UnigramScratch::BackLink{1, *unk_id});
        }
    }
}

}  // namespace

std::optional<Error> encode_unigram_word(const DoubleArrayTrie& trie, std::string_view word,
                                         std::optional<uint32_t> unk_id,
                                         UnigramScratch& scratch, std::vector<uint32_t>& ids) {
    const size_t n = word.size();
    // Both arrays only grow, and only best_score's first n + 1 entries are set for the word.
    // Links are written before they are read (only reached positions are followed), so that
    // array keeps whatever the previous word left.
    if (scratch.best_score.size() < n + 1) scratch.best_score.resize(n + 1);
    if (scratch.back_link.size() < n + 1) scratch.back_link.resize(n + 1);
    std::fill_n(scratch.best_score.data(), n + 1, UNREACHED);
    scratch.best_score[0] = 0.0f;

    const TrieLookups lookups = trie.lookups();
    if (!lookups.has_scores()) internal_failure("encode_unigram_word: a trie without scores");
    forward_pass(lookups, word, unk_id, scratch);

    if (scratch.best_score[n] == UNREACHED) {
        if (!unk_id) return Error{"unigram tokenization failed for `" + std::string(word) + "`", {}};
        ids.push_back(*unk_id);
        return std::nullopt;
    }

    // Follow the links back from the end, counting the tokens, then again writing their ids
    // from the last one backwards, which puts them in text order.
    size_t count = 0;
    for (size_t p = n; p != 0; ++count) {
        const UnigramScratch::BackLink& link = scratch.back_link[p];
        if (link.length == 0 || link.length > p) internal_failure("encode_unigram_word: back link does not go back");
        p -= link.length;
    }
    ids.resize(ids.size() + count);
    uint32_t* out = ids.data() + ids.size();
    for (size_t p = n; p != 0; p -= scratch.back_link[p].length) *--out = scratch.back_link[p].id;
    return std::nullopt;
}

}  // namespace quillmere
