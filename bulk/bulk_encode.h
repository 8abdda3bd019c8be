#pragma once
// The bulk encoder: every document of a planned input encoded on several threads that share
// the tokenizer's tables, each with a scratch of its own, into one array of ids in document
// order. Each document's ids are those that encoding it alone gives; a document that fails is
// empty and listed with its message.
//
// The calling thread is one of the threads; it alone asks the stop check, every
// POLL_INTERVAL or so. Every thread is joined before a call returns.

#include <span>

#include "bulk_result.h"
#include "encode_scratch.h"
#include "piece_plan.h"
#include "runtime_tokenizer.h"
#include "thread_team.h"

namespace quillmere::bulk {

// One thread per scratch (at least one scratch); more threads than pieces would only wait.
// Memory: every piece's ids until they are copied out, then the result.
BulkResult encode_lines(const RuntimeTokenizer& tokenizer, const LinePlan& plan,
                        std::span<EncodeScratch* const> scratches, const StopCheck& stop_check = {});
BulkResult encode_texts(const RuntimeTokenizer& tokenizer, const TextPlan& plan,
                        std::span<EncodeScratch* const> scratches, const StopCheck& stop_check = {});

// The number of threads worth starting for a plan of `pieces` pieces.
size_t useful_threads(size_t requested, size_t pieces);

}  // namespace quillmere::bulk
