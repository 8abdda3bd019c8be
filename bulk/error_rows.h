#pragma once
// The rows of a NAME.errors.tsv for the failures of a bulk result, made natively so that a
// million failing documents cost no Python object each: "LINE\tMESSAGE\n" per failure, in
// order, LINE being `first_line` plus the document's number, MESSAGE with backslash, tab, line
// feed and carriage return written as \\, \t, \n and \r (a row stays one line of two fields).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bulk_result.h"

namespace quillmere::bulk {

// `text` with the four characters above escaped, appended to `out`.
void append_tsv_field(std::string_view text, std::string& out);

// The rows of `failures`, whose message numbers index `messages`, in two passes: their exact
// size, then the rows written into `out` (that many bytes), so that they go straight into the
// caller's buffer. The caller makes sure no line number passes 2**64 - 1.
size_t error_rows_size(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                       uint64_t first_line);
void write_error_rows(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                      uint64_t first_line, char* out);

// The same as a string. Throws std::bad_alloc.
std::string error_rows(std::span<const DocumentFailure> failures, std::span<const std::string_view> messages,
                       uint64_t first_line);

}  // namespace quillmere::bulk
