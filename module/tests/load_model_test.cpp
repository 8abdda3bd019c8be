// Loading a definition file: reading by path, the order of the five messages, assembly of
// each model type, and the real definitions in the shared fixtures.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "load_model.h"
#include "scratch_dir.h"

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A fresh directory for the test's files, removed afterwards.
class LoadModel : public ::testing::Test {
protected:
    // The stream is a temporary, so the file is flushed and closed before the path is returned and
    // a load can follow at once. Binary mode keeps the bytes exactly as given. Calls that leave
    // out the name overwrite the same definition.json, so one test holds at most one such file at
    // a time.
    std::string write(std::string_view content, std::string_view name = "definition.json") {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // Must stay declared before dir_, which is initialised from it; members are built in
    // declaration order.
    testing_support::ScratchDir scratch_{"quillmere-load"};
    const fs::path dir_ = scratch_.path();
};

// Success maps to the empty string, so a table row with an empty message means the definition must
// load.
std::string message_of(const Result<TokenizerModel>& loaded) { return loaded.ok() ? "" : loaded.error().message; }

// Copies both halves of each rule into strings of their own, so a whole merge list compares with a
// literal one in a single check. Ranks are left out and need their own check.
std::vector<std::pair<std::string, std::string>> rule_parts(const TokenizerModel& model) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (const MergeRule& rule : model.merges) parts.emplace_back(rule.first, rule.second);
    return parts;
}

TEST_F(LoadModel, UnreadablePathsFailNamingThePathAsPassed) {
    // A loadable file has to exist here: the last two paths of the list are built from its name
    // and would succeed if the path were cut or tidied up on the way to the system.
    const std::string real = write(R"({"model": {"type": "WordPiece", "vocab": {}}})");
    fs::create_directory(dir_ / "folder");
    // The s suffix on the NUL entry matters: as a plain literal the text would end at the NUL,
    // nothing would be appended, and the entry would be the real path, which loads.
    std::vector<std::string> paths = {
        (dir_ / "missing.json").string(),
        (dir_ / "folder").string(),
        (dir_ / "folder/").string(),
        "",
        ".",
        "quillmere-surely-missing.json",
        real + "\0.ignored"s,  // a NUL must not shorten the path to the real file
        real + "/",            // a file is not a directory
    };
    // Opens, then fails to read: address 0 of the process is not mapped.
    if (fs::exists("/proc/self/mem")) paths.push_back("/proc/self/mem");
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const Result<TokenizerModel> loaded = load_model(path);
        ASSERT_FALSE(loaded.ok());
        // The comparison covers the full string length, so for the NUL entry the message must also
        // carry the bytes after the NUL.
        EXPECT_EQ(loaded.error().message, "failed to read file `" + path + "`");
        // The message has a fixed wording; what went wrong underneath goes into the cause, whose
        // text is left open here and only has to be present.
        EXPECT_FALSE(loaded.error().cause.empty());
    }
}

#if !defined(_WIN32)  // permission bits and named pipes of POSIX systems
TEST_F(LoadModel, FileWithoutReadPermissionFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
    const std::string path = write(R"({"model": {"type": "WordPiece", "vocab": {}}})");
    // Deleting a file on POSIX depends on the permissions of its directory, so the scratch
    // directory can still be emptied afterwards.
    fs::permissions(path, fs::perms::none);
    EXPECT_EQ(message_of(load_model(path)), "failed to read file `" + path + "`");
}

TEST_F(LoadModel, FileOfUnknownSizeIsReadWhole) {
    // A pipe announces no size; its content arrives in pieces.
    const std::string path = (dir_ / "pipe").string();
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    std::string definition = R"({"model": {"type": "WordPiece", "vocab": {"a": 0)";
    // With "a" as id 0, the loop adds t1 to t19999 and makes 20000 entries. The text comes to more
    // than 300,000 bytes, well above the usual 64 KiB capacity of a Linux pipe, so a single read
    // cannot deliver it all.
    for (int i = 1; i < 20000; ++i) definition += ", \"t" + std::to_string(i) + "\": " + std::to_string(i);
    definition += "}}}";
    // Opening a pipe for writing blocks until somebody opens it for reading, so the writer needs
    // its own thread. It uses path and definition by reference; both outlive it because of the
    // join below.
    std::thread writer([&] { std::ofstream(path, std::ios::binary) << definition; });
    const Result<TokenizerModel> loaded = load_model(path);
    // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
    // still joinable terminates the process.
    writer.join();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    EXPECT_EQ(loaded.value().vocab.size(), 20000u);
    EXPECT_EQ(loaded.value().vocab.find("t19999"), 19999u);
}
#endif

