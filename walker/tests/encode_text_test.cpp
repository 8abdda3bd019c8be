#include "encode_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_models.h"

namespace quillmere {
namespace {

using testing::make_tokenizer;
using testing::TestTokenizer;
using Ids = std::vector<uint32_t>;

struct Outcome {
    Ids ids;
    std::optional<std::string> message;
};

Outcome encode(const TestTokenizer& tok, std::string_view text, Ids ids = {}) {
    const MergeRanks merge_ranks = build_merge_ranks(tok.model);
    std::optional<Error> failure = encode_text(tok.trie, tok.model, merge_ranks, text, ids);
    return {ids, failure ? std::optional<std::string>(failure->message) : std::nullopt};
}

TEST(ResolveUnkId, FirstThenSecond) {
    VocabMap vocab;
    EXPECT_EQ(resolve_unk_id(vocab, "[UNK]", "<unk>"), std::nullopt);
    vocab.assign("<unk>", 4);
    EXPECT_EQ(resolve_unk_id(vocab, "[UNK]", "<unk>"), 4u);
    vocab.assign("[UNK]", 9);
    EXPECT_EQ(resolve_unk_id(vocab, "[UNK]", "<unk>"), 9u);
    EXPECT_EQ(resolve_unk_id(vocab, "<unk>", "[UNK]"), 4u);
}

// After construction a WordPiece or Unigram tokenizer keeps only the unknown-token entries
// of its vocabulary map: every text must still encode to the same ids and messages.
TEST(KeepVocabularyReadByEncoding, EncodingIsUnchanged) {
    const std::vector<std::vector<std::string_view>> vocabularies = {
        {"a", "b", "##b", "ab"},
        {"a", "<unk>", "##b"},
        {"a", "[UNK]", "##b", "b"},
        {"<unk>", "a", "[UNK]", "ab", "##c"},
    };
    const std::vector<std::string_view> texts = {"", "a b", "ab abc", "ba c", "a\u00e9 b", "abab cab"};
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram}) {
        for (const std::vector<std::string_view>& entries : vocabularies) {
            TokenizerModel model;
            model.model_type = type;
            uint32_t id = 0;
            for (std::string_view entry : entries) model.vocab.assign(entry, id++);
            const TestTokenizer full(std::move(model));

            TokenizerModel reduced_model;
            reduced_model.model_type = type;
            for (const VocabMap::Entry& e : full.model.vocab.entries()) {
                reduced_model.vocab.assign(full.model.vocab.text_of(e), e.id);
            }
            const DoubleArrayTrie trie = build_trie(reduced_model);
            keep_vocabulary_read_by_encoding(reduced_model);
            EXPECT_LE(reduced_model.vocab.size(), 2u);

            const MergeRanks no_ranks = build_merge_ranks(full.model);
            for (std::string_view text : texts) {
                Ids expected, got;
                const std::optional<Error> expected_failure =
                    encode_text(full.trie, full.model, no_ranks, text, expected);
                const std::optional<Error> got_failure =
                    encode_text(trie, reduced_model, no_ranks, text, got);
                EXPECT_EQ(got, expected) << text;
                EXPECT_EQ(got_failure.has_value(), expected_failure.has_value()) << text;
                if (got_failure && expected_failure) {
                    EXPECT_EQ(got_failure->message, expected_failure->message) << text;
                }
            }
        }
    }
}

TEST(KeepVocabularyReadByEncoding, BpeKeepsTheWholeMap) {
    TokenizerModel model;
    model.model_type = ModelType::BPE;
    model.vocab.assign("a", 0);
    model.vocab.assign("b", 1);
    keep_vocabulary_read_by_encoding(model);
    EXPECT_EQ(model.vocab.size(), 2u);
}

TEST(EncodeText, NoWordsGiveNoIds) {
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram, ModelType::BPE}) {
        const TestTokenizer tok = make_tokenizer(type, {"a"});
        for (std::string_view text : {"", " ", " \t\n\u3000\u00a0 "}) {
            const Outcome out = encode(tok, text);
            EXPECT_EQ(out.ids, Ids{});
            EXPECT_EQ(out.message, std::nullopt);
        }
    }
}

TEST(EncodeText, WordsInTextOrderWhateverTheWhitespace) {
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram}) {
        const TestTokenizer tok = make_tokenizer(type, {"one", "two", "one\u200btwo"});
        const uint32_t one = tok.id("one"), two = tok.id("two"), joined = tok.id("one\u200btwo");
        const Outcome out = encode(tok, "  one two\t\n\u2028two\u00a0one\u200btwo  ", {42});
        EXPECT_EQ(out.message, std::nullopt);
        EXPECT_EQ(out.ids, (Ids{42, one, two, two, joined}));
    }
}

TEST(EncodeText, BpeWordsGoToTheBpeEncoder) {
    const TestTokenizer tok = make_tokenizer(ModelType::BPE, {"a", "b"});
    EXPECT_EQ(encode(tok, " a\u3000b ").ids, (Ids{0, 1}));
}

TEST(EncodeText, UnknownTokenOrderDependsOnTheType) {
    const TestTokenizer wordpiece = make_tokenizer(ModelType::WordPiece, {"a", "<unk>", "[UNK]"});
    EXPECT_EQ(encode(wordpiece, "a x").ids, (Ids{0, 2}));
    const TestTokenizer unigram = make_tokenizer(ModelType::Unigram, {"a", "<unk>", "[UNK]"});
    EXPECT_EQ(encode(unigram, "a x").ids, (Ids{0, 1}));
    // With only the second choice present, each type falls back to it.
    EXPECT_EQ(encode(make_tokenizer(ModelType::WordPiece, {"a", "<unk>"}), "x").ids, Ids{1});
    EXPECT_EQ(encode(make_tokenizer(ModelType::Unigram, {"a", "[UNK]"}), "x").ids, Ids{1});
}

TEST(EncodeText, FailingThirdWordLeavesIdsAsOnEntry) {
    const struct {
        ModelType type;
        const char* message;
    } cases[] = {
        {ModelType::WordPiece,
         "word `abx` contains out-of-vocabulary subwords and no UNK token is specified"},
        {ModelType::Unigram, "unigram tokenization failed for `abx`"},
    };
    for (const auto& c : cases) {
        const TestTokenizer tok = make_tokenizer(c.type, {"a", "b", "ab", "##b"});
        const Outcome out = encode(tok, "a ab abx b", {7});
        EXPECT_EQ(out.message, c.message);
        EXPECT_EQ(out.ids, Ids{7});
        // Without the failing word everything encodes.
        EXPECT_EQ(encode(tok, "a ab b").message, std::nullopt);
    }
}

TEST(EncodeText, LargestIdPassesThrough) {
    TokenizerModel model;
    model.model_type = ModelType::WordPiece;
    model.vocab.assign("z", 0xFFFFFFFFu);
    const DoubleArrayTrie trie = build_trie(model);
    Ids ids;
    EXPECT_FALSE(encode_text(trie, model, build_merge_ranks(model), "z z", ids));
    EXPECT_EQ(ids, (Ids{0xFFFFFFFFu, 0xFFFFFFFFu}));
}

}  // namespace
}  // namespace quillmere
