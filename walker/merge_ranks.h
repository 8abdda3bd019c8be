#pragma once
// The BPE pair table, built once when a tokenizer is constructed.
//
// Every text that can be a symbol gets a number: a vocabulary entry's index in the
// vocabulary map is its number (so the id of symbol s < vocab_size is vocab.id_at(s)),
// and the rule parts that are not vocabulary entries get the numbers from vocab_size on.
// Any other text can never take part in a merge and is never a vocabulary entry, so all
// such texts share UNKNOWN_SYMBOL. A merge then costs one lookup of two numbers, which also
// yields the number of the joined text, and no text is ever built while encoding.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "pair_table.h"
#include "tokenizer_model.h"

namespace quillmere {

constexpr uint32_t UNKNOWN_SYMBOL = 0xFFFFFFFFu;

// Byte length of the character starting at `pos` (which must be below text.size()): the
// length its lead byte announces, cut at the end of the text, and 1 for a byte that cannot
// lead, so that any bytes split into pieces without reading past the end.
inline size_t char_length_at(std::string_view text, size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    size_t length = 1;
    if ((lead & 0xE0) == 0xC0) length = 2;
    else if ((lead & 0xF0) == 0xE0) length = 3;
    else if ((lead & 0xF8) == 0xF0) length = 4;
    const size_t rest = text.size() - pos;
    return length < rest ? length : rest;
}

struct MergeRanks {
    struct Merge {
        uint32_t rank;    // of the pair's last rule; NO_RANK when no rule joins the pair
        uint32_t joined;  // number of the two texts joined, or UNKNOWN_SYMBOL
    };
    static constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

    uint32_t vocab_size = 0;
    uint32_t rank_count = 0;  // every rank is below it
    // The id of each vocabulary entry's number: all that encoding needs of the vocabulary.
    std::vector<uint32_t> ids;
    // Numbers of the one-character texts: ASCII directly, other characters keyed by their
    // bytes (packed into 32 bits) and byte count.
    std::array<uint32_t, 128> ascii_symbols;
    PairTable<uint32_t> char_symbols{UNKNOWN_SYMBOL};
    // (left number, right number) -> the merge of the pair.
    PairTable<Merge> pairs{Merge{NO_RANK, UNKNOWN_SYMBOL}};
    // The merges of the pairs of two ASCII characters, indexed by their bytes: the first
    // lookups of most words, which are all of such pairs, read one entry of a small array.
    std::vector<Merge> ascii_pairs;

    MergeRanks() { ascii_symbols.fill(UNKNOWN_SYMBOL); }

    // Number of the text of one character (1 to 4 bytes).
    uint32_t symbol_of_char(std::string_view ch) const {
        if (ch.empty() || ch.size() > 4) return UNKNOWN_SYMBOL;
        const auto lead = static_cast<unsigned char>(ch[0]);
        if (ch.size() == 1 && lead < 0x80) return ascii_symbols[lead];
        return char_symbols.value_at(char_symbols.probe(pack_char(ch), uint32_t(ch.size())));
    }

    using MergeProbe = PairTable<Merge>::Probe;
    using PairLookups = PairTable<Merge>::Lookups;

    // The merge of the pair (left, right), or nullptr when no rule joins them.
    const Merge* find_merge(uint32_t left, uint32_t right) const {
        return pairs.find(left, right);
    }

    // The same as a value, with the rank NO_RANK when no rule joins them.
    Merge merge_of(uint32_t left, uint32_t right) const { return merge_at(probe_merge(left, right)); }

    // A lookup in two steps, so that several can be started before any is used: where the
    // pair's lookup starts (which also starts loading what it reads), then its merge.
    MergeProbe probe_merge(uint32_t left, uint32_t right) const {
        const MergeProbe probe = pairs.probe(left, right);
        pairs.prefetch(probe);
        return probe;
    }
    Merge merge_at(const MergeProbe& probe) const { return pairs.value_at(probe); }

    // The merge of the characters with the ASCII bytes `left` and `right` (both below 0x80);
    // its rank is NO_RANK when no rule joins them. Empty tables have no such merges.
    Merge ascii_merge(unsigned char left, unsigned char right) const {
        if (ascii_pairs.empty()) return Merge{NO_RANK, UNKNOWN_SYMBOL};
        return ascii_pairs[(size_t(left) << 7) | right];
    }

    size_t memory_bytes() const {
        return sizeof(MergeRanks) + ids.capacity() * sizeof(uint32_t) +
               char_symbols.memory_bytes() + pairs.memory_bytes() +
               ascii_pairs.capacity() * sizeof(Merge);
    }

    static uint32_t pack_char(std::string_view ch) {
        uint32_t packed = 0;
        std::memcpy(&packed, ch.data(), ch.size());
        return packed;
    }
};

// Numbers the texts of `model` and fills the pair table from its merge list; a pair that
// occurs in several rules keeps the rank of its last one. Empty for other model types.
// Throws std::bad_alloc when the numbers or ranks would not fit in 32 bits.
MergeRanks build_merge_ranks(const TokenizerModel& model);

}  // namespace quillmere
