/*
 * Cuts a bulk input into pieces: the input's bytes and the thread count give a piece size, then
 * one walk records a cut wherever a piece is full. The cuts start at 0 and end at the input's
 * size, so that the pieces cover it without gaps.
 */
#include "piece_plan.h"

#include <algorithm>
#include <cstring>

namespace quillmere::bulk {

size_t piece_bytes_for(size_t total_bytes, size_t threads) {
    // 8 MiB on 4 threads gives 8388608 / 64 = 131072 bytes, within the limits.
    const size_t even = total_bytes / (std::max<size_t>(threads, 1) * PIECES_PER_THREAD);
    return std::clamp(even, MIN_PIECE_BYTES, MAX_PIECE_BYTES);
}

LinePlan plan_lines(std::string_view buffer, size_t threads) {
    return plan_lines_in_pieces_of(buffer, piece_bytes_for(buffer.size(), threads));
}

TextPlan plan_texts(std::span<const std::string_view> texts, size_t threads) {
    size_t total = 0;
    for (std::string_view text : texts) total += text.size();
    return plan_texts_in_pieces_of(texts, piece_bytes_for(total, threads));
}

LinePlan plan_lines_in_pieces_of(std::string_view buffer, size_t piece_bytes) {
    LinePlan plan{buffer, {0}};
    const size_t step = std::max<size_t>(piece_bytes, 1);
    size_t start = 0;
    while (start < buffer.size()) {
        size_t end = buffer.size();
        if (buffer.size() - start > step) {
            // The search starts at the piece's last byte, so "ab\ncd\n" with step 3 is cut at 3
            // and 6.
            const void* newline = std::memchr(buffer.data() + start + step - 1, '\n', buffer.size() - (start + step - 1));
            if (newline != nullptr) end = size_t(static_cast<const char*>(newline) - buffer.data()) + 1;
        }
        plan.cuts.push_back(end);
        start = end;
    }
    return plan;
}

TextPlan plan_texts_in_pieces_of(std::span<const std::string_view> texts, size_t piece_bytes) {
    TextPlan plan{texts, {0}};
    const size_t step = std::max<size_t>(piece_bytes, 1);
    size_t bytes = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        bytes += texts[i].size() + 1;  // an empty text costs a call too
        if (bytes >= step) {
            plan.cuts.push_back(i + 1);
            bytes = 0;
        }
    }
    // Closes a part-filled last piece; an empty list keeps {0}.
    if (plan.cuts.back() != texts.size()) plan.cuts.push_back(texts.size());
    return plan;
}

}  // namespace quillmere::bulk
