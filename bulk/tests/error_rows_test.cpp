// The errors list's rows made natively: each message escaped as the Python writer escapes a
// field, the line numbers counted from the chunk's first line, messages shared by failures.

#include "error_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::bulk {
namespace {

// Both are views, so a case must be built from literals or other storage that outlives the tests.
struct FieldCase {
    std::string_view text;
    std::string_view escaped;
};

class TsvField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TsvField, EscapesBackslashTabLineFeedAndCarriageReturnOnly) {
    // Text already there shows that the function appends and does not overwrite.
    std::string out = "kept:";
    append_tsv_field(GetParam().text, out);
    EXPECT_EQ(out, "kept:" + std::string(GetParam().escaped));
}

// The last case gives its length, as a view made from the bare literal would end at the nul. Tests
// are named by index because the texts hold characters that a test name may not.
INSTANTIATE_TEST_SUITE_P(Cases, TsvField, ::testing::Values(
    FieldCase{"", ""},
    FieldCase{"unknown token: abc", "unknown token: abc"},
    FieldCase{"word `a\\b` fails", "word `a\\\\b` fails"},
    FieldCase{"\\\\", "\\\\\\\\"},
    FieldCase{"a\tb\nc\rd", "a\\tb\\nc\\rd"},
    FieldCase{"\\t is not a tab", "\\\\t is not a tab"},
    FieldCase{"\x0b\x0c\x1f \xc2\x85 \xe2\x80\xa8 \xc3\xa9", "\x0b\x0c\x1f \xc2\x85 \xe2\x80\xa8 \xc3\xa9"},
    FieldCase{std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return "case" + std::to_string(info.index); });

TEST(ErrorRows, OneRowPerFailureInOrderNumberedFromTheFirstLine) {
    const std::vector<std::string_view> messages = {"unknown token: x\\y", "second\tmessage"};
    // Pairs of document and message number; each message is used twice, so a row must look its
    // text up by number, not by position.
    const std::vector<DocumentFailure> failures = {{0, 1}, {3, 0}, {4, 0}, {1000, 1}};
    EXPECT_EQ(error_rows(failures, messages, 1),
              "1\tsecond\\tmessage\n"
              "4\tunknown token: x\\\\y\n"
              "5\tunknown token: x\\\\y\n"
              "1001\tsecond\\tmessage\n");
    // The line number grows from 10 to 11 digits between the first two rows (9999999999 + 3 =
    // 10000000002), so the size has to be counted row by row.
    EXPECT_EQ(error_rows(failures, messages, 9'999'999'999), "9999999999\tsecond\\tmessage\n"
                                                             "10000000002\tunknown token: x\\\\y\n"
                                                             "10000000003\tunknown token: x\\\\y\n"
                                                             "10000000999\tsecond\\tmessage\n");
}

TEST(ErrorRows, NoFailureGivesNoRowAndTheLargestLineNumberFits) {
    const std::vector<std::string_view> messages = {"m"};
    EXPECT_EQ(error_rows({}, messages, 1), "");
    const std::vector<DocumentFailure> last = {{1, 0}};
    // UINT64_MAX - 1 plus document 1 is the largest line number that does not wrap, and its 20
    // digits fill MAX_DIGITS exactly.
    EXPECT_EQ(error_rows(last, messages, UINT64_MAX - 1), "18446744073709551615\tm\n");
}

}  // namespace
}  // namespace quillmere::bulk
