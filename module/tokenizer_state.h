#pragma once
// What a PyTokenizer instance holds: the tokenizer as encoding reads it (its tables never
// change after construction; its working memory only ever holds what encoding gives anyway).

#include "runtime_tokenizer.h"

namespace quillmere {

struct TokenizerState {
    RuntimeTokenizer tokenizer;
};

}  // namespace quillmere
