#pragma once
// The queue of candidate merges of one word: a binary min-heap of (key, rank) entries with
// an index from key to slot, so that pushing a present key replaces its rank.
//
// Among equal ranks the pop order is that of this exact heap discipline (strict sift-up,
// the three-way sift-down, overwrite-then-sift on replacement, last entry to the root on
// pop), not left to right; the encoded symbols depend on it.
//
// One template for every word length: `Index` is the key type (a byte for short words,
// whose arrays sit on the stack, a machine word for the others). The queue works in arrays
// that its user provides, room for one entry and one slot per key.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "error.h"

namespace quillmere {

template <class Index>
struct MergeQueueEntry {
    uint32_t rank;  // the pair's merge rank
    Index key;      // index of the left symbol of the pair
};

template <class Index>
class MergeQueue {
public:
    using Entry = MergeQueueEntry<Index>;
    static constexpr Index ABSENT = std::numeric_limits<Index>::max();

    // Works in `heap` and `slot_of_key`, each with room for every key the queue will see.
    MergeQueue(Entry* heap, Index* slot_of_key) : heap_(heap), slot_of_key_(slot_of_key) {}

    // Empties the queue for keys 0 .. key_count-1 (all below ABSENT).
    void reset(size_t key_count) {
        size_ = 0;
        key_count_ = key_count;
        for (size_t key = 0; key < key_count; ++key) slot_of_key_[key] = ABSENT;
    }

    // Inserts the key with the rank or, if the key is present, replaces its rank.
    void push(Index key, uint32_t rank) {
        if (size_t(key) >= key_count_) internal_failure("MergeQueue::push: key out of range");
        const Index slot = slot_of_key_[key];
        if (slot == ABSENT) {
            sift_up(size_++, rank, key);
            return;
        }
        sift_down(sift_up(slot, rank, key));
    }

    // Moves the root entry to `out` and returns true, or returns false when empty.
    bool pop(Entry& out) {
        if (size_ == 0) return false;
        out.rank = heap_[0].rank;
        out.key = heap_[0].key;
        slot_of_key_[out.key] = ABSENT;
        --size_;
        if (size_ > 0) {
            place(0, heap_[size_].rank, heap_[size_].key);
            sift_down(0);
        }
        return true;
    }

    size_t size() const { return size_; }

private:
    // Fields are copied one by one: each load then reads exactly what one store wrote.
    void place(size_t slot, uint32_t rank, Index key) {
        heap_[slot].rank = rank;
        heap_[slot].key = key;
        slot_of_key_[key] = Index(slot);
    }

    // Climbs while strictly smaller than the parent; equal ranks stop the climb.
    size_t sift_up(size_t slot, uint32_t rank, Index key) {
        while (slot > 0) {
            const size_t parent = (slot - 1) / 2;
            if (!(rank < heap_[parent].rank)) break;
            place(slot, heap_[parent].rank, heap_[parent].key);
            slot = parent;
        }
        place(slot, rank, key);
        return slot;
    }

    // The left child wins only when strictly smaller than the entry, the right child only
    // when strictly smaller than both.
    void sift_down(size_t slot) {
        const uint32_t rank = heap_[slot].rank;
        const Index key = heap_[slot].key;
        for (;;) {
            const size_t left = 2 * slot + 1;
            if (left >= size_) break;
            size_t best = slot;
            uint32_t best_rank = rank;
            if (heap_[left].rank < best_rank) best = left, best_rank = heap_[left].rank;
            const size_t right = left + 1;
            if (right < size_ && heap_[right].rank < best_rank) best = right;
            if (best == slot) break;
            place(slot, heap_[best].rank, heap_[best].key);
            slot = best;
        }
        place(slot, rank, key);
    }

    Entry* heap_;
    Index* slot_of_key_;
    size_t size_ = 0;
    size_t key_count_ = 0;
};

}  // namespace quillmere
