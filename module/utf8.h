#pragma once
#include <cstddef>
#include <string_view>

namespace quillmere {

// Position of the first byte that breaks UTF-8 well-formedness (overlong forms,
// surrogates and code points above U+10FFFF included), or npos when the text is valid.
// For a sequence that is cut short or has a bad continuation byte, that is the position
// of its lead byte: the first byte that cannot be decoded.
size_t find_invalid_utf8(std::string_view bytes);

}  // namespace quillmere
