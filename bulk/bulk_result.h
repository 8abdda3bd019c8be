#pragma once
// What a bulk encode gives back, as values: the ids of every document in document order with
// the offsets that delimit them, the documents whose encoding failed, where the input stopped
// early (a line that is not UTF-8), or why the whole call gave up (an interruption, memory
// exhaustion, a broken internal invariant), in which case nothing else in it counts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flat_array.h"

namespace quillmere::bulk {

// A document whose encoding failed, with its message's number in BulkResult::messages: the
// failures of a text repeat a few messages (one per unknown character, say) many times.
struct DocumentFailure {
    uint64_t document;
    uint64_t message;
};

// The first byte of the buffer that is not UTF-8, and the line (counting from 0) that holds
// it: the documents before that line are complete, none from it on is there.
struct Utf8Stop {
    uint64_t line;
    uint64_t byte_offset;
};

enum class Abort : uint8_t { NONE, INTERRUPTED, OUT_OF_MEMORY, INTERNAL_ERROR };

struct BulkResult {
    FlatArray<uint32_t> ids;
    FlatArray<uint64_t> offsets;  // documents + 1 entries, offsets[0] == 0
    std::vector<DocumentFailure> failures;  // in document order; such a document is empty
    // Each exactly the error that encoding a document alone gives; distinct within a piece of
    // the input (a message may repeat across pieces).
    std::vector<std::string> messages;
    std::optional<Utf8Stop> utf8_stop;
    Abort abort = Abort::NONE;
    std::string abort_detail;  // what broke, for INTERNAL_ERROR

    uint64_t documents() const { return offsets.size() == 0 ? 0 : offsets.size() - 1; }
    const std::string& message_of(const DocumentFailure& failure) const { return messages[failure.message]; }
};

}  // namespace quillmere::bulk
