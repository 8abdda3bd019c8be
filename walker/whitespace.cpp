#include "whitespace.h"

#include <array>

namespace quillmere {
namespace {

// What one byte tells the splitter on its own. Most bytes are WORD; the ASCII whitespace
// bytes end a word outright; the four lead bytes of multi-byte whitespace need a look at
// the bytes after them.
enum ByteClass : uint8_t { WORD = 0, ASCII_SPACE = 1, MAYBE_SPACE = 2 };

constexpr std::array<uint8_t, 256> make_byte_classes() {
    std::array<uint8_t, 256> classes{};
    for (unsigned b = 0x09; b <= 0x0D; ++b) classes[b] = ASCII_SPACE;
    classes[0x20] = ASCII_SPACE;
    classes[0xC2] = MAYBE_SPACE;  // U+0085, U+00A0
    classes[0xE1] = MAYBE_SPACE;  // U+1680
    classes[0xE2] = MAYBE_SPACE;  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
    classes[0xE3] = MAYBE_SPACE;  // U+3000
    return classes;
}

constexpr std::array<uint8_t, 256> BYTE_CLASSES = make_byte_classes();

uint8_t byte_at(std::string_view text, size_t pos) { return static_cast<uint8_t>(text[pos]); }

// Byte length of the whitespace character encoded at `pos`, whose byte is MAYBE_SPACE, or
// 0 when the bytes there spell some other character. Compares the exact UTF-8 encodings,
// which on valid text is the same as decoding, and never reads past the end.
size_t multibyte_space_length(std::string_view text, size_t pos) {
    const size_t rest = text.size() - pos;
    const uint8_t lead = byte_at(text, pos);
    if (lead == 0xC2) {
        if (rest < 2) return 0;
        const uint8_t b1 = byte_at(text, pos + 1);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    if (rest < 3) return 0;
    const uint8_t b1 = byte_at(text, pos + 1);
    const uint8_t b2 = byte_at(text, pos + 2);
    bool space = false;
    if (lead == 0xE1) {
        space = b1 == 0x9A && b2 == 0x80;
    } else if (lead == 0xE2) {
        space = (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 ||
                                b2 == 0xAF)) ||
                (b1 == 0x81 && b2 == 0x9F);
    } else if (lead == 0xE3) {
        space = b1 == 0x80 && b2 == 0x80;
    }
    return space ? 3 : 0;
}

// Byte length of the whitespace character at `pos`, or 0 if it is a word byte.
size_t space_length(std::string_view text, size_t pos) {
    switch (BYTE_CLASSES[byte_at(text, pos)]) {
        case ASCII_SPACE: return 1;
        case MAYBE_SPACE: return multibyte_space_length(text, pos);
        default: return 0;
    }
}

}  // namespace

bool is_unicode_whitespace(uint32_t code_point) {
    if (code_point <= 0x20) return (code_point >= 0x09 && code_point <= 0x0D) || code_point == 0x20;
    if (code_point < 0x85) return false;
    switch (code_point) {
        case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

bool WhitespaceSplitter::next(std::string_view& word) {
    const size_t n = text_.size();

    // Skip the whitespace before the word.
    for (;;) {
        if (pos_ >= n) return false;
        const size_t length = space_length(text_, pos_);
        if (length == 0) break;
        pos_ += length;
    }

    // The word runs to the next whitespace character or the end; plain word bytes cost one
    // table lookup each.
    const size_t start = pos_;
    size_t pos = start + 1;  // the first byte is known to be a word byte
    while (pos < n) {
        const uint8_t byte_class = BYTE_CLASSES[byte_at(text_, pos)];
        if (byte_class == WORD) {
            ++pos;
        } else if (byte_class == ASCII_SPACE) {
            break;
        } else {
            if (multibyte_space_length(text_, pos) != 0) break;
            ++pos;
        }
    }
    word = text_.substr(start, pos - start);
    pos_ = pos;
    return true;
}

}  // namespace quillmere
