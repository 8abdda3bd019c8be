#pragma once
// What a PyTokenizer instance holds: the tokenizer as encoding reads it (its tables never
// change after construction) with the working memory of its calls, which run one at a time
// under the interpreter lock and only ever hold what encoding gives anyway.

#include "single_thread_tokenizer.h"

namespace quillmere {

struct TokenizerState {
    SingleThreadTokenizer tokenizer;
};

}  // namespace quillmere
