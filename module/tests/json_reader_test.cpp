// The definition reader: JSON syntax, records in both forms, ids, merge items, scores, and
// inputs that must fail cleanly (deep nesting, truncation).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "json_reader.h"

namespace quillmere {
namespace {

using namespace std::string_literals;

// The message that failed parses must carry whatever went wrong; the details belong in the cause.
constexpr const char* PARSE = "parse tokenizers.json";

// A document whose model is a BPE with vocab {"a": 0} and the given further members.
std::string model_with(std::string_view members) {
    // The text stays open after the vocab, so the final "}}" closes the model and the document.
    // For example, the members "x": 1 give {"model": {"type": "BPE", "vocab": {"a": 0}, "x": 1}}.
    // The members go in unchecked, which lets tests pass malformed ones.
    std::string text = R"({"model": {"type": "BPE", "vocab": {"a": 0})";
    if (!members.empty()) text.append(", ").append(members);
    return text + "}}";
}

// One input and whether parse_definition must accept it.
struct Case {
    std::string json;
    bool valid;
};

// Parses the cases one after another and goes on after a mismatch, since it uses EXPECT and not
// ASSERT. A rejected input must also carry the fixed message and a cause that gives a line, so a
// case marked false checks the form of the error too.
void expect_outcomes(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        // Names the input in a failure report. The nesting tests pass texts of a million bytes and
        // more, so a long one is cut to its first 200 bytes.
        SCOPED_TRACE(c.json.size() <= 200 ? c.json : c.json.substr(0, 200) + "...");
        const Result<HfJson> parsed = parse_definition(c.json);
        EXPECT_EQ(parsed.ok(), c.valid) << (parsed.ok() ? "" : parsed.error().cause);
        if (!parsed.ok()) {
            EXPECT_EQ(parsed.error().message, PARSE);
            EXPECT_NE(parsed.error().cause.find("line "), std::string::npos) << parsed.error().cause;
        }
    }
}

// Parses a text that is expected to be valid. On failure it records the error and returns an empty
// model, so the test goes on; callers that dereference merges or scores should assert first that
// they are set. Many callers pass a temporary string and read the model after it is gone, so the
// model may not point into the json it came from.
HfModel parse_model(std::string_view json) {
    Result<HfJson> parsed = parse_definition(json);
    EXPECT_TRUE(parsed.ok()) << json << "\n" << (parsed.ok() ? "" : parsed.error().cause);
    return parsed.ok() ? std::move(parsed.value().model) : HfModel{};
}

// Copies the entries out in the order the map lists them. Comparing the resulting vectors
// therefore checks the order as well as the texts and ids.
std::vector<std::pair<std::string, uint32_t>> vocab_entries(const VocabMap& vocab) {
    std::vector<std::pair<std::string, uint32_t>> entries;
    for (const VocabMap::Entry& e : vocab.entries()) entries.emplace_back(vocab.text_of(e), e.id);
    return entries;
}

// Turns merge items into comparable pairs by cutting them out of the shared merge_text. A joined
// item is one slice of first_length bytes and gets "<joined>" as its second half; a pair's second
// text starts right where its first ends, with no separator. So ["a b", "c"] is stored as "a bc"
// with lengths 3 and 1. The model's merges must be set.
std::vector<std::pair<std::string, std::string>> merge_parts(const HfModel& model) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (const HfMergeItem& item : *model.merges) {
        const std::string_view first(model.merge_text.data() + item.offset, item.first_length);
        if (item.form == HfMergeItem::Form::Joined) {
            parts.emplace_back(first, "<joined>");
        } else {
            parts.emplace_back(first, std::string_view(model.merge_text.data() + item.offset + item.first_length,
                                                       item.second_length));
        }
    }
    return parts;
}

// `open` repeated `depth` times, then `core`, then `close` as often.
std::string nested(size_t depth, std::string_view open, std::string_view core, std::string_view close) {
    // Builds the text with one allocation, which matters at a depth of a million. For example,
    // depth 2 with "[", "1" and "]" gives [[1]].
    std::string text;
    text.reserve(depth * (open.size() + close.size()) + core.size());
    for (size_t i = 0; i < depth; ++i) text.append(open);
    text.append(core);
    for (size_t i = 0; i < depth; ++i) text.append(close);
    return text;
}

