// Lookups: transition, token_id_at, score_at, common_prefix_matches, longest_match.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "build_trie.h"
#include "trie_arrays.h"

namespace quillmere::trie_test {
namespace {

std::optional<uint32_t> walk(const DoubleArrayTrie& trie, std::string_view key) {
    uint32_t state = ROOT_STATE;
    for (const char c : key) {
        const std::optional<uint32_t> next = trie.transition(state, uint8_t(c));
        if (!next) return std::nullopt;
        state = *next;
    }
    return state;
}

std::vector<size_t> match_lengths(const DoubleArrayTrie& trie, std::string_view bytes) {
    std::vector<PrefixMatch> matches;
    trie.common_prefix_matches(bytes, matches);
    std::vector<size_t> lengths;
    for (const PrefixMatch& m : matches) lengths.push_back(m.length);
    return lengths;
}

TEST(TrieLookup, EmptyKeyEndsAtTheRoot) {
    EXPECT_EQ(build_trie(make_model(ModelType::WordPiece, {{"", 5}, {"a", 1}})).token_id_at(ROOT_STATE), 5u);
    EXPECT_EQ(build_trie(make_model(ModelType::WordPiece, {{"a", 1}})).token_id_at(ROOT_STATE), std::nullopt);
}

TEST(TrieLookup, CommonPrefixMatches) {
    const DoubleArrayTrie trie = build_trie(make_model(ModelType::WordPiece, {{"a", 1}, {"abc", 3}}));
    const struct {
        const char* bytes;
        std::vector<size_t> lengths;
    } cases[] = {{"abcd", {1, 3}}, {"abd", {1}}, {"b", {}}, {"", {}}, {"abc", {1, 3}}, {"ab", {1}}};
    for (const auto& c : cases) EXPECT_EQ(match_lengths(trie, c.bytes), c.lengths) << c.bytes;
}

TEST(TrieLookup, MatchesNeverReportTheRoot) {
    const DoubleArrayTrie trie = build_trie(make_model(ModelType::Unigram, {{"", 9}, {"x", 2}}, {{"", -1.0f}}));
    std::vector<PrefixMatch> matches;
    trie.common_prefix_matches("xy", matches);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].length, 1u);
    EXPECT_EQ(matches[0].token_id, 2u);
    EXPECT_FALSE(matches[0].has_score);
}

TEST(TrieLookup, MatchesCarryScoresAndEveryId) {
    const DoubleArrayTrie trie = build_trie(make_model(
        ModelType::Unigram, {{"a", 0xFFFFFFFFu}, {"ab", 0}, {"abc", 4}}, {{"a", -0.0f}, {"abc", -2.5f}}));
    std::vector<PrefixMatch> matches{{7, 7, true, 7.0f}};  // a used buffer is cleared first
    trie.common_prefix_matches("abcabc", matches);
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0].token_id, 0xFFFFFFFFu);
    EXPECT_TRUE(matches[0].has_score);
    EXPECT_TRUE(std::signbit(matches[0].score));
    EXPECT_EQ(matches[1].token_id, 0u);
    EXPECT_FALSE(matches[1].has_score);
    EXPECT_EQ(matches[2].length, 3u);
    EXPECT_EQ(matches[2].score, -2.5f);
}

TEST(TrieLookup, ExactKeys) {
    const DoubleArrayTrie trie = build_trie(make_model(ModelType::WordPiece, {{"un", 0}, {"##aff", 1}, {std::string("\x00\xff", 2), 2}}));
    EXPECT_EQ(trie.token_id_at(walk(trie, "un").value()), 0u);
    EXPECT_EQ(trie.token_id_at(walk(trie, "##aff").value()), 1u);
    EXPECT_EQ(trie.token_id_at(walk(trie, std::string("\x00\xff", 2)).value()), 2u);
    EXPECT_EQ(trie.token_id_at(walk(trie, "##a").value()), std::nullopt);  // inner node
    EXPECT_EQ(walk(trie, "unx"), std::nullopt);
    EXPECT_EQ(walk(trie, "x"), std::nullopt);
}

// No byte leads anywhere from a node without children, the root included (base 0 there
// would otherwise let byte 0x00 lead from the root back to itself).
TEST(TrieLookup, NoTransitionsFromChildlessNodes) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, uint32_t>> vocab;
        std::string node;
    } cases[] = {
        {"empty vocabulary, root", {}, ""},
        {"only the empty text, root", {{"", 5}}, ""},
        {"leaf", {{"a", 1}, {"ab", 2}, {"b", 3}}, "ab"},
        {"leaf on 0xff", {{std::string("\xff\xff"), 1}}, "\xff\xff"},
        {"leaf on 0x00", {{std::string("\x00", 1), 1}}, std::string("\x00", 1)},
    };
    for (const auto& c : cases) {
        const DoubleArrayTrie trie = build_trie(make_model(ModelType::WordPiece, c.vocab));
        const uint32_t state = walk(trie, c.node).value();
        for (int byte = 0; byte < 256; ++byte) {
            EXPECT_EQ(trie.transition(state, uint8_t(byte)), std::nullopt) << c.name << ", byte " << byte;
        }
    }
}