// The rows fix this order: UTF-8 validity of the whole content, then parsing, then the model type,
// then the Unigram scores. A row with faults at two stages expects the message of the earlier
// stage. For example, the id -1 followed by a stray \xF5 byte gives the UTF-8 message, though the
// parser would meet the -1 first.
TEST_F(LoadModel, EachFileAndItsBytesGiveTheFirstMessageInCheckOrder) {
    const std::string PARSE = "parse tokenizers.json";
    const std::string UTF8 = "vocab file is not valid UTF-8";
    const struct {
        std::string content;
        std::string message;  // empty: loads
    } cases[] = {
        {"\xE9", UTF8},
        {R"({"model": {"type": "WordPiece", "vocab": {"caf)" "\xE9" R"(": 0}}})", UTF8},
        {"{\"model\": \xC0\xAF}", UTF8},                             // invalid UTF-8 wins over bad syntax
        {R"({"model": {"type": "WordPiece", "vocab": {}}} )" "\xED\xA0\x80", UTF8},
        // Parsing stops at its first problem; a bad byte after it still gives the UTF-8 message.
        {"{\"model\": x \"\xE9\"}", UTF8},
        {R"({"model": {"type": "WordPiece", "vocab": {"a": -1}}, "x": ")" "\xF5" "\"}", UTF8},
        {R"({"model": {"type": "WordPiece", "vocab": {}}} {"x": ")" "\xC3\xA9\xC3" "\"}", UTF8},
        {R"({"model": {"type": "WordPiece", "vocab": {}}} {"x": ")" "\xC3\xA9" "\"}", PARSE},
        {"", PARSE},
        {"\xEF\xBB\xBF" R"({"model": {"type": "WordPiece", "vocab": {}}})", PARSE},
        {R"({"model": {"type": "WordPiece", "vocab": {}}} {})", PARSE},
        {R"({"model": {"type": "bpe", "vocab": {"a": 1.0}}})", PARSE},  // parse errors win over the type
        {R"({"model": {"type": "Bpe", "vocab": {}, "merges": [1]}})", PARSE},
        {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": [1]}})", PARSE},
        {R"({"model": {"type": "bpe", "vocab": {}}})", "unsupported model type: bpe"},
        {R"({"model": {"type": "Bpe", "vocab": {}}})", "unsupported model type: Bpe"},
        {R"({"model": {"type": "BPE ", "vocab": {}}})", "unsupported model type: BPE "},
        {R"({"model": {"type": "", "vocab": {}}})", "unsupported model type: "},
        {R"({"model": {"type": "wordpiece", "vocab": {}}})", "unsupported model type: wordpiece"},
        {R"({"model": {"type": "\u00e9", "vocab": {}}})", "unsupported model type: \xC3\xA9"},
        // The type is checked before the scores are.
        {R"({"model": {"type": "unigram", "vocab": {}, "vocab_scores": [["x", 1]]}})", "unsupported model type: unigram"},
        {R"({"model": {"type": "Unigram", "vocab": {"a": 0}, "vocab_scores": [["a", -1], ["x", -2], ["y", -3]]}})",
         "unigram score token `x` missing from vocab table"},
        {R"({"model": {"type": "Unigram", "vocab": {}, "vocab_scores": [["\u00e9t\u00e9", -2]]}})",
         "unigram score token `\xC3\xA9t\xC3\xA9` missing from vocab table"},
        {R"({"model": {"type": "Unigram", "vocab": {"A": 0}, "vocab_scores": [["a", -2]]}})",
         "unigram score token `a` missing from vocab table"},
        {R"({"model": {"type": "Unigram", "vocab": {}, "vocab_scores": [["", -2]]}})",
         "unigram score token `` missing from vocab table"},
        {R"({"model": {"type": "Unigram", "vocab": {"": 0}, "vocab_scores": [["", -2]]}})", ""},
        {R"({"model": {"type": "Unigram", "vocab": {}, "vocab_scores": []}})", ""},
        {R"({"model": {"type": "Unigram", "vocab": {}, "vocab_scores": null}})", ""},
        {R"({"model": {"type": "Unigram", "vocab": {}}})", ""},
        // Scores are checked for Unigram only; merges are read for every type but used by BPE.
        {R"({"model": {"type": "WordPiece", "vocab": {}, "merges": ["a b"], "vocab_scores": [["zz", 1]]}})", ""},
        {R"({"model": {"type": "BPE", "vocab": {}, "vocab_scores": [["zz", 1]]}})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(message_of(load_model(write(c.content))), c.message);
        // Both entry points must agree on each row, so a check added to only one of them shows up
        // here.
        EXPECT_EQ(message_of(load_model_from_bytes(c.content)), c.message);  // the same bytes in memory
    }
}

