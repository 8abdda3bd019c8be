#include "wordpiece.h"

#include <string>

namespace quillmere {
namespace {

// The state reached from the root by the bytes of `key`, or none if the trie has no path.
std::optional<uint32_t> walk_from_root(const DoubleArrayTrie& trie, std::string_view key) {
    uint32_t state = ROOT_STATE;
    for (const char byte : key) {
        const std::optional<uint32_t> next = trie.transition(state, static_cast<uint8_t>(byte));
        if (!next) return std::nullopt;
        state = *next;
    }
    return state;
}

}  // namespace

std::optional<uint32_t> continuing_prefix_state(const DoubleArrayTrie& trie) {
    return walk_from_root(trie, trie.continuing_subword_prefix());
}

std::optional<Error> encode_wordpiece_word(const DoubleArrayTrie& trie, std::string_view word,
                                           std::optional<uint32_t> unk_id,
                                           std::optional<uint32_t> prefix_state,
                                           std::vector<uint32_t>& ids) {
    // Every piece after the first starts from the state of the prefix; with no path for the
    // prefix, no such piece exists.
    const size_t ids_on_entry = ids.size();
    const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(word.data());
    const size_t n = word.size();
    const TrieLookups lookups = trie.lookups();
    for (size_t start = 0; start < n;) {
        // The longest piece word[start..start + length) whose key (the walk's starting state
        // already holds the prefix, if any) is a vocabulary entry: the same answer as trying
        // every end from the longest down, at the cost of one walk no deeper than the trie.
        TrieLookups::Match piece{0, 0};
        if (start == 0) {
            piece = lookups.longest_match(ROOT_STATE, bytes, n);
        } else if (prefix_state) {
            piece = lookups.longest_match(*prefix_state, bytes + start, n - start);
        }
        if (piece.length == 0) {
            // Out of vocabulary: the word's pieces found so far are dropped.
            ids.resize(ids_on_entry);
            if (!unk_id) {
                return Error{"word `" + std::string(word) +
                                 "` contains out-of-vocabulary subwords and no UNK token is specified",
                             {}};
            }
            ids.push_back(*unk_id);
            return std::nullopt;
        }
        ids.push_back(piece.token_id);
        start += piece.length;
    }
    return std::nullopt;
}

}  // namespace quillmere
