#include "bpe.h"

#include <array>
#include <cstring>
#include <string>

#include "packed_ranks.h"

namespace quillmere {
namespace {

// The working arrays of one word of n symbols, symbol i starting as the word's i-th
// character. A live symbol's text is the word's bytes from its first character to the
// first character of the next live symbol; live symbols link only to live ones.
template <class Index>
struct Symbols {
    uint32_t* numbers;
    uint32_t* joined;  // what the key's pair joins into, while the key has a rule
    Index* next;       // next live symbol to the right; n for none
    Index* prev;       // previous live symbol to the left (never read for symbol 0)
};

// The candidate merges as the merge queue holds them: the heap with its exact tie order.
// Each key also remembers whether a rule joins its pair. A key's pair changes only at the
// moments its candidate is offered again (its own merge, or its right neighbour's), so at a
// pop this is what looking the pair up anew would give, and the pop needs no lookup. An
// absorbed symbol has no rule.
template <class Index>
class QueuedCandidates {
public:
    QueuedCandidates(MergeQueue<Index> queue, uint8_t* has_rule)
        : queue_(queue), has_rule_(has_rule) {}

    void reset(size_t n) {
        queue_.reset(n - 1);
        for (size_t i = 0; i < n; ++i) has_rule_[i] = 0;
    }

    // The key's pair now has this rank, NO_RANK when no rule joins it.
    void set(size_t key, uint32_t rank) {
        if (rank == MergeRanks::NO_RANK) {
            has_rule_[key] = 0;
            return;
        }
        has_rule_[key] = 1;
        queue_.push(Index(key), rank);
    }

    // The key of the next merge: pops until an entry whose key still has a rule, the others
    // being stale. False when the queue is empty.
    bool next(size_t& key) {
        MergeQueueEntry<Index> popped;
        while (queue_.pop(popped)) {
            if (has_rule_[popped.key]) {
                key = popped.key;
                return true;
            }
        }
        return false;
    }

private:
    MergeQueue<Index> queue_;
    uint8_t* has_rule_;
};

// One symbol per character, numbered through the table of one-character texts. Returns the
// number of symbols; `all_ascii` tells whether every character was a single ASCII byte.
// Most words are ASCII: every byte is first taken for a character of its own, and only a
// word found to hold another byte is split again.
template <class Index>
size_t split_into_chars(std::string_view word, const MergeRanks& merge_ranks, Symbols<Index>& s,
                        bool& all_ascii) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
    unsigned high = 0;
    for (size_t pos = 0; pos < word.size(); ++pos) {
        high |= bytes[pos];
        s.numbers[pos] = merge_ranks.ascii_symbols[bytes[pos] & 0x7F];
    }
    all_ascii = high < 0x80;
    if (all_ascii) return word.size();
    size_t n = 0;
    for (size_t pos = 0; pos < word.size(); ++n) {
        const auto lead = static_cast<unsigned char>(word[pos]);
        if (lead < 0x80) {
            s.numbers[n] = merge_ranks.ascii_symbols[lead];
            pos += 1;
        } else {
            const size_t length = char_length_at(word, pos);
            s.numbers[n] = merge_ranks.symbol_of_char(word.substr(pos, length));
            pos += length;
        }
    }
    return n;
}

// The merge of the pair that starts at `left`, as that key's candidate.
template <class Index, class Candidates>
inline void offer_merge(size_t left, const MergeRanks::Merge& merge, Symbols<Index>& s,
                        Candidates& candidates) {
    s.joined[left] = merge.joined;
    candidates.set(left, merge.rank);
}

// Offers the pair of every adjacent two symbols, left to right.
template <class Index, class Candidates>
void offer_first_pairs(std::string_view word, size_t n, bool all_ascii, const MergeRanks& merge_ranks,
                       Symbols<Index>& s, Candidates& candidates) {
    if (all_ascii) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
        for (size_t i = 0; i + 1 < n; ++i) offer_merge(i, merge_ranks.ascii_merge(bytes[i], bytes[i + 1]), s, candidates);
        return;
    }
    // All lookups are started before any is used: their cache misses overlap.
    for (size_t i = 0; i + 1 < n; ++i) merge_ranks.probe_merge(s.numbers[i], s.numbers[i + 1]);
    for (size_t i = 0; i + 1 < n; ++i) offer_merge(i, merge_ranks.merge_of(s.numbers[i], s.numbers[i + 1]), s, candidates);
}

