#include "place_nodes.h"

#include <bit>
#include <new>

#include "double_array_trie.h"
#include "slot_bitmap.h"

namespace quillmere {

namespace {

constexpr uint32_t NO_FIT = 0xFFFFFFFFu;

// Tests the 64 N bases base .. base + 64 N - 1 at once, a bit per base, against every child
// slot; returns the offset of the first base at which all of them are free, or NO_FIT.
template <size_t N>
uint32_t first_fit(const SlotBitmap& taken, const uint8_t* labels, uint32_t count, uint64_t base) {
    std::array<uint64_t, N> fits;
    fits.fill(~uint64_t(0));
    for (uint32_t i = 0; i < count; ++i) {
        taken.clear_taken(base + labels[i], fits);
        uint64_t any = 0;
        for (const uint64_t word : fits) any |= word;
        if (any == 0) return NO_FIT;
    }
    size_t w = 0;
    while (fits[w] == 0) ++w;
    return uint32_t(64 * w + std::countr_zero(fits[w]));
}

// The smallest base b >= 1 with every slot b + label free, the labels ascending. Only bases
// whose first child slot is taken are skipped untested, and they would fail; the others are
// tested many at a time, a bit per base, so the result is the one-by-one first fit. Most
// nodes fit among the first 64 bases tried; one that does not may have a crowded stretch to
// cross, which goes faster with more bases per round.
uint64_t find_base(SlotBitmap& taken, const uint8_t* labels, uint32_t count, uint64_t first_free) {
    constexpr size_t WIDEST = 32;  // words of bases per round
    // A failed round means the highest taken slot + 1 (where every node fits) lies beyond the
    // bases tested, so bases stay at or below it and reads within the bitmap's margin.
    static_assert(256 + 64 * (WIDEST + 1) <= SlotBitmap::READ_MARGIN);
    // The first child's slot: free, and past its byte since bases start at 1.
    const uint64_t first = labels[0];
    uint64_t base = (first_free > first ? first_free : taken.next_free(first + 1)) - first;
    if (count == 1) return base;
    // Rounds of 64 bases, then 256, then 2048.
    if (const uint32_t offset = first_fit<1>(taken, labels, count, base); offset != NO_FIT) {
        return base + offset;
    }
    base = taken.next_free(base + 64 + first) - first;
    if (const uint32_t offset = first_fit<4>(taken, labels, count, base); offset != NO_FIT) {
        return base + offset;
    }
    for (base += 64 * 4;; base += 64 * WIDEST) {
        base = taken.next_free(base + first) - first;
        if (const uint32_t offset = first_fit<WIDEST>(taken, labels, count, base); offset != NO_FIT) {
            return base + offset;
        }
    }
}

}  // namespace

std::vector<uint32_t> place_nodes(const TrieShape& shape) {
    const uint32_t nodes = shape.node_count();
    std::vector<uint32_t> slot_of(nodes, 0);
    SlotBitmap taken;
    taken.take(ROOT_STATE);
    uint64_t first_free = 1;  // no free slot lies below it; only ever rises
    for (uint32_t node = 0; node < nodes; ++node) {
        const uint32_t begin = shape.children_begin(node);
        const uint32_t end = shape.children_end(node);
        if (begin == end) continue;
        const uint8_t* labels = shape.label.data() + begin;
        first_free = taken.next_free(first_free);
        const uint64_t base = find_base(taken, labels, end - begin, first_free);
        if (base + labels[end - begin - 1] >= DoubleArrayTrie::MAX_SLOTS) throw std::bad_alloc();
        for (uint32_t child = begin; child < end; ++child) {
            const uint64_t slot = base + shape.label[child];
            slot_of[child] = uint32_t(slot);
            taken.take(slot);
        }
    }
    return slot_of;
}

}  // namespace quillmere