// Around the record, space, tab, carriage return and line feed are accepted; form feed, vertical
// tab, NUL and no-break space are not. The NUL case needs the s suffix, because a plain literal
// would end before the NUL and append nothing. Empty records of either form fail for want of a
// model.
TEST(DefinitionDocument, OnlyOneRecordSurroundedByJsonWhitespace) {
    const std::string doc = model_with("");
    expect_outcomes({
        {doc, true},
        {" \t\r\n" + doc + " \t\r\n", true},
        {"", false},
        {" \n ", false},
        {"\xEF\xBB\xBF" + doc, false},  // a byte order mark is not whitespace
        {doc + " " + doc, false},
        {doc + "{}", false},
        {doc + "x", false},
        {doc + "\f", false},
        {"\v" + doc, false},
        {"\xC2\xA0" + doc, false},  // no-break space
        {doc + "\0"s, false},
        {R"("model")", false},
        {"null", false},
        {"{}", false},
        {"[]", false},
    });
}

// The key "x" is no field of the model, so its value is dropped, yet it has to follow the JSON
// grammar in full. The last three cases leave skipped values and put a stray or missing comma into
// the model and the vocab themselves.
TEST(DefinitionDocument, SyntaxIsStrictInsideSkippedValues) {
    expect_outcomes({
        {model_with(R"("x": [1, -0, 0.5, -1.5e-3, 1E+2, 2e9, true, false, null, "s", {}, [], {"k": [{}]}])"), true},
        {model_with(R"("x": 123456789012345678901234567890e99999999999)"), true},  // any size when skipped
        {model_with(R"("x": -1e-99999)"), true},
        {model_with(R"("x": 01)"), false},
        {model_with(R"("x": 1.)"), false},
        {model_with(R"("x": .5)"), false},
        {model_with(R"("x": +1)"), false},
        {model_with(R"("x": 1e)"), false},
        {model_with(R"("x": 1e+)"), false},
        {model_with(R"("x": -)"), false},
        {model_with(R"("x": 0x10)"), false},
        {model_with(R"("x": NaN)"), false},
        {model_with(R"("x": Infinity)"), false},
        {model_with(R"("x": True)"), false},
        {model_with(R"("x": nul)"), false},
        {model_with(R"("x": 'a')"), false},
        {model_with(R"("x": [1,])"), false},
        {model_with(R"("x": [,1])"), false},
        {model_with(R"("x": [1 2])"), false},
        {model_with(R"("x": {"a" 1})"), false},
        {model_with(R"("x": {"a": 1,})"), false},
        {model_with(R"("x": {a: 1})"), false},
        {model_with(R"("x": {1: 1})"), false},
        {model_with(R"("x": [})"), false},
        {model_with(R"("x": {])"), false},
        {model_with(R"("x": /* comment */ 1)"), false},
        {model_with(R"("x")"), false},
        {model_with(R"("x": )"), false},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0},}})", false},
        {R"({"model": {"type": "BPE", "vocab": {"a": 0,}}})", false},
        {R"({"model": {"type": "BPE" "vocab": {}}})", false},
    });
}

