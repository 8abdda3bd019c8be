#pragma once
// The values a definition file writes as numbers: token ids and scores.

#include <cstdint>
#include <optional>

#include "json_scanner.h"

namespace quillmere {

// A token id: an integer (no sign, fraction or exponent) from 0 to 4294967295.
std::optional<uint32_t> token_id_of(const JsonNumber& number);

// A score as the nearest 32-bit float. An integer is rounded once, from its exact value; any
// other number is first read as the nearest 64-bit float. The sign is kept (zeros included),
// a magnitude beyond the 32-bit range becomes an infinity, and a number beyond the 64-bit
// range has no score (nullopt).
std::optional<float> score_of(const JsonNumber& number);

}  // namespace quillmere
