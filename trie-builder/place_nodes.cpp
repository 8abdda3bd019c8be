#include "place_nodes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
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

PlacedSlots place_nodes(const SortedVocabulary& vocabulary) {
    const std::vector<SortedVocabulary::Text>& texts = vocabulary.texts;
    const uint32_t* text_shared = vocabulary.shared.data();
    // A node is the run of texts that pass through it, so its children are read off the run:
    // those of a node at depth d start where a text differs from the one before in byte d.
    // Where all of a run's texts share more than d bytes, the node has one child.
    struct Pending {
        uint32_t slot;
        uint32_t depth;
        uint32_t begin, end;  // the node's texts
        uint32_t shared;      // at most the bytes all of them have in common (0: read the run)
    };
    constexpr uint32_t UNKNOWN = 0xFFFFFFFFu;
    constexpr TrieSlot FREE{0, FREE_SLOT, 0};

    // Each text adds a node per byte past the prefix it shares with the text before. First
    // fit leaves few slots free, so room for the nodes and a little more rarely needs to grow.
    uint64_t nodes = 1;
    for (size_t i = 0; i < texts.size(); ++i) nodes += texts[i].length - text_shared[i];
    if (nodes >= DoubleArrayTrie::MAX_SLOTS) throw std::bad_alloc();  // one slot each at least
    PlacedSlots placed{std::vector<TrieSlot>(std::max<uint64_t>(MIN_SLOTS, nodes + nodes / 32 + 256), FREE), 1};
    std::vector<TrieSlot>& slots = placed.slots;
    slots[ROOT_STATE].check = 0;
    SlotBitmap taken;
    taken.take(ROOT_STATE);
    uint64_t first_free = 1;  // no free slot lies below it; only ever rises
    // Nodes whose children are still to be placed, first in, first out. Leaves never enter:
    // they are complete when placed.
    std::deque<Pending> queue{{ROOT_STATE, 0, 0, uint32_t(texts.size()), 0}};
    std::array<uint8_t, 256> labels;
    std::array<uint32_t, 257> starts;  // of the children's runs, then the end
    std::array<uint32_t, 256> shared;  // within each child's run
    while (!queue.empty()) {
        const Pending node = queue.front();
        queue.pop_front();
        uint32_t begin = node.begin;
        if (begin < node.end && texts[begin].length == node.depth) {  // texts are distinct: one at most
            slots[node.slot].base_flags |= DoubleArrayTrie::HAS_TOKEN;
            slots[node.slot].token_id = texts[begin].id;
            ++begin;
        }
        if (begin == node.end) continue;

        const auto byte_at = [&](uint32_t i) { return uint8_t(vocabulary.bytes[texts[i].offset + node.depth]); };
        uint32_t count = 0;
        if (node.shared > node.depth) {
            labels[0] = byte_at(begin);
            starts[0] = begin;
            shared[0] = node.shared;
            count = 1;
        } else {
            for (uint32_t i = begin; i < node.end; ++i) {
                if (i == begin || text_shared[i] == node.depth) {
                    labels[count] = byte_at(i);
                    starts[count] = i;
                    shared[count++] = UNKNOWN;
                } else {
                    shared[count - 1] = std::min(shared[count - 1], text_shared[i]);
                }
            }
        }
        starts[count] = node.end;

        first_free = taken.next_free(first_free);
        const uint64_t base = find_base(taken, labels.data(), count, first_free);
        const uint64_t last = base + labels[count - 1];
        if (last >= DoubleArrayTrie::MAX_SLOTS) throw std::bad_alloc();
        if (last >= slots.size()) slots.resize(std::max<uint64_t>(2 * slots.size(), last + 1), FREE);
        placed.slot_count = std::max(placed.slot_count, uint32_t(last + 1));
        slots[node.slot].base_flags |= uint32_t(base);
        for (uint32_t c = 0; c < count; ++c) {
            const uint32_t slot = uint32_t(base + labels[c]);
            slots[slot].check = node.slot;
            taken.take(slot);
            const SortedVocabulary::Text& first_text = texts[starts[c]];
            if (shared[c] == UNKNOWN && first_text.length == node.depth + 1) {  // a leaf: its text ends here
                slots[slot].base_flags |= DoubleArrayTrie::HAS_TOKEN;
                slots[slot].token_id = first_text.id;
                continue;
            }
            // A child of one text shares all of it.
            const uint32_t child_shared = shared[c] == UNKNOWN ? first_text.length : shared[c];
            queue.push_back({slot, node.depth + 1, starts[c], starts[c + 1], child_shared});
        }
    }
    return placed;
}

}  // namespace quillmere