TEST(DefinitionStrings, EscapesAndControlCharacters) {
    expect_outcomes({
        {model_with(R"("x": "\"\\\/\b\f\n\r\t\u0041\u00e9\uD83D\uDE00")"), true},
        {model_with("\"x\": \"\x7F\""), true},  // DEL is not a control character here
        {model_with(R"("x": "\x")"), false},
        {model_with(R"("x": "\'")"), false},
        {model_with(R"("x": "\u12")"), false},
        {model_with(R"("x": "\u12G4")"), false},
        {model_with(R"("x": "\U0041")"), false},
        {model_with(R"("x": "abc)"), false},
        {model_with(R"("x": "abc\)"), false},
        // Unescaped control characters are invalid in every string, skipped or not.
        {model_with("\"x\": \"a\tb\""), false},
        {model_with("\"x\": \"a\nb\""), false},
        {model_with("\"x\": \"a\x1F\""), false},
        {model_with("\"x\": \"a\0b\""s), false},
        {model_with("\"x\": {\"k\x01\": 1}"), false},
        {model_with("\"x\x01\": 1"), false},
        {"{\"model\": {\"type\": \"BPE\", \"vocab\": {\"a\x01\": 0}}}", false},
    });
}

// Half a surrogate pair has no UTF-8 form, so it fails wherever a string must be decoded: in a
// kept value, a vocab key, a merge text or a member name of the model. Strings within a skipped
// value, nested keys included, are checked for syntax without being decoded, so there it passes. A
// high half followed by anything but a low half is lone too, even if another escape follows.
TEST(DefinitionStrings, LoneSurrogatesOnlyInsideSkippedValues) {
    expect_outcomes({
        {model_with(R"("x": "\ud800")"), true},
        {model_with(R"("x": ["\udc00", {"\udfff": "\ud800\ud800"}])"), true},
        {model_with(R"("\ud800": 1)"), false},  // a skipped member's key is decoded to be compared
        {model_with(R"("continuing_subword_prefix": "\ud800")"), false},
        {model_with(R"("continuing_subword_prefix": "\udc00")"), false},
        {model_with(R"("continuing_subword_prefix": "\ud800\u0041")"), false},
        {model_with(R"("continuing_subword_prefix": "\ud800\n")"), false},
        {model_with(R"("continuing_subword_prefix": "\udc00\ud800")"), false},
        {model_with(R"("continuing_subword_prefix": "\ud800\ud800")"), false},
        {model_with(R"("merges": ["\ud800 b"])"), false},
        {R"({"model": {"type": "BPE", "vocab": {"\udbff": 0}}})", false},
        {R"({"model": {"type": "\ud83d", "vocab": {}}})", false},
    });
}

TEST(DefinitionStrings, DecodedTextsAreKept) {
    const HfModel model = parse_model(
        R"({"model": {"type": "B\u0050E", "vocab": {"\"\\\/\b\f\n\r\t": 0, "\u00e9\uD83D\uDE00\u20AC": 1, "": 2},)"
        R"( "continuing_subword_prefix": "\u0023#"}})");
    EXPECT_EQ(model.type, "BPE");
    EXPECT_EQ(vocab_entries(model.vocab),
              (std::vector<std::pair<std::string, uint32_t>>{
                  {"\"\\/\b\f\n\r\t", 0}, {"\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC", 1}, {"", 2}}));
    EXPECT_EQ(model.continuing_subword_prefix, "##");
}

TEST(DefinitionStrings, EscapesAndControlsAtEveryOffset) {
    // Strings scan eight bytes at a time: put the byte under test at every offset of a word.
    for (size_t before = 0; before < 20; ++before) {
        // The head moves the tested byte through offsets 0 to 19, more than two whole words, and
        // the tail varies how far behind it the closing quote stands.
        for (size_t after = 0; after < 12; ++after) {
            const std::string head(before, 'a');
            const std::string tail(after, 'b');
            SCOPED_TRACE(testing::Message() << before << " + " << after);
            // The first key is the head, a line feed, a quote and the tail; the second is the head
            // alone. The first is always longer by at least two bytes, so the two never collide,
            // even when the head is empty. Finding both ids shows that neither key was cut short
            // at the escape or ran on past its quote.
            const HfModel model = parse_model(R"({"model": {"type": "BPE", "vocab": {")" + head + R"(\n\")" + tail +
                                              R"(": 0, ")" + head + R"(": 1}}})");
            EXPECT_EQ(model.vocab.find(head + "\n\"" + tail), 0u);
            EXPECT_EQ(model.vocab.find(head), 1u);
            // The raw control byte has to be caught at each offset both in a skipped value and in
            // a vocab key that is kept.
            EXPECT_FALSE(parse_definition(model_with("\"x\": \"" + head + "\x01" + tail + "\"")).ok());
            EXPECT_FALSE(parse_definition(R"({"model": {"type": "BPE", "vocab": {")" + head + "\x1F" + tail +
                                          R"(": 0}}})")
                             .ok());
        }
    }
}

