#pragma once
#include <cstddef>
#include <string_view>

namespace quillmere {

// Position of the first byte that breaks UTF-8 well-formedness (overlong forms,
// surrogates and code points above U+10FFFF included), or npos when the text is valid.
size_t find_invalid_utf8(std::string_view bytes);

}  // namespace quillmere
