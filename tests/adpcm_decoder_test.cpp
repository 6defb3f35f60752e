/*
 * Checks the ADPCM decoder against hand-worked blocks, recorded speech and random input. The
 * helpers build a format extension and a block byte by byte, decode them into an output filled
 * with 0xEE, and read the samples back as 16-bit values. Decoding one block at a time serves as
 * the reference: the side-by-side and batch decoders must fill an equal buffer, marker bytes
 * included, in both lane modes. A decoder needs its parameters set before its block, and its block
 * set before each single decode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "audio/adpcm_decoder.h"
#include "audio/wave_conversion.h"
#include "tests/support/fixture_builder.h"

namespace velmoran {
namespace {

using fixtures::Bytes;

// Lays out the samples per block at byte 0, the coefficient count at byte 2 and the pairs from
// byte 4. The count is passed separately from the pairs so that a test can make the two disagree.
Bytes extension(std::uint16_t samplesPerBlock, const std::vector<std::pair<std::int16_t, std::int16_t>>& pairs,
                std::uint16_t coefficientCount) {
    Bytes out;
    fixtures::appendLe16(out, samplesPerBlock);
    fixtures::appendLe16(out, coefficientCount);
    for (const auto& [first, second] : pairs) {
        fixtures::appendLe16(out, static_cast<std::uint16_t>(first));
        fixtures::appendLe16(out, static_cast<std::uint16_t>(second));
    }
    return out;
}

// The header takes 7 bytes: the predictor index, then delta, sample1 and sample2 in two bytes
// each. The sample codes follow, two to a byte. In the output sample2 comes before sample1, as
// sample1 is the newer of the two.
Bytes block(std::uint8_t predictor, std::int16_t delta, std::int16_t sample1, std::int16_t sample2, const Bytes& nibbles) {
    Bytes out = {predictor};
    fixtures::appendLe16(out, static_cast<std::uint16_t>(delta));
    fixtures::appendLe16(out, static_cast<std::uint16_t>(sample1));
    fixtures::appendLe16(out, static_cast<std::uint16_t>(sample2));
    fixtures::append(out, nibbles);
    return out;
}

// Decodes one block with one pair; the output area is filled with a marker so that
// bytes stored beyond the result show up.
std::vector<std::int16_t> decode(std::pair<std::int16_t, std::int16_t> pair, std::int16_t delta, std::int16_t sample1,
                                 std::int16_t sample2, const Bytes& nibbles, std::uint16_t samplesPerBlock) {
    const Bytes ext = extension(samplesPerBlock, {pair}, 1);
    const Bytes bytes = block(0, delta, sample1, sample2, nibbles);
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(ext.data(), ext.size());
    // A byte of codes gives two samples, thus 4 bytes of output. The 7 header bytes give just two
    // samples, so the buffer has room to spare and a stray store lands on a marker that the loop
    // below checks.
    Bytes output(4 * bytes.size() + 8, 0xEE);
    decoder.setAdpcmBlock(bytes.data(), output.data());
    const std::uint16_t stored = decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(bytes.size()));
    EXPECT_EQ(stored % 2, 0);
    for (std::size_t i = stored; i < output.size(); ++i) EXPECT_EQ(output[i], 0xEE) << "stored past the result";
    // The decoder returns bytes, not samples, hence the halving here and the even count expected
    // above.
    std::vector<std::int16_t> samples(stored / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(fixtures::le16At(output, 2 * i));
    return samples;
}

// Decodes eight copies of that block side by side, in the lanes asked for, and gives the
// first copy's samples once every copy has given the same.
std::vector<std::int16_t> decodeEightCopies(std::pair<std::int16_t, std::int16_t> pair, std::int16_t delta,
                                            std::int16_t sample1, std::int16_t sample2, const Bytes& nibbles,
                                            std::uint16_t samplesPerBlock, AdpcmDecoder::Lanes lanes) {
    const Bytes ext = extension(samplesPerBlock, {pair}, 1);
    const Bytes one = block(0, delta, sample1, sample2, nibbles);
    Bytes eight;
    // Eight equal blocks give each lane the same work, so a lane that strays from the others shows
    // up as a copy that differs.
    for (int copy = 0; copy < 8; ++copy) fixtures::append(eight, one);
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(ext.data(), ext.size());
    Bytes output(4 * eight.size() + 8, 0xEE);
    const std::size_t stored =
        decoder.decodeAdpcmBlocks(eight.data(), 8, static_cast<std::uint16_t>(one.size()), output.data(), lanes);
    // Equal blocks store equally much, so an eighth of the total is one copy's share and copy k
    // starts at k times that.
    const std::size_t each = stored / 8;
    for (std::size_t copy = 1; copy < 8; ++copy) {
        EXPECT_TRUE(std::equal(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(each),
                               output.begin() + static_cast<std::ptrdiff_t>(copy * each)))
            << "copy " << copy;
    }
    std::vector<std::int16_t> samples(each / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(fixtures::le16At(output, 2 * i));
    return samples;
}

// In expected, the first two values are sample2 and sample1 from the header, and the decoded codes
// follow.
struct BlockCase {
    const char* what;
    std::pair<std::int16_t, std::int16_t> pair;
    std::int16_t delta, sample1, sample2;
    Bytes nibbles;
    std::uint16_t samplesPerBlock;
    std::vector<std::int16_t> expected;
};

TEST(AdpcmBlock, DecodesTheKnownCases) {
    // With the pair {256, 0} the prediction is the previous sample itself, so results can be
    // followed by hand. In "delta raised to 16", code 1 gives 100 + 1 * 16 = 116 and code 2 gives
    // 116 + 2 * 16 = 148, the high nibble going first. In "header delta -1", code 7 gives 7 * -1 =
    // -7, and the next step is already 16, giving 9: the minimum applies to computed deltas, not
    // to the header's. A sum of -128 shifted right by 8 must be -1, where a division would give 0.
    const BlockCase cases[] = {
        {"header samples only, 0 per block", {256, 0}, 16, 100, 50, {0x12}, 0, {50, 100}},
        {"header samples only, 1 per block", {256, 0}, 16, 100, 50, {0x12}, 1, {50, 100}},
        {"header samples only, 2 per block", {256, 0}, 16, 100, 50, {0x12}, 2, {50, 100}},
        {"delta raised to 16", {256, 0}, 16, 100, 50, {0x12}, 4, {50, 100, 116, 148}},
        {"codes -8 and -1", {256, 0}, 16, 0, 0, {0x8F}, 4, {0, 0, -128, -176}},
        {"header delta -1 used unchanged", {256, 0}, -1, 0, 0, {0x71}, 4, {0, 0, -7, 9}},
        {"negative predictor sum shifts to -1", {128, 0}, 16, -1, 0, {0x00}, 3, {0, -1, -1}},
        {"clamped at the top", {512, -256}, 512, 32767, 32767, {0x77}, 4, {32767, 32767, 32767, 32767}},
        {"clamped at the bottom", {512, -256}, 512, -32768, -32768, {0x88}, 4, {-32768, -32768, -32768, -32768}},
        // 20000 * 768 >> 8 is 60000, whose low 16 bits read as -5536: the delta becomes 16.
        {"computed delta keeps its low 16 bits", {256, 0}, 20000, 0, 0, {0x87}, 4, {0, 0, -32768, -32656}},
        {"nibble bytes run out first", {256, 0}, 16, 0, 0, {0x12, 0x34}, 100, {0, 0, 16, 48, 96, 160}},
        {"samples per block reached first", {256, 0}, 16, 0, 0, {0x12, 0x34}, 5, {0, 0, 16, 48, 96}},
        // (-32768)(-32768) twice is 2^31: wrapped to -2^31, shifted to -8388608, clamped.
        {"predictor sum wraps in 32 bits", {-32768, -32768}, 16, -32768, -32768, {0x00}, 3, {-32768, -32768, -32768}},
    };
    // Each case runs three ways against one expected result, so the single-block path and both
    // lane modes cannot drift apart.
    for (const BlockCase& c : cases) {
        EXPECT_EQ(decode(c.pair, c.delta, c.sample1, c.sample2, c.nibbles, c.samplesPerBlock), c.expected) << c.what;
        // The vector lanes and the general registers meet the same edges.
        for (const auto lanes : {AdpcmDecoder::Lanes::Best, AdpcmDecoder::Lanes::Scalar}) {
            EXPECT_EQ(decodeEightCopies(c.pair, c.delta, c.sample1, c.sample2, c.nibbles, c.samplesPerBlock, lanes),
                      c.expected)
                << c.what << (lanes == AdpcmDecoder::Lanes::Best ? ", vector lanes" : ", general registers");
        }
    }
}

// One output buffer serves all the refusals, so the check at the end covers each of them: a
// refused block must return 0 and store nothing.
TEST(AdpcmBlock, YieldsNothingForUnusablePredictorsAndShortBlocks) {
    AdpcmDecoder decoder;
    Bytes output(64, 0xEE);
    const Bytes twoPairs = extension(10, {{256, 0}, {512, -256}}, 2);
    decoder.setAdpcmParameters(twoPairs.data(), twoPairs.size());

    // With two pairs the valid indices are 0 and 1, so 2 is the first one outside.
    const Bytes indexAtCount = block(2, 16, 0, 0, {0x12});
    decoder.setAdpcmBlock(indexAtCount.data(), output.data());
    EXPECT_EQ(decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(indexAtCount.size())), 0);

    // A count that claims more pairs than the extension's bytes hold.
    const Bytes claimsSeven = extension(10, {{256, 0}, {512, -256}}, 7);
    decoder.setAdpcmParameters(claimsSeven.data(), claimsSeven.size());
    // Index 3 is below the claimed 7, so the count alone would let it through. The extension's
    // bytes end after pair 1, and they must set the limit as well.
    const Bytes indexBeyondBytes = block(3, 16, 0, 0, {0x12});
    decoder.setAdpcmBlock(indexBeyondBytes.data(), output.data());
    EXPECT_EQ(decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(indexBeyondBytes.size())), 0);

    // Without any pairs even index 0 is out of range.
    const Bytes none = extension(10, {}, 0);
    decoder.setAdpcmParameters(none.data(), none.size());
    const Bytes first = block(0, 16, 0, 0, {0x12});
    decoder.setAdpcmBlock(first.data(), output.data());
    EXPECT_EQ(decoder.decodeAdpcmBlock(static_cast<std::uint16_t>(first.size())), 0);

    // Usable pairs are put back and the zero bytes below name pair 0, so the length is the one
    // reason left for yielding nothing. Lengths 0 to 6 all fall short of the 7-byte header.
    decoder.setAdpcmParameters(twoPairs.data(), twoPairs.size());
    for (std::uint16_t length = 0; length < 7; ++length) {
        const Bytes shortBlock(length, 0);
        decoder.setAdpcmBlock(shortBlock.data(), output.data());
        EXPECT_EQ(decoder.decodeAdpcmBlock(length), 0) << length;
    }
    for (std::uint8_t byte : output) EXPECT_EQ(byte, 0xEE);
}

struct GoldenStream {
    std::uint16_t blockAlign = 0;
    Bytes extension;
    Bytes data;
};

// The fmt and data chunks of a WAVE file written by a standard encoder.
GoldenStream readGoldenWave(const std::string& path) {
    const Bytes file = fixtures::readFile(path);
    GoldenStream stream;
    // The first 12 bytes are the RIFF id, its size and the WAVE id; chunks follow. The condition
    // asks for a whole 8-byte chunk header before it is read.
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::string id(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at) + 4);
        const std::uint32_t size = fixtures::le32At(file, at + 4);
        const auto body = file.begin() + static_cast<std::ptrdiff_t>(at + 8);
        if (id == "fmt ") {
            stream.blockAlign = fixtures::le16At(file, at + 8 + 12);
            const std::uint16_t extensionSize = fixtures::le16At(file, at + 8 + 16);
            // The extension's size stands at byte 16 of the fmt body and its bytes start at 18.
            // Sizes are taken as declared, so the file has to be well formed.
            stream.extension.assign(body + 18, body + 18 + extensionSize);
        } else if (id == "data") {
            stream.data.assign(body, body + static_cast<std::ptrdiff_t>(size));
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte: a chunk of 5
        // bytes moves on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return stream;
}

TEST(AdpcmBlock, MatchesAStandardDecoderOnEncodedSpeech) {
    for (const char* rate : {"8000", "22050", "44100"}) {
        const std::string base = std::string(VELMORAN_TEST_DATA) + "/adpcm/speech-" + rate;
        const GoldenStream stream = readGoldenWave(base + ".wav");
        const Bytes expected = fixtures::readFile(base + ".raw");
        // Below 7 a block could not hold its header, and at 0 the loop over the blocks would never
        // advance.
        ASSERT_GE(stream.blockAlign, 7);

        AdpcmDecoder decoder;
        decoder.setAdpcmParameters(stream.extension.data(), stream.extension.size());
        Bytes decoded(4 * stream.data.size());
        std::size_t produced = 0;
        for (std::size_t offset = 0; offset < stream.data.size(); offset += stream.blockAlign) {
            // The last block may be shorter than the rest: 600 bytes at an alignment of 256 leave
            // 88 for the third.
            const auto length = static_cast<std::uint16_t>(std::min<std::size_t>(stream.blockAlign, stream.data.size() - offset));
            decoder.setAdpcmBlock(stream.data.data() + offset, decoded.data() + produced);
            // The output position moves by what was stored, not by a fixed amount per block, so
            // the samples of a short block are followed directly by the next ones.
            produced += decoder.decodeAdpcmBlock(length);
        }
        // The standard decoder stops at the sample count the file declares.
        ASSERT_GE(produced, expected.size()) << rate;
        // The surplus may be one block's samples at most, at 2 bytes each. Without this limit a
        // decoder that produced far too much would still pass the comparison of the common part.
        ASSERT_LE(produced - expected.size(), 2u * decoder.samplesPerBlock()) << rate;
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.begin())) << rate;
    }
}

}  // namespace
}  // namespace velmoran

namespace velmoran {
namespace {

// Several blocks at once, in vector lanes where the processor has them and in general
// registers, must give exactly what one block at a time gives, whatever the blocks, the
// extension and the block length hold.
TEST(AdpcmBlocks, SideBySideDecodingAndTheSizeBeforehandEqualOneBlockAtATime) {
    fixtures::Random random{0x9E3779B97F4A7C15u};
    std::size_t blocksCompared = 0;
    for (int round = 0; round < 40000; ++round) {
        Bytes extension(64);
        for (std::uint8_t& byte : extension) byte = static_cast<std::uint8_t>(random.next());
        // Gives the decoder 0 to 64 of the extension's bytes, so that it may end anywhere, even
        // inside the leading fields or a pair.
        const std::size_t filled = random.next() % 65;
        extension[2] = static_cast<std::uint8_t>(random.next() % 18);  // coefficient counts around the pairs held
        // A third of the rounds draw 0 to 7 samples, close to the two that the header gives
        // anyway; the others go up to 699, beyond what the shorter blocks hold.
        const std::uint16_t samplesPerBlock = static_cast<std::uint16_t>(random.next() % 3 == 0 ? random.next() % 8 : random.next() % 700);
        extension[0] = static_cast<std::uint8_t>(samplesPerBlock);
        extension[1] = static_cast<std::uint8_t>(samplesPerBlock >> 8);
        // A quarter of the rounds use lengths from 0 to 11, on both sides of the 7-byte header;
        // the rest reach 299.
        const auto length = static_cast<std::uint16_t>(random.next() % 4 == 0 ? random.next() % 12 : random.next() % 300);
        const std::size_t count = 1 + random.next() % 40;
        // The extra byte, dropped again below, keeps storage behind the vector when length is 0,
        // so its data pointer is not null.
        Bytes blocks(count * length + 1);
        for (std::uint8_t& byte : blocks) byte = static_cast<std::uint8_t>(random.next());
        // After the four leading bytes, 64 bytes hold 15 pairs at most. Indices 15 and 16 are
        // therefore always unusable, while lower ones depend on the count and on how much was
        // filled. Usable and unusable blocks so end up next to each other in one run.
        for (std::size_t b = 0; b < count && length > 0; ++b) blocks[b * length] = static_cast<std::uint8_t>(random.next() % 17);
        blocks.pop_back();

        AdpcmDecoder decoder;
        decoder.setAdpcmParameters(extension.data(), filled);
        Bytes single(4 * blocks.size() + 4 * count, 0xEE);
        std::size_t produced = 0;
        for (std::size_t b = 0; b < count; ++b) {
            // A refused block adds 0 to produced, so the next usable one is stored in its place
            // and no gap is left. The decoders of several blocks must pack their output the same
            // way.
            decoder.setAdpcmBlock(blocks.data() + b * length, single.data() + produced);
            produced += decoder.decodeAdpcmBlock(length);
        }
        // The size of a piece is known before it is decoded.
        ASSERT_EQ(decoder.decodedBytes(blocks.data(), count, length), produced) << "round " << round;
        for (const auto lanes : {AdpcmDecoder::Lanes::Best, AdpcmDecoder::Lanes::Scalar}) {
            Bytes together(single.size(), 0xEE);
            const std::size_t stored = decoder.decodeAdpcmBlocks(blocks.data(), count, length, together.data(), lanes);
            ASSERT_EQ(stored, produced) << "round " << round;
            // Compares the whole buffers, so a store past the result fails here even when the
            // samples agree.
            ASSERT_EQ(together, single) << "round " << round;
        }
        blocksCompared += count;
    }
    // Guards against a change to the random ranges that would leave little tested. Counts of 1 to
    // 40 average 20.5, so 40000 rounds come to about 820000 blocks.
    EXPECT_GT(blocksCompared, 500000u);
}

// One batch over the pieces of many resources, each with its own coefficients, block length
// and shorter last block, some sharing a size of block and some not, must give each piece
// exactly what its blocks give one at a time.
TEST(AdpcmBlocks, ABatchOfManyResourcesEqualsEachPieceDecodedAlone) {
    fixtures::Random random{0x2545F4914F6CDD1Du};
    // 36 is listed twice so that it is drawn in two of five picks, which makes pieces with equal
    // block lengths common within a round.
    constexpr std::uint16_t kLengths[] = {20, 36, 36, 100, 256};
    for (int round = 0; round < 3000; ++round) {
        struct Piece {
            AdpcmDecoder decoder;
            Bytes blocks;
            std::uint16_t length = 0;
            std::size_t at = 0;  // where its samples go in the output
        };
        std::vector<Piece> pieces(1 + random.next() % 12);
        std::size_t room = 0;
        for (Piece& piece : pieces) {
            Bytes ext(64);
            for (std::uint8_t& byte : ext) byte = static_cast<std::uint8_t>(random.next());
            ext[2] = static_cast<std::uint8_t>(1 + random.next() % 7);
            // 500 is exactly what a block of 256 bytes holds: 2 header samples and 2 for each of
            // its 249 code bytes. With it, blocks of every listed length are decoded to their last
            // byte; the other half of the draws may stop sooner.
            const auto samplesPerBlock = static_cast<std::uint16_t>(random.next() % 2 == 0 ? 500 : random.next() % 600);
            ext[0] = static_cast<std::uint8_t>(samplesPerBlock);
            ext[1] = static_cast<std::uint8_t>(samplesPerBlock >> 8);
            piece.decoder.setAdpcmParameters(ext.data(), ext.size());
            piece.length = kLengths[random.next() % std::size(kLengths)];
            // The size need not be a multiple of the block length, so most pieces end in a shorter
            // block, and a piece may be empty.
            piece.blocks.resize(random.next() % (20 * std::size_t{piece.length}));
            for (std::uint8_t& byte : piece.blocks) byte = static_cast<std::uint8_t>(random.next());
            for (std::size_t b = 0; b < piece.blocks.size(); b += piece.length) piece.blocks[b] = static_cast<std::uint8_t>(random.next() % 8);
            piece.at = room;
            // Each piece gets 4 bytes of room per input byte, more than its samples can fill. The
            // unused rest keeps its marker and separates the pieces.
            room += 4 * piece.blocks.size();
        }
        Bytes alone(room, 0xEE);
        for (const Piece& piece : pieces) {
            std::size_t produced = 0;
            for (std::size_t b = 0; b < piece.blocks.size(); b += piece.length) {
                // Setting a block changes the decoder, and the piece is const here, so each block
                // is decoded with a copy that carries the piece's parameters.
                AdpcmDecoder decoder = piece.decoder;
                decoder.setAdpcmBlock(piece.blocks.data() + b, alone.data() + piece.at + produced);
                produced += decoder.decodeAdpcmBlock(
                    static_cast<std::uint16_t>(std::min<std::size_t>(piece.length, piece.blocks.size() - b)));
            }
        }
        for (const auto lanes : {AdpcmDecoder::Lanes::Best, AdpcmDecoder::Lanes::Scalar}) {
            Bytes together(room, 0xEE);
            AdpcmBatch batch(lanes);
            for (const Piece& piece : pieces) {
                const std::size_t stored = batch.add(piece.decoder, piece.blocks.data(), piece.blocks.size(), piece.length,
                                                     together.data() + piece.at);
                // add must report the full size at once, before flush, because a caller needs it
                // to place whatever follows.
                ASSERT_EQ(stored, decodedWaveBytes(piece.decoder, piece.blocks.data(), piece.blocks.size(), piece.length)) << "round " << round;
            }
            // The samples are looked at only after flush, as add may leave blocks waiting until
            // others can join them.
            batch.flush();
            ASSERT_EQ(together, alone) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace velmoran
