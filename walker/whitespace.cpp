/*
 * Recognizes Unicode whitespace in two forms that accept the same characters. For UTF-8 text, a
 * 256-entry table classifies a byte on its own, and `multibyte_space_length` settles the lead
 * bytes marked MAYBE_SPACE by looking at what follows. `is_unicode_whitespace` answers for a code
 * point already decoded. A change to the set must be made in both forms.
 */
#include "whitespace.h"

#include <array>

namespace quillmere {
namespace whitespace_detail {
namespace {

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

constexpr std::array<uint8_t, 256> CLASSES = make_byte_classes();

}  // namespace

// Q lists four entries and R sixteen, so the sixteen R rows spell out all 256.
alignas(64) const uint8_t BYTE_CLASSES[256] = {
#define Q(i) CLASSES[i], CLASSES[i + 1], CLASSES[i + 2], CLASSES[i + 3]
#define R(i) Q(i), Q(i + 4), Q(i + 8), Q(i + 12)
    R(0x00), R(0x10), R(0x20), R(0x30), R(0x40), R(0x50), R(0x60), R(0x70),
    R(0x80), R(0x90), R(0xA0), R(0xB0), R(0xC0), R(0xD0), R(0xE0), R(0xF0),
#undef R
#undef Q
};

// Compares the exact UTF-8 encodings, which on valid text is the same as decoding.
size_t multibyte_space_length(const char* p, size_t rest) {
    // Plain char may be signed, and 0xC2 would then compare as a negative number.
    const uint8_t lead = static_cast<uint8_t>(p[0]);
    if (lead == 0xC2) {
        if (rest < 2) return 0;
        const uint8_t b1 = static_cast<uint8_t>(p[1]);
        return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
    }
    // A sequence cut off by the end of the text counts as no whitespace.
    if (rest < 3) return 0;
    const uint8_t b1 = static_cast<uint8_t>(p[1]);
    const uint8_t b2 = static_cast<uint8_t>(p[2]);
    bool space = false;
    if (lead == 0xE1) {
        space = b1 == 0x9A && b2 == 0x80;
    } else if (lead == 0xE2) {
        // E2 80 8A is U+200A and matches; E2 80 8B is U+200B, a word character, and gives 0.
        space = (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 ||
                                b2 == 0xAF)) ||
                (b1 == 0x81 && b2 == 0x9F);
    } else if (lead == 0xE3) {
        space = b1 == 0x80 && b2 == 0x80;
    }
    return space ? 3 : 0;
}

}  // namespace whitespace_detail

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

}  // namespace quillmere
