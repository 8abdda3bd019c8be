#include "pair_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace quillmere {
namespace {

using Table = PairTable<uint64_t>;
using Key = std::pair<uint32_t, uint32_t>;

TEST(PairTable, EmptyTableFindsNothing) {
    Table table(9);
    EXPECT_EQ(table.find(0, 0), nullptr);
    EXPECT_EQ(table.find(Table::FREE, 0), nullptr);
    EXPECT_EQ(table.value_at(table.probe(0, 0)), 9u);
    EXPECT_EQ(table.value_at(table.probe(Table::FREE, Table::FREE)), 9u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(PairTable, KeysDifferingInOneHalfOnlyAreDistinct) {
    Table table(99);
    const std::vector<Key> keys = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, Table::FREE},
                                   {Table::FREE - 1, Table::FREE}, {Table::FREE - 1, 0}};
    for (size_t i = 0; i < keys.size(); ++i) table.insert_or_assign(keys[i].first, keys[i].second, i);
    for (size_t i = 0; i < keys.size(); ++i) {
        const uint64_t* found = table.find(keys[i].first, keys[i].second);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, i);
    }
    EXPECT_EQ(table.find(1, 2), nullptr);
    // The free marker as first number is never a key: not even (FREE, FREE), the key of
    // a free slot, finds anything but the absent value.
    for (const uint32_t second : {0u, 1u, Table::FREE}) {
        EXPECT_EQ(table.find(Table::FREE, second), nullptr);
        EXPECT_EQ(table.value_at(table.probe(Table::FREE, second)), 99u);
    }
    EXPECT_THROW(table.insert_or_assign(Table::FREE, 0, 1), InternalError);
}

TEST(PairTable, OverwriteKeepsTheLastValue) {
    Table table;
    table.insert_or_assign(3, 4, 1);
    table.insert_or_assign(3, 4, 2);
    EXPECT_EQ(*table.find(3, 4), 2u);
    EXPECT_EQ(table.size(), 1u);
}

TEST(PairTable, ReserveAvoidsGrowthAndFillsAboutSevenEighths) {
    for (const size_t count : {1u, 7u, 1000u, 150000u}) {
        Table table;
        table.reserve(count);
        const size_t capacity = table.capacity();
        for (uint32_t i = 0; i < count; ++i) table.insert_or_assign(i, i + 1, i);
        EXPECT_EQ(table.capacity(), capacity) << count;
        EXPECT_LE(table.size() * 8, table.capacity() * Table::MAX_LOAD_EIGHTHS) << count;
        if (count >= 1000) {
            EXPECT_GE(table.size() * 8, table.capacity() * 6) << count;
        }
    }
}

// Random inserts and overwrites through many growths, against std::map. Keys come from
// grids (same first number, same second number, consecutive numbers) and from the whole
// 32-bit range, so that keys share buckets and long walks of moved keys happen.
TEST(PairTable, MatchesStdMapOnRandomInsertsAndLookups) {
    std::mt19937 random(777);
    const uint64_t absent = uint64_t(1) << 63;
    for (int round = 0; round < 20; ++round) {
        Table table(absent);
        std::map<Key, uint64_t> reference;
        auto random_key = [&]() -> Key {
            switch (random() % 3) {
                case 0: return {random() % 64, random() % 64};
                case 1: return {random() % 4, random()};
                default: return {uint32_t(random() % (Table::FREE)), uint32_t(random())};
            }
        };
        for (int step = 0; step < 5000; ++step) {
            const Key key = random_key();
            const uint64_t value = random();
            table.insert_or_assign(key.first, key.second, value);
            reference[key] = value;
            const Key probe = random_key();
            const uint64_t* found = table.find(probe.first, probe.second);
            const auto want = reference.find(probe);
            ASSERT_EQ(found != nullptr, want != reference.end());
            if (found != nullptr) {
                ASSERT_EQ(*found, want->second);
            }
            // The value lookup gives the same answer, or the table's absent value.
            ASSERT_EQ(table.value_at(table.probe(probe.first, probe.second)),
                      want != reference.end() ? want->second : absent);
        }
        ASSERT_EQ(table.size(), reference.size());
        for (const auto& [key, value] : reference) {
            const uint64_t* found = table.find(key.first, key.second);
            ASSERT_NE(found, nullptr);
            ASSERT_EQ(*found, value);
        }
    }
}

// Tables of 4-byte values (as the table of characters) filled with keys from a small grid
// up to the size they were reserved for, and past it, where walks of moved keys are long
// and some end in growth: every key is found with its last value, every other one not.
TEST(PairTable, FullTablesKeepEveryKey) {
    std::mt19937 random(4242);
    for (int round = 0; round < 40; ++round) {
        PairTable<uint32_t> table(7);
        const size_t count = 20 + random() % 1000;
        if (round % 2 == 0) table.reserve(count);
        std::map<Key, uint32_t> reference;
        while (reference.size() < count) {
            const Key key{random() % 40, random() % 40};
            const uint32_t value = random() % 1000 + 10;
            table.insert_or_assign(key.first, key.second, value);
            reference[key] = value;
        }
        ASSERT_EQ(table.size(), reference.size());
        for (uint32_t first = 0; first < 41; ++first) {
            for (uint32_t second = 0; second < 41; ++second) {
                const auto want = reference.find({first, second});
                const uint32_t* found = table.find(first, second);
                ASSERT_EQ(found != nullptr, want != reference.end());
                ASSERT_EQ(table.value_at(table.probe(first, second)), want != reference.end() ? want->second : 7u);
                if (found != nullptr) {
                    ASSERT_EQ(*found, want->second);
                }
            }
        }
        ASSERT_EQ(table.value_at(table.probe(PairTable<uint32_t>::FREE, PairTable<uint32_t>::FREE)), 7u);
    }
}

}  // namespace
}  // namespace quillmere