// Links the symbols, offers the first pairs to the queue and merges the next candidate until
// none is left.
template <class Index>
void merge_with_queue(std::string_view word, size_t n, bool all_ascii, const MergeRanks& merge_ranks,
                      Symbols<Index>& s, QueuedCandidates<Index>& candidates) {
    if (n < 2) internal_failure("encode_bpe_word: fewer than two symbols to merge");
    for (size_t i = 0; i < n; ++i) {
        s.next[i] = Index(i + 1);
        s.prev[i] = Index(i - 1);  // symbol 0's is never read
    }
    candidates.reset(n);
    offer_first_pairs(word, n, all_ascii, merge_ranks, s, candidates);
    size_t i;
    while (candidates.next(i)) {
        const size_t j = s.next[i];
        s.numbers[i] = s.joined[i];
        candidates.set(j, MergeRanks::NO_RANK);
        const size_t k = s.next[j];
        s.next[i] = Index(k);
        if (k < n) s.prev[k] = Index(i);

        // Left candidate before right: the push order decides among equal ranks. Both
        // lookups are started first, so that their cache misses overlap.
        const size_t p = s.prev[i];
        MergeRanks::MergeProbe left{}, right{};
        if (i != 0) left = merge_ranks.probe_merge(s.numbers[p], s.numbers[i]);
        if (k < n) right = merge_ranks.probe_merge(s.numbers[i], s.numbers[k]);
        if (i != 0) offer_merge(p, merge_ranks.merge_at(left), s, candidates);
        if (k < n) {
            offer_merge(i, merge_ranks.merge_at(right), s, candidates);
        } else {
            candidates.set(i, MergeRanks::NO_RANK);
        }
    }
}

// The candidate merges as the packed rank of each key's pair. The queue serves the smallest
// rank first, whatever its heap layout, as long as no other candidate that still has a rule
// holds the same rank: only then does the layout decide. So the next merge is the key of
// the smallest rank when it is the only one. Equal ranks mean the same pair in two places;
// two of them far enough apart (at least one symbol between the first pair and the second)
// give the same two merges in either order, provided that neither merge offers a rank at or
// below theirs, which would then come between them: these are taken left first, with that
// condition checked after each. Any other tie gives up, and the word is merged again with
// the queue.
template <size_t GROUPS>
class ScannedCandidates {
public:
    using Ranks = PackedRanks<GROUPS>;

    explicit ScannedCandidates(const uint8_t* next) : next_(next) { ranks_.clear(); }

    // The key's pair now has this rank, NO_RANK when no rule joins it. Keys up to
    // Ranks::KEYS may be set, the last of them never being scanned.
    void set(size_t key, uint32_t rank) { ranks_.set(key, rank); }

    bool next(size_t& key) {
        const typename Ranks::Smallest smallest = ranks_.smallest();
        if (tie_rank_ != MergeRanks::NO_RANK) [[unlikely]] {
            const uint32_t tie_rank = tie_rank_;
            if (second_of_tie_ != NO_KEY) {
                // The first of the two is merged: the second must be the next, on its own.
                if (!smallest.any || smallest.rank != tie_rank || !smallest.alone || smallest.key != second_of_tie_) {
                    return give_up();
                }
                key = second_of_tie_;
                second_of_tie_ = NO_KEY;
                return true;
            }
            // Both are merged: what they offered must come after them.
            tie_rank_ = MergeRanks::NO_RANK;
            if (smallest.any && !(smallest.rank > tie_rank)) return give_up();
        }
        if (!smallest.any) return false;
        if (smallest.alone) [[likely]] {
            key = smallest.key;
            return true;
        }
        return take_tie(smallest.rank, key);
    }

    bool gave_up() const { return gave_up_; }

private:
    static constexpr size_t NO_KEY = 64;  // above every key: places have 64 bits

    // Several keys hold the smallest rank.
    bool take_tie(uint32_t rank, size_t& key) {
        const uint64_t places = ranks_.places(rank);
        const size_t first = size_t(__builtin_ctzll(places));
        const uint64_t others = places & (places - 1);
        const size_t second = size_t(__builtin_ctzll(others));
        // Two of them, the second starting after the symbol that follows the first pair.
        const size_t after_first = next_[first];
        if ((others & (others - 1)) != 0 || second == after_first || second == next_[after_first]) {
            return give_up();
        }
        tie_rank_ = rank;
        second_of_tie_ = second;
        key = first;
        return true;
    }

    bool give_up() {
        gave_up_ = true;
        return false;
    }

    const uint8_t* next_;
    Ranks ranks_;
    uint32_t tie_rank_ = MergeRanks::NO_RANK;  // of the two equal candidates being taken
    size_t second_of_tie_ = NO_KEY;            // the right one, while the left is merged
    bool gave_up_ = false;
};

