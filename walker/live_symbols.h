#pragma once
// The last step of BPE, shared by the general and the short-word merge loops.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "merge_ranks.h"

namespace quillmere {

// Appends the ids of the live symbols in text order (following `next` from symbol 0; n
// ends the chain). A live symbol's text is the word's bytes from its start to the start of
// the next live symbol. The first symbol that is not a vocabulary entry ends the word with
// its error, and `ids` is left as on entry.
template <class Index, class Offset>
std::optional<Error> append_live_symbol_ids(std::string_view word, size_t n,
                                            const uint32_t* symbols, const Index* next,
                                            const Offset* starts, const MergeRanks& merge_ranks,
                                            const VocabMap& vocab, std::vector<uint32_t>& ids) {
    const size_t ids_on_entry = ids.size();
    for (size_t s = 0; s < n; s = next[s]) {
        const uint32_t symbol = symbols[s];
        if (symbol >= merge_ranks.vocab_size) {
            ids.resize(ids_on_entry);
            const size_t begin = starts[s];
            const std::string_view text = word.substr(begin, size_t(starts[next[s]]) - begin);
            return Error{"merged token not in vocab: " + std::string(text), {}};
        }
        ids.push_back(vocab.id_at(symbol));
    }
    return std::nullopt;
}

}  // namespace quillmere