// A string merge is cut at its first space and the remainder stays whole: "a b c" becomes "a" and
// "b c". Without a space the second half is empty, and a tab does not count as one. A pair is
// taken as it stands, spaces included, so ["a b", "c d"] is not cut again.
TEST(AssembleModel, BpeMergesSplitAtTheFirstSpaceWithRanksInFileOrder) {
    Result<HfJson> parsed = parse_definition(
        R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b", ["a", "b"], "a b",)"
        R"( "a b c", "ab", ["a b", "c d"], "x\ty", " a", "a ", "", ["", ""], "\u00e9 \ud83d\ude00", "zz yy"]}})");
    ASSERT_TRUE(parsed.ok());
    // Assembly takes over the parsed model by move, so parsed must not be read after this call.
    Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
    ASSERT_TRUE(assembled.ok());
    const TokenizerModel& model = assembled.value();
    EXPECT_EQ(model.model_type, ModelType::BPE);
    EXPECT_EQ(rule_parts(model), (std::vector<std::pair<std::string, std::string>>{
                                     {"a", "b"},
                                     {"a", "b"},
                                     {"a", "b"},
                                     {"a", "b c"},
                                     {"ab", ""},
                                     {"a b", "c d"},
                                     {"x\ty", ""},
                                     {"", "a"},
                                     {"a", ""},
                                     {"", ""},
                                     {"", ""},
                                     {"\xC3\xA9", "\xF0\x9F\x98\x80"},
                                     {"zz", "yy"},
                                 }));
    // Duplicates are neither dropped nor merged: the three equal a and b rules at the start hold
    // ranks 0, 1 and 2, and the thirteen entries run up to rank 12.
    for (uint32_t i = 0; i < model.merges.size(); ++i) EXPECT_EQ(model.merges[i].rank, i);
    EXPECT_TRUE(model.scores.empty());
}

