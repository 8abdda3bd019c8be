#pragma once
// Reads a definition file's text into its records.
// Strict RFC 8259 syntax; unknown keys are skipped (iteratively: nesting depth is unbounded).
// String bytes are checked to be UTF-8 as they are read and no other byte may be above 0x7F,
// so a text that parses is UTF-8; invalid UTF-8 is a parse failure like any other.

#include <string_view>

#include "error.h"
#include "hf_records.h"

namespace quillmere {

// On any problem: Error{"parse tokenizers.json", <reader's description with line:column>}.
Result<HfJson> parse_definition(std::string_view text);

}  // namespace quillmere
