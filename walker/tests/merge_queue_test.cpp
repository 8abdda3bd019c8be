#include "merge_queue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "error.h"
#include "reference_merge_queue.h"

namespace quillmere {
namespace {

using testing::ReferenceMergeQueue;

// A queue with its own arrays, room for `capacity` keys.
template <class Index>
struct OwnedQueue {
    explicit OwnedQueue(size_t capacity)
        : heap(capacity), slot_of_key(capacity), queue(heap.data(), slot_of_key.data()) {}
    std::vector<MergeQueueEntry<Index>> heap;
    std::vector<Index> slot_of_key;
    MergeQueue<Index> queue;

    std::optional<MergeQueueEntry<Index>> pop() {
        MergeQueueEntry<Index> entry;
        if (!queue.pop(entry)) return std::nullopt;
        return entry;
    }
};

std::vector<size_t> pop_all_keys(OwnedQueue<size_t>& queue) {
    std::vector<size_t> keys;
    while (auto entry = queue.pop()) keys.push_back(entry->key);
    return keys;
}

TEST(MergeQueue, EqualRanksLeaveInHeapOrderNotKeyOrder) {
    // Four equal ranks stay in slots 0..3; each pop moves the last slot to the root.
    OwnedQueue<size_t> owned(4);
    owned.queue.reset(4);
    for (size_t key = 0; key < 4; ++key) owned.queue.push(key, 7);
    EXPECT_EQ(pop_all_keys(owned), (std::vector<size_t>{0, 3, 2, 1}));
}

TEST(MergeQueue, SmallerRankFirstAndReplacementMovesBothWays) {
    OwnedQueue<size_t> owned(5);
    MergeQueue<size_t>& queue = owned.queue;
    queue.reset(5);
    queue.push(0, 5);
    queue.push(1, 3);
    queue.push(2, 9);
    queue.push(2, 1);  // replaced downwards: now the root
    queue.push(1, 8);  // replaced upwards
    queue.push(4, 3);
    EXPECT_EQ(queue.size(), 4u);
    std::vector<std::pair<size_t, uint32_t>> popped;
    while (auto entry = owned.pop()) popped.emplace_back(entry->key, entry->rank);
    EXPECT_EQ(popped, (std::vector<std::pair<size_t, uint32_t>>{{2, 1}, {4, 3}, {0, 5}, {1, 8}}));
    EXPECT_FALSE(owned.pop().has_value());
}

TEST(MergeQueue, PoppedKeyCanBePushedAgainAndResetEmpties) {
    OwnedQueue<size_t> owned(3);
    MergeQueue<size_t>& queue = owned.queue;
    queue.reset(2);
    queue.push(1, 4);
    ASSERT_EQ(owned.pop()->key, 1u);
    queue.push(1, 2);  // inserts anew, not a replacement of a gone entry
    queue.push(0, 2);
    EXPECT_EQ(queue.size(), 2u);
    EXPECT_EQ(pop_all_keys(owned), (std::vector<size_t>{1, 0}));  // equal ranks: heap order
    queue.push(0, 6);
    queue.reset(3);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_FALSE(owned.pop().has_value());
    EXPECT_THROW(queue.push(3, 0), InternalError);
}

// Random pushes, replacements and pops over few keys and few distinct ranks, so that ties
// and replacements of present keys are the common case.
TEST(MergeQueue, MatchesReferenceDisciplineOnRandomOperations) {
    std::mt19937 random(12345);
    for (int round = 0; round < 2000; ++round) {
        const size_t keys = 1 + random() % 24;
        const uint32_t ranks = 1 + random() % 4;
        OwnedQueue<size_t> owned(keys);
        MergeQueue<size_t>& queue = owned.queue;
        queue.reset(keys);
        ReferenceMergeQueue reference;
        for (int step = 0; step < 200; ++step) {
            if (random() % 3 != 0) {
                const size_t key = random() % keys;
                const uint32_t rank = random() % ranks;
                queue.push(key, rank);
                reference.push(key, rank);
            } else {
                const auto got = owned.pop();
                const auto want = reference.pop();
                ASSERT_EQ(got.has_value(), want.has_value());
                if (!got) continue;
                ASSERT_EQ(got->key, want->key) << "round " << round << " step " << step;
                ASSERT_EQ(got->rank, want->rank);
            }
            ASSERT_EQ(queue.size(), reference.heap.size());
        }
    }
}

// The byte-keyed queue of short words follows the same discipline; reused without
// emptying between rounds, as a word's queue is.
TEST(MergeQueue, ByteKeysMatchReferenceDisciplineOnRandomOperations) {
    std::mt19937 random(54321);
    OwnedQueue<uint8_t> owned(64);
    MergeQueue<uint8_t>& queue = owned.queue;
    for (int round = 0; round < 2000; ++round) {
        const size_t keys = 1 + random() % (round % 4 == 0 ? 64 : 24);
        const uint32_t ranks = 1 + random() % 4;
        queue.reset(keys);
        ReferenceMergeQueue reference;
        for (int step = 0; step < 200; ++step) {
            if (random() % 3 != 0) {
                const size_t key = random() % keys;
                const uint32_t rank = random() % ranks;
                queue.push(uint8_t(key), rank);
                reference.push(key, rank);
            } else {
                MergeQueueEntry<uint8_t> got;
                const bool popped = queue.pop(got);
                const auto want = reference.pop();
                ASSERT_EQ(popped, want.has_value());
                if (!popped) continue;
                ASSERT_EQ(got.key, want->key) << "round " << round << " step " << step;
                ASSERT_EQ(got.rank, want->rank);
            }
            ASSERT_EQ(queue.size(), reference.heap.size());
        }
    }
}

}  // namespace
}  // namespace quillmere
