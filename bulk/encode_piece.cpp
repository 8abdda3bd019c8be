#include "encode_piece.h"

#include <cstring>

#include "thread_team.h"
#include "utf8.h"

namespace quillmere::bulk {

namespace {

// About one id per four bytes in most languages: seldom a second allocation.
size_t ids_to_reserve(size_t bytes) { return bytes / 4 + 16; }

void encode_document(const RuntimeTokenizer& tokenizer, std::string_view text, EncodeScratch& scratch,
                     PieceResult& out) {
    if (std::optional<Error> failure = tokenizer.encode(text, out.ids, scratch)) {  // ids stay as they were
        const auto [known, added] =
            out.message_numbers.try_emplace(std::move(failure->message), uint32_t(out.messages.size()));
        if (added) out.messages.push_back(known->first);
        out.failures.emplace_back(out.ends.size(), known->second);
    }
    out.ends.push_back(out.ids.size());
}

}  // namespace

void encode_line_piece(const RuntimeTokenizer& tokenizer, std::string_view piece, EncodeScratch& scratch,
                       Pulse& pulse, PieceResult& out) {
    out.ids.reserve(ids_to_reserve(piece.size()));
    // One check of the whole piece: "\n" is no part of any other character, so the first bad
    // byte of the piece is the first bad byte of the first line that has one.
    const size_t invalid = find_invalid_utf8(piece);
    size_t start = 0;
    while (start < piece.size() && pulse.keep_going()) {
        const void* newline = std::memchr(piece.data() + start, '\n', piece.size() - start);
        const size_t end = newline != nullptr ? size_t(static_cast<const char*>(newline) - piece.data()) : piece.size();
        if (invalid < end) {
            out.utf8_stop.emplace(out.ends.size(), invalid);
            return;
        }
        encode_document(tokenizer, piece.substr(start, end - start), scratch, out);
        start = end + 1;
    }
}

void encode_text_piece(const RuntimeTokenizer& tokenizer, std::span<const std::string_view> texts,
                       EncodeScratch& scratch, Pulse& pulse, PieceResult& out) {
    size_t bytes = 0;
    for (std::string_view text : texts) bytes += text.size();
    out.ids.reserve(ids_to_reserve(bytes));
    for (std::string_view text : texts) {
        if (!pulse.keep_going()) return;
        encode_document(tokenizer, text, scratch, out);
    }
}

}  // namespace quillmere::bulk
