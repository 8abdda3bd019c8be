#pragma once
// The merge queue of one short word, in fixed arrays inside the object: no allocation and
// no index wider than a byte. The discipline is MergeQueue's, step for step (strict
// sift-up, the three-way sift-down, overwrite-then-sift on replacement, last entry to the
// root on pop), so among equal ranks it pops in exactly the same order.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quillmere {

template <size_t CAPACITY>
class ShortMergeQueue {
    static_assert(CAPACITY < 255, "keys and slots are bytes; 255 marks an absent key");

public:
    struct Entry {
        uint32_t rank;
        uint8_t key;
    };

    // Empties the queue for keys 0 .. key_count-1 (at most CAPACITY).
    void reset(size_t key_count) {
        size_ = 0;
        std::memset(slot_of_key_, ABSENT, key_count);
    }

    // Inserts the key with the rank or, if the key is present, replaces its rank.
    void push(uint8_t key, uint32_t rank) {
        const uint8_t slot = slot_of_key_[key];
        if (slot == ABSENT) {
            sift_up(size_++, Entry{rank, key});
            return;
        }
        heap_[slot].rank = rank;
        sift_down(sift_up(slot, heap_[slot]));
    }

    // Moves the root entry to `out` and returns true, or returns false when empty.
    bool pop(Entry& out) {
        if (size_ == 0) return false;
        out = heap_[0];
        slot_of_key_[out.key] = ABSENT;
        --size_;
        if (size_ > 0) {
            place(0, heap_[size_]);
            sift_down(0);
        }
        return true;
    }

    size_t size() const { return size_; }

private:
    static constexpr uint8_t ABSENT = 0xFF;

    void place(size_t slot, const Entry& entry) {
        heap_[slot] = entry;
        slot_of_key_[entry.key] = uint8_t(slot);
    }

    // Climbs while strictly smaller than the parent; equal ranks stop the climb.
    size_t sift_up(size_t slot, const Entry entry) {
        while (slot > 0) {
            const size_t parent = (slot - 1) / 2;
            if (!(entry.rank < heap_[parent].rank)) break;
            place(slot, heap_[parent]);
            slot = parent;
        }
        place(slot, entry);
        return slot;
    }

    // The left child wins only when strictly smaller than the entry, the right child only
    // when strictly smaller than both.
    void sift_down(size_t slot) {
        for (;;) {
            const size_t left = 2 * slot + 1;
            if (left >= size_) return;
            size_t best = heap_[left].rank < heap_[slot].rank ? left : slot;
            const size_t right = left + 1;
            if (right < size_ && heap_[right].rank < heap_[best].rank) best = right;
            if (best == slot) return;
            const Entry moved = heap_[slot];
            place(slot, heap_[best]);
            place(best, moved);
            slot = best;
        }
    }

    Entry heap_[CAPACITY];
    uint8_t slot_of_key_[CAPACITY];
    size_t size_ = 0;
};

}  // namespace quillmere
