/*
 * Fills a double-array trie from placed slots, splitting each slot into a walk step and an entry
 * held in separate arrays, and answers prefix lookups over them. Scores are not set here: they are
 * added after construction, before the trie is handed out. Moves, slot accessors and walks all
 * rely on the slot count as their bound.
 */
#include "double_array_trie.h"

#include <utility>

namespace quillmere {

DoubleArrayTrie::DoubleArrayTrie(const std::vector<TrieSlot>& slots, uint32_t slot_count,
                                 bool with_scores, std::string continuing_subword_prefix)
    : entry_shift_(with_scores ? 1 : 0),
      slot_count_(slot_count),
      continuing_subword_prefix_(std::move(continuing_subword_prefix)) {
    if (slot_count == 0 || slot_count > slots.size()) internal_failure("trie slots outside the arrays");
    // A base below slot_count plus a byte of at most 255 stays inside this storage, and the
    // padding's FREE_SLOT check makes such a step fail.
    steps_.assign(size_t(slot_count) + TAIL_PADDING, TrieStep{0, FREE_SLOT});
    // With scores, slot 5 keeps its id at index 10 and its score at 11; without, its id is at 5.
    entries_.assign(size_t(slot_count) << entry_shift_, 0);  // scores' bits follow the ids
    for (uint32_t s = 0; s < slot_count; ++s) {
        steps_[s] = TrieStep{slots[s].base_flags, slots[s].check};
        entries_[entry_index(s)] = slots[s].token_id;
    }
    // Replaces the copied check of 0, with which a childless root (base 0) would accept byte 0 as
    // a step to itself.
    steps_[ROOT_STATE].check = ROOT_CHECK;
}

// Zeroing the source's count makes its bounds checks fail; a plain copy would let them pass over
// emptied arrays.
DoubleArrayTrie::DoubleArrayTrie(DoubleArrayTrie&& other) noexcept
    : steps_(std::move(other.steps_)),
      entries_(std::move(other.entries_)),
      entry_shift_(other.entry_shift_),
      slot_count_(std::exchange(other.slot_count_, 0)),
      continuing_subword_prefix_(std::move(other.continuing_subword_prefix_)) {}

DoubleArrayTrie& DoubleArrayTrie::operator=(DoubleArrayTrie&& other) noexcept {
    steps_ = std::move(other.steps_);
    entries_ = std::move(other.entries_);
    entry_shift_ = other.entry_shift_;
    slot_count_ = std::exchange(other.slot_count_, 0);
    continuing_subword_prefix_ = std::move(other.continuing_subword_prefix_);
    return *this;
}

int32_t DoubleArrayTrie::base_at(uint32_t slot) const {
    if (slot >= slot_count_) state_outside_arrays();
    return int32_t(steps_[slot].base_flags & BASE_MASK);
}

uint32_t DoubleArrayTrie::check_at(uint32_t slot) const {
    if (slot >= slot_count_) state_outside_arrays();
    return slot == ROOT_STATE ? 0 : steps_[slot].check;
}

// With tokens "a" and "abc", the bytes "abcd" give lengths 1 and 3: the state for "ab" is passed
// without a match, and the missing child on "d" ends the walk.
void DoubleArrayTrie::common_prefix_matches(std::string_view bytes,
                                            std::vector<PrefixMatch>& out) const {
    out.clear();
    const TrieStep* steps = steps_.data();
    uint32_t state = ROOT_STATE;
    for (size_t i = 0; i < bytes.size(); ++i) {
#if defined(__GNUC__) || defined(__clang__)
        // A latency hint only: it never changes a result.
        if (i + 3 < bytes.size()) {
            // Only a guess, since the base that byte will really be added to is not known yet.
            const uint32_t ahead =
                (steps[state].base_flags & BASE_MASK) + uint8_t(bytes[i + 3]);
            if (ahead < slot_count_) __builtin_prefetch(&steps[ahead], 0, 3);
        }
#endif
        const std::optional<uint32_t> next = transition(state, uint8_t(bytes[i]));
        if (!next) break;
        state = *next;
        if (const std::optional<uint32_t> id = token_id_at(state)) {
            const std::optional<float> score = score_at(state);
            out.push_back(PrefixMatch{i + 1, *id, score.has_value(), score.value_or(0.0f)});
        }
    }
}

size_t DoubleArrayTrie::memory_bytes() const {
    // The prefix counts only when it lives outside the object (beyond the short-string buffer).
    const size_t prefix_heap = continuing_subword_prefix_.capacity() > std::string().capacity()
                                   ? continuing_subword_prefix_.capacity() + 1
                                   : 0;
    return steps_.capacity() * sizeof(TrieStep) + entries_.capacity() * sizeof(uint32_t) +
           prefix_heap;
}

void TrieLookups::state_outside_arrays() { internal_failure("trie state outside the arrays"); }

void DoubleArrayTrie::slot_outside_arrays() { internal_failure("trie construction wrote outside the arrays"); }

}  // namespace quillmere
