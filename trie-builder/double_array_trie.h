#pragma once
// The vocabulary as a byte trie in double-array form. Built once per tokenizer by
// build_trie, read-only afterwards. A lookup step is two array reads and a compare.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

struct TokenizerModel;

constexpr uint32_t ROOT_STATE = 0;
constexpr uint32_t FREE_SLOT = 0xFFFFFFFFu;
constexpr uint32_t MIN_SLOTS = 512;

struct PrefixMatch {
    size_t length;  // bytes, at least 1
    uint32_t token_id;
    bool has_score;
    float score;
};

// One slot of the double array. base, check and token id share 12 bytes, so a walk step
// (base of the current slot, then check and token id of the next) touches one cache line.
struct TrieSlot {
    uint32_t base_flags;  // base in the low 30 bits, HAS_TOKEN and HAS_SCORE in the top two
    uint32_t check;
    uint32_t token_id;  // meaningful only under HAS_TOKEN, so every id stays representable
};
static_assert(sizeof(TrieSlot) == 12);

class DoubleArrayTrie {
public:
    static constexpr uint32_t BASE_MASK = 0x3FFFFFFFu;
    static constexpr uint32_t HAS_TOKEN = 1u << 31;
    static constexpr uint32_t HAS_SCORE = 1u << 30;
    // Slots and bases stay below this so that a base fits beside the flags; build_trie
    // refuses a larger trie with std::bad_alloc.
    static constexpr uint32_t MAX_SLOTS = 1u << 30;

    DoubleArrayTrie(const DoubleArrayTrie&) = default;
    DoubleArrayTrie& operator=(const DoubleArrayTrie&) = default;
    // A moved-from trie has no slots, so every lookup on it is an internal error.
    DoubleArrayTrie(DoubleArrayTrie&& other) noexcept;
    DoubleArrayTrie& operator=(DoubleArrayTrie&& other) noexcept;

    // --- the per-slot arrays, slot by slot (cold; a slot outside the arrays is an internal error) ---
    size_t slot_count() const { return slot_count_; }
    int32_t base_at(uint32_t slot) const;
    uint32_t check_at(uint32_t slot) const;

    // Child of `state` on `byte`, or none. A state outside the arrays is an internal error.
    std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        const TrieSlot* slots = slots_.data();
        // Always inside the storage: a base is below slot_count, and TAIL_PADDING free slots
        // follow the last one. A childless node has base 0 and no slot names it as parent;
        // the root's stored check never matches a state, so no byte leads back to the root.
        const uint32_t next = (slots[state].base_flags & BASE_MASK) + byte;
        if (slots[next].check != state) return std::nullopt;
        return next;
    }

    std::optional<uint32_t> token_id_at(uint32_t state) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        const TrieSlot& slot = slots_[state];
        if (!(slot.base_flags & HAS_TOKEN)) return std::nullopt;
        return slot.token_id;
    }

    std::optional<float> score_at(uint32_t state) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        if (!(slots_[state].base_flags & HAS_SCORE)) return std::nullopt;
        return unigram_scores_[state];
    }

    // Every vocabulary entry that is a non-empty prefix of `bytes`, shortest first.
    // `out` is cleared first; it is the caller's buffer so repeated calls do not allocate.
    void common_prefix_matches(std::string_view bytes, std::vector<PrefixMatch>& out) const;

    const std::string& continuing_subword_prefix() const { return continuing_subword_prefix_; }

    // Bytes held by the trie's arrays and prefix.
    size_t memory_bytes() const;

private:
    friend DoubleArrayTrie build_trie(const TokenizerModel& model);

    // Free slots kept past the last slot, so that base + byte never needs a bounds test.
    static constexpr uint32_t TAIL_PADDING = 256;
    // What the root's slot stores as its check: no state equals it, so no transition can
    // land on the root, not even from a root without children. check_at reports 0.
    static constexpr uint32_t ROOT_CHECK = FREE_SLOT;

    // The first `slot_count` of `slots`, in storage of exactly that size plus TAIL_PADDING;
    // scores (all absent) only when `with_scores`.
    DoubleArrayTrie(const std::vector<TrieSlot>& slots, uint32_t slot_count, bool with_scores,
                    std::string continuing_subword_prefix);

    // For build_trie, which gives each score to the slot of its token.
    void set_score(uint32_t slot, float score) {
        if (slot >= unigram_scores_.size()) [[unlikely]] slot_outside_arrays();
        slots_[slot].base_flags |= HAS_SCORE;
        unigram_scores_[slot] = score;
    }

    [[noreturn]] static void state_outside_arrays();
    [[noreturn]] static void slot_outside_arrays();

    std::vector<TrieSlot> slots_;  // slot_count_ + TAIL_PADDING entries
    std::vector<float> unigram_scores_;  // slot_count_ entries for Unigram models, else empty
    uint32_t slot_count_ = 0;
    std::string continuing_subword_prefix_;
};

}  // namespace quillmere
