#include "smallest_rank.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace quillmere {
namespace {

constexpr uint32_t NO_RANK = 0xFFFFFFFFu;

struct Found {
    uint64_t places;
    uint32_t smallest;
    bool operator==(const Found&) const = default;
};

Found plain(const std::vector<uint32_t>& ranks) {
    Found found{};
    found.places = smallest_rank_places_plain(ranks.data(), ranks.size() / 16, found.smallest);
    return found;
}

Found grouped(const std::vector<uint32_t>& ranks) {
    Found found{};
    found.places = smallest_rank_places(ranks.data(), ranks.size() / 16, found.smallest);
    return found;
}

TEST(SmallestRankPlaces, OneBitPerHolderOfTheSmallest) {
    const struct {
        std::vector<uint32_t> ranks;
        Found want;
    } cases[] = {
        {{}, {0, NO_RANK}},
        {{9, 3, NO_RANK, 4}, {0b10, 3}},
        {{9, 3, NO_RANK, 3}, {0b1010, 3}},
        {{7, 7, 7, 7, 7, 7, 7, 2}, {0x80, 2}},
        // Ranks with the top bit set still order as unsigned numbers, below NO_RANK.
        {{0x80000000u, 0x7FFFFFFFu, NO_RANK, 0xFFFFFFFEu}, {0b10, 0x7FFFFFFFu}},
        {{0xFFFFFFFEu}, {0b1, 0xFFFFFFFEu}},
        {{0, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 0}, {0x8001, 0}},
        {{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 4}, {0x10000, 4}},
    };
    for (auto c : cases) {
        c.ranks.resize((c.ranks.size() + 15) / 16 * 16 + (c.ranks.empty() ? 16 : 0), NO_RANK);
        EXPECT_EQ(plain(c.ranks), c.want);
        EXPECT_EQ(grouped(c.ranks), c.want);
    }
    std::vector<uint32_t> last(64, NO_RANK);
    last[63] = 1;
    EXPECT_EQ(grouped(last), (Found{uint64_t(1) << 63, 1}));
}

// The grouped variant against the plain one, on up to 64 ranks drawn from few values (so
// that ties are common) or from the whole range.
TEST(SmallestRankPlaces, GroupedMatchesPlainOnRandomRanks) {
    std::mt19937 random(31);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint32_t> ranks(16 * (1 + random() % 4));
        const bool few_values = round % 2 == 0;
        for (uint32_t& rank : ranks) {
            const uint32_t r = uint32_t(random());
            rank = random() % 3 == 0 ? NO_RANK : few_values ? r % 6 : r;
        }
        ASSERT_EQ(grouped(ranks), plain(ranks)) << "round " << round;
    }
}

#if defined(__SSE2__)
// Sixteen ranks in vectors, seeded then set one by one as a word's merges set them,
// against the plain scan of the same ranks in an array. Ranks come from few values (ties),
// from all that the vectors hold, and from the ends of that range.
TEST(SixteenRanks, MatchesPlainScanAfterEverySet) {
    std::mt19937 random(57);
    constexpr uint32_t LIMIT = SixteenRanks::RANK_LIMIT;
    for (int round = 0; round < 6000; ++round) {
        auto random_rank = [&]() -> uint32_t {
            const uint32_t r = uint32_t(random());
            if (random() % 3 == 0) return NO_RANK;
            switch (round % 3) {
                case 0: return r % 6;
                case 1: return r % LIMIT;
                default: return r % 2 == 0 ? r % 3 : LIMIT - 1 - r % 3;
            }
        };
        std::vector<uint32_t> ranks(16, NO_RANK);
        SixteenRanks vectors;
        vectors.reset();
        const size_t seeded = random() % 17;
        for (size_t key = 0; key < seeded; ++key) {
            ranks[key] = random_rank();
            vectors.seed(key, ranks[key]);
        }
        vectors.seeded();
        for (int step = 0; step < 20; ++step) {
            Found got{};
            got.places = vectors.smallest_places(got.smallest);
            ASSERT_EQ(got, plain(ranks)) << "round " << round << " step " << step;
            const size_t key = random() % 16;
            ranks[key] = random_rank();
            vectors.set(key, ranks[key]);
        }
    }
}
#endif

}  // namespace
}  // namespace quillmere
