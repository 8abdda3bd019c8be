#include "packed_ranks.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillmere {
namespace {

constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

struct Found {
    bool any;
    bool alone;
    size_t key;
    uint32_t rank;
    uint64_t places;
    bool operator==(const Found&) const = default;
};

// The smallest candidate of plain ranks, one per key, written out: what the packed words
// must give.
Found reference_smallest(const std::vector<uint32_t>& ranks) {
    Found found{false, false, 0, NO_RANK, 0};
    for (size_t key = 0; key < ranks.size(); ++key) {
        if (ranks[key] == NO_RANK) continue;
        if (!found.any || ranks[key] < found.rank) found = Found{true, true, key, ranks[key], 0};
    }
    if (!found.any) return found;
    for (size_t key = 0; key < ranks.size(); ++key) found.places |= uint64_t(ranks[key] == found.rank) << key;
    found.alone = (found.places & (found.places - 1)) == 0;
    return found;
}

template <size_t GROUPS>
Found found_of(const PackedRanks<GROUPS>& packed, const typename PackedRanks<GROUPS>::Smallest& smallest) {
    if (!smallest.any) return Found{false, false, 0, NO_RANK, 0};
    return Found{true, smallest.alone, smallest.key, smallest.rank, packed.places(smallest.rank)};
}

// Ranks set key by key as a word's merges set them, against the plain reference after every
// change, for the scan that a build uses and for the plain one. Ranks come from few values
// (ties of two and more), from all that the words hold and from the ends of that range; the
// key after the last is set too, and must not count.
template <size_t GROUPS>
void check_against_reference(unsigned seed) {
    using Ranks = PackedRanks<GROUPS>;
    constexpr uint32_t LIMIT = Ranks::RANK_LIMIT;
    std::mt19937 random(seed);
    for (int round = 0; round < 3000; ++round) {
        auto random_rank = [&]() -> uint32_t {
            const uint32_t r = uint32_t(random());
            if (random() % 3 == 0) return NO_RANK;
            switch (round % 3) {
                case 0: return r % 6;
                case 1: return r % LIMIT;
                default: return r % 2 == 0 ? r % 3 : LIMIT - 1 - r % 3;
            }
        };
        std::vector<uint32_t> ranks(Ranks::KEYS, NO_RANK);
        Ranks packed;
        packed.clear();
        for (int step = 0; step < 40; ++step) {
            const size_t key = random() % (Ranks::KEYS + 1);
            const uint32_t rank = random_rank();
            packed.set(key, rank);
            if (key < Ranks::KEYS) ranks[key] = rank;
            const Found want = reference_smallest(ranks);
            ASSERT_EQ(found_of(packed, packed.smallest()), want) << "round " << round << " step " << step;
            ASSERT_EQ(found_of(packed, packed.smallest_plain()), want) << "round " << round << " step " << step;
        }
    }
}

TEST(PackedRanks, SmallestMatchesPlainRanksAfterEverySet) {
    check_against_reference<1>(11);
    check_against_reference<2>(12);
    check_against_reference<4>(13);
    check_against_reference<8>(14);
    check_against_reference<16>(15);
}

TEST(PackedRanks, EdgesOfTheRange) {
    PackedRanks<4> packed;
    packed.clear();
    EXPECT_FALSE(packed.smallest().any);
    EXPECT_FALSE(packed.smallest_plain().any);
    packed.set(15, PackedRanks<4>::RANK_LIMIT - 1);  // the largest rank, at the last key
    packed.set(16, 0);                               // past the last key: never scanned
    const auto largest = packed.smallest();
    EXPECT_TRUE(largest.any && largest.alone);
    EXPECT_EQ(largest.key, 15u);
    EXPECT_EQ(largest.rank, PackedRanks<4>::RANK_LIMIT - 1);
    packed.set(3, 0);
    packed.set(9, 0);
    const auto tied = packed.smallest();
    EXPECT_TRUE(tied.any);
    EXPECT_FALSE(tied.alone);
    EXPECT_EQ(tied.key, 3u);
    EXPECT_EQ(tied.rank, 0u);
    EXPECT_EQ(packed.places(0), (uint64_t(1) << 3) | (uint64_t(1) << 9));
    packed.set(3, NO_RANK);
    EXPECT_TRUE(packed.smallest().alone);
    EXPECT_EQ(packed.smallest().key, 9u);
}

}  // namespace
}  // namespace quillmere