TEST(DefinitionStrings, BytesAboveAsciiAreCheckedToBeUtf8) {
    // A text that parses is UTF-8: string bytes are checked as they are read, wherever the
    // string stands, and a byte above 0x7F anywhere else is a syntax problem anyway.
    const std::string good[] = {"\xC3\xA9", "\xE2\x96\x81", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"};
    // In order: a three-byte lead and a two-byte lead with nothing after them, a continuation byte
    // with no lead, an overlong slash, the surrogate U+D800, a value just past U+10FFFF, a
    // three-byte character missing its last byte, and a byte UTF-8 never uses. In several of these
    // the closing quote comes where a continuation byte is due, and it must not be taken for one.
    const std::string bad[] = {"\xE9", "\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x96", "\xFF"};
    // Puts s into eight documents, one for each kind of place a string can stand. Two of them have
    // an escape before s, so that bytes are also checked in a string whose decoding has already
    // begun. Five good and eight bad texts make 40 valid and 64 invalid cases. A new string field
    // in the model needs a line here.
    const auto places = [](const std::string& s) {
        return std::vector<std::string>{
            model_with("\"x\": \"" + s + "\""),                                     // skipped value
            model_with("\"" + s + "\": 1"),                                         // skipped key
            model_with("\"x\": [{\"y\": \"a\\n" + s + "\"}]"),                      // after an escape
            R"({"model": {"type": "BPE", "vocab": {")" + s + R"(": 0}}})",          // vocab key
            R"({"model": {"type": "BPE", "vocab": {"\u00e9)" + s + R"(": 0}}})",    // decoded vocab key
            model_with("\"merges\": [\"a " + s + "\", [\"" + s + "\", \"b\"]]"),    // merge texts
            model_with("\"vocab_scores\": [[\"" + s + "\", 1]]"),                   // score token
            model_with("\"continuing_subword_prefix\": \"" + s + "\""),
        };
    };
    std::vector<Case> cases;
    for (const std::string& s : good) {
        for (const std::string& json : places(s)) cases.push_back({json, true});
    }
    for (const std::string& s : bad) {
        for (const std::string& json : places(s)) cases.push_back({json, false});
    }
    cases.push_back({model_with("\"x\": \xC3\xA9"), false});  // valid UTF-8 outside a string
    expect_outcomes(cases);
}

TEST(DefinitionStrings, BadUtf8AtEveryOffsetOfLongStrings) {
    // Strings are scanned a block at a time: put a bad byte, and a good character, at every offset.
    for (size_t before = 0; before < 40; ++before) {
        // The tail lengths lie on both sides of 8, 16 and 32, so the bytes after the tested one
        // may end within a block, fill it exactly or spill into the next.
        for (size_t after : {0, 1, 7, 15, 16, 17, 33}) {
            const std::string head(before, 'a');
            const std::string tail(after, 'b');
            SCOPED_TRACE(testing::Message() << before << " + " << after);
            // A two-byte character can straddle a block boundary: with before = 15 its first byte
            // is at offset 15 of the string and its second at 16. It must still be accepted.
            const std::string good = head + "\xC3\xA9" + tail;
            const HfModel model = parse_model(R"({"model": {"type": "BPE", "vocab": {")" + good + R"(": 0}}})");
            EXPECT_EQ(model.vocab.find(good), 0u);
            // A lead byte followed by the tail or the closing quote, a lead byte followed by a
            // parenthesis, and a continuation byte that follows plain letters or the opening
            // quote.
            for (const char* bad : {"\xE9", "\xC3(", "\xBF"}) {
                EXPECT_FALSE(parse_definition(R"({"model": {"type": "BPE", "vocab": {")" + head + bad + tail +
                                              R"(": 0}}})")
                                 .ok());
                EXPECT_FALSE(parse_definition(model_with("\"x\": \"" + head + bad + tail + "\"")).ok());
            }
        }
    }
}

TEST(DefinitionRecords, FieldsByNameRequiredAndUnrepeated) {
    expect_outcomes({
        {R"({"version": "1.0", "model": {"type": "BPE", "vocab": {}, "comment": null, "extra": [1, {"x": true}]}, "z": {}})", true},
        {R"({"\u006dodel": {"\u0074ype": "BPE", "vocab": {}}})", true},  // keys compare after unescaping
        {R"({"model": {"vocab": {}, "type": "BPE"}})", true},
        {R"({})", false},
        {R"({"version": "1.0"})", false},
        {R"({"Model": {"type": "BPE", "vocab": {}}})", false},
        {R"({"model": {"vocab": {}}})", false},
        {R"({"model": {"type": "BPE"}})", false},
        {R"({"model": {"type": "BPE", "vocab": {}}, "model": {"type": "BPE", "vocab": {}}})", false},
        {R"({"model": {"type": "BPE", "vocab": {}}, "\u006dodel": 1})", false},
        {R"({"model": {"type": "BPE", "type": "BPE", "vocab": {}}})", false},
        {R"({"model": {"type": "BPE", "vocab": {}, "vocab": {}}})", false},
        {model_with(R"("merges": null, "merges": [])"), false},
        {model_with(R"("vocab_scores": null, "vocab_scores": null)"), false},
        {model_with(R"("continuing_subword_prefix": "a", "continuing_subword_prefix": "a")"), false},
    });
}

