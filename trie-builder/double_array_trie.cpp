#include "double_array_trie.h"

#include <utility>

namespace quillmere {

DoubleArrayTrie::DoubleArrayTrie(const std::vector<TrieSlot>& slots, uint32_t slot_count,
                                 bool with_scores, std::string continuing_subword_prefix)
    : unigram_scores_(with_scores ? slot_count : 0, 0.0f),
      slot_count_(slot_count),
      continuing_subword_prefix_(std::move(continuing_subword_prefix)) {
    if (slot_count == 0 || slot_count > slots.size()) internal_failure("trie slots outside the arrays");
    slots_.reserve(size_t(slot_count) + TAIL_PADDING);
    slots_.assign(slots.begin(), slots.begin() + slot_count);
    slots_.resize(size_t(slot_count) + TAIL_PADDING, TrieSlot{0, FREE_SLOT, 0});
    slots_[ROOT_STATE].check = ROOT_CHECK;
}

DoubleArrayTrie::DoubleArrayTrie(DoubleArrayTrie&& other) noexcept
    : slots_(std::move(other.slots_)),
      unigram_scores_(std::move(other.unigram_scores_)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      continuing_subword_prefix_(std::move(other.continuing_subword_prefix_)) {}

DoubleArrayTrie& DoubleArrayTrie::operator=(DoubleArrayTrie&& other) noexcept {
    slots_ = std::move(other.slots_);
    unigram_scores_ = std::move(other.unigram_scores_);
    slot_count_ = std::exchange(other.slot_count_, 0);
    continuing_subword_prefix_ = std::move(other.continuing_subword_prefix_);
    return *this;
}

int32_t DoubleArrayTrie::base_at(uint32_t slot) const {
    if (slot >= slot_count_) state_outside_arrays();
    return int32_t(slots_[slot].base_flags & BASE_MASK);
}

uint32_t DoubleArrayTrie::check_at(uint32_t slot) const {
    if (slot >= slot_count_) state_outside_arrays();
    return slot == ROOT_STATE ? 0 : slots_[slot].check;
}

void DoubleArrayTrie::common_prefix_matches(std::string_view bytes,
                                            std::vector<PrefixMatch>& out) const {
    out.clear();
    const TrieSlot* slots = slots_.data();
    uint32_t state = ROOT_STATE;
    for (size_t i = 0; i < bytes.size(); ++i) {
#if defined(__GNUC__) || defined(__clang__)
        // A latency hint only: it never changes a result.
        if (i + 3 < bytes.size()) {
            const uint32_t ahead =
                (slots[state].base_flags & BASE_MASK) + uint8_t(bytes[i + 3]);
            if (ahead < slot_count_) __builtin_prefetch(&slots[ahead], 0, 3);
        }
#endif
        const std::optional<uint32_t> next = transition(state, uint8_t(bytes[i]));
        if (!next) break;
        state = *next;
        const TrieSlot& slot = slots[state];
        if (slot.base_flags & HAS_TOKEN) {
            const bool has_score = (slot.base_flags & HAS_SCORE) != 0;
            out.push_back(PrefixMatch{i + 1, slot.token_id, has_score,
                                      has_score ? unigram_scores_[state] : 0.0f});
        }
    }
}

size_t DoubleArrayTrie::memory_bytes() const {
    // The prefix counts only when it lives outside the object (beyond the short-string buffer).
    const size_t prefix_heap = continuing_subword_prefix_.capacity() > std::string().capacity()
                                   ? continuing_subword_prefix_.capacity() + 1
                                   : 0;
    return slots_.capacity() * sizeof(TrieSlot) + unigram_scores_.capacity() * sizeof(float) +
           prefix_heap;
}

void DoubleArrayTrie::state_outside_arrays() { internal_failure("trie state outside the arrays"); }

void DoubleArrayTrie::slot_outside_arrays() { internal_failure("trie construction wrote outside the arrays"); }

}  // namespace quillmere
