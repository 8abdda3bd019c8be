#pragma once
// The pieces a bulk input is cut into, for the threads to take one at a time: whole lines of a
// buffer, or whole texts of a list. Pieces are many more than threads and of about the same
// number of bytes, so that a thread that drew slow text is not waited for long: a thread takes
// the next piece as soon as it is done with one.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace quillmere::bulk {

// Piece boundaries: piece i is [cuts[i], cuts[i + 1]), byte positions for lines, text indices
// for texts. An input with no document has no piece (cuts is {0} or {0, 0}: no piece either way).
struct LinePlan {
    std::string_view buffer;
    std::vector<size_t> cuts;
    size_t pieces() const { return cuts.size() - 1; }
};

struct TextPlan {
    std::span<const std::string_view> texts;
    std::vector<size_t> cuts;
    size_t pieces() const { return cuts.size() - 1; }
};

// About this many bytes per piece: at least MIN_PIECE_BYTES (a piece pays a few allocations and
// a hand-over), at most MAX_PIECE_BYTES, else PIECES_PER_THREAD pieces per thread.
constexpr size_t MIN_PIECE_BYTES = size_t(32) << 10;
constexpr size_t MAX_PIECE_BYTES = size_t(1) << 20;
constexpr size_t PIECES_PER_THREAD = 16;
size_t piece_bytes_for(size_t total_bytes, size_t threads);

// Each piece ends just after a "\n" (the last one at the buffer's end); a line longer than
// a piece makes its piece longer.
LinePlan plan_lines(std::string_view buffer, size_t threads);
TextPlan plan_texts(std::span<const std::string_view> texts, size_t threads);

// The same with a piece size of the caller's (at least 1): what the two above do with
// piece_bytes_for, and what tests and fuzz targets use to cut small inputs into many pieces.
LinePlan plan_lines_in_pieces_of(std::string_view buffer, size_t piece_bytes);
TextPlan plan_texts_in_pieces_of(std::span<const std::string_view> texts, size_t piece_bytes);

}  // namespace quillmere::bulk
