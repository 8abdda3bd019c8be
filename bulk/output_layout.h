#pragma once
// A bulk result laid out as the file encoder's output files hold it, little-endian whatever
// the machine: each document's end offset moved past the ids of the chunks before, and ids
// narrowed to 16 bits. Done natively, the interpreter lock released, these cost the writing
// thread no pass in Python (nor importing numpy for one).

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere::bulk {

// `ends[i] + by` as 8 little-endian bytes each into `out` (8 * ends.size() bytes). The caller
// makes sure that no sum passes 2**64 - 1.
void shifted_ends_le(std::span<const uint64_t> ends, uint64_t by, unsigned char* out);

// Each id as 2 little-endian bytes into `out` (2 * ids.size() bytes); false, with `out` partly
// written, when an id is above 65535.
bool narrowed_ids_le(std::span<const uint32_t> ids, unsigned char* out);

}  // namespace quillmere::bulk
