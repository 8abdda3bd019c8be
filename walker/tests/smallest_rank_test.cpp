#include "smallest_rank.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillmere {
namespace {

constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

struct Found {
    SmallestRank kind;
    size_t key;
    bool operator==(const Found&) const = default;
};

Found plain(const std::vector<uint32_t>& ranks) {
    size_t key = 99;
    const SmallestRank kind = find_smallest_rank_plain(ranks.data(), ranks.size() / 4, key);
    return {kind, kind == SmallestRank::SOLE ? key : 99};
}

Found grouped(const std::vector<uint32_t>& ranks) {
    size_t key = 99;
    const SmallestRank kind = find_smallest_rank(ranks.data(), ranks.size() / 4, key);
    return {kind, kind == SmallestRank::SOLE ? key : 99};
}

TEST(FindSmallestRank, SoleTiedOrNone) {
    const struct {
        std::vector<uint32_t> ranks;
        Found want;
    } cases[] = {
        {{NO_RANK, NO_RANK, NO_RANK, NO_RANK}, {SmallestRank::NONE, 99}},
        {{9, 3, NO_RANK, 4}, {SmallestRank::SOLE, 1}},
        {{9, 3, NO_RANK, 3}, {SmallestRank::TIED, 99}},
        {{7, 7, 7, 7, 7, 7, 7, 2}, {SmallestRank::SOLE, 7}},
        // Ranks with the top bit set still order as unsigned numbers, below NO_RANK.
        {{0x80000000u, 0x7FFFFFFFu, NO_RANK, 0xFFFFFFFEu}, {SmallestRank::SOLE, 1}},
        {{0xFFFFFFFEu, NO_RANK, NO_RANK, NO_RANK}, {SmallestRank::SOLE, 0}},
        {{0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0}, {SmallestRank::TIED, 99}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plain(c.ranks), c.want);
        EXPECT_EQ(grouped(c.ranks), c.want);
    }
}

// The grouped variant against the plain one, on up to 64 ranks drawn from few values (so
// that ties are common) or from the whole range.
TEST(FindSmallestRank, GroupedMatchesPlainOnRandomRanks) {
    std::mt19937 random(31);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint32_t> ranks(4 * (1 + random() % 16));
        const bool few_values = round % 2 == 0;
        for (uint32_t& rank : ranks) {
            const uint32_t r = uint32_t(random());
            rank = random() % 3 == 0 ? NO_RANK : few_values ? r % 6 : r;
        }
        ASSERT_EQ(grouped(ranks), plain(ranks)) << "round " << round;
    }
}

}  // namespace
}  // namespace quillmere
