#include "bpe.h"

#include <string>

#include "smallest_rank.h"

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

    // The first ranks, keys left to right, as set() gives them.
    void seed(size_t key, uint32_t rank) { set(key, rank); }
    void seeded() {}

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

    bool gave_up() const { return false; }

private:
    MergeQueue<Index> queue_;
    uint8_t* has_rule_;
};

// The ranks of up to 64 keys in an array, scanned in blocks of sixteen.
class RankArray {
public:
    static constexpr size_t MAX_KEYS = 64;

    void reset(size_t keys) {
        blocks_ = (keys + 15) / 16;
        for (size_t i = 0; i < 16 * blocks_; ++i) ranks_[i] = MergeRanks::NO_RANK;
    }

    void set(size_t key, uint32_t rank) { ranks_[key] = rank; }
    void seed(size_t key, uint32_t rank) { ranks_[key] = rank; }
    void seeded() {}

    uint64_t smallest_places(uint32_t& smallest) const {
        return smallest_rank_places(ranks_, blocks_, smallest);
    }

private:
    uint32_t ranks_[MAX_KEYS];
    size_t blocks_ = 0;
};

#if defined(__SSE2__)
// The ranks of up to 16 keys, kept in vector registers.
class RankRegisters {
public:
    static constexpr size_t MAX_KEYS = SixteenRanks::KEYS;
    static constexpr uint32_t RANK_LIMIT = SixteenRanks::RANK_LIMIT;

    void reset(size_t) { ranks_.reset(); }
    void set(size_t key, uint32_t rank) { ranks_.set(key, rank); }
    void seed(size_t key, uint32_t rank) { ranks_.seed(key, rank); }
    void seeded() { ranks_.seeded(); }
    uint64_t smallest_places(uint32_t& smallest) const { return ranks_.smallest_places(smallest); }

private:
    SixteenRanks ranks_;
};
#else
class RankRegisters : public RankArray {
public:
    static constexpr uint32_t RANK_LIMIT = MergeRanks::NO_RANK;
};
#endif

// The candidate merges as the current rank of each key's pair (held by Ranks). The queue
// serves the smallest rank first, whatever its heap layout, as long as no other candidate
// that still has a rule holds the same rank: only then does the layout decide. So the next
// merge is the key of the smallest rank when it is the only one. Equal ranks mean the same
// pair in two places; two of them far enough apart (at least one symbol between the first
// pair and the second) give the same two merges in either order, provided that neither
// merge offers a rank at or below theirs, which would then come between them: these are
// taken left first, with that condition checked after each. Any other tie gives up, and
// the word is merged again with the queue.
template <class Ranks>
class ScannedCandidates {
public:
    static constexpr size_t MAX_KEYS = Ranks::MAX_KEYS;

    explicit ScannedCandidates(const uint8_t* next) : next_(next) {}

    void reset(size_t n) {
        ranks_.reset(n - 1);
        tie_rank_ = MergeRanks::NO_RANK;
    }

    void set(size_t key, uint32_t rank) { ranks_.set(key, rank); }
    void seed(size_t key, uint32_t rank) { ranks_.seed(key, rank); }
    void seeded() { ranks_.seeded(); }

    bool next(size_t& key) {
        uint32_t smallest;
        const uint64_t places = ranks_.smallest_places(smallest);
        if (tie_rank_ != MergeRanks::NO_RANK) {
            const uint32_t tie_rank = tie_rank_;
            if (second_of_tie_ != NO_KEY) {
                // The first of the two is merged: the second must be the next, on its own.
                if (smallest != tie_rank || places != uint64_t(1) << second_of_tie_) return give_up();
                key = second_of_tie_;
                second_of_tie_ = NO_KEY;
                return true;
            }
            // Both are merged: what they offered must come after them.
            tie_rank_ = MergeRanks::NO_RANK;
            if (places != 0 && !(smallest > tie_rank)) return give_up();
        }
        if (places == 0) return false;
        const size_t first = size_t(__builtin_ctzll(places));
        const uint64_t others = places & (places - 1);
        if (others == 0) {
            key = first;
            return true;
        }
        const size_t second = size_t(__builtin_ctzll(others));
        // The second pair must start after the symbol that follows the first pair.
        const size_t after_first = next_[first];
        if ((others & (others - 1)) != 0 || second == after_first || second == next_[after_first]) {
            return give_up();
        }
        tie_rank_ = smallest;
        second_of_tie_ = second;
        key = first;
        return true;
    }