// A short word's arrays, on the stack. The scan reads one entry past the last symbol: a
// symbol numbered UNKNOWN_SYMBOL, as a right-hand part of which no pair is stored, so that
// the last symbol's pair needs no test of its own.
struct ShortWord {
    static constexpr size_t MAX_SYMBOLS = SHORT_BPE_WORD_BYTES;
    static_assert(MAX_SYMBOLS < 255, "byte-sized links: 255 marks an absent key");
    uint32_t numbers[MAX_SYMBOLS + 1];
    uint32_t joined[MAX_SYMBOLS];
    uint8_t next[MAX_SYMBOLS + 1];
    uint8_t prev[MAX_SYMBOLS + 1];
    uint8_t has_rule[MAX_SYMBOLS];
    uint8_t slot_of_key[MAX_SYMBOLS];
    MergeQueueEntry<uint8_t> heap[MAX_SYMBOLS];
};

// The links of a short word before any merge: symbol i's next is i + 1, its previous i - 1,
// and symbol 0's previous is symbol 0 itself.
constexpr auto FIRST_NEXT = [] {
    std::array<uint8_t, ShortWord::MAX_SYMBOLS + 1> links{};
    for (size_t i = 0; i < links.size(); ++i) links[i] = uint8_t(i + 1);
    return links;
}();
constexpr auto FIRST_PREV = [] {
    std::array<uint8_t, ShortWord::MAX_SYMBOLS + 1> links{};
    for (size_t i = 1; i < links.size(); ++i) links[i] = uint8_t(i - 1);
    return links;
}();

// Merges the short word's n symbols (numbered, with numbers[n] UNKNOWN_SYMBOL) by the
// smallest rank, in 4 * GROUPS keys (n - 1 at most 4 * GROUPS); false when the candidates
// gave up.
template <size_t GROUPS>
bool merge_by_scan(std::string_view word, size_t n, bool all_ascii, const MergeRanks& merge_ranks,
                   ShortWord& w) {
    std::memcpy(w.next, FIRST_NEXT.data(), sizeof w.next);
    std::memcpy(w.prev, FIRST_PREV.data(), sizeof w.prev);
    Symbols<uint8_t> s{w.numbers, w.joined, w.next, w.prev};
    ScannedCandidates<GROUPS> candidates(w.next);
    offer_first_pairs(word, n, all_ascii, merge_ranks, s, candidates);
    const MergeRanks::PairLookups pairs = merge_ranks.pairs.lookups();
    size_t i;
    while (candidates.next(i)) {
        const size_t j = w.next[i];
        const size_t k = w.next[j];
        w.numbers[i] = w.joined[i];
        candidates.set(j, MergeRanks::NO_RANK);
        w.next[i] = uint8_t(k);
        w.prev[k] = uint8_t(i);
        // Both neighbours' pairs are looked up without a test for the word's ends: past the
        // last symbol stands UNKNOWN_SYMBOL, which no pair ends with, and before the first
        // symbol stands the first symbol itself, whose offer the right one then replaces.
        const size_t p = w.prev[i];
        const MergeRanks::MergeProbe left = pairs.probe(w.numbers[p], w.numbers[i]);
        const MergeRanks::MergeProbe right = pairs.probe(w.numbers[i], w.numbers[k]);
        offer_merge(p, pairs.value_at(left), s, candidates);
        offer_merge(i, pairs.value_at(right), s, candidates);
    }
    return !candidates.gave_up();
}

// The bytes of live symbol `symbol`: from its first character to the next live symbol's.
template <class Index>
std::string_view symbol_text(std::string_view word, size_t n, size_t symbol, const Symbols<Index>& s) {
    const size_t end_symbol = s.next[symbol];
    size_t begin = 0, pos = 0;
    for (size_t c = 0; c < n && c < end_symbol; ++c) {
        if (c == symbol) begin = pos;
        pos += char_length_at(word, pos);
    }
    return word.substr(begin, pos - begin);
}

// Appends the ids of the live symbols in text order. The first symbol that is not a
// vocabulary entry ends the word with its error, and `ids` is left as on entry.
template <class Index>
std::optional<Error> append_live_symbol_ids(std::string_view word, size_t n,
                                            const MergeRanks& merge_ranks,
                                            const Symbols<Index>& s, std::vector<uint32_t>& ids) {
    const size_t ids_on_entry = ids.size();
    for (size_t symbol = 0; symbol < n; symbol = s.next[symbol]) {
        const uint32_t number = s.numbers[symbol];
        if (number >= merge_ranks.vocab_size) [[unlikely]] {
            ids.resize(ids_on_entry);
            return Error{"merged token not in vocab: " + std::string(symbol_text(word, n, symbol, s)), {}};
        }
        ids.push_back(merge_ranks.ids[number]);
    }
    return std::nullopt;
}

