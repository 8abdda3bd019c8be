/*
 * Checks how one word is split into vocabulary pieces: longest match first, later pieces looked up
 * behind the continuing prefix, and a single unknown id or an error when some part has no piece.
 * Tests build a small tokenizer and pass words through `encode`, which turns an error into
 * nullopt, or through `encode_word` where the error itself or ids already in the vector matter.
 * The last test compares the trie walk with `reference_encode`, a slow search of the vocabulary
 * map, on random models and words.
 */
#include "wordpiece.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "test_models.h"

namespace quillmere {
namespace {

using testing::make_tokenizer;
using testing::TestTokenizer;
using Ids = std::vector<uint32_t>;

// Lies above the ids 0 to 11 that the randomized test assigns, so an unknown result there cannot
// pass for a piece.
constexpr uint32_t UNK = 900;

// With no prefix given the model's prefix stays unset, which the tests expect to behave as "##";
// an empty string is a different case, where later pieces have no marker.
TestTokenizer wordpiece(std::initializer_list<std::string_view> entries,
                        std::optional<std::string> prefix = std::nullopt) {
    return make_tokenizer(ModelType::WordPiece, entries, {}, std::move(prefix));
}

// Encodes one word as the encode driver does, with the prefix state found once.
std::optional<Error> encode_word(const TestTokenizer& tok, std::string_view word,
                                 std::optional<uint32_t> unk_id, Ids& ids) {
    return encode_wordpiece_word(tok.trie, word, unk_id, continuing_prefix_state(tok.trie), ids);
}

// The ids of the word, or nullopt on error; with or without the unknown id.
std::optional<Ids> encode(const TestTokenizer& tok, std::string_view word,
                          std::optional<uint32_t> unk_id = UNK) {
    Ids ids;
    // A set optional is the error, so success is the empty case.
    if (encode_word(tok, word, unk_id, ids)) return std::nullopt;
    return ids;
}

TEST(WordPiece, WholeWordEntryGivesItsOneId) {
    const TestTokenizer tok = wordpiece({"hello", "##hello", "he", "##llo"});
    // "he" and "##llo" would cover the word too, but the longer match at the start wins.
    EXPECT_EQ(encode(tok, "hello"), tok.ids_of({"hello"}));
}

TEST(WordPiece, LaterPiecesCarryThePrefix) {
    const TestTokenizer tok = wordpiece({"un", "##aff", "##able", "aff", "able"});
    // The plain "aff" and "able" are decoys: past the first piece only the prefixed entries count.
    EXPECT_EQ(encode(tok, "unaffable"), tok.ids_of({"un", "##aff", "##able"}));
}

TEST(WordPiece, SecondPieceIsNeverLookedUpWithoutThePrefix) {
    const TestTokenizer tok = wordpiece({"a", "b"});
    EXPECT_EQ(encode(tok, "ab"), Ids{UNK});
}

TEST(WordPiece, UncoveredWordGivesTheUnknownIdAlone) {
    const TestTokenizer tok = wordpiece({"a", "##b"});
    // "a" and "##b" match before "c" fails, and neither id may remain in the result.
    EXPECT_EQ(encode(tok, "abc"), Ids{UNK});
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"a", "##b"}));
}

TEST(WordPiece, GreedyWithoutBacktracking) {
    const TestTokenizer tok = wordpiece({"ab", "a", "##bc"});
    // "ab" is taken first and leaves "c", which has no "##c". The split "a", "##bc" would cover
    // the word but is not tried.
    EXPECT_EQ(encode(tok, "abc"), Ids{UNK});
}

TEST(WordPiece, LongestPieceWinsAtEveryPosition) {
    const TestTokenizer tok = wordpiece({"a", "ab", "abc", "##d", "##de", "##e"});
    EXPECT_EQ(encode(tok, "abcde"), tok.ids_of({"abc", "##de"}));
    EXPECT_EQ(encode(tok, "abde"), tok.ids_of({"ab", "##de"}));
    EXPECT_EQ(encode(tok, "aee"), tok.ids_of({"a", "##e", "##e"}));
}

TEST(WordPiece, EmptyPrefixLooksLaterPiecesUpAsPlainEntries) {
    const TestTokenizer tok = wordpiece({"a", "b"}, "");
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"a", "b"}));
    EXPECT_EQ(encode(tok, "bab"), tok.ids_of({"b", "a", "b"}));
}

TEST(WordPiece, OtherPrefix) {
    const TestTokenizer tok = wordpiece({"a", "@@b", "##b"}, "@@");
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"a", "@@b"}));
}

TEST(WordPiece, TokenOfThePrefixItselfOrOfTheRootIsNoPiece) {
    // The prefix's own state, and the empty entry on the root, hold ids but span no byte
    // of the piece.
    EXPECT_EQ(encode(wordpiece({"a", "##"}), "ab"), Ids{UNK});
    // A match of zero bytes would not advance through the word, so the empty entry must not count
    // even where later pieces are looked up without a prefix.
    EXPECT_EQ(encode(wordpiece({"a", ""}, ""), "ab"), Ids{UNK});
    EXPECT_EQ(encode(wordpiece({"", "a"}), "b"), Ids{UNK});
}

