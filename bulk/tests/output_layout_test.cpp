// The output files' layout made natively: offsets moved and ids narrowed, as little-endian
// bytes, at the edges of their ranges.

#include "output_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillmere::bulk {
namespace {

// The bytes are taken by shifts, not by copying memory, so the expectation is the same on a host
// of either byte order: 0x1234 in 2 bytes gives 0x34, then 0x12.
std::vector<unsigned char> little_endian(uint64_t value, size_t bytes) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    return out;
}

TEST(OutputLayout, EndsAreMovedByTheIdsBeforeInLittleEndianOrder) {
    // 255 moved by 7 is 262, which carries into the second byte, and 0x0102030405060708 has eight
    // different bytes, so a wrong order cannot go unseen.
    const std::vector<uint64_t> ends = {0, 1, 255, 256, 0x0102030405060708, UINT64_MAX - 7};
    for (const uint64_t by : {uint64_t(0), uint64_t(7)}) {  // 7: the last end becomes 2**64 - 1
        std::vector<unsigned char> out(8 * ends.size());
        shifted_ends_le(ends, by, out.data());
        std::vector<unsigned char> expected;
        for (const uint64_t end : ends) {
            const std::vector<unsigned char> bytes = little_endian(end + by, 8);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(out, expected) << "by " << by;
    }
    const std::vector<uint64_t> small = {3, 9};
    std::vector<unsigned char> out(16);
    // Bit 40 is the lowest bit of the sixth byte, so both ends keep their first byte and gain a 1
    // five places later.
    shifted_ends_le(small, uint64_t(1) << 40, out.data());
    EXPECT_EQ(out, (std::vector<unsigned char>{3, 0, 0, 0, 0, 1, 0, 0, 9, 0, 0, 0, 0, 1, 0, 0}));
}

TEST(OutputLayout, IdsNarrowToTwoBytesUpTo65535AndNoFurther) {
    const std::vector<uint32_t> ids = {0, 1, 0x1234, 0xFFFF};
    std::vector<unsigned char> out(2 * ids.size());
    ASSERT_TRUE(narrowed_ids_le(ids, out.data()));
    EXPECT_EQ(out, (std::vector<unsigned char>{0, 0, 1, 0, 0x34, 0x12, 0xFF, 0xFF}));
    // Cut to 16 bits these would become 0, 0xFFFF and 0xFFFF, which look like ordinary ids.
    for (const uint32_t large : {uint32_t(0x10000), uint32_t(0x1FFFF), UINT32_MAX}) {
        const std::vector<uint32_t> with_large = {1, large, 2};
        std::vector<unsigned char> partial(6);
        EXPECT_FALSE(narrowed_ids_le(with_large, partial.data())) << large;
    }
    // No ids means nothing to write, so a null output pointer is accepted.
    EXPECT_TRUE(narrowed_ids_le({}, nullptr));
}

}  // namespace
}  // namespace quillmere::bulk
