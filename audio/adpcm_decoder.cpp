#include "audio/adpcm_decoder.h"

#include <algorithm>

#include "audio/adpcm_lanes_avx2.h"

namespace velmoran {

void AdpcmDecoder::setAdpcmParameters(const std::uint8_t* extension, std::size_t filledBytes) {
    samplesPerBlock_ = readLe16(extension);
    const std::size_t coefficientCount = extension[2];  // the low byte of the 16-bit count
    const std::size_t pairsHeld = filledBytes >= 4 ? std::min((filledBytes - 4) / 4, kMaxCoefficientPairs) : 0;
    usablePairs_ = std::min(coefficientCount, pairsHeld);
    for (std::size_t k = 0; k < usablePairs_; ++k) {
        coef1_[k] = static_cast<std::int16_t>(readLe16(extension + 4 + 4 * k));
        coef2_[k] = static_cast<std::int16_t>(readLe16(extension + 6 + 4 * k));
    }
}

bool AdpcmDecoder::decodesLike(const AdpcmDecoder& other) const {
    const auto pairs = static_cast<std::ptrdiff_t>(usablePairs_);
    return samplesPerBlock_ == other.samplesPerBlock_ && usablePairs_ == other.usablePairs_ &&
           std::equal(coef1_.begin(), coef1_.begin() + pairs, other.coef1_.begin()) &&
           std::equal(coef2_.begin(), coef2_.begin() + pairs, other.coef2_.begin());
}

void AdpcmDecoder::setAdpcmBlock(const std::uint8_t* block, std::uint8_t* output) {
    block_ = block;
    output_ = output;
}

namespace {

// Limits a value to -32768..32767 with one test on the path of the result: the bound is
// chosen from the sign beside it.
inline std::int32_t clampToSample(std::int32_t value) {
    const std::int32_t bound = (value >> 31) ^ 32767;  // -32768 below zero, 32767 above
    return static_cast<std::uint32_t>(value + 32768) > 65535u ? bound : value;
}

// The state of one block while it is decoded.
struct Lane {
    std::int32_t coef1;
    std::int32_t coef2;
    std::int32_t delta;
    std::int32_t sample1;
    std::int32_t sample2;
    const std::uint8_t* nibbles;
    std::uint8_t* out;
};

Lane startLane(const LaneStart& start) {
    const std::uint8_t* block = start.block;
    Lane lane{start.coef1,
              start.coef2,
              blockHeaderField(block, kDeltaOffset),
              blockHeaderField(block, kSample1Offset),
              blockHeaderField(block, kSample2Offset),
              block + kBlockHeaderSize,
              start.out};
    storeSample(lane.out, lane.sample2);
    storeSample(lane.out + 2, lane.sample1);
    return lane;
}

// One code: the sample from the delta before the code's update, then the update.
inline std::int32_t decodeCode(Lane& lane, std::uint32_t nibble) {
    const std::int32_t code =
        static_cast<std::int32_t>(nibble ^ kFirstNegativeCode) - static_cast<std::int32_t>(kFirstNegativeCode);
    // The sum of the two products reaches 2^31 only for -32768 everywhere; it wraps as
    // 32-bit two's complement, through unsigned arithmetic where wrapping is defined.
    const auto sum =
        static_cast<std::uint32_t>(lane.sample1 * lane.coef1) + static_cast<std::uint32_t>(lane.sample2 * lane.coef2);
    const std::int32_t predicted = static_cast<std::int32_t>(sum) >> 8;
    const std::int32_t sample = clampToSample(predicted + code * lane.delta);
    const std::int32_t adapted = static_cast<std::int16_t>((lane.delta * kAdaptation[nibble]) >> 8);
    lane.delta = adapted < kMinDelta ? kMinDelta : adapted;
    lane.sample2 = lane.sample1;
    lane.sample1 = sample;
    return sample;
}

// Decodes the codes of a whole block for each lane, the lanes' dependent chains side by
// side; bytes of samples are stored after all reads of the byte, so that the stores
// cannot force the state to be read again.
template <typename... Lanes>
void decodeSideBySide(std::size_t codes, Lanes&... lanes) {
    std::size_t at = 4;
    for (std::size_t i = 0; i < codes / 2; ++i, at += 4) {
        (
            [&](Lane& lane) {
                const std::uint32_t byte = lane.nibbles[i];
                const std::int32_t high = decodeCode(lane, byte >> 4);
                const std::int32_t low = decodeCode(lane, byte & 0x0Fu);
                storeSample(lane.out + at, high);
                storeSample(lane.out + at + 2, low);
            }(lanes),
            ...);
    }
    if (codes % 2 != 0) {
        ([&](Lane& lane) { storeSample(lane.out + at, decodeCode(lane, lane.nibbles[codes / 2] >> 4)); }(lanes), ...);
    }
}

}  // namespace

std::size_t AdpcmDecoder::samplesIn(std::uint16_t length) const {
    // The block ends at samples per block or when its own nibble bytes run out.
    const std::size_t nibbleBytes = length - kBlockHeaderSize;
    return samplesPerBlock_ > 2 ? std::min<std::size_t>(samplesPerBlock_, 2 + 2 * nibbleBytes) : 2;
}

std::size_t AdpcmDecoder::decodedBytes(const std::uint8_t* blocks, std::size_t count, std::uint16_t length) const {
    if (length < kBlockHeaderSize) return 0;
    std::size_t usable = 0;
    for (std::size_t b = 0; b < count; ++b) usable += blocks[b * length] < usablePairs_ ? 1 : 0;
    return usable * 2 * samplesIn(length);
}

std::size_t AdpcmDecoder::decodedBytesIfUsable(std::size_t n, std::uint16_t length) const {
    if (usablePairs_ == 0 || length < kBlockHeaderSize) return 0;
    const std::size_t rest = n % length;
    return (n / length) * 2 * samplesIn(length) +
           (rest >= kBlockHeaderSize ? 2 * samplesIn(static_cast<std::uint16_t>(rest)) : 0);
}

std::uint16_t AdpcmDecoder::decodeBlock(const std::uint8_t* block, std::uint8_t* output, std::uint16_t length) const {
    if (length < kBlockHeaderSize || block[0] >= usablePairs_) return 0;
    const std::size_t total = samplesIn(length);
    Lane lane = startLane(laneStart(block, output));
    decodeSideBySide(total - 2, lane);
    return static_cast<std::uint16_t>(2 * total);
}

std::uint16_t AdpcmDecoder::decodeAdpcmBlock(std::uint16_t length) { return decodeBlock(block_, output_, length); }

std::size_t AdpcmDecoder::decodeAdpcmBlocks(const std::uint8_t* blocks, std::size_t count, std::uint16_t length,
                                            std::uint8_t* output, Lanes lanes) const {
    AdpcmBatch batch(lanes);
    const std::size_t stored = batch.add(*this, blocks, count * length, length, output);
    batch.flush();
    return stored;
}

AdpcmBatch::AdpcmBatch(AdpcmDecoder::Lanes lanes)
    : vector_(lanes == AdpcmDecoder::Lanes::Best && vectorDecoderAvailable()) {}

std::size_t AdpcmBatch::add(const AdpcmDecoder& decoder, const std::uint8_t* blocks, std::size_t n,
                            std::uint16_t length, std::uint8_t* output) {
    if (length < kBlockHeaderSize) return 0;
    std::size_t produced = 0;
    // A block with an unusable predictor yields nothing, so the next one's samples follow
    // on where its would have gone.
    const auto takeBlocks = [&](const std::uint8_t* first, std::size_t count, std::uint16_t blockLength) {
        if (blockLength < kBlockHeaderSize) return;
        const std::size_t total = decoder.samplesIn(blockLength);
        Group* group = nullptr;
        for (std::size_t b = 0; b < count; ++b) {
            const std::uint8_t* block = first + b * blockLength;
            if (!decoder.usable(block)) continue;
            if (group == nullptr) group = &groupFor(total);
            group->lanes[group->count++] = decoder.laneStart(block, output + produced);
            produced += 2 * total;
            if (group->count == width()) drain(*group);
        }
    };
    const std::size_t whole = n / length;
    takeBlocks(blocks, whole, length);
    if (const std::size_t rest = n % length; rest > 0) takeBlocks(blocks + whole * length, 1, static_cast<std::uint16_t>(rest));
    return produced;
}

AdpcmBatch::Group& AdpcmBatch::groupFor(std::size_t total) {
    Group* emptiest = &groups_[0];
    for (Group& group : groups_) {
        if (group.count > 0 && group.total == total) return group;
        if (group.count < emptiest->count) emptiest = &group;
    }
    // A size seen once (a resource's shorter last block) gives way first.
    drain(*emptiest);
    emptiest->total = total;
    return *emptiest;
}

void AdpcmBatch::drain(Group& group) {
    const std::size_t total = group.total;
    std::size_t k = 0;
    if (vector_ && group.count == 2 * kVectorLanes) {
        decodeSixteenBlocks(group.lanes, total);
        k = group.count;
    } else if (vector_ && group.count >= kVectorLanes) {
        decodeEightBlocks(group.lanes, total);
        k = kVectorLanes;
    }
    for (; k + kScalarLanes <= group.count; k += kScalarLanes) {
        Lane first = startLane(group.lanes[k]);
        Lane second = startLane(group.lanes[k + 1]);
        Lane third = startLane(group.lanes[k + 2]);
        decodeSideBySide(total - 2, first, second, third);
    }
    for (; k < group.count; ++k) {
        Lane lane = startLane(group.lanes[k]);
        decodeSideBySide(total - 2, lane);
    }
    group.count = 0;
}

void AdpcmBatch::flush() {
    for (Group& group : groups_) drain(group);
}

}  // namespace velmoran