TEST(AssembleModel, EachTypeKeepsOnlyItsOwnTables) {
    // Every type gets the same fields, so any difference between the assembled models comes from
    // the type alone. Token "b" is scored twice, and its id is the largest 32-bit value.
    const std::string fields =
        R"("vocab": {"a": 0, "b": 4294967295}, "merges": ["a b"], "vocab_scores": [["b", -2.5], ["a", 1], ["b", 3]])";
    for (const char* type : {"BPE", "WordPiece", "Unigram"}) {
        SCOPED_TRACE(type);
        Result<HfJson> parsed = parse_definition(R"({"model": {"type": ")" + std::string(type) + "\", " + fields +
                                                 R"(, "continuing_subword_prefix": ""}})");
        ASSERT_TRUE(parsed.ok());
        Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
        ASSERT_TRUE(assembled.ok());
        const TokenizerModel& model = assembled.value();
        EXPECT_EQ(model.vocab.size(), 2u);
        // The largest id is an ordinary one and must not be mistaken for a sign that the token is
        // missing.
        EXPECT_EQ(model.vocab.find("b"), 4294967295u);
        // A prefix given as "" counts as present and empty, unlike a prefix that is left out,
        // which tests false in AbsentOrNullTablesGiveEmptyOnes.
        EXPECT_EQ(model.continuing_subword_prefix, "");
        // type is a plain char pointer; the s suffix makes this compare text instead of addresses.
        EXPECT_EQ(model.merges.size(), type == "BPE"s ? 1u : 0u);
        if (type == "Unigram"s) {
            // Both scores of "b" are kept, in file order: -2.5 comes first and 3 last, with "a"
            // between them.
            ASSERT_EQ(model.scores.size(), 3u);
            EXPECT_EQ(model.model_type, ModelType::Unigram);
            EXPECT_EQ(model.scores[0].token, "b");
            EXPECT_EQ(model.scores[0].score, -2.5f);
            EXPECT_EQ(model.scores[2].score, 3.0f);
        } else {
            EXPECT_TRUE(model.scores.empty());
        }
    }
}

// Texts this short usually sit inside the std::string object itself, so their characters change
// address when the string moves. A rule that refers to its text by address would be left dangling
// if the text were held that way.
TEST(AssembleModel, MergeTextsStayValidWhenTheModelMoves) {
    Result<HfJson> parsed =
        parse_definition(R"({"model": {"type": "BPE", "vocab": {}, "merges": ["hello world", ["x y", "z"]]}})");
    ASSERT_TRUE(parsed.ok());
    Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
    ASSERT_TRUE(assembled.ok());
    std::vector<TokenizerModel> models;
    models.push_back(std::move(assembled.value()));
    for (int i = 0; i < 8; ++i) models.emplace_back();  // reallocates: the models move
    EXPECT_EQ(rule_parts(models[0]),
              (std::vector<std::pair<std::string, std::string>>{{"hello", "world"}, {"x y", "z"}}));
}

TEST(AssembleModel, AbsentOrNullTablesGiveEmptyOnes) {
    for (const char* model_json : {R"({"type": "BPE", "vocab": {}})", R"({"type": "BPE", "vocab": {}, "merges": null})",
                                   R"({"type": "Unigram", "vocab": {}, "vocab_scores": null})"}) {
        SCOPED_TRACE(model_json);
        Result<HfJson> parsed = parse_definition(R"({"model": )" + std::string(model_json) + "}");
        ASSERT_TRUE(parsed.ok());
        Result<TokenizerModel> assembled = assemble_model(std::move(parsed.value().model));
        ASSERT_TRUE(assembled.ok());
        EXPECT_TRUE(assembled.value().merges.empty());
        EXPECT_TRUE(assembled.value().scores.empty());
        // Tests for presence, not for emptiness: with no prefix in the definition the field has no
        // value at all.
        EXPECT_FALSE(assembled.value().continuing_subword_prefix);
    }
}

// The real definitions in the shared fixtures: they load, with spot checks of what they hold.
class SharedFixtures : public ::testing::Test {
protected:
    static fs::path fixture(std::string_view name) { return fs::path(QUILLMERE_SHARED_DIR) / "fixtures" / name; }

    // Times the load and prints the figure without checking it, so a slow machine cannot fail a
    // test. A failed load is reported here, and the caller goes on with an empty model.
    TokenizerModel load(std::string_view name) {
        const fs::path path = fixture(name);
        const auto start = std::chrono::steady_clock::now();
        Result<TokenizerModel> loaded = load_model(path.string());
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        std::cout << "[ load     ] " << name << ": " << took.count() << " ms\n";
        // EXPECT is needed because ASSERT cannot be used in a function that returns a value. The
        // streamed error is evaluated only when the check fails, so error() is not called on a
        // loaded result.
        EXPECT_TRUE(loaded.ok()) << loaded.error().message << ": " << loaded.error().cause;
        return loaded.ok() ? std::move(loaded.value()) : TokenizerModel{};
    }

