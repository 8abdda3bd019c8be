/*
 * Checks the search for the segmentation of a word with the highest total score, run over tries
 * built from small models. The first tests compare its ids with splits worked out by hand: ties,
 * entries without a score, unknown bytes, totals that are not finite and ends that cannot be
 * reached. The last one runs random models against a second search, which looks substrings up in
 * the vocabulary instead of walking the trie; both must agree on the ids and on failure.
 */
#include "unigram.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test_models.h"

namespace quillmere {
namespace {

using testing::make_tokenizer;
using testing::TestTokenizer;
using Ids = std::vector<uint32_t>;

// Above the ids of the entries in these models, which count up from 0, so an unknown step cannot
// pass for an entry.
constexpr uint32_t UNK = 900;

TestTokenizer unigram(std::initializer_list<std::string_view> entries, std::vector<ScoreEntry> scores) {
    return make_tokenizer(ModelType::Unigram, entries, std::move(scores));
}

std::optional<Ids> encode(const TestTokenizer& tok, std::string_view word,
                          std::optional<uint32_t> unk_id = UNK) {
    UnigramScratch scratch;
    Ids ids;
    // A returned error becomes nullopt, which keeps a failed word apart from an empty list of ids.
    if (encode_unigram_word(tok.trie, word, unk_id, scratch, ids)) return std::nullopt;
    return ids;
}

TEST(Unigram, ScoredEntryWithoutBetterSplit) {
    const TestTokenizer tok = unigram({"ab", "a", "b"}, {{"ab", -1}, {"a", -1}, {"b", -1}});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"ab"}));
}

TEST(Unigram, HighestTotalWins) {
    // The two single letters total -2 and beat the -3 of "ab", so a longer token has no advantage
    // of its own.
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", -1}, {"b", -1}, {"ab", -3}});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"a", "b"}));
}

TEST(Unigram, EqualTotalsKeepTheEarliestStartingLastToken) {
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", -1}, {"b", -1}, {"ab", -2}});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"ab"}));
    // Along the whole path: "abab" -> ab ab (not a b ab, a b a b, ...).
    EXPECT_EQ(encode(tok, "abab"), tok.ids_of({"ab", "ab"}));
}

TEST(Unigram, EntryWithoutScoreCountsTheFallback) {
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", -1}, {"b", -1}});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"a", "b"}));
    // -9.5 + -0.5 equals the fallback of "ab": the tie goes to the longer last token.
    const TestTokenizer tied = unigram({"a", "b", "ab"}, {{"a", -9.5f}, {"b", -0.5f}});
    EXPECT_EQ(encode(tied, "ab"), tied.ids_of({"ab"}));
}

TEST(Unigram, NoScoresAtAllPrefersFewestTokens) {
    // Each entry counts the fallback of -10. "a bc" and "ab c" both total -20, against -30 for
    // three letters, and the tie goes to "bc" because it starts at 1 while "c" starts at 2.
    const TestTokenizer tok = unigram({"a", "b", "c", "ab", "bc"}, {});
    EXPECT_EQ(encode(tok, "abc"), tok.ids_of({"a", "bc"}));
}

TEST(Unigram, SumsAreThirtyTwoBitFloats) {
    // -1 + -3*2^-25 rounds to -(1 + 2^-23) in float, exactly the score of "ab": a tie that
    // "ab" wins. Summed in double, "a" + "b" would be strictly greater.
    const float b = -3.0f * std::ldexp(1.0f, -25);
    const float ab = -(1.0f + std::ldexp(1.0f, -23));
    // Holds the premise of the test: summed in double, "a" + "b" lies a quarter of 2^-23 above
    // "ab", so only rounding to float makes the tie.
    ASSERT_GT(-1.0 + double(b), double(ab));
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", -1.0f}, {"b", b}, {"ab", ab}});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"ab"}));
}

