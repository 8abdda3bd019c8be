#pragma once
#include <string_view>

#include "error.h"
#include "hf_records.h"
#include "tokenizer_model.h"

namespace quillmere {

// Reads, checks and parses the definition file at `path`, then assembles it.
// Messages, in the order they are checked:
//   "failed to read file `{path}`", "vocab file is not valid UTF-8",
//   "parse tokenizers.json", "unsupported model type: {type}",
//   "unigram score token `{token}` missing from vocab table".
Result<TokenizerModel> load_model(std::string_view path);

// The same for a definition's bytes in memory: the same checks and messages, but the first.
Result<TokenizerModel> load_model_from_bytes(std::string_view content);

Result<TokenizerModel> assemble_model(HfModel record);

}  // namespace quillmere