TEST(TrieLookup, StateOutsideTheArraysIsAnInternalError) {
    const DoubleArrayTrie trie = build_trie(make_model(ModelType::Unigram, {{"a", 1}}, {{"a", -1.0f}}));
    const uint32_t outside = uint32_t(trie.slot_count());
    for (const uint32_t state : {outside, outside + 1, 0xFFFFFFFFu}) {
        EXPECT_THROW(trie.transition(state, 0), InternalError);
        EXPECT_THROW(trie.token_id_at(state), InternalError);
        EXPECT_THROW(trie.score_at(state), InternalError);
        EXPECT_THROW(trie.base_at(state), InternalError);
        EXPECT_THROW(trie.check_at(state), InternalError);
    }
}

// The accessors of hot walks against the optional ones, on every slot and byte of a
// Unigram trie: entries with and without scores, the largest id, a NaN and a -0.0 score, a
// score on an inner node, and the empty text at the root.
TEST(TrieLookup, WalkAccessorsAgreeWithTheOptionalOnes) {
    const DoubleArrayTrie trie = build_trie(make_model(
        ModelType::Unigram,
        {{"", 7}, {"a", 1}, {"ab", 0xFFFFFFFFu}, {"abcd", 3}, {"b", 4}, {"\xff", 5}, {std::string("\x00", 1), 6}},
        {{"", -1.0f}, {"a", -0.0f}, {"abcd", std::numeric_limits<float>::quiet_NaN()},
         {"abc", -2.0f}, {"\xff", -3.5f}}));
    const TrieLookups lookups = trie.lookups();
    ASSERT_TRUE(lookups.has_scores());
    for (uint32_t state = 0; state < trie.slot_count(); ++state) {
        for (int byte = 0; byte < 256; ++byte) {
            ASSERT_EQ(lookups.child_or_free(state, uint8_t(byte)),
                      trie.transition(state, uint8_t(byte)).value_or(FREE_SLOT))
                << "state " << state << ", byte " << byte;
        }
        const TrieLookups::ScoredEntry entry = lookups.scored_entry_at(state);
        const std::optional<uint32_t> id = trie.token_id_at(state);
        const std::optional<float> score = trie.score_at(state);
        ASSERT_EQ(entry.has_token, id.has_value()) << "state " << state;
        if (id) {
            EXPECT_EQ(entry.token_id, *id) << "state " << state;
        }
        ASSERT_EQ(entry.has_score, score.has_value()) << "state " << state;
        if (score) {
            EXPECT_EQ(std::bit_cast<uint32_t>(entry.score), std::bit_cast<uint32_t>(*score)) << "state " << state;
        }
    }
    const uint32_t outside = uint32_t(trie.slot_count());
    for (const uint32_t state : {outside, 0xFFFFFFFFu}) {
        EXPECT_THROW(lookups.child_or_free(state, 0), InternalError);
        EXPECT_THROW(lookups.scored_entry_at(state), InternalError);
    }
    EXPECT_FALSE(build_trie(make_model(ModelType::WordPiece, {{"a", 1}})).lookups().has_scores());
}


// The longest match from a state as walking byte by byte with the optional accessors finds
// it, remembering the last state passed that holds a token (not the starting one).
TrieLookups::Match plain_longest_match(const DoubleArrayTrie& trie, uint32_t state, std::string_view bytes) {
    TrieLookups::Match match{0, 0};
    for (size_t pos = 0; pos < bytes.size(); ++pos) {
        const std::optional<uint32_t> next = trie.transition(state, uint8_t(bytes[pos]));
        if (!next) break;
        state = *next;
        if (const std::optional<uint32_t> id = trie.token_id_at(state)) match = TrieLookups::Match{pos + 1, *id};
    }
    return match;
}

// From every state, over random byte strings drawn mostly from the vocabulary's own bytes
// (so that walks go deep, through inner nodes without tokens and past the last terminal),
// for a WordPiece trie (ids alone) and a Unigram one (ids and scores), with the largest id,
// a token on the root and bytes 0 and 0xFF.
TEST(TrieLookup, LongestMatchAgreesWithAPlainWalk) {
    const std::initializer_list<std::pair<std::string, uint32_t>> entries = {
        {"", 7}, {"a", 1}, {"ab", 0xFFFFFFFFu}, {"abcd", 3}, {"abcdab", 8}, {"b", 4}, {"##", 9}, {"##c", 10},
        {"\xff", 5}, {std::string("\x00" "a", 2), 6}, {"ba", 11}, {"bab", 12}};
    std::mt19937 random(8);
    for (const ModelType type : {ModelType::WordPiece, ModelType::Unigram}) {
        const DoubleArrayTrie trie = build_trie(make_model(type, entries, {{"a", -1.0f}}));
        const TrieLookups lookups = trie.lookups();
        const std::string alphabet = std::string("ab#cd\xff", 6) + std::string("\x00", 1);
        for (uint32_t state = 0; state < trie.slot_count(); ++state) {
            for (int round = 0; round < 40; ++round) {
                std::string bytes(random() % 9, '\0');
                for (char& byte : bytes) byte = random() % 10 == 0 ? char(random()) : alphabet[random() % alphabet.size()];
                const TrieLookups::Match want = plain_longest_match(trie, state, bytes);
                const TrieLookups::Match got =
                    lookups.longest_match(state, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
                ASSERT_EQ(got.length, want.length) << "state " << state << ", bytes " << bytes;
                if (want.length != 0) {
                    ASSERT_EQ(got.token_id, want.token_id) << "state " << state << ", bytes " << bytes;
                }
            }
        }
        EXPECT_THROW(lookups.longest_match(uint32_t(trie.slot_count()), nullptr, 0), InternalError);
    }
}

}  // namespace
}  // namespace quillmere::trie_test
