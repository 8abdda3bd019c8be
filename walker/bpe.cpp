#include "bpe.h"

#include <string>

#include "live_symbols.h"
#include "short_bpe.h"

namespace quillmere {
namespace {

// Grows the arrays once for a word of up to `bytes` characters, and at least for a typical
// sentence's words: a call's first words would otherwise pay a string of small regrowths.
void make_room(size_t bytes, BpeScratch& scratch) {
    constexpr size_t MIN_ROOM = 64;
    const size_t room = bytes + 1 > MIN_ROOM ? bytes + 1 : MIN_ROOM;
    if (scratch.starts.capacity() >= room) return;
    scratch.symbols.reserve(room);
    scratch.starts.reserve(room);
    scratch.alive.reserve(room);
    scratch.next.reserve(room);
    scratch.prev.reserve(room);
    scratch.queue.reserve(room);
}

// One symbol per character, numbered through the table of one-character texts.
void split_into_chars(std::string_view word, const MergeRanks& merge_ranks,
                      BpeScratch& scratch) {
    scratch.symbols.clear();
    scratch.starts.clear();
    for (size_t pos = 0; pos < word.size();) {
        const size_t length = char_length_at(word, pos);
        scratch.starts.push_back(pos);
        scratch.symbols.push_back(merge_ranks.symbol_of_char(word.substr(pos, length)));
        pos += length;
    }
    scratch.starts.push_back(word.size());
}

void link_neighbours(size_t n, BpeScratch& scratch) {
    scratch.alive.assign(n, 1);
    scratch.next.resize(n);
    scratch.prev.resize(n);
    for (size_t i = 0; i < n; ++i) {
        scratch.next[i] = i + 1;
        scratch.prev[i] = i - 1;  // symbol 0 wraps to NO_SYMBOL
    }
}

void push_candidate(size_t left, size_t right, const MergeRanks& merge_ranks,
                    BpeScratch& scratch) {
    const MergeRanks::Merge* merge =
        merge_ranks.find_merge(scratch.symbols[left], scratch.symbols[right]);
    if (merge != nullptr) scratch.queue.push(left, merge->rank);
}

// Pops candidates until none is left. A popped entry is acted on only if its left symbol is
// alive, has a right neighbour, and the pair they form now has a rule: entries go stale
// when a neighbour changes and are skipped rather than removed.
void merge_loop(size_t n, const MergeRanks& merge_ranks, BpeScratch& scratch) {
    std::vector<uint32_t>& symbols = scratch.symbols;
    std::vector<uint8_t>& alive = scratch.alive;
    std::vector<size_t>& next = scratch.next;
    std::vector<size_t>& prev = scratch.prev;
    while (const std::optional<MergeQueue::Entry> popped = scratch.queue.pop()) {
        const size_t i = popped->key;
        if (i >= n) internal_failure("encode_bpe_word: queue key outside the word");
        if (alive[i] == 0) continue;
        const size_t j = next[i];
        if (j >= n || alive[j] == 0) continue;
        const MergeRanks::Merge* merge = merge_ranks.find_merge(symbols[i], symbols[j]);
        if (merge == nullptr) continue;

        symbols[i] = merge->joined;
        alive[j] = 0;
        next[i] = next[j];
        if (next[i] < n) prev[next[i]] = i;

        // Left candidate before right: the push order decides among equal ranks.
        if (i != 0) {
            const size_t p = prev[i];
            if (p < n && alive[p] == 1) push_candidate(p, i, merge_ranks, scratch);
        }
        const size_t k = next[i];
        if (k < n && alive[k] == 1) push_candidate(i, k, merge_ranks, scratch);
    }
}

}  // namespace

std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     const VocabMap& vocab, BpeScratch& scratch,
                                     std::vector<uint32_t>& ids) {
    if (merge_ranks.vocab_size != vocab.size()) {
        internal_failure("encode_bpe_word: pair table built for another vocabulary");
    }
    if (!word.empty() && word.size() <= SHORT_BPE_WORD_BYTES) {
        return encode_short_bpe_word(word, merge_ranks, vocab, ids);
    }
    return encode_bpe_word_in_scratch(word, merge_ranks, vocab, scratch, ids);
}

std::optional<Error> encode_bpe_word_in_scratch(std::string_view word,
                                                const MergeRanks& merge_ranks,
                                                const VocabMap& vocab, BpeScratch& scratch,
                                                std::vector<uint32_t>& ids) {
    if (merge_ranks.vocab_size != vocab.size()) {
        internal_failure("encode_bpe_word: pair table built for another vocabulary");
    }
    make_room(word.size(), scratch);
    split_into_chars(word, merge_ranks, scratch);
    const size_t n = scratch.symbols.size();
    if (n == 0) internal_failure("encode_bpe_word: empty word");

    if (n == 1) {
        const uint32_t symbol = scratch.symbols[0];
        if (symbol >= merge_ranks.vocab_size) {
            return Error{"unknown token: " + std::string(word), {}};
        }
        ids.push_back(vocab.id_at(symbol));
        return std::nullopt;
    }

    link_neighbours(n, scratch);
    scratch.queue.reset(n - 1);
    for (size_t i = 0; i + 1 < n; ++i) push_candidate(i, i + 1, merge_ranks, scratch);
    merge_loop(n, merge_ranks, scratch);

    return append_live_symbol_ids(word, n, scratch.symbols.data(), scratch.next.data(),
                                  scratch.starts.data(), merge_ranks, vocab, ids);
}

}  // namespace quillmere
