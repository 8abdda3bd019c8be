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

// A piece word[start..end) and its id; end 0 (never the end of a piece) when there is none.
struct Piece {
    size_t end;
    uint32_t id;
};

// The longest piece word[start..end) whose key (the walk's starting state already holds
// the prefix, if any) is a vocabulary entry. One walk from `state` over the rest of the
// word remembers the last terminal state passed: the same answer as trying every end from
// the longest down, at the cost of one walk no deeper than the trie. The walk keeps its
// answer in plain locals and stores nothing, so the trie's arrays stay in registers.
inline Piece longest_piece(const TrieLookups trie, uint32_t state, const unsigned char* bytes,
                           size_t start, size_t n) {
    Piece longest{0, 0};
    for (size_t pos = start; pos < n; ++pos) {
        // No state is FREE_SLOT (states stay below MAX_SLOTS), so it can stand for none.
        state = trie.transition(state, bytes[pos]).value_or(FREE_SLOT);
        if (state == FREE_SLOT) break;
        // Only states after at least one byte of the piece count: a token id on the
        // prefix's own state (or on the root) is no piece.
        if (const std::optional<uint32_t> id = trie.token_id_at(state)) longest = Piece{pos + 1, *id};
    }
    return longest;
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
        Piece piece{0, 0};
        if (start == 0) {
            piece = longest_piece(lookups, ROOT_STATE, bytes, start, n);
        } else if (prefix_state) {
            piece = longest_piece(lookups, *prefix_state, bytes, start, n);
        }
        if (piece.end == 0) {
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
        ids.push_back(piece.id);
        start = piece.end;
    }
    return std::nullopt;
}

}  // namespace quillmere
