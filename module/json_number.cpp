#include "json_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "error.h"

namespace quillmere {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that the 64-bit range cannot hold is too large rather than too small:
// the power of ten of its first significant digit, exponent included, is not negative.
bool beyond_range_is_overflow(std::string_view text) {
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t power = 0;
    bool significant = false;
    for (; i < text.size() && is_digit(text[i]); ++i) {
        if (significant) {
            ++power;
        } else {
            significant = text[i] != '0';
        }
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            if (!significant) {
                --power;
                significant = text[i] != '0';
            }
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negative = text[i] == '-';
        if (text[i] == '-' || text[i] == '+') ++i;
        int64_t exponent = 0;
        // Saturates far beyond any exponent that could still matter.
        for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
        power += negative ? -exponent : exponent;
    }
    return significant && power >= 0;
}

// The nearest float to a double, without the undefined conversion of a value beyond every
// float: at the top, a tie rounds to even, which is upwards, to infinity.
float nearest_float(double value) {
    constexpr double ROUNDS_TO_INFINITY = 0x1.ffffffp127;  // FLT_MAX plus half its ulp
    constexpr float FLOAT_MAX = std::numeric_limits<float>::max();
    constexpr float INFINITE = std::numeric_limits<float>::infinity();
    const bool negative = std::signbit(value);
    const double magnitude = std::fabs(value);
    if (magnitude >= ROUNDS_TO_INFINITY) return negative ? -INFINITE : INFINITE;
    if (magnitude > FLOAT_MAX) return negative ? -FLOAT_MAX : FLOAT_MAX;
    return static_cast<float>(value);
}

}  // namespace

std::optional<uint32_t> token_id_of(const JsonNumber& number) {
    // At most ten digits, so `whole` is exact.
    if (!number.integer || number.negative || number.text.size() > 10) return std::nullopt;
    if (number.whole > 0xFFFFFFFFull) return std::nullopt;
    return uint32_t(number.whole);
}

std::optional<float> score_of(const JsonNumber& number) {
    const char* first = number.text.data();
    const char* last = first + number.text.size();
    double wide = 0;
    const std::from_chars_result read = std::from_chars(first, last, wide);
    if (read.ec == std::errc::invalid_argument || read.ptr != last) {
        internal_failure("score_of: the scanner passed a number that does not convert");
    }
    if (read.ec == std::errc::result_out_of_range) {
        if (number.integer || beyond_range_is_overflow(number.text)) return std::nullopt;
        return number.negative ? -0.0f : 0.0f;  // too small: the nearest double is a zero
    }
    if (!number.integer) return nearest_float(wide);

    // An integer is rounded once, from its exact value; beyond the floats it is an infinity.
    float narrow = 0;
    if (std::from_chars(first, last, narrow).ec == std::errc::result_out_of_range) {
        constexpr float INFINITE = std::numeric_limits<float>::infinity();
        return number.negative ? -INFINITE : INFINITE;
    }
    return narrow;
}

}  // namespace quillmere