// Null stands for "not given" in the three optional fields, but type, vocab and model are required
// and reject it. No value is converted to fit: a lone string is not taken as a list of one.
TEST(DefinitionRecords, FieldValuesHaveTheirJsonTypes) {
    expect_outcomes({
        {model_with(R"("merges": null, "vocab_scores": null, "continuing_subword_prefix": null)"), true},
        {model_with(R"("merges": [], "vocab_scores": [], "continuing_subword_prefix": "")"), true},
        {R"({"model": {"type": null, "vocab": {}}})", false},
        {R"({"model": {"type": 1, "vocab": {}}})", false},
        {R"({"model": {"type": "BPE", "vocab": null}})", false},
        {R"({"model": {"type": "BPE", "vocab": []}})", false},
        {R"({"model": null})", false},
        {R"({"model": "BPE"})", false},
        {model_with(R"("merges": {})"), false},
        {model_with(R"("merges": "a b")"), false},
        {model_with(R"("vocab_scores": {})"), false},
        {model_with(R"("continuing_subword_prefix": 1)"), false},
        {model_with(R"("continuing_subword_prefix": ["#"])"), false},
    });
}

// The array form of the model lists type, vocab, merges, vocab_scores and
// continuing_subword_prefix in that order, and the document's own array holds just the model. Both
// levels choose their form independently. Optional fields may be null here but not left out, so
// two values or six both fail where five are due.
TEST(DefinitionRecords, ArrayFormHoldsEveryFieldInOrder) {
    expect_outcomes({
        {R"([["BPE", {"a": 0}, null, null, null]])", true},
        {R"([{"type": "BPE", "vocab": {}}])", true},
        {R"({"model": ["WordPiece", {}, null, null, "##"]})", true},
        {R"([["BPE", {"a": 0}]])", false},
        {R"([["BPE", {"a": 0}, null, null, null, null]])", false},
        {R"([["BPE", null, null, null, null]])", false},
        {R"([[null, {}, null, null, null]])", false},
        {R"([["BPE", {}, null, null, null],])", false},
        {R"([["BPE", {}, null, null, null], 1])", false},
        {R"([])", false},
    });

    // The same model in both forms has to load alike. Every field is filled with something other
    // than null, so that two fields swapped in the array form would show up.
    const HfModel from_array = parse_model(R"([["Unigram", {"a": 0, "b": 1}, ["a b", ["a", "b"]], [["a", -1.5]], "##"]])");
    const HfModel from_object = parse_model(
        R"({"model": {"type": "Unigram", "vocab": {"a": 0, "b": 1}, "merges": ["a b", ["a", "b"]],)"
        R"( "vocab_scores": [["a", -1.5]], "continuing_subword_prefix": "##"}})");
    EXPECT_EQ(from_array.type, from_object.type);
    EXPECT_EQ(vocab_entries(from_array.vocab), vocab_entries(from_object.vocab));
    EXPECT_EQ(merge_parts(from_array), merge_parts(from_object));
    ASSERT_TRUE(from_array.vocab_scores && from_object.vocab_scores);
    EXPECT_EQ(from_array.vocab_scores->size(), 1u);
    EXPECT_EQ((*from_array.vocab_scores)[0].score, (*from_object.vocab_scores)[0].score);
    EXPECT_EQ(from_array.continuing_subword_prefix, from_object.continuing_subword_prefix);
}

// Absent and null load alike, as no value, whereas an empty list or string is a value that happens
// to be empty. Code that reads the model can tell the two apart, so the reader must not fold one
// into the other.
TEST(DefinitionRecords, OptionalFieldsAbsentNullOrGiven) {
    const HfModel absent = parse_model(model_with(""));
    EXPECT_FALSE(absent.merges);
    EXPECT_FALSE(absent.vocab_scores);
    EXPECT_FALSE(absent.continuing_subword_prefix);

    const HfModel null = parse_model(model_with(R"("merges": null, "vocab_scores": null, "continuing_subword_prefix": null)"));
    EXPECT_FALSE(null.merges);
    EXPECT_FALSE(null.vocab_scores);
    EXPECT_FALSE(null.continuing_subword_prefix);

    const HfModel empty = parse_model(model_with(R"("merges": [], "vocab_scores": [], "continuing_subword_prefix": "")"));
    ASSERT_TRUE(empty.merges && empty.vocab_scores);
    EXPECT_TRUE(empty.merges->empty());
    EXPECT_TRUE(empty.vocab_scores->empty());
    EXPECT_EQ(empty.continuing_subword_prefix, "");
}

// An id is written in plain digits and must fit 32 bits, so 4294967295 passes and 4294967296 does
// not. The written form counts and not just the value: 1.0, 1E0 and -0 are whole numbers, yet they
// are refused.
TEST(DefinitionVocab, IdsAreIntegersFromZeroTo4294967295) {
    auto vocab = [](std::string_view value) {
        return R"({"model": {"type": "BPE", "vocab": {"a": )" + std::string(value) + "}}}";
    };
    expect_outcomes({
        {vocab("0"), true},
        {vocab("4294967295"), true},
        {vocab("4294967296"), false},
        {vocab("10000000000"), false},
        {vocab("99999999999999999999999"), false},
        {vocab("-1"), false},
        {vocab("-0"), false},
        {vocab("1.0"), false},
        {vocab("1e2"), false},
        {vocab("1E0"), false},
        {vocab("0.5"), false},
        {vocab("01"), false},
        {vocab("\"1\""), false},
        {vocab("null"), false},
        {vocab("true"), false},
        {vocab("[1]"), false},
        {vocab("{}"), false},
    });
    // The largest id must also come back from the map unchanged.
    EXPECT_EQ(parse_model(vocab("4294967295")).vocab.find("a"), 4294967295u);
}

TEST(DefinitionVocab, RepeatedKeyKeepsItsFirstPlaceAndLastId) {
    const HfModel model = parse_model(R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 7, "a": 5, "\u0062": 9, "": 3}}})");
    EXPECT_EQ(vocab_entries(model.vocab),
              (std::vector<std::pair<std::string, uint32_t>>{{"a", 5}, {"b", 9}, {"", 3}}));
}

TEST(DefinitionMerges, StringsAndPairsInAnyMix) {
    // A string item may hold any text, even an empty one, because it is not split while reading.
    // An array item must hold exactly two strings, each of which may be empty or contain spaces.
    expect_outcomes({
        {model_with(R"("merges": ["a b", ["a", "b"], "", [" ", ""]])"), true},
        {model_with(R"("merges": [["a"]])"), false},
        {model_with(R"("merges": [["a", "b", "c"]])"), false},
        {model_with(R"("merges": [[]])"), false},
        {model_with(R"("merges": [["a", 1]])"), false},
        {model_with(R"("merges": [[null, "b"]])"), false},
        {model_with(R"("merges": [1])"), false},
        {model_with(R"("merges": [null])"), false},
        {model_with(R"("merges": [{"a": "b"}])"), false},
        {model_with(R"("merges": [["a", ["b"]]])"), false},
        {model_with(R"("merges": ["a b",])"), false},
    });

    const HfModel model = parse_model(model_with(R"("merges": ["a b c", "ab", ["a b", "c"], "x\ty", ["", ""], "\u00e9 b"])"));
    ASSERT_TRUE(model.merges);
    EXPECT_EQ(merge_parts(model), (std::vector<std::pair<std::string, std::string>>{{"a b c", "<joined>"},
                                                                                    {"ab", "<joined>"},
                                                                                    {"a b", "c"},
                                                                                    {"x\ty", "<joined>"},
                                                                                    {"", ""},
                                                                                    {"\xC3\xA9 b", "<joined>"}}));
}

TEST(DefinitionScores, ItemsAreTokenAndNumberPairs) {
    // A score must lie within the range of a double: 1e400 fails, and so does the integer written
    // as 1 with 309 zeros. A token may appear twice or be empty.
    expect_outcomes({
        {model_with(R"("vocab_scores": [["a", 1], ["a", -2.5], ["", 0]])"), true},
        {model_with(R"("vocab_scores": [["a"]])"), false},
        {model_with(R"("vocab_scores": [["a", 1, 2]])"), false},
        {model_with(R"("vocab_scores": [[1, "a"]])"), false},
        {model_with(R"("vocab_scores": [["a", "1"]])"), false},
        {model_with(R"("vocab_scores": [["a", null]])"), false},
        {model_with(R"("vocab_scores": [[]])"), false},
        {model_with(R"("vocab_scores": ["a"])"), false},
        {model_with(R"("vocab_scores": [{"a": 1}])"), false},
        {model_with(R"("vocab_scores": [["a", 1e400]])"), false},
        {model_with(R"("vocab_scores": [["a", -1e400]])"), false},
        {model_with(R"("vocab_scores": [["a", 1)" + std::string(309, '0') + "]])"), false},
        {model_with(R"("vocab_scores": [["a", 1e999999999999999999999]])"), false},
        {model_with(R"("vocab_scores": [["a", 0.0000000000000000000001e331]])"), false},
    });

    // Scores form a list and not a map: both entries for "b" remain, in the order written, where a
    // vocab would have merged them.
    const HfModel model = parse_model(model_with(R"("vocab_scores": [["b", -1], ["a", 2], ["b", 3]])"));
    ASSERT_TRUE(model.vocab_scores);
    ASSERT_EQ(model.vocab_scores->size(), 3u);
    EXPECT_EQ((*model.vocab_scores)[0].token, "b");
    EXPECT_EQ((*model.vocab_scores)[1].token, "a");
    EXPECT_EQ((*model.vocab_scores)[2].token, "b");
    EXPECT_EQ((*model.vocab_scores)[2].score, 3.0f);
}

TEST(DefinitionScores, NearestFloatWithSignAndInfinities) {
    constexpr float INF = std::numeric_limits<float>::infinity();
    constexpr float FLOAT_MAX = std::numeric_limits<float>::max();
    // Values beyond the float range but within the double range become infinities, so 1e39 loads
    // where 1e400 would fail. 16777217 is 2^24 + 1, halfway between two floats, and goes to the
    // even one, 16777216. The smallest float above zero is 2^-149, about 1.4e-45: 1.5e-45 rounds
    // to it, while 1e-46 is under half of it and becomes zero. A zero stays zero under any
    // exponent, and 10^-28 times 10^30 has to come out as 100.
    const struct {
        const char* text;
        float expected;
    } cases[] = {
        {"1", 1.0f},
        {"-10", -10.0f},
        {"-1.5", -1.5f},
        {"0.1", 0.1f},
        {"-15.1966", -15.1966f},
        {"1e39", INF},
        {"-1e39", -INF},
        {"1000000000000000000000000000000000000000", INF},
        {"-1000000000000000000000000000000000000000", -INF},
        {"-0.0", -0.0f},
        {"0.0", 0.0f},
        {"-0", -0.0f},
        {"1e-400", 0.0f},  // below the double range: the nearest double is a zero
        {"-1e-400", -0.0f},
        {"1e-46", 0.0f},
        {"1.5e-45", 0x1p-149f},
        // An integer is rounded once from its exact value: 2^60 + 2^36 + 1 lies just above the
        // midpoint of two floats (a double would first round it onto the midpoint, then to even).
        {"1152921573326323713", 0x1.000002p60f},
        {"16777217", 16777216.0f},
        {"340282356779733661637539395458142568447", FLOAT_MAX},
        {"340282356779733661637539395458142568448", INF},  // the midpoint above FLT_MAX
        // A number with a fraction or an exponent goes through the nearest double first:
        // 1 + 2^-24 + 10^-28 becomes the midpoint 1 + 2^-24, then rounds to even.
        {"1.0000000596046447753906250001", 1.0f},
        {"3.4028235677973362e38", FLOAT_MAX},
        {"3.4028235677973366e38", INF},
        {"-3.4028235677973366e38", -INF},
        {"1.7976931348623157e308", INF},
        {"0e999999999999999999999", 0.0f},
        {"-0e5", -0.0f},
        {"1e-999999999999999999999", 0.0f},
        {"0.00000000000000000000000000000000000000000000000000001e-300", 0.0f},
        {"0.0000000000000000000000000001e30", 100.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The number goes in without quotes and exactly as spelled, since its spelling decides how
        // it is rounded.
        const HfModel model = parse_model(model_with(std::string(R"("vocab_scores": [["a", )") + c.text + "]]"));
        ASSERT_TRUE(model.vocab_scores && model.vocab_scores->size() == 1);
        // Compares bits because 0.0f == -0.0f is true; a lost sign on a zero would otherwise go
        // unnoticed.
        EXPECT_EQ(std::bit_cast<uint32_t>((*model.vocab_scores)[0].score), std::bit_cast<uint32_t>(c.expected))
            << (*model.vocab_scores)[0].score << " != " << c.expected;
    }
}

TEST(DefinitionNesting, DeepSkippedValuesLoadWithoutRecursion) {
    // Deep enough that a reader calling itself once per level would run out of stack.
    constexpr size_t DEPTH = 1'000'000;
    // The third case opens three levels per repeat, so half the depth still gives 1.5 million.
    // Arrays closed with braces must fail, so the reader has to remember the kind of each open
    // bracket and not just count them. In the last four cases the nesting stands where a field is
    // read, and it is refused at the first level that has the wrong type.
    expect_outcomes({
        {model_with("\"deep\": " + nested(DEPTH, "[", "", "]")), true},
        {model_with("\"deep\": " + nested(DEPTH, R"({"k": )", "1", "}")), true},
        {model_with("\"deep\": " + nested(DEPTH / 2, R"([{"k": [1, )", "{}", "]}]")), true},
        {model_with("\"deep\": " + std::string(DEPTH, '[')), false},
        {model_with("\"deep\": " + nested(DEPTH, "[", "", "}")), false},
        {model_with("\"deep\": " + nested(DEPTH, R"({"k": )", "", "}")), false},
        {model_with("\"merges\": [" + nested(DEPTH, "[", "", "]") + "]"), false},
        {model_with("\"vocab_scores\": " + nested(DEPTH, "[", "", "]")), false},
        {R"({"model": {"type": "BPE", "vocab": {"a": )" + nested(DEPTH, "[", "", "]") + "}}}", false},
        {nested(DEPTH, "[", "", "]"), false},
    });
}

TEST(DefinitionFailures, EveryTruncationFails) {
    // Holds both merge forms, scores, escapes, a surrogate pair, the largest id and skipped
    // values, so that the cut falls inside each of them. It must end with its closing brace: with
    // whitespace after it, the longest prefixes would be complete documents and parse.
    const std::string doc =
        R"({"version": "1.0", "extra": [true, false, null, -1.5e3, {"k": "v\n"}],)"
        "\n"
        R"( "model": {"type": "BPE", "vocab": {"a": 0, "\u00e9": 1, "\uD83D\uDE00": 4294967295},)"
        R"( "merges": ["a b", ["a", "\u00e9"]], "vocab_scores": [["a", -1.25e-2], ["b", 7]],)"
        R"( "continuing_subword_prefix": null}})";
    // Without this check, a mistake in the text itself would make the loop below pass for the
    // wrong reason.
    ASSERT_TRUE(parse_definition(doc).ok());
    for (size_t length = 0; length < doc.size(); ++length) {
        // The view ends in the middle of a larger buffer, with the rest of the document and no NUL
        // behind it. A reader that looked past the given size would find the missing bytes and
        // might accept the prefix.
        const Result<HfJson> parsed = parse_definition(std::string_view(doc).substr(0, length));
        ASSERT_FALSE(parsed.ok()) << "prefix of " << length << " bytes parsed";
        EXPECT_EQ(parsed.error().message, PARSE);
    }
}

TEST(DefinitionFailures, CauseNamesLineAndColumn) {
    const Result<HfJson> parsed = parse_definition("{\n  \"model\": {\n    \"type\": \"BPE\", \"vocab\": {\"\xC3\xA9\": x}}}");
    ASSERT_FALSE(parsed.ok());
    // rfind with position 0 matches at the very start or not at all, so the cause must begin with
    // the position, while the words after it are left open.
    EXPECT_EQ(parsed.error().cause.rfind("line 3, column 35:", 0), 0u) << parsed.error().cause;
}

}  // namespace
}  // namespace quillmere
