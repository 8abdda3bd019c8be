#include "short_bpe.h"

#include <string>

#include "live_symbols.h"
#include "short_merge_queue.h"

namespace quillmere {
namespace {

constexpr size_t MAX_SYMBOLS = SHORT_BPE_WORD_BYTES;
constexpr uint8_t NO_SYMBOL = 0xFF;

// Symbol i starts as the word's i-th character; a live symbol's text is the byte range
// from its start to the start of the next live symbol.
//
// Each key (left symbol) also remembers what the rule found at its last push joins its
// pair into, or that no rule was found. A key's pair changes only at the moments its
// candidate is pushed again (its own merge, or its right neighbour's), so at a pop this
// is what looking the pair up again would give, and the pop needs no lookup.
struct ShortWord {
    uint32_t symbols[MAX_SYMBOLS];
    uint32_t joined[MAX_SYMBOLS];   // of the key's pair, valid under has_rule
    uint8_t starts[MAX_SYMBOLS + 1];
    uint8_t next[MAX_SYMBOLS];      // n for none
    uint8_t prev[MAX_SYMBOLS];      // NO_SYMBOL for none
    bool alive[MAX_SYMBOLS];
    bool has_rule[MAX_SYMBOLS];
    ShortMergeQueue<MAX_SYMBOLS> queue;
};

// One symbol per character, numbered through the table of one-character texts.
size_t split_into_chars(std::string_view word, const MergeRanks& merge_ranks, ShortWord& w) {
    size_t n = 0;
    for (size_t pos = 0; pos < word.size(); ++n) {
        const auto lead = static_cast<unsigned char>(word[pos]);
        w.starts[n] = uint8_t(pos);
        if (lead < 0x80) {
            w.symbols[n] = merge_ranks.ascii_symbols[lead];
            pos += 1;
        } else {
            const size_t length = char_length_at(word, pos);
            w.symbols[n] = merge_ranks.symbol_of_char(word.substr(pos, length));
            pos += length;
        }
    }
    w.starts[n] = uint8_t(word.size());
    return n;
}

void push_candidate(size_t left, size_t right, const MergeRanks& merge_ranks, ShortWord& w) {
    const MergeRanks::Merge* merge = merge_ranks.find_merge(w.symbols[left], w.symbols[right]);
    w.has_rule[left] = merge != nullptr;
    if (merge == nullptr) return;
    w.joined[left] = merge->joined;
    w.queue.push(uint8_t(left), merge->rank);
}

// Pops candidates until none is left. A popped entry is acted on only if its left symbol
// is alive, has a right neighbour, and the pair they form now has a rule.
void merge_loop(size_t n, const MergeRanks& merge_ranks, ShortWord& w) {
    ShortMergeQueue<MAX_SYMBOLS>::Entry popped;
    while (w.queue.pop(popped)) {
        const size_t i = popped.key;
        if (!w.alive[i] || !w.has_rule[i]) continue;
        const size_t j = w.next[i];
        if (j >= n || !w.alive[j]) continue;

        w.symbols[i] = w.joined[i];
        w.alive[j] = false;
        w.next[i] = w.next[j];
        if (w.next[i] < n) w.prev[w.next[i]] = uint8_t(i);

        // Left candidate before right: the push order decides among equal ranks. Both
        // lookups are started first, so that their cache misses overlap.
        const size_t p = i != 0 ? w.prev[i] : NO_SYMBOL;
        const bool has_left = p < n && w.alive[p];
        const size_t k = w.next[i];
        const bool has_right = k < n && w.alive[k];
        if (has_left) merge_ranks.prefetch_merge(w.symbols[p], w.symbols[i]);
        if (has_right) merge_ranks.prefetch_merge(w.symbols[i], w.symbols[k]);
        if (has_left) push_candidate(p, i, merge_ranks, w);
        if (has_right) push_candidate(i, k, merge_ranks, w);
    }
}

}  // namespace

std::optional<Error> encode_short_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                           const VocabMap& vocab, std::vector<uint32_t>& ids) {
    if (word.empty() || word.size() > SHORT_BPE_WORD_BYTES) {
        internal_failure("encode_short_bpe_word: word is empty or not short");
    }
    ShortWord w;
    const size_t n = split_into_chars(word, merge_ranks, w);

    if (n == 1) {
        const uint32_t symbol = w.symbols[0];
        if (symbol >= merge_ranks.vocab_size) {
            return Error{"unknown token: " + std::string(word), {}};
        }
        ids.push_back(vocab.id_at(symbol));
        return std::nullopt;
    }

    for (size_t i = 0; i < n; ++i) {
        w.alive[i] = true;
        w.next[i] = uint8_t(i + 1);
        w.prev[i] = i == 0 ? NO_SYMBOL : uint8_t(i - 1);
    }
    w.queue.reset(n - 1);
    // All first lookups are started before any is used: their cache misses overlap.
    for (size_t i = 0; i + 1 < n; ++i) merge_ranks.prefetch_merge(w.symbols[i], w.symbols[i + 1]);
    for (size_t i = 0; i + 1 < n; ++i) push_candidate(i, i + 1, merge_ranks, w);
    merge_loop(n, merge_ranks, w);

    return append_live_symbol_ids(word, n, w.symbols, w.next, w.starts, merge_ranks, vocab, ids);
}

}  // namespace quillmere
