// The bulk encoder against the documents encoded one by one: on one and several threads (this
// test also runs under ThreadSanitizer), for lines and for texts, with failing documents, line
// splitting at its edges, and inputs that stop at a byte that is not UTF-8.

#include "bulk_encode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bulk_models.h"

namespace quillmere::bulk {
namespace {

using testing::DEFINITIONS;
using testing::Expected;

// One scratch per thread, kept across the calls of a test as a tokenizer keeps them.
struct Scratches {
    // The encoder is given no thread count, only these pointers, so their number is what a test
    // varies. The scratches are owned one by one on the heap, and must outlive the calls that use
    // the raw pointers.
    Scratches(const RuntimeTokenizer& tokenizer, size_t threads) {
        for (size_t i = 0; i < threads; ++i) owned.push_back(std::make_unique<EncodeScratch>(tokenizer.new_scratch()));
        for (auto& scratch : owned) pointers.push_back(scratch.get());
    }
    std::vector<std::unique_ptr<EncodeScratch>> owned;
    std::vector<EncodeScratch*> pointers;
};

// Pieces as production cuts them, or of `piece_bytes`, so that a small buffer has many.
BulkResult bulk_lines(const RuntimeTokenizer& tokenizer, std::string_view buffer, size_t threads,
                      const StopCheck& stop_check = {}, size_t piece_bytes = 0) {
    Scratches scratches(tokenizer, threads);
    const LinePlan plan = piece_bytes == 0 ? plan_lines(buffer, threads) : plan_lines_in_pieces_of(buffer, piece_bytes);
    return encode_lines(tokenizer, plan, scratches.pointers, stop_check);
}

// The same seed gives the same buffer, at least `bytes` long, as the last line is not cut to fit.
// An even seed may leave a last line without its newline, so callers choose odd or even for that
// edge.
std::string random_buffer(uint32_t seed, size_t bytes) {
    std::mt19937 random(seed);
    std::string buffer;
    while (buffer.size() < bytes) {
        // Mostly short lines, now and then one longer than a piece.
        buffer += testing::random_document(random, random() % 200 == 0 ? 3000 : 30);
        // Lines are split at "\n" alone, so the "\r" stays in the document and has to be encoded
        // with it.
        buffer += random() % 50 == 0 ? "\r\n" : "\n";
    }
    if (seed % 2 == 0) buffer += testing::random_document(random, 10);  // no final "\n"
    return buffer;
}

class BulkLines : public ::testing::TestWithParam<const char*> {};

TEST_P(BulkLines, EveryThreadCountGivesTheDocumentsEncodedOneByOne) {
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(GetParam());
    // An odd and an even seed: a buffer that ends in a newline, and one that may end in an
    // unfinished line.
    for (uint32_t seed : {1u, 2u}) {
        const std::string buffer = random_buffer(seed, size_t(512) << 10);
        const Expected expected = testing::encode_each(tokenizer, testing::lines_of(buffer));
        // The BPE definition is the one with characters outside its vocabulary. Without a failure
        // in the expected result, the order and numbering of failures across pieces would go
        // unchecked.
        if (tokenizer.tables().model_type == ModelType::BPE) {
            ASSERT_FALSE(expected.failures.empty());
        }
        for (size_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            testing::expect_result(bulk_lines(tokenizer, buffer, threads), expected);
            // The production plan makes pieces of about 32 KiB here whatever the thread count,
            // since 524288 / 16 is already the minimum. Pieces of 1000 bytes add many more joins,
            // where offsets and document numbers have to be shifted, and lines longer than a
            // piece.
            testing::expect_result(bulk_lines(tokenizer, buffer, threads, {}, 1000), expected);
        }
    }
}

TEST_P(BulkLines, TextsGiveTheTextsEncodedOneByOne) {
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(GetParam());
    std::mt19937 random(7);
    std::vector<std::string> owned;
    for (int i = 0; i < 12000; ++i) owned.push_back(testing::random_document(random, i % 100 == 0 ? 1000 : 20));
    // A text is one document whatever it holds, so this one must give a single offset, not three.
    owned.push_back("line\nbreaks\nstay inside a text");
    // The views point into `owned`, so they are made only after its last push_back: a reallocation
    // would move the short strings stored inside it.
    const std::vector<std::string_view> texts(owned.begin(), owned.end());
    const Expected expected = testing::encode_each(tokenizer, texts);
    for (size_t threads : {1, 4}) {
        Scratches scratches(tokenizer, threads);
        testing::expect_result(encode_texts(tokenizer, plan_texts(texts, threads), scratches.pointers), expected);
        // The scratches of the call before are used again, so anything left over in them that
        // changes a result would show here.
        testing::expect_result(encode_texts(tokenizer, plan_texts_in_pieces_of(texts, 500), scratches.pointers), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, BulkLines, ::testing::ValuesIn(DEFINITIONS));

TEST(BulkLines, SplitsAtNewlinesOnly) {
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(DEFINITIONS[0]);
    std::string long_line;  // longer than a piece
    while (long_line.size() <= MAX_PIECE_BYTES) long_line += "ab a\xC3\xA9 ";
    // Exactly MIN_PIECE_BYTES with its newline. Buffers this small are cut at that minimum, so two
    // of these make two pieces with the cut right after a newline and no rest, and a further "a"
    // makes a third piece of one byte.
    const std::string piece_of_lines = std::string(MIN_PIECE_BYTES - 1, 'b') + "\n";
    for (const std::string& buffer : std::vector<std::string>{
             "", "\n", "\n\n", "a", "a\n", "a\n\n", "\nab", "a\r\nb\r\n", "a\rb", "ab\n\xC3\xA9 a",
             long_line, long_line + "\n" + long_line, piece_of_lines + piece_of_lines,
             piece_of_lines + piece_of_lines + "a", "a\n" + long_line + "\n\n"}) {
        SCOPED_TRACE("buffer of " + std::to_string(buffer.size()) + " bytes");
        const Expected expected = testing::encode_each(tokenizer, testing::lines_of(buffer));
        for (size_t threads : {1, 3}) testing::expect_result(bulk_lines(tokenizer, buffer, threads), expected);
    }
}

TEST(PlanLines, PiecesCoverTheBufferAndEndAfterANewline) {
    const std::string buffer = random_buffer(3, size_t(2) << 20);
    // One thread gives pieces of about 128 KiB and two about 64 KiB; 15 and 1000 both end at the
    // 32 KiB minimum.
    for (size_t threads : {1, 2, 15, 1000}) {
        const LinePlan plan = plan_lines(buffer, threads);
        ASSERT_EQ(plan.cuts.front(), 0u);
        ASSERT_EQ(plan.cuts.back(), buffer.size());
        // Strictly rising cuts mean no empty piece. The last cut is left out because it stands at
        // the buffer's end, whatever byte comes before it.
        for (size_t p = 1; p + 1 < plan.cuts.size(); ++p) {
            ASSERT_LT(plan.cuts[p - 1], plan.cuts[p]);
            ASSERT_EQ(buffer[plan.cuts[p] - 1], '\n');
        }
        // A loose lower bound: the buffer holds two pieces of the largest size, so it asks for 1
        // piece on one thread and 2 on more.
        EXPECT_GE(plan.pieces(), std::min<size_t>(threads, buffer.size() / MAX_PIECE_BYTES));
    }
}

// --- invalid UTF-8 ---------------------------------------------------------------------

// A plain rendering of the well-formed UTF-8 table (Unicode, table 3-7): the offset of the
// first byte that does not start a well-formed sequence, or npos.
size_t first_invalid(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        // Past the end this gives 0x100, which lies outside the ranges below, so a sequence cut
        // short fails like one with a wrong byte. The cast through uint8_t keeps bytes from 0x80
        // up from turning negative where char is signed.
        const auto b = [&](size_t k) { return i + k < bytes.size() ? unsigned(uint8_t(bytes[i + k])) : 0x100u; };
        const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
        size_t length = 0;
        // The second byte's range depends on the first: it is narrowed after 0xE0 and 0xF0 to
        // refuse overlong forms, after 0xED to refuse surrogates, and after 0xF4 to stay within
        // U+10FFFF. A first byte that no branch takes leaves the length at 0.
        if (b(0) <= 0x7F) length = 1;
        else if (in(b(0), 0xC2, 0xDF) && in(b(1), 0x80, 0xBF)) length = 2;
        else if (b(0) == 0xE0 && in(b(1), 0xA0, 0xBF) && in(b(2), 0x80, 0xBF)) length = 3;
        else if ((in(b(0), 0xE1, 0xEC) || in(b(0), 0xEE, 0xEF)) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF)) length = 3;
        else if (b(0) == 0xED && in(b(1), 0x80, 0x9F) && in(b(2), 0x80, 0xBF)) length = 3;
        else if (b(0) == 0xF0 && in(b(1), 0x90, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) length = 4;
        else if (in(b(0), 0xF1, 0xF3) && in(b(1), 0x80, 0xBF) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) length = 4;
        else if (b(0) == 0xF4 && in(b(1), 0x80, 0x8F) && in(b(2), 0x80, 0xBF) && in(b(3), 0x80, 0xBF)) length = 4;
        // The start of the sequence, not the byte that breaks it: "a\xE4\xB8" gives 1, not 3.
        if (length == 0) return i;
        i += length;
    }
    return std::string_view::npos;
}

TEST(BulkLines, StopsAtTheFirstByteThatIsNotUtf8AtEveryOffset) {
    // The BPE definition, so that lines before the stop can hold failures too, which must survive
    // it.
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(DEFINITIONS[2]);
    const std::string text = "ab \xC3\xA9\na\xE4\xB8\xAD\n\nb a\xF0\x9F\x98\x80\nab";
    // Stray continuation bytes, sequences cut short, overlong forms, a surrogate, a value above
    // U+10FFFF, a byte that UTF-8 never uses, and a sequence broken off by the newline itself.
    const std::vector<std::string> breakers = {"\x80", "\xC3", "\xE4\xB8", "\xF0\x9F\x98", "\xC0\xAF", "\xED\xA0\x80",
                                               "\xF4\x90\x80\x80", "\xFF", "\xE0\x80\x80", "\xC3\n"};
    for (const std::string& breaker : breakers) {
        // The offset also falls inside the text's own characters, so the stop need not be at `at`:
        // "\xFF" put in at 4 splits the character at 3 and 4, and the first invalid byte is 3.
        // This is why the expected place is computed from the finished buffer.
        for (size_t at = 0; at <= text.size(); ++at) {
            const std::string buffer = text.substr(0, at) + breaker + text.substr(at);
            const std::vector<std::string_view> lines = testing::lines_of(buffer);
            // The first line that is not UTF-8 as the plain rendering sees it, line by line.
            size_t bad_line = 0, line_start = 0;
            for (; bad_line < lines.size(); ++bad_line) {
                if (first_invalid(lines[bad_line]) != std::string_view::npos) break;
                // The 1 is the newline that lines_of leaves out of the line.
                line_start += lines[bad_line].size() + 1;
            }
            SCOPED_TRACE("breaker of " + std::to_string(breaker.size()) + " bytes at " + std::to_string(at));
            // Pieces of a few bytes: the stop falls in any piece, on any of the threads.
            if (bad_line == lines.size()) {
                ASSERT_FALSE(bulk_lines(tokenizer, buffer, 3, {}, 5).utf8_stop);  // e.g. "\xC3" + "\xA9" completes
                continue;
            }
            const BulkResult got = bulk_lines(tokenizer, buffer, 3, {}, 5);
            ASSERT_TRUE(got.utf8_stop);
            EXPECT_EQ(got.utf8_stop->line, bad_line);
            // Both numbers count from the start of the buffer, though each piece counts from its
            // own start.
            EXPECT_EQ(got.utf8_stop->byte_offset, line_start + first_invalid(lines[bad_line]));
            // The line that holds the invalid byte gives neither ids nor a failure, not even for
            // its valid beginning.
            const std::vector<std::string_view> before(lines.begin(), lines.begin() + long(bad_line));
            testing::expect_result(got, testing::encode_each(tokenizer, before));
        }
    }
}

TEST(BulkLines, AStopInALaterPieceKeepsEveryEarlierLine) {
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(DEFINITIONS[0]);
    std::string buffer = random_buffer(4, size_t(1) << 20);
    // The byte after a newline near the middle, many pieces into the buffer, so with four threads
    // later pieces may already be encoded when the stop is found, and must not show in the result.
    const size_t cut = buffer.rfind('\n', buffer.size() / 2 + 12345) + 1;
    buffer[cut] = '\xFE';  // the first byte of a line: never part of a character before it
    // A named copy, since the views in `lines` point into it and are used until the end of the
    // test.
    const std::string before = buffer.substr(0, cut);
    const std::vector<std::string_view> lines = testing::lines_of(before);
    for (size_t threads : {1, 4}) {
        const BulkResult got = bulk_lines(tokenizer, buffer, threads);
        ASSERT_TRUE(got.utf8_stop);
        EXPECT_EQ(got.utf8_stop->line, lines.size());
        EXPECT_EQ(got.utf8_stop->byte_offset, cut);
        testing::expect_result(got, testing::encode_each(tokenizer, lines));
    }
}

// --- stopping ---------------------------------------------------------------------------

TEST(BulkLines, AStopCheckThatSaysStopEndsTheCallSoon) {
    const RuntimeTokenizer tokenizer = testing::tokenizer_of(DEFINITIONS[1]);
    const std::string part = random_buffer(5, size_t(1) << 20);
    std::string buffer;
    for (int i = 0; i < 16; ++i) buffer += part;  // far more than one poll interval's work
    for (size_t threads : {1, 4}) {
        // Atomic, so that the count holds whichever thread asks.
        std::atomic<int> checks{0};
        const auto started = std::chrono::steady_clock::now();
        // True from the first call on, so a count of 1 below shows both that the check was asked
        // and that it was not asked again.
        const BulkResult got = bulk_lines(tokenizer, buffer, threads, [&] { return ++checks >= 1; });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(got.abort, Abort::INTERRUPTED);
        EXPECT_EQ(checks.load(), 1);  // never asked again once it said stop
        // An interrupted call hands out no ids, not those of the pieces already done.
        EXPECT_EQ(got.ids.size(), 0u);
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

TEST(BulkLines, SharedDefinitionsOnTheSharedCorpora) {
    const std::string shared = QUILLMERE_SHARED_DIR;
    std::ifstream corpus(shared + "/corpora/multilingual.txt", std::ios::binary);
    Result<TokenizerModel> model = load_model(shared + "/fixtures/bpe-32k.json");
    if (!corpus || !model.ok()) GTEST_SKIP() << "shared fixtures are absent (" << shared << ")";
    std::stringstream text;
    text << corpus.rdbuf();
    std::string buffer = text.str();
    // The search runs backwards from 512 KiB, or from the end of a shorter corpus, and the + 1
    // keeps the newline found. With no newline at all, npos + 1 is 0 and the buffer becomes empty.
    buffer.resize(buffer.rfind('\n', size_t(512) << 10) + 1);  // whole lines: no character cut
    // The model is moved out here, so this has to come after the check that it loaded.
    const RuntimeTokenizer tokenizer = build_runtime_tokenizer(std::move(model.value()));
    const Expected expected = testing::encode_each(tokenizer, testing::lines_of(buffer));
    for (size_t threads : {1, 6}) testing::expect_result(bulk_lines(tokenizer, buffer, threads), expected);
}

}  // namespace
}  // namespace quillmere::bulk
