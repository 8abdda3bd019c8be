// The entries in the order of their texts: UTF-8 bytes taken unsigned, so code point order.

#include "vocabulary_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere {
namespace {

std::vector<std::string> texts_in_order(const VocabMap& vocab) {
    std::vector<std::string> texts;
    for (uint32_t position : entries_in_text_order(vocab)) texts.emplace_back(vocab.text_at(position));
    return texts;
}

TEST(VocabularyOrder, TextsSortByCodePointWhateverTheirLengthAndPlane) {
    // In code point order: the empty text, NUL, ASCII, then two-, three- and four-byte forms,
    // whose lead bytes are above every ASCII byte.
    const std::vector<std::string> sorted = {
        "", std::string(1, '\0'), "a", "ab", "b", "\x7f", "\xc2\x80", "\xc3\xa9", "\xdf\xbf",
        "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
    VocabMap vocab;
    for (size_t i = sorted.size(); i-- > 0;) vocab.assign(sorted[i], uint32_t(100 + i));  // inserted backwards
    EXPECT_EQ(texts_in_order(vocab), sorted);
}

TEST(VocabularyOrder, PositionsAreTheEntriesOfTheMap) {
    VocabMap vocab;
    vocab.assign("b", 7);
    vocab.assign("a", 3);
    vocab.assign("b", 9);  // the same entry, another id
    vocab.assign("c", 1);
    EXPECT_EQ(entries_in_text_order(vocab), (std::vector<uint32_t>{1, 0, 2}));
    EXPECT_TRUE(entries_in_text_order(VocabMap()).empty());
}

}  // namespace
}  // namespace quillmere