    bool gave_up() const { return gave_up_; }

private:
    static constexpr size_t NO_KEY = 64;  // above every key: places have 64 bits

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

// One symbol per character, numbered through the table of one-character texts. Returns the
// number of symbols; `all_ascii` tells whether every character was a single ASCII byte.
template <class Index>
size_t split_into_chars(std::string_view word, const MergeRanks& merge_ranks, Symbols<Index>& s,
                        bool& all_ascii) {
    size_t n = 0;
    all_ascii = true;
    for (size_t pos = 0; pos < word.size(); ++n) {
        const auto lead = static_cast<unsigned char>(word[pos]);
        if (lead < 0x80) {
            s.numbers[n] = merge_ranks.ascii_symbols[lead];
            pos += 1;
        } else {
            all_ascii = false;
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

// Links the symbols and offers the pair of every adjacent two, left to right.
template <class Index, class Candidates>
void seed(std::string_view word, size_t n, bool all_ascii, const MergeRanks& merge_ranks,
          Symbols<Index>& s, Candidates& candidates) {
    for (size_t i = 0; i < n; ++i) {
        s.next[i] = Index(i + 1);
        s.prev[i] = Index(i - 1);  // symbol 0's is never read
    }
    candidates.reset(n);
    if (all_ascii) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(word.data());
        for (size_t i = 0; i + 1 < n; ++i) {
            const MergeRanks::Merge merge = merge_ranks.ascii_merge(bytes[i], bytes[i + 1]);
            s.joined[i] = merge.joined;
            candidates.seed(i, merge.rank);
        }
    } else {
        // All lookups are started before any is used: their cache misses overlap.
        for (size_t i = 0; i + 1 < n; ++i) merge_ranks.probe_merge(s.numbers[i], s.numbers[i + 1]);
        for (size_t i = 0; i + 1 < n; ++i) {
            const MergeRanks::Merge merge = merge_ranks.merge_of(s.numbers[i], s.numbers[i + 1]);
            s.joined[i] = merge.joined;
            candidates.seed(i, merge.rank);
        }
    }
    candidates.seeded();
}

// Merges the next candidate until none is left (or the candidates give up).
template <class Index, class Candidates>
void merge_loop(size_t n, const MergeRanks& merge_ranks, Symbols<Index>& s, Candidates& candidates) {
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
        if (number >= merge_ranks.vocab_size) {
            ids.resize(ids_on_entry);
            return Error{"merged token not in vocab: " + std::string(symbol_text(word, n, symbol, s)), {}};
        }
        ids.push_back(merge_ranks.ids[number]);
    }
    return std::nullopt;
}

// Merges the word with the candidates given; false when they gave up.
template <class Index, class Candidates>
bool merge_word(std::string_view word, size_t n, bool all_ascii, const MergeRanks& merge_ranks,
                Symbols<Index>& s, Candidates& candidates) {
    seed(word, n, all_ascii, merge_ranks, s, candidates);
    merge_loop(n, merge_ranks, s, candidates);
    return !candidates.gave_up();
}

template <class Index, class... Candidates>
std::optional<Error> encode_in(std::string_view word, const MergeRanks& merge_ranks,
                               Symbols<Index>& s, std::vector<uint32_t>& ids,
                               Candidates&... candidates) {
    bool all_ascii;
    const size_t n = split_into_chars(word, merge_ranks, s, all_ascii);
    if (n == 0) internal_failure("encode_bpe_word: empty word");
    if (n == 1) {
        const uint32_t number = s.numbers[0];
        if (number >= merge_ranks.vocab_size) return Error{"unknown token: " + std::string(word), {}};
        ids.push_back(merge_ranks.ids[number]);
        return std::nullopt;
    }
    // Each way of holding the candidates in turn until one merges the whole word; merging
    // again starts from the word's characters.
    bool first = true;
    auto merge_with = [&](auto& way) {
        if (!first) split_into_chars(word, merge_ranks, s, all_ascii);
        first = false;
        return merge_word(word, n, all_ascii, merge_ranks, s, way);
    };
    if (!(... || merge_with(candidates))) {
        internal_failure("encode_bpe_word: no way of merging completed the word");
    }
    return append_live_symbol_ids(word, n, merge_ranks, s, ids);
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

// A short word's arrays, on the stack.
struct ShortWord {
    static constexpr size_t MAX_SYMBOLS = SHORT_BPE_WORD_BYTES;
    static_assert(MAX_SYMBOLS < 255, "byte-sized links: 255 marks an absent key");
    uint32_t numbers[MAX_SYMBOLS];
    uint32_t joined[MAX_SYMBOLS];
    uint8_t next[MAX_SYMBOLS];
    uint8_t prev[MAX_SYMBOLS];
    uint8_t has_rule[MAX_SYMBOLS];
    uint8_t slot_of_key[MAX_SYMBOLS];
    MergeQueueEntry<uint8_t> heap[MAX_SYMBOLS];
};

// A long word, in arrays with room for one symbol per byte.
template <class Index>
std::optional<Error> encode_long_word(std::string_view word, const MergeRanks& merge_ranks,
                                      LongWordArrays<Index>& a, std::vector<uint32_t>& ids) {
    a.resize(word.size());
    Symbols<Index> s{a.numbers.data(), a.joined.data(), a.next.data(), a.prev.data()};
    QueuedCandidates<Index> queued(MergeQueue<Index>(a.heap.data(), a.slot_of_key.data()),
                                   a.has_rule.data());
    return encode_in(word, merge_ranks, s, ids, queued);
}

}  // namespace

std::optional<Error> encode_bpe_word(std::string_view word, const MergeRanks& merge_ranks,
                                     BpeScratch& scratch, std::vector<uint32_t>& ids) {
    if (word.empty()) internal_failure("encode_bpe_word: empty word");
    if (word.size() <= SHORT_BPE_WORD_BYTES) {
        ShortWord w;
        Symbols<uint8_t> s{w.numbers, w.joined, w.next, w.prev};
        QueuedCandidates<uint8_t> queued(MergeQueue<uint8_t>(w.heap, w.slot_of_key), w.has_rule);
        if (has_run_of_three(word)) return encode_in(word, merge_ranks, s, ids, queued);
        // A word of n bytes has at most n - 1 keys.
        if (word.size() <= RankRegisters::MAX_KEYS + 1 && merge_ranks.rank_count <= RankRegisters::RANK_LIMIT) {
            ScannedCandidates<RankRegisters> scanned(w.next);
            return encode_in(word, merge_ranks, s, ids, scanned, queued);
        }
        ScannedCandidates<RankArray> scanned(w.next);
        return encode_in(word, merge_ranks, s, ids, scanned, queued);
    }
    if (word.size() < MergeQueue<uint32_t>::ABSENT) return encode_long_word(word, merge_ranks, scratch, ids);
    LongWordArrays<size_t> own;  // 4 GiB or more: machine-word links, arrays of its own
    return encode_long_word(word, merge_ranks, own, ids);
}

}  // namespace quillmere
