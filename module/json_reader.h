#pragma once
// Reads a definition file's text (already checked to be UTF-8) into its records.
// Strict RFC 8259 syntax; unknown keys are skipped (iteratively: nesting depth is unbounded).

#include <string_view>

#include "error.h"
#include "hf_records.h"

namespace quillmere {

// On any problem: Error{"parse tokenizers.json", <reader's description with line:column>}.
Result<HfJson> parse_definition(std::string_view text);

}  // namespace quillmere