    void SetUp() override {
        // An empty name yields the fixtures directory itself. A skip in SetUp keeps the test body
        // from running; if the directory exists but one file is missing, the load fails and so
        // does the test.
        if (!fs::exists(fixture(""))) {
            GTEST_SKIP() << fixture("") << " is absent (the shared fixtures live beside the repository)";
        }
    }
};

TEST_F(SharedFixtures, WordPiece30k) {
    const TokenizerModel model = load("wordpiece-30k.json");
    EXPECT_EQ(model.model_type, ModelType::WordPiece);
    EXPECT_EQ(model.vocab.size(), 30522u);
    EXPECT_EQ(model.vocab.find("[UNK]"), 100u);
    // The empty string is a real key in this vocabulary, with an id of its own.
    EXPECT_EQ(model.vocab.find(""), 1u);
    EXPECT_EQ(model.vocab.find("##\xEF\xBD\x9E"), 30521u);  // "##～"
    EXPECT_EQ(model.continuing_subword_prefix, "##");
    EXPECT_TRUE(model.merges.empty());
}

TEST_F(SharedFixtures, Unigram16k) {
    const TokenizerModel model = load("unigram-16k.json");
    EXPECT_EQ(model.model_type, ModelType::Unigram);
    EXPECT_EQ(model.vocab.size(), 15998u);
    EXPECT_EQ(model.vocab.find("<unk>"), 0u);
    // One score fewer than there are vocabulary entries: each scored token must be in the
    // vocabulary, but a token without a score is accepted.
    ASSERT_EQ(model.scores.size(), 15997u);
    EXPECT_EQ(model.scores.front().token, "s");
    // An exact comparison, so the score read from the file must round to the same float as the
    // literal.
    EXPECT_EQ(model.scores.front().score, -3.45441f);
    EXPECT_EQ(model.scores.back().score, -15.1966f);
}

TEST_F(SharedFixtures, Bpe32kWithStringMerges) {
    const TokenizerModel model = load("bpe-32k.json");
    EXPECT_EQ(model.model_type, ModelType::BPE);
    EXPECT_EQ(model.vocab.size(), 32000u);
    EXPECT_EQ(model.vocab.find("<unk>"), 0u);
    // Has to be an ASSERT, since front() and back() below are undefined on an empty list.
    ASSERT_EQ(model.merges.size(), 58980u);
    const std::string marker = "\xE2\x96\x81";  // U+2581
    EXPECT_EQ(model.merges.front().first, marker);
    EXPECT_EQ(model.merges.front().second, "t");
    const MergeRule& last = model.merges.back();  // "▁ ▁▁▁▁▁▁▁▁▁▁"
    EXPECT_EQ(last.first, marker);
    std::string ten_markers;
    for (int i = 0; i < 10; ++i) ten_markers += marker;
    // The text after the first space stays in one piece, here ten markers of three bytes each.
    EXPECT_EQ(last.second, ten_markers);
    EXPECT_EQ(last.rank, 58979u);
}

TEST_F(SharedFixtures, Bpe152kWithPairMerges) {
    const TokenizerModel model = load("bpe-152k.json");
    EXPECT_EQ(model.model_type, ModelType::BPE);
    EXPECT_EQ(model.vocab.size(), 151643u);
    ASSERT_EQ(model.merges.size(), 151387u);
    // Token texts are matched by their UTF-8 bytes, with the first character stored as the two
    // bytes C4 A0.
    EXPECT_EQ(model.vocab.find("\xC4\xA0the"), 279u);  // "Ġthe"
    const MergeRule& last = model.merges.back();
    EXPECT_EQ(last.first, "\xC3\xA2\xC2\xBD");  // "â½"
    EXPECT_EQ(last.second, "\xC4\xB9");          // "Ĺ"
    // Ranks count from zero, so the last of 151387 merges has rank 151386, just as for merges
    // given as strings.
    EXPECT_EQ(last.rank, 151386u);
}

}  // namespace
}  // namespace quillmere
