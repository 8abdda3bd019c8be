#pragma once
// Which slots of the double array are taken, one bit per slot, for the base search. Each
// full word links to a later word, so a search skips a taken run without reading it. Slots
// past the highest taken one are free, as in an endless array.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere {

class SlotBitmap {
public:
    // Reads are allowed up to this many slots past the highest taken slot.
    static constexpr uint64_t READ_MARGIN = 4096;

    SlotBitmap() { cover(READ_MARGIN); }

    void take(uint64_t slot) {
        if ((slot + READ_MARGIN) / 64 >= words_.size()) cover(slot + READ_MARGIN);
        uint64_t& word = words_[slot / 64];
        word |= uint64_t(1) << (slot % 64);
        if (word == ~uint64_t(0)) open_word_[slot / 64] = uint32_t(slot / 64 + 1);
    }

    // Clears bit j of fits[w] where slot `slot` + 64 w + j is taken.
    template <size_t N>
    void clear_taken(uint64_t slot, std::array<uint64_t, N>& fits) const {
        const uint64_t* words = words_.data() + slot / 64;
        const unsigned shift = unsigned(slot % 64);
        if (shift == 0) {
            for (size_t w = 0; w < N; ++w) fits[w] &= ~words[w];
        } else {
            for (size_t w = 0; w < N; ++w) fits[w] &= ~((words[w] >> shift) | (words[w + 1] << (64 - shift)));
        }
    }

    // The smallest free slot at or after `slot`.
    uint64_t next_free(uint64_t slot) {
        uint64_t index = slot / 64;
        const uint64_t free_bits = ~words_[index] & (~uint64_t(0) << (slot % 64));
        if (free_bits != 0) return index * 64 + std::countr_zero(free_bits);
        index = open_word_at_or_after(index + 1);
        return index * 64 + std::countr_zero(~words_[index]);
    }

private:
    // Follows the links of full words, halving the path as it goes, so that a long taken run
    // is crossed in nearly constant time however often it is searched from its start.
    uint64_t open_word_at_or_after(uint64_t index) {
        while (open_word_[index] != index) {
            open_word_[index] = open_word_[open_word_[index]];
            index = open_word_[index];
        }
        return index;
    }

    // Makes the arrays hold slots below `slots` (at least doubling, so growth stays rare);
    // a spare word lets reads straddle a word boundary without a bounds test.
    void cover(uint64_t slots) {
        const uint64_t old_words = words_.size();
        const uint64_t words = std::max<uint64_t>(slots / 64 + 2, 2 * old_words);
        words_.resize(words, 0);
        open_word_.resize(words);
        for (uint64_t i = old_words; i < words; ++i) open_word_[i] = uint32_t(i);
    }

    std::vector<uint64_t> words_;      // bit set: slot taken
    std::vector<uint32_t> open_word_;  // itself for a word with a free slot, else a later word
};

}  // namespace quillmere
