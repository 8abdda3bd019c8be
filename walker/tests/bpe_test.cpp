// BPE through the runtime tokenizer, word by word (the word cache bypassed, so that every
// word is merged), against the literal string-based reference.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bpe.h"
#include "bpe_test_model.h"
#include "merge_ranks.h"
#include "reference_bpe.h"
#include "runtime_tokenizer.h"
#include "test_models.h"

namespace quillmere {
namespace {

using testing::ReferenceOutcome;
using testing::Rules;
using testing::TestModel;

// Every text a case can produce, with an id that is not its position.
std::map<std::string, uint32_t> vocab_of(const std::vector<std::string>& texts) {
    std::map<std::string, uint32_t> vocab;
    for (size_t i = 0; i < texts.size(); ++i) vocab[texts[i]] = uint32_t(100 + 3 * i);
    return vocab;
}

using WordCacheUse = RuntimeTokenizer::WordCacheUse;

// The word's outcome from a tokenizer that has encoded other words before.
ReferenceOutcome encode_word(SingleThreadTokenizer& tokenizer, const std::string& word) {
    ReferenceOutcome outcome;
    outcome.ids = {7};  // ids already gathered from earlier words stay in front
    if (auto error = tokenizer.encode(word, outcome.ids, WordCacheUse::BYPASS)) {
        EXPECT_EQ(outcome.ids, std::vector<uint32_t>{7}) << "ids changed on failure";
        outcome.error = error->message;
    }
    outcome.ids.erase(outcome.ids.begin());
    return outcome;
}

ReferenceOutcome encode(const TestModel& test, const std::string& word) {
    SingleThreadTokenizer tokenizer = testing::runtime_of(test.model);
    return encode_word(tokenizer, word);
}

struct SymbolCase {
    const char* name;
    Rules rules;
    std::vector<std::string> vocab;
    std::string word;
    std::vector<std::string> symbols;
};

TEST(EncodeBpeWord, WordsEndAsTheseSymbols) {
    const std::vector<std::string> a_runs = {"a", "aa", "aaa", "aaaa"};
    const std::vector<SymbolCase> cases = {
        {"single character", {}, {"a"}, "a", {"a"}},
        {"no merges", {}, {"a", "b", "c"}, "abc", {"a", "b", "c"}},
        {"earlier rule wins", {{"b", "c"}, {"a", "b"}}, {"a", "bc", "ab", "c"}, "abc", {"a", "bc"}},
        {"earlier rule wins, other order", {{"a", "b"}, {"b", "c"}}, {"ab", "c", "a", "bc"}, "abc", {"ab", "c"}},
        {"repeated pair keeps its last rank", {{"a", "b"}, {"b", "c"}, {"a", "b"}}, {"a", "bc", "ab", "c"}, "abc", {"a", "bc"}},
        {"chained merges", {{"a", "a"}, {"aa", "aa"}}, a_runs, "aaaa", {"aaaa"}},
        {"merged regardless of the vocabulary", {{"a", "a"}, {"aa", "aa"}}, {"a", "aaaa"}, "aaaa", {"aaaa"}},
        {"replaced entry", {{"b", "c"}, {"a", "b"}, {"a", "bc"}}, {"a", "b", "c", "abc"}, "abc", {"abc"}},
        {"ties: aaa", {{"a", "a"}}, a_runs, "aaa", {"aa", "a"}},
        {"ties: aaaaa", {{"a", "a"}}, a_runs, "aaaaa", {"aa", "a", "aa"}},
        {"ties: aaaaaa", {{"a", "a"}}, a_runs, "aaaaaa", {"aa", "aa", "aa"}},
        {"ties: aaaaaaa", {{"a", "a"}}, a_runs, "aaaaaaa", {"aa", "a", "aa", "aa"}},
        {"equal pairs apart both merge", {{"a", "b"}}, {"ab", "x"}, "abxab", {"ab", "x", "ab"}},
        {"equal pairs apart, then what they join", {{"a", "b"}, {"x", "ab"}, {"ab", "xab"}},
         {"ab", "x", "xab", "abxab"}, "abxab", {"abxab"}},
        {"equal pairs whose merges meet", {{"a", "b"}, {"ab", "ab"}}, {"ab", "abab"}, "abab", {"abab"}},
        {"characters outside the BMP are one symbol", {{"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"}},
         {"\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", "x"},
         "x\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", {"x", "\xF0\x9D\x84\x9E\xF0\x9D\x84\x9E", "\xF0\x9D\x84\x9E"}},
        {"two-byte characters", {{"\xC3\xA9", "t"}}, {"\xC3\xA9t", "\xC3\xA9"}, "\xC3\xA9t\xC3\xA9", {"\xC3\xA9t", "\xC3\xA9"}},
        {"part outside the vocabulary", {{"x", "y"}, {"xy", "z"}}, {"x", "y", "z", "xyz"}, "xyz", {"xyz"}},
        {"one-character part outside the vocabulary", {{"q", "a"}}, {"qa", "a"}, "aqa", {"a", "qa"}},
        {"parts that no word holds", {{"a b", ""}, {"", "a"}, {"a", "b"}}, {"ab"}, "ab", {"ab"}},
    };
    for (const SymbolCase& c : cases) {
        const std::map<std::string, uint32_t> vocab = vocab_of(c.vocab);
        std::vector<uint32_t> want;
        for (const std::string& symbol : c.symbols) want.push_back(vocab.at(symbol));
        const ReferenceOutcome got = encode(TestModel(c.rules, vocab), c.word);
        EXPECT_EQ(got.error, "") << c.name;
        EXPECT_EQ(got.ids, want) << c.name;
    }
}

struct FailureCase {
    const char* name;
    Rules rules;
    std::vector<std::string> vocab;
    std::string word;
    std::string message;
};

TEST(EncodeBpeWord, FailuresNameTheSymbol) {
    const std::vector<FailureCase> cases = {
        {"one character", {}, {"a"}, "z", "unknown token: z"},
        {"one character outside ASCII", {}, {"a"}, "\xC3\xA9", "unknown token: \xC3\xA9"},
        {"one character that is a rule part", {{"q", "a"}}, {"qa", "a"}, "q", "unknown token: q"},
        {"unmerged character", {}, {"a", "b"}, "azb", "merged token not in vocab: z"},
        {"leftmost missing symbol", {}, {"a"}, "ayaz", "merged token not in vocab: y"},
        {"rule part left unmerged", {{"q", "a"}}, {"qa", "a"}, "aq", "merged token not in vocab: q"},
        {"joined text outside the vocabulary", {{"a", "b"}}, {"a", "b"}, "ab", "merged token not in vocab: ab"},
        {"joined text that is a later part", {{"a", "b"}, {"ab", "c"}}, {"a", "b", "c", "d"}, "abdab",
         "merged token not in vocab: ab"},
        {"whole merged word", {{"a", "a"}, {"aa", "aa"}}, {"a"}, "aaaa", "merged token not in vocab: aaaa"},
    };
    for (const FailureCase& c : cases) {
        const ReferenceOutcome got = encode(TestModel(c.rules, vocab_of(c.vocab)), c.word);
        EXPECT_EQ(got.error, c.message) << c.name;
    }
}

TEST(EncodeBpeWord, SharedAndLargestIdsPassThrough) {
    const TestModel test({{"a", "b"}}, {{"ab", 4294967295u}, {"c", 4294967295u}, {"a", 0}});
    EXPECT_EQ(encode(test, "abcab").ids, (std::vector<uint32_t>{4294967295u, 4294967295u, 4294967295u}));
}

TEST(EncodeBpeWord, ScratchCarriesNothingBetweenWords) {
    const TestModel test({{"a", "a"}}, vocab_of({"a", "aa", "b"}));
    SingleThreadTokenizer tokenizer = testing::runtime_of(test.model);
    std::vector<uint32_t> ids;
    for (const char* word : {"aaaaaaa", "b", "aaa", "ab", "aaaaa"}) {
        ASSERT_FALSE(tokenizer.encode(word, ids, WordCacheUse::BYPASS));
    }
    // aa a aa aa | b | aa a | a b | aa a aa
    EXPECT_EQ(ids, (std::vector<uint32_t>{103, 100, 103, 103, 106, 103, 100, 100, 106, 103, 100, 103}));
}

TEST(EncodeBpeWord, LongWordMatchesStringReference) {
    const Rules rules = {{"a", "a"}, {"aa", "aa"}, {"b", "a"}, {"aaaa", "aaaa"}};
    const std::map<std::string, uint32_t> vocab = vocab_of({"a", "b", "aa", "ba", "aaaa", "aaaaaaaa"});
    std::string word;
    std::mt19937 random(5);
    while (word.size() < 4000) word += random() % 50 == 0 ? 'b' : 'a';
    const ReferenceOutcome got = encode(TestModel(rules, vocab), word);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got, testing::reference_encode(word, testing::reference_ranks(rules), vocab));
}

// Words are valid UTF-8, but whatever the bytes, a lead byte's announced length is cut at
// the word's end and a stray byte is a character of its own.
TEST(EncodeBpeWord, BytesThatAreNotUtf8StayInsideTheWord) {
    const std::map<std::string, uint32_t> vocab = vocab_of({"a", "\x80\xF0\x9D", "\xF0\x9D", "\xFF"});
    const TestModel test({{"\x80", "\xF0\x9D"}}, vocab);
    EXPECT_EQ(encode(test, "a\xF0\x9D").ids, (std::vector<uint32_t>{vocab.at("a"), vocab.at("\xF0\x9D")}));
    EXPECT_EQ(encode(test, "\xFF\x80\xF0\x9D").ids,
              (std::vector<uint32_t>{vocab.at("\xFF"), vocab.at("\x80\xF0\x9D")}));
    std::mt19937 random(9);
    SingleThreadTokenizer tokenizer = testing::runtime_of(test.model);
    for (int round = 0; round < 2000; ++round) {
        std::string word(1 + random() % (round % 2 == 0 ? 9 : 90), '\0');
        for (char& byte : word) byte = char(0x7F + random() % 0x81);
        std::vector<uint32_t> ids;
        (void)tokenizer.encode(word, ids, WordCacheUse::BYPASS);  // must not crash
    }
}

TEST(BuildMergeRanks, OtherModelTypesGetAnEmptyTable) {
    TestModel test({{"a", "b"}}, vocab_of({"a", "b"}));
    test.model.model_type = ModelType::WordPiece;
    const MergeRanks ranks = build_merge_ranks(test.model);
    EXPECT_EQ(ranks.pairs.size(), 0u);
    EXPECT_EQ(ranks.vocab_size, 0u);
    EXPECT_TRUE(ranks.ids.empty());
    EXPECT_TRUE(ranks.ascii_pairs.empty());
}

// Random small BPE models over a few characters: few letters make long runs of equal-rank
// pairs, where the heap's tie order and the push order decide. Parts outside the
// vocabulary, repeated pairs and joined texts missing from it all occur.
class RandomModels {
public:
    RandomModels(std::vector<std::string> characters, unsigned seed)
        : characters_(std::move(characters)), random_(seed) {}

