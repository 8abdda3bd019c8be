#pragma once
// Which slots of the double array are taken, one bit per slot, for the base search. A second
// level marks the words whose 64 slots are all taken, so a search skips a taken run 4096
// slots at a time. Slots past the highest taken one are free, as in an endless array.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

namespace quillmere {

class SlotBitmap {
public:
    // Reads are allowed up to this many slots past the highest taken slot.
    static constexpr uint64_t READ_MARGIN = 1024;

    SlotBitmap() { cover(READ_MARGIN); }

    void take(uint64_t slot) {
        if ((slot + READ_MARGIN) / 64 >= words_.size()) cover(slot + READ_MARGIN);
        uint64_t& word = words_[slot / 64];
        word |= uint64_t(1) << (slot % 64);
        if (word == ~uint64_t(0)) full_words_[slot / 4096] |= uint64_t(1) << (slot / 64 % 64);
    }

    // Bit j tells whether slot `slot` + j is taken.
    uint64_t taken64(uint64_t slot) const {
        const uint64_t index = slot / 64;
        const unsigned shift = unsigned(slot % 64);
        if (shift == 0) return words_[index];
        return (words_[index] >> shift) | (words_[index + 1] << (64 - shift));
    }

    // The smallest free slot at or after `slot`.
    uint64_t next_free(uint64_t slot) const {
        uint64_t index = slot / 64;
        const uint64_t free_bits = ~words_[index] & (~uint64_t(0) << (slot % 64));
        if (free_bits != 0) return index * 64 + std::countr_zero(free_bits);
        index = next_word_with_free_slot(index + 1);
        return index * 64 + std::countr_zero(~words_[index]);
    }

private:
    uint64_t next_word_with_free_slot(uint64_t index) const {
        uint64_t group = index / 64;
        uint64_t open = ~full_words_[group] & (~uint64_t(0) << (index % 64));
        while (open == 0) open = ~full_words_[++group];  // ends: the words past the end are free
        return group * 64 + std::countr_zero(open);
    }

    // Makes the arrays hold slots below `slots` (at least doubling, so growth stays rare);
    // one spare word at each level lets reads straddle and searches end without bounds tests.
    void cover(uint64_t slots) {
        const uint64_t words = std::max<uint64_t>(slots / 64 + 2, 2 * words_.size());
        words_.resize(words, 0);
        full_words_.resize(words / 64 + 2, 0);
    }

    std::vector<uint64_t> words_;       // bit set: slot taken
    std::vector<uint64_t> full_words_;  // bit set: all 64 slots of that word taken
};

}  // namespace quillmere