TEST(Unigram, UnknownStepWhereNoEntryStarts) {
    const TestTokenizer tok = unigram({"a"}, {{"a", -1}});
    EXPECT_EQ(encode(tok, "ab"), (Ids{tok.id("a"), UNK}));
    EXPECT_EQ(encode(tok, "ba"), (Ids{UNK, tok.id("a")}));
}

TEST(Unigram, UncoveredCharacterGivesOneUnknownIdPerByte) {
    const TestTokenizer tok = unigram({"a"}, {{"a", -1}});
    // U+00E9 takes two bytes in UTF-8 and U+1F600 four. An unknown step covers one byte, and
    // neighbouring steps are not joined into one id.
    EXPECT_EQ(encode(tok, "\u00e9"), (Ids{UNK, UNK}));
    EXPECT_EQ(encode(tok, "\U0001F600"), (Ids{UNK, UNK, UNK, UNK}));
}

TEST(Unigram, UnknownStepNotOfferedWhereAnEntryMatches) {
    const TestTokenizer tok = unigram({"ab", "bc"}, {{"ab", -50}, {"bc", -1}});
    // An unknown step over "a" followed by "bc" would total -10 - 1 = -11 and beat "ab" plus an
    // unknown "c" at -60. It is not offered, because "ab" matches at position 0.
    EXPECT_EQ(encode(tok, "abc"), (Ids{tok.id("ab"), UNK}));
    // An inner node of the trie is no match: the unknown step is taken over "a".
    const TestTokenizer inner = unigram({"ab", "c"}, {});
    EXPECT_EQ(encode(inner, "ac"), (Ids{UNK, inner.id("c")}));
}

TEST(Unigram, UnreachableEndWithoutUnknownIsTheError) {
    const TestTokenizer tok = unigram({"a"}, {{"a", -1}});
    UnigramScratch scratch;
    // The id already in the output must survive the failure: nothing may be appended or cleared
    // before the end is known to be reachable.
    Ids ids = {5};
    const std::optional<Error> failure = encode_unigram_word(tok.trie, "ab", std::nullopt, scratch, ids);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message, "unigram tokenization failed for `ab`");
    EXPECT_EQ(ids, Ids{5});
}

TEST(Unigram, NanAndNegativeInfinityTotalsNeverReachTheEnd) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float minus_inf = -std::numeric_limits<float>::infinity();
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", nan}, {"b", -1}, {"ab", minus_inf}});
    // Neither entry at position 0 gives a total greater than the initial minus infinity, since
    // comparisons with NaN are false. The entries still count as matches, so no unknown step is
    // offered there, and the whole word becomes a single unknown id instead of one per byte.
    EXPECT_EQ(encode(tok, "ab"), Ids{UNK});
    EXPECT_EQ(encode(tok, "ab", std::nullopt), std::nullopt);
    EXPECT_EQ(encode(tok, "b"), tok.ids_of({"b"}));
}

TEST(Unigram, ScratchIsReusedAcrossWordsOfDifferentLengths) {
    const TestTokenizer tok = unigram({"a", "b", "ab"}, {{"a", -1}, {"b", -1}, {"ab", -3}});
    UnigramScratch scratch;
    Ids ids;
    // Shorter words follow longer ones, so totals or links left over in the scratch would show.
    // The ids are appended word after word, and the expected list is the four results joined.
    for (std::string_view word : {"abab", "a", "bab", "b"}) {
        ASSERT_FALSE(encode_unigram_word(tok.trie, word, UNK, scratch, ids));
    }
    EXPECT_EQ(ids, tok.ids_of({"a", "b", "a", "b", "a", "b", "a", "b", "b"}));
}