    // Starts a round: a fresh alphabet of one to all of the characters.
    void next_alphabet() {
        alphabet_.assign(characters_.begin(),
                         characters_.begin() + 1 + random_() % characters_.size());
    }

    std::string text(size_t max_chars) {
        std::string text;
        const size_t chars = 1 + random_() % max_chars;
        for (size_t c = 0; c < chars; ++c) text += alphabet_[random_() % alphabet_.size()];
        return text;
    }

    Rules rules(size_t max_rules, size_t max_part_chars) {
        Rules rules;
        const size_t rule_count = random_() % max_rules;
        for (size_t r = 0; r < rule_count; ++r) {
            if (!rules.empty() && random_() % 5 == 0) rules.push_back(rules[random_() % rules.size()]);
            else rules.emplace_back(text(max_part_chars), text(max_part_chars));
        }
        return rules;
    }

    std::map<std::string, uint32_t> vocab(const Rules& rules) {
        std::map<std::string, uint32_t> vocab;
        for (const std::string& ch : characters_) {
            if (random_() % 8 != 0) vocab[ch] = uint32_t(random_() % 1000);
        }
        for (const auto& [first, second] : rules) {
            if (random_() % 3 != 0) vocab[first + second] = uint32_t(random_() % 1000);
        }
        return vocab;
    }

private:
    std::vector<std::string> characters_;
    std::mt19937 random_;
    std::vector<std::string> alphabet_;
};

// Random small rule lists and words against the string-based reference, with characters
// of one, two and four bytes.
TEST(EncodeBpeWord, MatchesStringReferenceOnRandomModels) {
    RandomModels models({"a", "b", "\xC3\xA9", "\xF0\x9D\x84\x9E"}, 2024);
    for (int round = 0; round < 3000; ++round) {
        models.next_alphabet();
        const Rules rules = models.rules(10, 2);
        const std::map<std::string, uint32_t> vocab = models.vocab(rules);
        SingleThreadTokenizer tokenizer = testing::runtime_of(TestModel(rules, vocab).model);
        const testing::ReferenceRanks reference_ranks = testing::reference_ranks(rules);
        for (int w = 0; w < 10; ++w) {
            const std::string word = models.text(16);
            ASSERT_EQ(encode_word(tokenizer, word), testing::reference_encode(word, reference_ranks, vocab))
                << "round " << round << " word " << word;
        }
    }
}

// Words of every length, up to well past the short-word limit, where merging takes other
// arrays: longer rule parts, more characters (a stray byte among them, and characters cut
// at the word's end), words made of a repeated half (so that equal ranks meet often) and
// all-ASCII words, which start from the table of ASCII pairs.
TEST(EncodeBpeWord, MatchesStringReferenceOnShortAndLongWords) {
    RandomModels models({"a", "b", "c", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9D\x84\x9E", "\xFF"}, 77);
    for (int round = 0; round < 1500; ++round) {
        models.next_alphabet();
        const Rules rules = models.rules(24, 3);
        const std::map<std::string, uint32_t> vocab = models.vocab(rules);
        const TestModel test(rules, vocab);
        SingleThreadTokenizer tokenizer = testing::runtime_of(test.model);
        const testing::ReferenceRanks reference_ranks = testing::reference_ranks(rules);
        for (int w = 0; w < 20; ++w) {
            std::string word = models.text(w % 4 == 0 ? 150 : w % 2 == 0 ? 70 : 16);
            if (w % 5 == 0) word = word.substr(0, 1 + word.size() / 3) + word.substr(0, 1 + word.size() / 3);
            if (word.size() > 2 * SHORT_BPE_WORD_BYTES + 20) word.resize(2 * SHORT_BPE_WORD_BYTES + 20);
            ASSERT_EQ(encode_word(tokenizer, word), testing::reference_encode(word, reference_ranks, vocab))
                << "round " << round << " word " << word;
        }
    }
}

}  // namespace
}  // namespace quillmere
