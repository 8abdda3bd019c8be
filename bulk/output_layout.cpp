#include "output_layout.h"

#include <bit>
#include <cstring>

namespace quillmere::bulk {

namespace {

template <class T>
void store_le(T value, unsigned char* out) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof(T));
    } else {
        for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

}  // namespace

void shifted_ends_le(std::span<const uint64_t> ends, uint64_t by, unsigned char* out) {
    for (size_t i = 0; i < ends.size(); ++i) store_le<uint64_t>(ends[i] + by, out + 8 * i);
}

bool narrowed_ids_le(std::span<const uint32_t> ids, unsigned char* out) {
    uint32_t high = 0;  // the bits above 16 of any id: one test at the end, no branch per id
    for (size_t i = 0; i < ids.size(); ++i) {
        high |= ids[i] >> 16;
        store_le<uint16_t>(static_cast<uint16_t>(ids[i]), out + 2 * i);
    }
    return high == 0;
}

}  // namespace quillmere::bulk