TEST(Unigram, LongWordIsSegmentedQuickly) {
    // Four letters cost -2.5 as "aaaa", -3 as two "aa" and -4 as single letters, so the best split
    // is 100000 / 4 = 25000 tokens.
    const TestTokenizer tok = unigram({"a", "aa", "aaaa"}, {{"a", -1}, {"aa", -1.5f}, {"aaaa", -2.5f}});
    const std::string word(100000, 'a');
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Ids> ids = encode(tok, word);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, Ids(25000, tok.id("aaaa")));
    EXPECT_LT(seconds, 5.0);  // a search quadratic in the length would take minutes
}

// The search by exact lookups in the vocabulary map, every substring from every reached
// position, instead of one trie walk per position.
std::optional<Ids> reference_encode(const TokenizerModel& model, std::string_view word,
                                    std::optional<uint32_t> unk_id) {
    // If a text is scored twice, the last score counts.
    std::map<std::string, float, std::less<>> scores;
    for (const ScoreEntry& entry : model.scores) scores[entry.token] = entry.score;
    const size_t n = word.size();
    // Minus infinity marks a position that has not been reached.
    std::vector<float> best(n + 1, -std::numeric_limits<float>::infinity());
    std::vector<std::pair<size_t, uint32_t>> link(n + 1);
    best[0] = 0.0f;
    auto offer = [&](size_t start, size_t end, uint32_t id, float total) {
        // Only a strictly greater total replaces the link. As starts are tried in ascending order,
        // a tie keeps the earliest start of the last token, and a NaN total is never taken.
        if (total > best[end]) best[end] = total, link[end] = {start, id};
    };
    for (size_t i = 0; i < n; ++i) {
        if (best[i] == -std::numeric_limits<float>::infinity()) continue;
        bool matched = false;
        for (size_t end = i + 1; end <= n; ++end) {
            const std::string_view key = word.substr(i, end - i);
            const std::optional<uint32_t> id = model.vocab.find(key);
            if (!id) continue;
            matched = true;
            const auto score = scores.find(key);
            offer(i, end, *id, best[i] + (score != scores.end() ? score->second : FALLBACK_SCORE));
        }
        // A match rules out the unknown step even if its own offer was refused.
        if (!matched && unk_id) offer(i, i + 1, *unk_id, best[i] + FALLBACK_SCORE);
    }
    if (best[n] == -std::numeric_limits<float>::infinity()) {
        if (!unk_id) return std::nullopt;
        return Ids{*unk_id};
    }
    Ids ids;
    // The links lead from the end back to 0, so each id goes in front of those found before it. An
    // empty word gives no ids.
    for (size_t p = n; p != 0; p = link[p].first) ids.insert(ids.begin(), link[p].second);
    return ids;
}

TEST(Unigram, TrieWalkAgreesWithLookingUpEverySubstring) {
    std::mt19937 random(54321);
    auto random_text = [&](size_t min_length, size_t max_length) {
        std::string text(min_length + random() % (max_length - min_length + 1), ' ');
        for (char& c : text) c = "abc"[random() % 3];
        return text;
    };
    // The scores are multiples of a half, so the float sums are exact and ties are real ones; -10
    // equals the fallback and -20 lies below it.
    const float score_choices[] = {-0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -10.0f, -20.0f};
    for (int round = 0; round < 300; ++round) {
        TokenizerModel model;
        model.model_type = ModelType::Unigram;
        for (uint32_t id = 0; id < 10; ++id) {
            const std::string text = random_text(1, 4);
            model.vocab.assign(text, id);
            if (random() % 4 != 0) model.scores.push_back({text, score_choices[random() % 7]});
        }
        const TestTokenizer tok(std::move(model));
        for (int w = 0; w < 20; ++w) {
            const std::string word = random_text(1, 10);
            // Without an unknown id, words that the entries do not cover must fail in both
            // searches.
            for (const std::optional<uint32_t> unk_id : {std::optional<uint32_t>(UNK), std::optional<uint32_t>()}) {
                ASSERT_EQ(encode(tok, word, unk_id), reference_encode(tok.model, word, unk_id)) << word;
            }
        }
    }
}

}  // namespace
}  // namespace quillmere
