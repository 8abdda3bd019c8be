#pragma once
// The vocabulary as a byte trie in double-array form. Built once per tokenizer by
// build_trie, read-only afterwards. A lookup step is two array reads and a compare.

#include <bit>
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

// One slot of the double array as place_nodes builds it.
struct TrieSlot {
    uint32_t base_flags;  // base in the low 30 bits, HAS_TOKEN and HAS_SCORE in the top two
    uint32_t check;
    uint32_t token_id;  // meaningful only under HAS_TOKEN, so every id stays representable
};
static_assert(sizeof(TrieSlot) == 12);

// What a walk step reads of a slot: the fields that lead to the next slot, 8 bytes, so
// that the slots a walk passes through pack densely into the processor's caches. The ids
// (and scores) are read only at the states that hold an entry, from an array of their own.
struct TrieStep {
    uint32_t base_flags;  // base in the low 30 bits, HAS_TOKEN and HAS_SCORE in the top two
    uint32_t check;
};
static_assert(sizeof(TrieStep) == 8);

// The lookups of a trie over its arrays alone: a small value that a hot loop keeps in
// registers (read through the trie, its fields would be read again after every store the
// loop makes through a uint32_t pointer, which might alias them). Valid while its trie is.
class TrieLookups {
public:
    static constexpr uint32_t BASE_MASK = 0x3FFFFFFFu;
    static constexpr uint32_t HAS_TOKEN = 1u << 31;
    static constexpr uint32_t HAS_SCORE = 1u << 30;

    // Child of `state` on `byte`, or none. A state outside the arrays is an internal error.
    std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        // Always inside the storage: a base is below slot_count, and TAIL_PADDING free slots
        // follow the last one. A childless node has base 0 and no slot names it as parent;
        // the root's stored check never matches a state, so no byte leads back to the root.
        const uint32_t next = (steps_[state].base_flags & BASE_MASK) + byte;
        if (steps_[next].check != state) return std::nullopt;
        return next;
    }

    std::optional<uint32_t> token_id_at(uint32_t state) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        if (!(steps_[state].base_flags & HAS_TOKEN)) return std::nullopt;
        return entries_[size_t(state) << entry_shift_];
    }

    // Absent for a trie without scores (entry_shift 0), whose slots never have HAS_SCORE.
    std::optional<float> score_at(uint32_t state) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        if (!(steps_[state].base_flags & HAS_SCORE)) return std::nullopt;
        return std::bit_cast<float>(entries_[(size_t(state) << entry_shift_) + 1]);
    }

    // The walk step without the optional: the child of `state` on `byte`, or FREE_SLOT
    // (which no state equals).
    uint32_t child_or_free(uint32_t state, uint8_t byte) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        const uint32_t next = (steps_[state].base_flags & BASE_MASK) + byte;
        return steps_[next].check == state ? next : FREE_SLOT;
    }

    // A state's token and score read together, for walks that look at every state they
    // pass. Only for a trie with scores; `token_id` means something only under has_token,
    // `score` only under has_score.
    struct ScoredEntry {
        bool has_token;
        bool has_score;
        uint32_t token_id;
        float score;
    };
    ScoredEntry scored_entry_at(uint32_t state) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        const uint32_t flags = steps_[state].base_flags;
        const uint32_t* const entry = entries_ + (size_t(state) << 1);
        return ScoredEntry{(flags & HAS_TOKEN) != 0, (flags & HAS_SCORE) != 0, entry[0],
                           std::bit_cast<float>(entry[1])};
    }
    bool has_scores() const { return entry_shift_ == 1; }

    // The longest prefix of bytes[0..n) that leads from `state` to a state holding a token,
    // at least one byte long: its length (0 for none) and that token's id (meaningless when
    // there is none). One walk as deep as the bytes lead, which remembers the last state
    // with a token by conditional moves rather than a branch on every state, and reads the
    // id once, at the end. Only the starting state is checked against the arrays: every
    // later one is a slot whose check named its parent, which no padding slot does, and a
    // real slot's base stays below slot_count.
    struct Match {
        size_t length;
        uint32_t token_id;
    };
    Match longest_match(uint32_t state, const unsigned char* bytes, size_t n) const {
        if (state >= slot_count_) [[unlikely]] state_outside_arrays();
        uint32_t flags = steps_[state].base_flags;
        size_t length = 0;
        uint32_t matched = state;  // where the longest match so far ends
        for (size_t pos = 0; pos < n; ++pos) {
            const uint32_t next = (flags & BASE_MASK) + bytes[pos];
            const TrieStep step = steps_[next];
            if (step.check != state) break;
            state = next;
            flags = step.base_flags;
            const bool has_token = (flags & HAS_TOKEN) != 0;
            length = has_token ? pos + 1 : length;
            matched = has_token ? state : matched;
        }
        return Match{length, entries_[size_t(matched) << entry_shift_]};
    }

    [[noreturn]] static void state_outside_arrays();

private:
    friend class DoubleArrayTrie;
    TrieLookups(const TrieStep* steps, const uint32_t* entries, uint32_t slot_count, uint32_t entry_shift)
        : steps_(steps), entries_(entries), slot_count_(slot_count), entry_shift_(entry_shift) {}

    const TrieStep* steps_;
    const uint32_t* entries_;  // per slot its token id, then its score's bits when entry_shift_ is 1
    uint32_t slot_count_;
    uint32_t entry_shift_;
};

class DoubleArrayTrie {
public:
    static constexpr uint32_t BASE_MASK = TrieLookups::BASE_MASK;
    static constexpr uint32_t HAS_TOKEN = TrieLookups::HAS_TOKEN;
    static constexpr uint32_t HAS_SCORE = TrieLookups::HAS_SCORE;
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

    TrieLookups lookups() const { return TrieLookups(steps_.data(), entries_.data(), slot_count_, entry_shift_); }

    std::optional<uint32_t> transition(uint32_t state, uint8_t byte) const {
        return lookups().transition(state, byte);
    }
    std::optional<uint32_t> token_id_at(uint32_t state) const { return lookups().token_id_at(state); }
    std::optional<float> score_at(uint32_t state) const { return lookups().score_at(state); }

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

    // The index in entries_ of the slot's token id; its score, with scores, follows it.
    size_t entry_index(uint32_t slot) const { return size_t(slot) << entry_shift_; }

    // For build_trie, which gives each score to the slot of its token.
    void set_score(uint32_t slot, float score) {
        if (slot >= slot_count_ || entry_shift_ == 0) [[unlikely]] slot_outside_arrays();
        steps_[slot].base_flags |= HAS_SCORE;
        entries_[entry_index(slot) + 1] = std::bit_cast<uint32_t>(score);
    }

    [[noreturn]] static void state_outside_arrays() { TrieLookups::state_outside_arrays(); }
    [[noreturn]] static void slot_outside_arrays();

    std::vector<TrieStep> steps_;  // slot_count_ + TAIL_PADDING entries
    // Per slot its token id, followed by its score's bits for Unigram models (entry_shift_
    // 1, else 0); slot_count_ << entry_shift_ values.
    std::vector<uint32_t> entries_;
    uint32_t entry_shift_ = 0;
    uint32_t slot_count_ = 0;
    std::string continuing_subword_prefix_;
};

}  // namespace quillmere
