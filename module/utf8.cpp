#include "utf8.h"

#include "wide_scan.h"

namespace quillmere {

size_t find_invalid_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            // ASCII goes a block at a time, straight to the next byte with the high bit set.
            i = size_t(wide_scan::find_non_ascii(bytes.data() + i, bytes.data() + n) - bytes.data());
            continue;
        }
        // The lead byte fixes the length and the range of the first continuation byte,
        // which is what excludes overlong forms, surrogates and values above U+10FFFF.
        size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
            if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // overlong below U+10000
            if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
        } else {
            return i;  // a continuation byte, C0/C1 (always overlong) or F5..FF
        }
        if (n - i < length || s[i + 1] < low || s[i + 1] > high) return i;
        for (size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return i;
        }
        i += length;  // a following non-ASCII character is decoded at once, without a scan
    }
    return std::string_view::npos;
}

}  // namespace quillmere
