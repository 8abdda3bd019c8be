// The construction's worked examples: exact slots, ids, scores and prefixes.

#include <gtest/gtest.h>

#include <algorithm>

#include "build_trie.h"
#include "trie_arrays.h"

namespace quillmere::trie_test {
namespace {

// Expected content of one used slot. A base of 0 means the node has no children, and check is the
// parent's slot, with the root naming itself.
struct Occupied {
    uint32_t slot;
    int32_t base;
    uint32_t check;
    std::optional<uint32_t> token_id;
};

// The slot count includes the free slots in between and ends right after the highest occupied one.
struct LayoutCase {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> vocab;
    size_t slot_count;
    std::vector<Occupied> occupied;  // every other slot is free
};

// Slots follow from base + byte. In "a, ab, b" the root's base 1 puts 'a' (97) at 98 and 'b' (98)
// at 99; the child of "a" then takes base 2 and lands at 100, giving 101 slots. In "no base 0"
// slot 1 holds byte 0x00, whose own base 1 sends byte 0x02 to slot 3, and slot 2 stays free.
const LayoutCase layout_cases[] = {
    {"empty vocabulary", {}, 1, {{0, 0, 0, std::nullopt}}},
    {"only the empty text", {{"", 5}}, 1, {{0, 0, 0, 5}}},
    // "a" cannot take base 1: slot 1 + 'a' = 99 already holds "b".
    {"a, ab, b",
     {{"a", 1}, {"ab", 2}, {"b", 3}},
     101,
     {{0, 1, 0, std::nullopt}, {98, 2, 0, 1}, {99, 0, 0, 3}, {100, 0, 98, 2}}},
    {"two texts with one id", {{"a", 7}, {"b", 7}}, 100, {{0, 1, 0, std::nullopt}, {98, 0, 0, 7}, {99, 0, 0, 7}}},
    {"largest id", {{"\xff", 0xFFFFFFFFu}}, 257, {{0, 1, 0, std::nullopt}, {256, 0, 0, 0xFFFFFFFFu}}},
    // Slot 2 is the lowest free one, but base 0 would put byte 0x02 there: bases start at 1.
    {"no base 0",
     {{std::string("\x00", 1), 1}, {std::string("\x00\x02", 2), 2}},
     4,
     {{0, 1, 0, std::nullopt}, {1, 1, 0, 1}, {3, 0, 1, 2}}},
};

TEST(BuildTrie, WorkedLayouts) {
    for (const LayoutCase& c : layout_cases) {
        const TrieArrays a = arrays_of(build_trie(make_model(ModelType::WordPiece, c.vocab)));
        // Has to stop the test on a mismatch, because the loop below indexes the arrays up to the
        // expected count.
        ASSERT_EQ(a.base.size(), c.slot_count) << c.name;
        for (uint32_t s = 0; s < c.slot_count; ++s) {
            const auto it = std::find_if(c.occupied.begin(), c.occupied.end(),
                                         [&](const Occupied& o) { return o.slot == s; });
            // A slot missing from the case's list is checked too: it must have base 0, a free
            // check and no id.
            const Occupied want = it != c.occupied.end() ? *it : Occupied{s, 0, FREE_SLOT, std::nullopt};
            EXPECT_EQ(a.base[s], want.base) << c.name << ", slot " << s;
            EXPECT_EQ(a.check[s], want.check) << c.name << ", slot " << s;
            EXPECT_EQ(a.token_ids[s], want.token_id) << c.name << ", slot " << s;
            EXPECT_EQ(a.score_bits[s], std::nullopt) << c.name << ", slot " << s;
        }
    }
}

// Reversing moves each id along with its text, and the texts are distinct, so both models hold the
// same vocabulary and must give equal arrays.
TEST(BuildTrie, InsertionOrderDoesNotShow) {
    std::vector<std::pair<std::string, uint32_t>> vocab = {
        {"un", 0}, {"##aff", 1}, {"##able", 2}, {"u", 3}, {"", 4}, {"\xe2\x96\x81", 5}, {"zz", 6}};
    const TrieArrays forward = arrays_of(build_trie(make_model(ModelType::WordPiece, vocab)));
    std::reverse(vocab.begin(), vocab.end());
    const TrieArrays backward = arrays_of(build_trie(make_model(ModelType::WordPiece, vocab)));
    EXPECT_EQ(first_difference(forward, backward), "");
}

// The score list names "a" twice, -1.5 and then -2.0, with "b" in between. The root has no entry,
// so it must report no score rather than 0.
TEST(BuildTrie, UnigramRepeatedScoreKeepsTheLast) {
    const DoubleArrayTrie trie = build_trie(
        make_model(ModelType::Unigram, {{"a", 0}, {"b", 1}}, {{"a", -1.5f}, {"b", -3.0f}, {"a", -2.0f}}));
    EXPECT_EQ(trie.score_at(*trie.transition(ROOT_STATE, 'a')), -2.0f);
    EXPECT_EQ(trie.score_at(*trie.transition(ROOT_STATE, 'b')), -3.0f);
    EXPECT_EQ(trie.score_at(ROOT_STATE), std::nullopt);
}

// The models do carry a score for "a", so its absence from the trie comes from the model type and
// not from missing input.
TEST(BuildTrie, ScoresOnlyForUnigram) {
    for (const ModelType type : {ModelType::BPE, ModelType::WordPiece}) {
        const DoubleArrayTrie trie = build_trie(make_model(type, {{"a", 0}}, {{"a", -1.0f}}));
        EXPECT_EQ(trie.score_at(*trie.transition(ROOT_STATE, 'a')), std::nullopt);
    }
}

// An unset prefix becomes "##" for all three model types, while an empty one that was given stays
// empty.
TEST(BuildTrie, ContinuingSubwordPrefix) {
    const struct {
        ModelType type;
        std::optional<std::string> given;
        std::string kept;
    } cases[] = {
        {ModelType::BPE, std::nullopt, "##"},     {ModelType::WordPiece, std::nullopt, "##"},
        {ModelType::Unigram, std::nullopt, "##"}, {ModelType::WordPiece, "", ""},
        {ModelType::WordPiece, "@@", "@@"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(build_trie(make_model(c.type, {{"a", 0}}, {}, c.given)).continuing_subword_prefix(), c.kept);
    }
}

}  // namespace
}  // namespace quillmere::trie_test
