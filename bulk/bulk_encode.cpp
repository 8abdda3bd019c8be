#include "bulk_encode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "encode_piece.h"

namespace quillmere::bulk {

namespace {

// Where each piece's documents, ids, failures and messages start in the result, up to the
// piece that stopped the input (included), and the result's arrays allocated to their final
// lengths.
struct Layout {
    size_t pieces = 0;  // the pieces that go into the result
    std::vector<uint64_t> first_document;
    std::vector<uint64_t> first_id;
    std::vector<uint64_t> first_failure;
    std::vector<uint64_t> first_message;
};

Layout lay_out(const std::vector<PieceResult>& results, size_t pieces, BulkResult& result) {
    Layout layout{pieces, std::vector<uint64_t>(pieces + 1), std::vector<uint64_t>(pieces + 1),
                  std::vector<uint64_t>(pieces + 1), std::vector<uint64_t>(pieces + 1)};
    for (size_t p = 0; p < pieces; ++p) {
        layout.first_document[p + 1] = layout.first_document[p] + results[p].ends.size();
        layout.first_id[p + 1] = layout.first_id[p] + results[p].ids.size();
        layout.first_failure[p + 1] = layout.first_failure[p] + results[p].failures.size();
        layout.first_message[p + 1] = layout.first_message[p] + results[p].messages.size();
    }
    result.ids = FlatArray<uint32_t>(layout.first_id[pieces]);
    result.offsets = FlatArray<uint64_t>(layout.first_document[pieces] + 1);
    result.offsets[0] = 0;
    result.failures.resize(layout.first_failure[pieces]);
    result.messages.resize(layout.first_message[pieces]);
    return layout;
}

// Piece by piece: ids, offsets, failures and messages into place (a message keeps the piece's
// numbering, moved past the messages of the pieces before), then the piece's own memory freed,
// on the thread that copied it. A message that several pieces give is in the result once per
// piece: numbering them across pieces would be a serial pass over every message.
void copy_piece(PieceResult& piece, const Layout& layout, size_t p, BulkResult& result) {
    if (!piece.ids.empty()) {
        std::memcpy(result.ids.data() + layout.first_id[p], piece.ids.data(), piece.ids.size() * sizeof(uint32_t));
    }
    uint64_t* offsets = result.offsets.data() + layout.first_document[p] + 1;
    const uint64_t base = layout.first_id[p];
    for (size_t d = 0; d < piece.ends.size(); ++d) offsets[d] = base + piece.ends[d];
    DocumentFailure* failures = result.failures.data() + layout.first_failure[p];
    for (size_t f = 0; f < piece.failures.size(); ++f) {
        const auto [document, message] = piece.failures[f];
        failures[f] = {layout.first_document[p] + document, layout.first_message[p] + message};
    }
    std::string* messages = result.messages.data() + layout.first_message[p];
    for (size_t m = 0; m < piece.messages.size(); ++m) messages[m] = std::move(piece.messages[m]);
    piece.ids = {};
    piece.ends = {};
    piece.failures = {};
    piece.messages = {};
    piece.message_numbers = {};
}

// The invariant: a piece is encoded by exactly one thread, into results[p], and copied out
// by exactly one thread once every piece is done, so no two threads touch one piece at once.
//   1. Every thread takes the next piece until none is left; a piece after one that stopped
//      the input (invalid UTF-8) is skipped, as it does not go into the result.
//   2. The pieces up to the stopping one are laid out, one after the other.
//   3. Every thread takes the next piece again, now to copy it into place.
//   4. The stop gets its document number and byte offset in the input.
template <class EncodePiece>
BulkResult encode_pieces(size_t pieces, std::span<EncodeScratch* const> scratches, const StopCheck& stop_check,
                         const std::vector<size_t>& cuts, EncodePiece encode_piece) {
    BulkResult result;
    std::vector<PieceResult> results(pieces);
    const size_t threads = std::max<size_t>(1, std::min(scratches.size(), pieces));

    std::atomic<size_t> next{0};
    std::atomic<size_t> stopping_piece{pieces};  // the first piece that found invalid UTF-8
    TeamOutcome outcome = run_team(threads, [&](size_t thread, Pulse& pulse) {
        for (size_t p; pulse.keep_going() && (p = next.fetch_add(1)) < pieces;) {
            if (p > stopping_piece.load(std::memory_order_relaxed)) continue;
            encode_piece(p, *scratches[thread], pulse, results[p]);
            if (results[p].utf8_stop) {
                size_t seen = stopping_piece.load();
                while (p < seen && !stopping_piece.compare_exchange_weak(seen, p)) {}
            }
        }
    }, stop_check);
    if (outcome.abort != Abort::NONE) {
        result.abort = outcome.abort;
        result.abort_detail = std::move(outcome.detail);
        return result;
    }

    const size_t kept = std::min(pieces, stopping_piece.load() + 1);
    const Layout layout = lay_out(results, kept, result);

    next = 0;
    outcome = run_team(threads, [&](size_t, Pulse& pulse) {
        for (size_t p; pulse.keep_going() && (p = next.fetch_add(1)) < kept;) {
            copy_piece(results[p], layout, p, result);
        }
    }, {});
    if (outcome.abort != Abort::NONE) {
        BulkResult aborted;
        aborted.abort = outcome.abort;
        aborted.abort_detail = std::move(outcome.detail);
        return aborted;
    }

    if (kept > 0) {
        if (const auto& stop = results[kept - 1].utf8_stop) {
            result.utf8_stop = Utf8Stop{layout.first_document[kept - 1] + stop->first, cuts[kept - 1] + stop->second};
        }
    }
    return result;
}

}  // namespace

size_t useful_threads(size_t requested, size_t pieces) {
    return std::max<size_t>(1, std::min(requested, pieces));
}

BulkResult encode_lines(const RuntimeTokenizer& tokenizer, const LinePlan& plan,
                        std::span<EncodeScratch* const> scratches, const StopCheck& stop_check) {
    return encode_pieces(plan.pieces(), scratches, stop_check, plan.cuts,
                         [&](size_t p, EncodeScratch& scratch, Pulse& pulse, PieceResult& out) {
                             const std::string_view piece =
                                 plan.buffer.substr(plan.cuts[p], plan.cuts[p + 1] - plan.cuts[p]);
                             encode_line_piece(tokenizer, piece, scratch, pulse, out);
                         });
}

BulkResult encode_texts(const RuntimeTokenizer& tokenizer, const TextPlan& plan,
                        std::span<EncodeScratch* const> scratches, const StopCheck& stop_check) {
    return encode_pieces(plan.pieces(), scratches, stop_check, plan.cuts,
                         [&](size_t p, EncodeScratch& scratch, Pulse& pulse, PieceResult& out) {
                             encode_text_piece(tokenizer, plan.texts.subspan(plan.cuts[p], plan.cuts[p + 1] - plan.cuts[p]),
                                               scratch, pulse, out);
                         });
}

}  // namespace quillmere::bulk
