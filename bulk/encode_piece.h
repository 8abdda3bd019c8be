#pragma once
// One piece of a bulk input encoded on one thread: every document in it alone, with the
// tokenizer's one encode entry point, into the piece's own arrays.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "encode_scratch.h"
#include "runtime_tokenizer.h"

namespace quillmere::bulk {

class Pulse;

// Document numbers and byte offsets are the piece's own, from 0.
struct PieceResult {
    std::vector<uint32_t> ids;
    std::vector<uint64_t> ends;  // one per document: its end in `ids`
    std::vector<std::pair<uint64_t, uint32_t>> failures;  // (document, its message's number)
    std::vector<std::string> messages;                      // the piece's distinct messages
    std::unordered_map<std::string, uint32_t> message_numbers;
    std::optional<std::pair<uint64_t, uint64_t>> utf8_stop;  // (line, byte offset)
};

// The lines of `piece` (split at "\n"; the empty piece after a final "\n" is no line) up to
// the first byte that is not UTF-8, whose line ends the piece. Returns early, incomplete,
// when the pulse says stop.
void encode_line_piece(const RuntimeTokenizer& tokenizer, std::string_view piece, EncodeScratch& scratch,
                       Pulse& pulse, PieceResult& out);

void encode_text_piece(const RuntimeTokenizer& tokenizer, std::span<const std::string_view> texts,
                       EncodeScratch& scratch, Pulse& pulse, PieceResult& out);

}  // namespace quillmere::bulk