// The id of a word of one character.
std::optional<Error> append_single_char_id(std::string_view word, uint32_t number, const MergeRanks& merge_ranks,
                                           std::vector<uint32_t>& ids) {
    if (number >= merge_ranks.vocab_size) return Error{"unknown token: " + std::string(word), {}};
    ids.push_back(merge_ranks.ids[number]);
    return std::nullopt;
}

// True when three bytes in a row are equal ("...", "www"): equal pairs next to each other,
// which the scan of ranks mostly gives up on, so such a word goes to the queue at once.
// Either way of merging gives the same symbols; this only saves the wasted scan.
inline bool has_run_of_three(std::string_view word) {
    for (size_t i = 2; i < word.size(); ++i) {
        if (word[i] == word[i - 1] && word[i] == word[i - 2]) return true;
    }
    return false;
}

// A word of at most SHORT_BPE_WORD_BYTES bytes: merged by the scan of ranks, in as few
// groups of four keys as hold its pairs, and merged again with the queue if the scan gives
// up (starting from the word's characters).
std::optional<Error> encode_short_word(std::string_view word, const MergeRanks& merge_ranks,
                                       std::vector<uint32_t>& ids) {
    ShortWord w;
    Symbols<uint8_t> s{w.numbers, w.joined, w.next, w.prev};
    bool all_ascii;
    const size_t n = split_into_chars(word, merge_ranks, s, all_ascii);
    if (n == 1) return append_single_char_id(word, w.numbers[0], merge_ranks, ids);
    w.numbers[n] = UNKNOWN_SYMBOL;
    if (merge_ranks.rank_count <= PackedRanks<1>::RANK_LIMIT && !has_run_of_three(word)) {
        const size_t keys = n - 1;
        const bool merged = keys <= 8    ? merge_by_scan<2>(word, n, all_ascii, merge_ranks, w)
                            : keys <= 16 ? merge_by_scan<4>(word, n, all_ascii, merge_ranks, w)
                            : keys <= 32 ? merge_by_scan<8>(word, n, all_ascii, merge_ranks, w)
                                         : merge_by_scan<16>(word, n, all_ascii, merge_ranks, w);
        if (merged) return append_live_symbol_ids(word, n, merge_ranks, s, ids);
        split_into_chars(word, merge_ranks, s, all_ascii);
    }
    QueuedCandidates<uint8_t> queued(MergeQueue<uint8_t>(w.heap, w.slot_of_key), w.has_rule);
    merge_with_queue(word, n, all_ascii, merge_ranks, s, queued);
    return append_live_symbol_ids(word, n, merge_ranks, s, ids);
}

// A long word, in arrays with room for one symbol per byte, merged with the queue.
template <class Index>
std::optional<Error> encode_long_word(std::string_view word, const MergeRanks& merge_ranks,
                                      LongWordArrays<Index>& a, std::vector<uint32_t>& ids) {
    a.resize(word.size());
    Symbols<Index> s{a.numbers.data(), a.joined.data(), a.next.data(), a.prev.data()};
    bool all_ascii;
    const size_t n = split_into_chars(word, merge_ranks, s, all_ascii);
    if (n == 1) return append_single_char_id(word, s.numbers[0], merge_ranks, ids);
    QueuedCandidates<Index> queued(MergeQueue<Index>(a.heap.data(), a.slot_of_key.data()), a.has_rule.data());
    merge_with_queue(word, n, all_ascii, merge_ranks, s, queued);
    return append_live_symbol_ids(word, n, merge_ranks, s, ids);
}

}  // namespace

std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     BpeScratch& scratch, std::vector<uint32_t>& ids) {
    if (word.empty()) internal_failure("encode_bpe_word: empty word");
    if (word.size() <= SHORT_BPE_WORD_BYTES) return encode_short_word(word, merge_ranks, ids);
    if (word.size() < MergeQueue<uint32_t>::ABSENT) return encode_long_word(word, merge_ranks, scratch, ids);
    LongWordArrays<size_t> own;  // 4 GiB or more: machine-word links, arrays of its own
    return encode_long_word(word, merge_ranks, own, ids);
}

}  // namespace quillmere
