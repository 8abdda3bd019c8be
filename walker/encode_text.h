#pragma once
// The encode driver: splits a text at Unicode whitespace and encodes every word with the
// encoder of the model's type, appending each word's ids once the word is complete.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "error.h"

namespace quillmere {

struct EncodeTables;
struct EncodeScratch;
class WordCache;

// Appends the ids of `text` to `ids`. On failure returns the error and leaves `ids` as it
// was on entry (nothing partial is kept). `cache`, when given, answers repeated words; the
// ids are the same with or without it. RuntimeTokenizer::encode is the one caller.
std::optional<Error> encode_text(const EncodeTables& tables, std::string_view text,
                                 std::vector<uint32_t>& ids, EncodeScratch& scratch,
                                 WordCache* cache);

}  // namespace quillmere
