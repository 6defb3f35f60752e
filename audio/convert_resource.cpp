/*
 * Turns one resource of the audio volume into a sound resource with plain samples, and foretells
 * the size of that result from headers alone. The first 13 bytes decide the path: a sound header
 * leads to copying or DPCM decoding, anything else is tried as a WAVE file. Conversion and
 * forecast share the same layout and size functions, so the offsets planned ahead agree with the
 * bytes written later. Both start at the reader's position, so the caller seeks first.
 */
#include "audio/convert_resource.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "audio/adpcm_decoder.h"
#include "audio/dpcm.h"
#include "audio/resource_walk.h"
#include "audio/sound_header.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"

namespace velmoran {

namespace {

// Too few bytes to tell the kind: nothing of an earlier resource may stand in for them.
[[noreturn]] void refuseCutResource(std::uint64_t offset, std::uint64_t volumeSize) {
    // In a volume of 1000 bytes, offset 1000 gets the first message and offset 990, with 10 bytes
    // left, the second.
    throw Failure(ExitCode::InvalidAudio)
        .because(offset >= volumeSize ? "a map points at byte " + std::to_string(offset) + ", past its end (it holds " +
                                            std::to_string(volumeSize) + " bytes)"
                                      : "a map points at byte " + std::to_string(offset) + ", fewer than 13 bytes before its end");
}

}  // namespace

void audioVolumeChanged() {
    throw Failure(ExitCode::InvalidAudio).because("the audio volume changed while it was converted");
}

void refuseUnknownResource(std::uint64_t offset) {
    throw Failure(ExitCode::InvalidAudio)
        .because("the resource at byte " + std::to_string(offset) +
                 " is neither a sound resource nor a WAVE file of Microsoft ADPCM blocks");
}

ResourcesMet soundResourceMet(const std::uint8_t* firstBytes, std::size_t n) {
    // The bytes must be the source's own: a converted header has its DPCM flag cleared and would
    // no longer tell that there was something to decode.
    return {(firstBytes[kSoundFlagsOffset] & kDpcmFlag) != 0, soundSamplesLayout(firstBytes, n).sixteenBit};
}

ConvertedFrom convertResource(Conversion& conversion) {
    std::uint8_t header[kSoundHeaderSize];
    const std::uint64_t offset = conversion.audioReader.position();
    const std::size_t got = readAudioVolume(conversion.audioReader, header, kSoundHeaderSize);
    if (got < kSoundHeaderSize) refuseCutResource(offset, conversion.audioReader.fileSize());
    if (isSoundHeader(header)) {
        convertSoundResource(conversion, header);
        return ConvertedFrom::SoundResource;
    }
    // The WAVE path parses from the start of the resource, so the 13 bytes read to tell the kind
    // are given back.
    conversion.audioReader.seek(-static_cast<std::int64_t>(kSoundHeaderSize), SeekOrigin::Current);
    conversion.met.toDecode = true;
    convertWaveResource(conversion);
    return ConvertedFrom::WaveFile;
}

std::uint32_t ConversionInOrder::place(std::uint32_t offset) {
    conversion_.audioReader.seek(offset, SeekOrigin::Start);
    // Taken before the conversion, which moves the output position past the resource.
    const auto output = static_cast<std::uint32_t>(conversion_.outputPosition());
    convertResource(conversion_);
    conversion_.betweenPieces();
    return output;
}

std::uint64_t convertedSize(ConvertedFrom from, std::uint64_t samples, std::uint64_t position) {
    // A WAVE file's result gets no pad, so its size is the same at any position. A sound
    // resource's pad depends on where its samples end, so a shift of the position can change its
    // size.
    if (from == ConvertedFrom::WaveFile) return kWaveHeaderSize + samples;
    const std::uint64_t unpadded = kSoundHeaderSize + samples;
    return unpadded + padAfter(position + unpadded);
}

SoundResourceLayout soundResourceLayout(const std::uint8_t* header, std::uint64_t offset, std::uint64_t volumeSize,
                                        std::uint64_t outputPosition) {
    SoundResourceLayout layout;
    layout.decode = (header[kSoundFlagsOffset] & kDpcmFlag) != 0;
    // A size field that runs past the volume's end counts the bytes that are there.
    const std::uint64_t samplesAt = offset + kSoundHeaderSize;
    // The inner minimum keeps the unsigned subtraction from wrapping when the header ends at or
    // past the volume's end; stored is then 0. For example, offset 900 in a volume of 1000 puts
    // the samples at 913, so a size field of 500 is cut to 87 bytes, or 174 samples once decoded.
    layout.stored = std::min<std::uint64_t>(readLe32(header + kSoundSizeOffset), volumeSize - std::min(volumeSize, samplesAt));
    layout.samples = layout.decode ? 2 * layout.stored : layout.stored;
    layout.size = convertedSize(ConvertedFrom::SoundResource, layout.samples, outputPosition);
    // Derived from the size, so that the pad rule stays in convertedSize alone.
    layout.pad = static_cast<std::size_t>(layout.size - kSoundHeaderSize - layout.samples);
    return layout;
}

void convertSoundResource(Conversion& conversion, const std::uint8_t* soundHeader) {
    ReadAhead& reader = conversion.audioReader;
    WriteBehind& writer = conversion.temporaryWriter;
    // The caller has already read the header, so the resource begins 13 bytes back.
    const std::uint64_t offset = reader.position() - kSoundHeaderSize;
    const SoundResourceLayout layout =
        soundResourceLayout(soundHeader, offset, reader.fileSize(), conversion.outputPosition());
    std::array<std::uint8_t, kSoundHeaderSize> header{};
    std::memcpy(header.data(), soundHeader, kSoundHeaderSize);
    // The samples written are plain, so the flag must go or a reader would decode them again. The
    // other flag bits stay as they were.
    if (layout.decode) header[kSoundFlagsOffset] &= static_cast<std::uint8_t>(~kDpcmFlag);
    // The size field counts everything after the header: the samples and the pad. Known from the
    // headers alone, it is written with the header, so that no byte is written twice.
    writeLe32(header.data() + kSoundSizeOffset, static_cast<std::uint32_t>(layout.size - kSoundHeaderSize));
    conversion.append(header.data(), header.size());
    // The form built for a WAVE file is told by its first 14 bytes: the header and byte 13.
    std::array<std::uint8_t, kWaveHeaderSize> formBytes{};
    // Copied from the source header, not from the changed one, so that the DPCM flag still counts
    // in what was met.
    std::memcpy(formBytes.data(), soundHeader, kSoundHeaderSize);
    std::size_t formBytesRead = kSoundHeaderSize;

    // Lives outside the walk because each DPCM sample builds on the one before it, across pieces
    // too; it starts afresh for each resource.
    std::uint8_t accumulator = kDpcmStart;
    std::uint64_t stored = 0;
    walkSoundPieces(reader, readLe32(soundHeader + kSoundSizeOffset), [&](const std::uint8_t* codes, std::size_t got) {
        // Only the first piece that holds bytes supplies byte 13; after that the count is 14 and
        // the test fails.
        if (formBytesRead == kSoundHeaderSize && got > 0) formBytes[formBytesRead++] = codes[0];
        stored += got;
        // The header already written promises exactly layout.stored source bytes, so a surplus
        // ends the run before the piece is written.
        if (stored > layout.stored) audioVolumeChanged();
        if (layout.decode) {
            // Each code byte gives two samples.
            accumulator = decodeDpcm(codes, got, writer.reserve(2 * got), accumulator);
            conversion.commitReserved(2 * got);
        } else {
            conversion.append(codes, got);
        }
        conversion.betweenPieces();
    });
    // Too few bytes would also make the written size field wrong, and would shift the pad and
    // every later resource.
    if (stored != layout.stored) audioVolumeChanged();

    const ResourcesMet met = soundResourceMet(formBytes.data(), formBytesRead);
    // Joined with what earlier resources set, since met describes the whole set and a flag once
    // true stays true.
    conversion.met.toDecode = conversion.met.toDecode || met.toDecode;
    conversion.met.sixteenBitForm = conversion.met.sixteenBitForm || met.sixteenBitForm;
    conversion.append(conversion.silenceFiller.data(), layout.pad);
}

ForetoldResource foretellConvertedSize(ReadAhead& reader, FmtChunk& fmt, std::uint64_t volumeSize,
                                       std::uint64_t outputPosition, bool eightBitOutput) {
    const std::uint64_t offset = reader.position();
    std::uint8_t header[kSoundHeaderSize];
    if (readAudioVolume(reader, header, kSoundHeaderSize) < kSoundHeaderSize) refuseCutResource(offset, volumeSize);
    if (isSoundHeader(header)) {
        const SoundResourceLayout layout = soundResourceLayout(header, offset, volumeSize, outputPosition);
        // The form is told by the header and the first sample byte, as the conversion reads it.
        std::uint8_t formBytes[kWaveHeaderSize];
        std::memcpy(formBytes, header, kSoundHeaderSize);
        // With no stored samples the next byte is not this resource's, so it is not read and the
        // form is told from 13 bytes.
        const std::size_t formBytesRead = kSoundHeaderSize + (layout.stored > 0 ? readAudioVolume(reader, formBytes + kSoundHeaderSize, 1) : 0);
        return {layout.size, soundResourceMet(formBytes, formBytesRead)};
    }
    // How many of the wanted bytes the volume holds from a given place, and 0 when that place is
    // past its end.
    const auto present = [volumeSize](std::uint64_t from, std::uint64_t wanted) {
        return std::min(wanted, volumeSize - std::min(volumeSize, from));
    };
    // Back to the resource's first byte, since the chunks are searched from there.
    reader.seek(static_cast<std::int64_t>(offset), SeekOrigin::Start);
    // The caller's fmt is handed over for update, so it must be the one left by the resources
    // before this.
    const WaveData data = findWaveData(reader, fmt);
    if (!data.convertible()) refuseUnknownResource(offset);
    AdpcmDecoder decoder;
    decoder.setAdpcmParameters(fmt.extension.data(), fmt.extensionFilled);
    const std::uint64_t blocks = present(reader.position(), dataBytesToRead(data.dataSize));
    // No block is decoded: the count follows from the bytes present, the block size and the
    // parameters set above.
    const std::uint64_t samples = decoder.decodedBytesIfUsable(static_cast<std::size_t>(blocks), data.blockAlign);
    return {convertedSize(ConvertedFrom::WaveFile, waveOutputBytes(samples, eightBitOutput), outputPosition), {.toDecode = true}};
}

}  // namespace velmoran