TEST(WordPiece, PrefixWithoutPathMeansOnlySingleWholePieces) {
    // No entry starts with this prefix, so the trie has no path for it and nothing can follow a
    // first piece: "ab" is one entry, while "aba" would need a second piece.
    const TestTokenizer tok = wordpiece({"a", "ab"}, "\u00a7");
    EXPECT_EQ(encode(tok, "ab"), tok.ids_of({"ab"}));
    EXPECT_EQ(encode(tok, "aba"), Ids{UNK});
}

TEST(WordPiece, UncoveredCharacterGivesOneUnknownIdWhateverItsLength) {
    const TestTokenizer tok = wordpiece({"a", "##a"});
    // Two bytes in UTF-8, and four for the next one; the result is one unknown id per word, not
    // one per byte.
    EXPECT_EQ(encode(tok, "\u00e9"), Ids{UNK});
    EXPECT_EQ(encode(tok, "\U0001F600"), Ids{UNK});
}

TEST(WordPiece, ErrorNamesTheWholeWordAndLeavesIdsAsOnEntry) {
    const TestTokenizer tok = wordpiece({"a", "##b"});
    // The word fails only at its third byte, after two pieces have matched, so the check also
    // catches partial results left behind the 7 and 8.
    Ids ids = {7, 8};
    const std::optional<Error> failure = encode_word(tok, "abc", std::nullopt, ids);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message,
              "word `abc` contains out-of-vocabulary subwords and no UNK token is specified");
    EXPECT_EQ(ids, (Ids{7, 8}));
}

TEST(WordPiece, AppendsAfterExistingIds) {
    const TestTokenizer tok = wordpiece({"a", "##b"});
    Ids ids = {7};
    // False means no error: a word that is fully covered needs no unknown id.
    EXPECT_FALSE(encode_word(tok, "ab", std::nullopt, ids));
    EXPECT_EQ(ids, (Ids{7, tok.id("a"), tok.id("##b")}));
    EXPECT_FALSE(encode_word(tok, "abc", UNK, ids));
    EXPECT_EQ(ids, (Ids{7, tok.id("a"), tok.id("##b"), UNK}));
}

TEST(WordPiece, LongWordIsSegmentedQuickly) {
    // 100,000 characters; every piece is found only after a walk as deep as the vocabulary.
    const TestTokenizer tok = wordpiece({"a", "##a", "aaaaaaaa", "##aaaaaaaa", "##aaaaaaab"});
    const std::string word(100000, 'a');
    const auto start = std::chrono::steady_clock::now();
    const std::optional<Ids> ids = encode(tok, word);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(ids);
    // 100,000 / 8 = 12,500 pieces: one plain entry at the start, then 12,499 prefixed ones.
    EXPECT_EQ(ids->size(), 12500u);
    EXPECT_EQ(ids->front(), tok.id("aaaaaaaa"));
    EXPECT_EQ(ids->back(), tok.id("##aaaaaaaa"));
    EXPECT_LT(seconds, 5.0);  // a search quadratic in the length would take minutes
}

// The plain reading of the rule, by exact lookups in the vocabulary map: for every start,
// try the ends from the longest down.
std::optional<Ids> reference_encode(const TokenizerModel& model, std::string_view word) {
    const std::string prefix = model.continuing_subword_prefix.value_or("##");
    Ids ids;
    for (size_t start = 0; start < word.size();) {
        size_t end = word.size();
        std::optional<uint32_t> id;
        // Going down from the end of the word makes the first hit the longest. The loop stops
        // before `end` reaches `start`, so an empty piece is never tried.
        for (; end > start; --end) {
            std::string key = start > 0 ? prefix : std::string();
            key.append(word.substr(start, end - start));
            if ((id = model.vocab.find(key))) break;
        }
        // Drops the pieces found so far, as the whole word becomes unknown.
        if (!id) return Ids{UNK};
        ids.push_back(*id);
        start = end;
    }
    return ids;
}

TEST(WordPiece, SingleWalkAgreesWithTryingEveryEnd) {
    // The fixed seed gives the same models and words on every run, so a failing case can be
    // repeated.
    std::mt19937 random(12345);
    auto random_text = [&](size_t max_length) {
        std::string text(random() % (max_length + 1), ' ');
        // Having '#' among the letters lets words and entries contain the prefix text itself.
        for (char& c : text) c = "ab#"[random() % 3];
        return text;
    };
    for (int round = 0; round < 300; ++round) {
        TokenizerModel model;
        model.model_type = ModelType::WordPiece;
        for (uint32_t id = 0; id < 12; ++id) model.vocab.assign(random_text(4), id);
        // With "a" as the prefix, an entry such as "ab" is both a first piece and the later piece
        // "b".
        const std::string_view prefixes[] = {"##", "", "#", "a"};
        model.continuing_subword_prefix.emplace(prefixes[round % 4]);
        const TestTokenizer tok(std::move(model));
        for (int w = 0; w < 20; ++w) {
            std::string word = random_text(9);
            // The reference returns no ids for an empty word, so that case is kept out of the
            // comparison.
            if (word.empty()) word.push_back('a');
            // Reads the model through `tok`, since the local one has been moved from.
            ASSERT_EQ(encode(tok, word), reference_encode(tok.model, word))
                << "word " << word << " prefix " << prefixes[round % 4];
        }
    }
}

}  // namespace
}  // namespace quillmere
