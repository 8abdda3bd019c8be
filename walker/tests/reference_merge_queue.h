/*
 * Keeps a binary min-heap of ranks in one array, the children of slot s at 2s+1 and 2s+2, with one
 * entry per key. Pushing a key that is already present replaces its rank and moves its entry;
 * popping takes the root and puts the last entry in its place. Neither sift swaps equal ranks, so
 * the order of ties follows from the slots alone.
 */
#pragma once
// A plain rendering of the merge-queue discipline for tests: entries in one array, keys
// found by scanning it, every step written out as the rule reads.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quillmere::testing {

class ReferenceMergeQueue {
public:
    struct Entry {
        size_t key;
        uint32_t rank;
    };

    void push(size_t key, uint32_t rank) {
        for (size_t s = 0; s < heap.size(); ++s) {
            if (heap[s].key == key) {
                heap[s].rank = rank;
                // The new rank may be lower or higher than the old one, so both directions are
                // tried; at most one of them moves the entry.
                sift_down(sift_up(s));
                return;
            }
        }
        heap.push_back(Entry{key, rank});
        sift_up(heap.size() - 1);
    }

    std::optional<Entry> pop() {
        if (heap.empty()) return std::nullopt;
        const Entry root = heap[0];
        const size_t held = heap.size();
        heap[0] = heap[held - 1];
        heap.pop_back();
        if (held >= 2) sift_down(0);
        return root;
    }

    std::vector<Entry> heap;

private:
    size_t sift_up(size_t s) {
        while (s > 0 && heap[s].rank < heap[(s - 1) / 2].rank) {
            std::swap(heap[s], heap[(s - 1) / 2]);
            s = (s - 1) / 2;
        }
        return s;
    }

    void sift_down(size_t s) {
        if (heap.size() < 2) return;
        for (;;) {
            const size_t l = 2 * s + 1;
            if (l >= heap.size()) return;
            // The left child wins ties: with 3 and 3 under a 5, the left one rises.
            size_t best = heap[l].rank < heap[s].rank ? l : s;
            const size_t r = 2 * s + 2;
            const uint32_t smaller = std::min(heap[s].rank, heap[l].rank);
            if (r < heap.size() && heap[r].rank < smaller) best = r;
            if (best == s) return;
            std::swap(heap[s], heap[best]);
            s = best;
        }
    }
};

}  // namespace quillmere::testing
