/*
 * Keeps a binary min-heap ordered by rank, with an index from key to heap slot, so that a queued
 * key is re-ranked in place instead of added twice. A reset must size the index before push
 * accepts a key.
 */
#include "merge_queue.h"

#include "error.h"

namespace quillmere {

void MergeQueue::reset(size_t key_count) {
    heap_.clear();
    slot_of_key_.assign(key_count, ABSENT);
}

void MergeQueue::push(size_t key, uint32_t rank) {
    if (key >= slot_of_key_.size()) internal_failure("MergeQueue::push: key out of range");
    const size_t slot = slot_of_key_[key];
    if (slot == ABSENT) {
        heap_.push_back(Entry{key, rank});
        slot_of_key_[key] = heap_.size() - 1;
        sift_up(heap_.size() - 1);
        return;
    }
    heap_[slot].rank = rank;
    // The new rank may be lower or higher, so both sifts run; after a climb, the sift down from
    // the slot reached moves nothing.
    sift_down(sift_up(slot));
}

std::optional<MergeQueue::Entry> MergeQueue::pop() {
    if (heap_.empty()) return std::nullopt;
    const Entry root = heap_[0];
    const size_t held = heap_.size();
    slot_of_key_[root.key] = ABSENT;
    if (held > 1) place(0, heap_[held - 1]);
    // Dropped before the sift, which goes by the heap's size and would otherwise compare with the
    // stale last copy.
    heap_.pop_back();
    if (held >= 2) sift_down(0);
    return root;
}

// Climbs while strictly smaller than the parent; equal ranks stop the climb.
size_t MergeQueue::sift_up(size_t slot) {
    const Entry entry = heap_[slot];
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        if (!(entry.rank < heap_[parent].rank)) break;
        place(slot, heap_[parent]);
        slot = parent;
    }
    place(slot, entry);
    return slot;
}

// The left child wins only when strictly smaller than the entry, the right child only when
// strictly smaller than both.
void MergeQueue::sift_down(size_t slot) {
    const size_t size = heap_.size();
    if (size < 2) return;
    for (;;) {
        const size_t left = 2 * slot + 1;
        if (left >= size) return;
        // With rank 7 here and 4 in both children, the left one moves up.
        size_t best = heap_[left].rank < heap_[slot].rank ? left : slot;
        const size_t right = 2 * slot + 2;
        if (right < size && heap_[right].rank < heap_[best].rank) best = right;
        if (best == slot) return;
        const Entry moved = heap_[slot];
        place(slot, heap_[best]);
        place(best, moved);
        slot = best;
    }
}

}  // namespace quillmere
