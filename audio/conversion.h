#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/sound_header.h"
#include "buffers/read_ahead.h"
#include "buffers/write_behind.h"
#include "common/failure.h"
#include "common/progress.h"
#include "common/stop_signal.h"

namespace velmoran {

// The audio volume is read a large buffer at a time and converted a piece at a time; the
// new volume is written from buffers of its own by threads of its own, which also decode
// the ADPCM pieces while the run reads on.
#ifdef VELMORAN_SMALL_BUFFERS
// The fuzz build: buffers so small that short inputs fill several of them and start the
// writing threads.
inline constexpr std::size_t kReadAheadSize = 16 * 1024;
inline constexpr std::size_t kPieceSize = 8 * 1024;
inline constexpr std::size_t kWriteBufferSize = 32 * 1024;
#else
inline constexpr std::size_t kReadAheadSize = 128 * 1024;
inline constexpr std::size_t kPieceSize = 64 * 1024;
inline constexpr std::size_t kWriteBufferSize = 1024 * 1024;
#endif
// A piece is viewed whole in the read-ahead buffer, and its samples (fewer than four bytes
// for each byte read) and its copied blocks fit a write buffer.
static_assert(kPieceSize <= kReadAheadSize && 4 * kPieceSize <= kWriteBufferSize);
// Converted sound resources are padded with silence by the output position modulo this:
// the pad is the remainder itself, not the distance to the next multiple.
inline constexpr std::uint64_t kPadModulus = 512;
inline std::size_t padAfter(std::uint64_t position) { return static_cast<std::size_t>(position % kPadModulus); }
// The silence a pad is appended from: the longest pad.
inline constexpr std::size_t kSilenceFillerSize = kPadModulus - 1;
inline constexpr std::uint8_t kSilence = kZeroLevel;
inline constexpr std::size_t kFmtFieldsSize = 16;
inline constexpr std::size_t kFmtExtensionSize = 64;
// A resource's place in the new volume is told in 32 bits: the volume may not grow past this.
inline constexpr std::uint64_t kMaxVolumeSize = 0xFFFFFFFFu;

// Whether n more bytes at position keep the new volume within what a 32-bit place reaches.
constexpr bool fitsInVolume(std::uint64_t position, std::size_t n) {
    return n <= kMaxVolumeSize - std::min(position, kMaxVolumeSize);
}

// Ends the run with a full disk unless n more bytes at position fit the new volume.
inline void checkNewVolumeRoom(std::uint64_t position, std::size_t n) {
    if (!fitsInVolume(position, n)) {
        throw Failure(ExitCode::DiskFull).because("the new volume would grow past 4 GB, the most a map can point into");
    }
}

// The fmt fields and extension of the last "fmt " chunk read, kept for the whole run.
struct FmtChunk {
    std::array<std::uint8_t, kFmtFieldsSize> fields{};
    std::array<std::uint8_t, kFmtExtensionSize> extension{};
    // How many leading bytes of the extension any "fmt " chunk of the run has filled.
    std::size_t extensionFilled = 0;
};

// What kinds of resource the entries converted point at. A set where none holds anything to
// decode and one is in the 16-bit form the converter writes was converted already: a second
// conversion would read its 14-byte headers as 13 bytes, drop the last byte of every 16-bit
// resource and pad it with bytes of the zero level, a full-scale click in 16-bit samples.
struct ResourcesMet {
    bool toDecode = false;        // a DPCM sound resource or a WAVE file
    bool sixteenBitForm = false;  // a sound resource in the 16-bit form built for a WAVE file

    bool alreadyConverted() const { return !toDecode && sixteenBitForm; }
};

// One conversion's part of a run: the only way it reads the audio volume and writes the
// temporary volume while they are attached, and what it keeps from one resource to the next.
// The end of what has been appended to the temporary volume is the output position, at which
// the next converted resource begins. Its writer has as many threads of its own as it is given.
struct Conversion {
    explicit Conversion(std::size_t writers) : temporaryWriter(kWriteBufferSize, writers) {
        silenceFiller.fill(kSilence);
    }

    ReadAhead audioReader{kReadAheadSize};
    WriteBehind temporaryWriter;
    std::array<std::uint8_t, kSilenceFillerSize> silenceFiller{};
    FmtChunk fmt;
    bool eightBitOutput = false;
    ResourcesMet met;
    StopSignal stop;
    ProgressMeter* progress = nullptr;  // none: nobody is watching

    std::uint64_t outputPosition() const { return temporaryWriter.appended(); }

    // Appends to the new volume at the output position, as its writer does, where the bytes
    // fit the new volume.
    void append(const std::uint8_t* bytes, std::size_t n) {
        checkNewVolumeRoom(outputPosition(), n);
        temporaryWriter.append(bytes, n);
    }
    // Appends the first n bytes of the room reserved last in the writer.
    void commitReserved(std::size_t n) {
        checkNewVolumeRoom(outputPosition(), n);
        temporaryWriter.commit(n);
    }
    // Appends outputLength bytes that fill makes later, on a writing thread (appendDeferred).
    void appendDeferred(std::size_t outputLength, WriteBehind::Fill fill, const void* parameters,
                        std::size_t parametersSize, const std::uint8_t* input, std::size_t inputLength) {
        if (outputLength == 0) return;
        checkNewVolumeRoom(outputPosition(), outputLength);
        temporaryWriter.appendDeferred(outputLength, fill, parameters, parametersSize, input, inputLength);
    }
    // Between pieces of work: a stop is heeded, and the output position told to whoever watches.
    void betweenPieces() const {
        stop.check();
        if (progress != nullptr) progress->made(outputPosition());
    }
};

}  // namespace velmoran
