/*
 * Checks the runtime tokenizer on whole texts: what building it keeps for each model type, and
 * which ids and messages encoding gives. One helper builds a fresh runtime tokenizer from a model
 * and returns ids together with any failure message. Another splits the text and encodes word by
 * word with the full vocabulary at hand, and its results are the expected ones for the tokenizer
 * that has dropped that map. The remaining tests state their ids directly, relying on vocabulary
 * entries being numbered from 0 in list order.
 */
#include "runtime_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_models.h"
#include "unigram.h"
#include "whitespace.h"
#include "wordpiece.h"

namespace quillmere {
namespace {

using testing::make_tokenizer;
using testing::runtime_of;
using testing::TestTokenizer;
using Ids = std::vector<uint32_t>;

// An empty `message` means success; ids are kept beside it so that a test can also see what a
// failed call left behind.
struct Outcome {
    Ids ids;
    std::optional<std::string> message;
};

// `ids` is taken by value and encoded into, so ids passed in play the part of those a caller
// gathered earlier. They are returned on failure too, which lets a test check that they were left
// alone.
Outcome encode(const TestTokenizer& tok, std::string_view text, Ids ids = {}) {
    SingleThreadTokenizer runtime = runtime_of(tok.model);
    std::optional<Error> failure = runtime.encode(text, ids);
    return {ids, failure ? std::optional<std::string>(failure->message) : std::nullopt};
}

// The unknown-token id is found once, at construction: the first text of the type's
// order if present, else the second.
TEST(BuildRuntimeTokenizer, UnknownIdIsTheFirstPresentOfTheTypesOrder) {
    TokenizerModel model;
    // The lambda holds the model by reference, so entries assigned between the checks below are
    // seen by the next call. Its deduced return type is a value, so the id is copied out before
    // the temporary tokenizer is destroyed.
    auto unk_id_of = [&](ModelType type) {
        model.model_type = type;
        return runtime_of(model).tables().unk_id;
    };
    EXPECT_EQ(unk_id_of(ModelType::WordPiece), std::nullopt);
    EXPECT_EQ(unk_id_of(ModelType::Unigram), std::nullopt);
    model.vocab.assign("<unk>", 4);
    EXPECT_EQ(unk_id_of(ModelType::WordPiece), 4u);
    EXPECT_EQ(unk_id_of(ModelType::Unigram), 4u);
    model.vocab.assign("[UNK]", 9);
    // With both texts present the types part ways: WordPiece moves to 9, while Unigram stays at 4.
    EXPECT_EQ(unk_id_of(ModelType::WordPiece), 9u);
    EXPECT_EQ(unk_id_of(ModelType::Unigram), 4u);
    EXPECT_EQ(unk_id_of(ModelType::BPE), std::nullopt);  // BPE has no unknown token
}

// The words of the text encoded one by one with the full model at hand: the unknown id
// looked up in the whole vocabulary map, the prefix state found from the trie.
Outcome encode_with_full_model(const TestTokenizer& tok, std::string_view text) {
    const bool unigram = tok.model.model_type == ModelType::Unigram;
    // Both lookups go to the map itself, independently of the id that the runtime tokenizer stored
    // when it was built.
    std::optional<uint32_t> unk_id = tok.model.vocab.find(unigram ? "<unk>" : "[UNK]");
    if (!unk_id) unk_id = tok.model.vocab.find(unigram ? "[UNK]" : "<unk>");
    UnigramScratch scratch;
    Outcome outcome;
    WhitespaceSplitter words(text);
    std::string_view word;
    while (words.next(word)) {
        std::optional<Error> failure =
            unigram ? encode_unigram_word(tok.trie, word, unk_id, scratch, outcome.ids)
                    : encode_wordpiece_word(tok.trie, word, unk_id,
                                            continuing_prefix_state(tok.trie), outcome.ids);
        // Ids of earlier words are dropped here, because a failing runtime call that began with an
        // empty list must leave it empty.
        if (failure) return {{}, failure->message};
    }
    return outcome;
}

// A WordPiece or Unigram tokenizer keeps no vocabulary map, only the trie and the unknown
// id: every text must still encode to the ids and messages that the whole model gives.
TEST(BuildRuntimeTokenizer, DroppingTheVocabularyMapChangesNoResult) {
    // The lists cover no unknown token, each of the two alone, and both together, so failures and
    // both fallbacks occur.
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

            // Built from the same model as the reference, so any difference comes from what the
            // runtime tokenizer keeps.
            SingleThreadTokenizer runtime = runtime_of(full.model);
            for (std::string_view text : texts) {
                const Outcome expected = encode_with_full_model(full, text);
                Ids got;
                const std::optional<Error> got_failure = runtime.encode(text, got);
                EXPECT_EQ(got, expected.ids) << text;
                EXPECT_EQ(got_failure ? std::optional<std::string>(got_failure->message) : std::nullopt,
                          expected.message)
                    << text;
            }
        }
    }
}

// BPE keeps the id of every vocabulary entry (by its number) and no trie; the other types
// keep a trie and no BPE tables.
TEST(BuildRuntimeTokenizer, EachTypeKeepsWhatItReads) {
    TokenizerModel model;
    model.model_type = ModelType::BPE;
    model.vocab.assign("a", 7);
    model.vocab.assign("b", 1);
    const SingleThreadTokenizer bpe = runtime_of(model);
    // "a" was assigned first, so its id 7 stands at place 0, although "b" has the smaller id.
    EXPECT_EQ(bpe.tables().merge_ranks.ids, (std::vector<uint32_t>{7, 1}));
    EXPECT_FALSE(bpe.tables().trie.has_value());
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram}) {
        model.model_type = type;
        const SingleThreadTokenizer other = runtime_of(model);
        EXPECT_TRUE(other.tables().trie.has_value());
        EXPECT_TRUE(other.tables().merge_ranks.ids.empty());
    }
}

TEST(EncodeText, NoWordsGiveNoIds) {
    for (ModelType type : {ModelType::WordPiece, ModelType::Unigram, ModelType::BPE}) {
        const TestTokenizer tok = make_tokenizer(type, {"a"});
        // The last text mixes ASCII whitespace with the ideographic space U+3000 and the no-break
        // space U+00A0.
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
    // "x" is in neither vocabulary, so it takes the unknown id: `[UNK]` at place 2 here, `<unk>`
    // at place 1 for Unigram below.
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
        // "a" and "ab" encode before "abx" fails on its "x", so ids already gathered in this call
        // must be taken back, leaving only the caller's 7.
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
    // The largest 32-bit value is an ordinary id, and must not be taken for a mark of a missing
    // entry.
    model.vocab.assign("z", 0xFFFFFFFFu);
    SingleThreadTokenizer runtime(build_runtime_tokenizer(std::move(model)));
    Ids ids;
    EXPECT_FALSE(runtime.encode("z z", ids));
    EXPECT_EQ(ids, (Ids{0xFFFFFFFFu, 0xFFFFFFFFu}));
}

}  // namespace
}  // namespace quillmere
