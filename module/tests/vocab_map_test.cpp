// The vocabulary map: exact-key lookup over probe chains, overwrites in place, growth and
// reservation that keep every entry where it was.

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "vocab_map.h"

namespace quillmere {
namespace {

using namespace std::string_literals;

// A key made of a prefix and a number. (Built by appending: GCC 12 warns falsely about
// `"literal" + std::to_string(n)`.)
std::string numbered(std::string_view prefix, uint64_t n) {
    std::string key(prefix);
    key += std::to_string(n);
    return key;
}

// Keys whose hashes all fall into `bucket` of a 16-bucket table (the smallest), so that
// they probe along one chain; bucket 15 makes the chain wrap around to bucket 0.
std::vector<std::string> keys_in_bucket(uint32_t bucket, size_t count) {
    std::vector<std::string> keys;
    for (uint32_t i = 0; keys.size() < count; ++i) {
        std::string key = numbered("k", i);
        if ((VocabMap::hash_bytes(key) & 15) == bucket) keys.push_back(std::move(key));
    }
    return keys;
}

TEST(VocabMap, EmptyMapFindsNothing) {
    const VocabMap map;
    EXPECT_TRUE(map.empty());
    EXPECT_FALSE(map.find(""));
    EXPECT_FALSE(map.find("a"));
    EXPECT_EQ(map.find_index("a"), VocabMap::NOT_FOUND);
}

TEST(VocabMap, KeysDifferingOnlySlightlyAreDistinct) {
    VocabMap map;
    const std::string keys[] = {"", "a", "a\0"s, "\0"s, "\0\0"s, "ab", "ba", "abcdefgh", "abcdefgi", "abcdefghi",
                                "abcdefgh\0"s, "Abcdefgh"};
    for (uint32_t i = 0; i < std::size(keys); ++i) EXPECT_EQ(map.assign(keys[i], 100 + i), i);
    ASSERT_EQ(map.size(), std::size(keys));
    for (uint32_t i = 0; i < std::size(keys); ++i) {
        SCOPED_TRACE(testing::PrintToString(keys[i]));
        EXPECT_EQ(map.find(keys[i]), 100 + i);
        EXPECT_EQ(map.find_index(keys[i]), i);
        EXPECT_EQ(map.text_at(i), keys[i]);
        EXPECT_EQ(map.id_at(i), 100 + i);
    }
    EXPECT_FALSE(map.find("abcdefg"));
    EXPECT_FALSE(map.find("b"));
}

TEST(VocabMap, ProbeChainsIncludingOneThatWraps) {
    for (const uint32_t bucket : {3u, 15u}) {
        SCOPED_TRACE(bucket);
        const std::vector<std::string> keys = keys_in_bucket(bucket, 7);  // 7 of 16: no growth yet
        VocabMap map;
        for (uint32_t i = 0; i < keys.size(); ++i) map.assign(keys[i], i);
        // Overwriting a key in the middle of the chain keeps its place and the others'.
        EXPECT_EQ(map.assign(keys[3], 4294967295u), 3u);
        EXPECT_EQ(map.size(), keys.size());
        for (uint32_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(map.find(keys[i]), i == 3 ? 4294967295u : i);
            EXPECT_EQ(map.find_index(keys[i]), i);
        }
        // A missing key whose chain is the same one ends at the chain's empty slot.
        EXPECT_FALSE(map.find(keys_in_bucket(bucket, 8).back()));
    }
}

TEST(VocabMap, EqualHashesWithDifferentTextsStayApart) {
    // Two short keys with the same 32-bit hash, found by the birthday bound.
    std::unordered_map<uint32_t, std::string> seen;
    std::string first, second;
    for (uint32_t i = 0; first.empty(); ++i) {
        std::string key = numbered("h", i);
        auto [it, inserted] = seen.emplace(VocabMap::hash_bytes(key), key);
        if (!inserted) {
            first = it->second;
            second = key;
        }
    }
    VocabMap map;
    map.assign(first, 1);
    EXPECT_FALSE(map.find(second));
    map.assign(second, 2);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.find(first), 1u);
    EXPECT_EQ(map.find(second), 2u);
}

TEST(VocabMap, LastIdWinsAndTheFirstPlaceStays) {
    VocabMap map;
    map.assign("a", 1);
    map.assign("b", 2);
    EXPECT_EQ(map.assign("a", 3), 0u);
    EXPECT_EQ(map.assign("", 4), 2u);
    EXPECT_EQ(map.assign("", 5), 2u);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.find("a"), 3u);
    EXPECT_EQ(map.find(""), 5u);
    EXPECT_EQ(map.text_at(0), "a");
}

TEST(VocabMap, GrowthAndReservationKeepEveryEntry) {
    constexpr uint32_t COUNT = 200'000;
    auto key = [](uint32_t i) { return numbered("token-", i * 2654435761u); };
    VocabMap grown;
    VocabMap reserved;
    reserved.reserve(COUNT, COUNT * 16);
    VocabMap reserved_late;  // reserving after entries exist rebuilds the index around them
    for (uint32_t i = 0; i < COUNT; ++i) {
        if (i == COUNT / 3) reserved_late.reserve(COUNT, COUNT * 16);
        grown.assign(key(i), i);
        reserved.assign(key(i), i);
        reserved_late.assign(key(i), i);
    }
    for (const VocabMap* map : {&grown, &reserved, &reserved_late}) {
        ASSERT_EQ(map->size(), COUNT);
        for (uint32_t i = 0; i < COUNT; ++i) {
            ASSERT_EQ(map->find_index(key(i)), i);
            ASSERT_EQ(map->id_at(i), i);
        }
        EXPECT_FALSE(map->find("token-"));
        EXPECT_FALSE(map->find(key(COUNT)));
    }
}

TEST(VocabMap, MovedMapKeepsItsEntries) {
    VocabMap map;
    for (uint32_t i = 0; i < 1000; ++i) map.assign(numbered("t", i), i);
    const VocabMap moved = std::move(map);
    EXPECT_EQ(moved.size(), 1000u);
    EXPECT_EQ(moved.find("t999"), 999u);
}

}  // namespace
}  // namespace quillmere
