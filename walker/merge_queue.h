#pragma once
// The queue of candidate merges of one word: a binary min-heap of (key, rank) entries with
// an index from key to slot, so that pushing a present key replaces its rank.
//
// Among equal ranks the pop order is that of this exact heap discipline (strict sift-up,
// the three-way sift-down, overwrite-then-sift on replacement, last entry to the root on
// pop), not left to right; the encoded symbols depend on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

class MergeQueue {
public:
    struct Entry {
        size_t key;     // index of the left symbol of the pair
        uint32_t rank;  // the pair's merge rank
    };

    // Empties the queue for keys 0 .. key_count-1, keeping the arrays' capacity.
    void reset(size_t key_count);

    // Makes room for `key_count` keys without regrowing.
    void reserve(size_t key_count) {
        heap_.reserve(key_count);
        slot_of_key_.reserve(key_count);
    }

    // Inserts the key with the rank or, if the key is present, replaces its rank.
    void push(size_t key, uint32_t rank);

    // Removes and returns the root entry, or nothing when the queue is empty.
    std::optional<Entry> pop();

    size_t size() const { return heap_.size(); }
    bool empty() const { return heap_.empty(); }

    static constexpr size_t ABSENT = static_cast<size_t>(-1);

private:
    size_t sift_up(size_t slot);
    void sift_down(size_t slot);
    void place(size_t slot, const Entry& entry) {
        heap_[slot] = entry;
        slot_of_key_[entry.key] = slot;
    }

    std::vector<Entry> heap_;
    std::vector<size_t> slot_of_key_;  // ABSENT when the key is not in the queue
};

}  // namespace quillmere
