/*
 * Pins down single bytes and limits with small tables of inputs and worked results. The DPCM tests
 * feed codes through decodeDpcm and compare every sample, and the remaining tests probe each rule
 * on both sides of its edge.
 */
#include <gtest/gtest.h>

#include "audio/convert_resource.h"
#include "audio/dpcm.h"
#include "audio/resource_walk.h"
#include "audio/sound_header.h"
#include "audio/wave_conversion.h"
#include "tests/support/fixture_builder.h"

// The conversion's byte-level rules: DPCM, the sound header, the 8-bit reduction, the volume's size limit.

namespace velmoran {
namespace {

using fixtures::Bytes;

// Each code byte gives two samples, so samples is twice as long as codes.
struct DpcmCase {
    Bytes codes;
    Bytes samples;
};

// Decoding starts from 0x80. Code 7 adds 21, giving 0x95; code 8 is the complement of 7 and
// subtracts 21, so 0x88 gives 0x6B and then 0x56.
TEST(Dpcm, DecodesHighNibbleFirstWithOnesComplementStepsAndWraps) {
    const DpcmCase cases[] = {
        {{0x7F}, {0x95, 0x95}},  // 7 adds 21, 15 adds nothing
        {{0x88}, {0x6B, 0x56}},  // 8 subtracts the largest step
        {{0x77, 0x77, 0x77, 0x77}, {0x95, 0xAA, 0xBF, 0xD4, 0xE9, 0xFE, 0x13, 0x28}},  // wraps modulo 256
        {{0x01, 0x23, 0x45, 0x67}, {0x80, 0x81, 0x83, 0x86, 0x8C, 0x96, 0xA5, 0xBA}},
        {{0x9A, 0xBC, 0xDE}, {0x71, 0x67, 0x61, 0x5E, 0x5C, 0x5B}},
    };
    for (const DpcmCase& c : cases) {
        Bytes samples(2 * c.codes.size());
        decodeDpcm(c.codes.data(), c.codes.size(), samples.data(), kDpcmStart);
        EXPECT_EQ(samples, c.samples);
    }
}

TEST(Dpcm, AccumulatorCarriesFromOnePieceToTheNext) {
    const Bytes codes = {0x77, 0x77, 0x77, 0x77};
    Bytes samples(8);
    // The returned accumulator must be handed to the next call. Starting again from kDpcmStart
    // would give 0x95 as the fifth sample instead of 0xE9.
    const std::uint8_t carried = decodeDpcm(codes.data(), 2, samples.data(), kDpcmStart);
    decodeDpcm(codes.data() + 2, 2, samples.data() + 4, carried);
    EXPECT_EQ(samples, (Bytes{0x95, 0xAA, 0xBF, 0xD4, 0xE9, 0xFE, 0x13, 0x28}));
}

TEST(SoundHeader, NeedsTypeAndTheWholeMagic) {
    Bytes header = fixtures::soundHeader(0, 0);
    EXPECT_TRUE(isSoundHeader(header.data()));
    header[5] = 1;  // "QOX" followed by a byte other than zero
    EXPECT_FALSE(isSoundHeader(header.data()));
    header = fixtures::soundHeader(0, 0);
    header[0] = 0x8C;
    EXPECT_FALSE(isSoundHeader(header.data()));
}

TEST(EightBitReduction, RoundsTowardZeroAroundTheZeroLevel) {
    // -255 tells division from shifting: divided by 256 it gives 0 and thus 128, while an
    // arithmetic shift would give -1 and 127.
    const std::pair<std::int16_t, std::uint8_t> cases[] = {
        {-1, 128}, {-255, 128}, {-256, 127}, {-32767, 1}, {-32768, 0}, {255, 128}, {256, 129}, {32767, 255}, {0, 128},
    };
    for (const auto& [sample, expected] : cases) {
        Bytes bytes = fixtures::pcmBytes({sample});
        reduceToEightBit(bytes.data(), 1);
        EXPECT_EQ(bytes[0], expected) << sample;
    }
    Bytes several = fixtures::pcmBytes({-2, 256, -32768});
    // The reduction works in place, and its three results lie packed in the first three bytes.
    reduceToEightBit(several.data(), 3);
    EXPECT_EQ(Bytes(several.begin(), several.begin() + 3), (Bytes{128, 129, 0}));
}

// A map entry's offset is 32 bits: the new volume may not grow past 4 GiB - 1 bytes.
TEST(TemporaryVolume, RefusesToGrowPastWhatAnOffsetCanAddress) {
    // Ending exactly at the limit fits, and adding nothing to a full volume does too; one byte
    // more is refused below.
    const std::pair<std::uint64_t, std::size_t> fitting[] = {{0, 0}, {kMaxVolumeSize - 16, 16}, {kMaxVolumeSize, 0}};
    const std::pair<std::uint64_t, std::size_t> beyond[] = {
        {kMaxVolumeSize - 16, 17}, {kMaxVolumeSize, 1}, {0, std::size_t{kMaxVolumeSize} + 1}};
    for (const auto& [position, n] : fitting) EXPECT_TRUE(fitsInVolume(position, n)) << position << " + " << n;
    for (const auto& [position, n] : beyond) EXPECT_FALSE(fitsInVolume(position, n)) << position << " + " << n;
}

}  // namespace
}  // namespace velmoran
