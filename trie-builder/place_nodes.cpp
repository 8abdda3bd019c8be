#include "place_nodes.h"

#include <bit>
#include <new>

#include "double_array_trie.h"
#include "slot_bitmap.h"

namespace quillmere {

namespace {

// The smallest base b >= 1 with every slot b + label free, the labels ascending. Only bases
// whose first child slot is taken are skipped without a test, and they would fail; the others
// are tested 64 at a time, a bit per candidate, so the result is the one-by-one first fit.
uint64_t find_base(SlotBitmap& taken, const uint8_t* labels, uint32_t count,
                   uint64_t first_free) {
    const uint64_t first = labels[0];
    uint64_t base = first_free > first + 1 ? first_free - first : 1;
    for (;;) {
        base = taken.next_free(base + first) - first;
        uint64_t fits = ~taken.taken64(base + first);  // bit j: base + j passes the first child
        for (uint32_t i = 1; i < count && fits != 0; ++i) fits &= ~taken.taken64(base + labels[i]);
        if (fits != 0) return base + std::countr_zero(fits);
        // None of base .. base + 63 fits, so base + 64 still lies at or below the highest
        // taken slot + 1 (which always fits), and reads stay within the bitmap's margin.
        base += 64;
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
