#pragma once
// The BPE pair table, built once when a tokenizer is constructed.
// TODO(bpe): interned symbols, pair -> (rank, merged symbol).

#include <cstddef>
#include <cstdint>

#include "tokenizer_model.h"

namespace quillmere {

struct MergeRanks {
    size_t memory_bytes() const { return 0; }
};

MergeRanks build_merge_ranks(const TokenizerModel& model);

}  // namespace quillmere
