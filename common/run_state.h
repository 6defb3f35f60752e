#pragma once

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/file_system.h"
#include "common/processors.h"
#include "common/read_ahead.h"
#include "common/write_behind.h"

namespace velmoran {

inline constexpr std::size_t kMapBufferSize = 8192;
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
inline constexpr std::size_t kWriteBufferSize = 512 * 1024;
#endif
// At most this many writing threads, and never more than the processors the run may use
// beside its own: with one processor the run writes itself.
inline constexpr std::size_t kMostWriters = 3;
inline std::size_t writersFor(std::size_t processors) { return std::min(kMostWriters, processors - 1); }
// A piece is viewed whole in the read-ahead buffer, and its samples (fewer than four bytes
// for each byte read) and its copied blocks fit a write buffer.
static_assert(kPieceSize <= kReadAheadSize && 4 * kPieceSize <= kWriteBufferSize);
inline constexpr std::size_t kSilenceFillerSize = 512;
inline constexpr std::uint8_t kSilence = 0x80;  // zero level of unsigned 8-bit samples
inline constexpr std::size_t kFmtFieldsSize = 16;
inline constexpr std::size_t kFmtExtensionSize = 64;
// Offsets in a map entry are 32-bit: the new volume may not grow past this.
inline constexpr std::uint64_t kMaxVolumeSize = 0xFFFFFFFFu;

// The three volumes held open for the passes.
struct Volumes {
    int audio = kNoHandle;
    int resource = kNoHandle;
    int temporary = kNoHandle;
    FileId audioId;
    FileId resourceId;
    FileId temporaryId;
};

// Everything one run shares between its subsystems: owned by the driver and passed by reference.
struct RunState {
    explicit RunState(FileSystem& fileSystem) : fs(fileSystem) { silenceFiller.fill(0); }

    FileSystem& fs;

    std::string resdir = ".\\";
    std::string auddir;  // empty: the audio volume is read from resdir
    bool eightBitOutput = false;

    Volumes volumes;

    // Offset in the temporary volume at which the next converted resource begins: the end
    // of what has been appended to it.
    std::uint64_t outputPosition = 0;
    std::uint32_t resourceSize = 0;

    std::array<std::uint8_t, kMapBufferSize> mapBuffer{};
    // The only way the audio volume is read and the temporary volume written while attached.
    ReadAhead audioReader{kReadAheadSize};
    WriteBehind temporaryWriter{kWriteBufferSize, writersFor(usableProcessors())};
    std::array<std::uint8_t, kSilenceFillerSize> silenceFiller{};

    // The fmt fields and extension of the last "fmt " chunk read, kept for the whole run.
    std::array<std::uint8_t, kFmtFieldsSize> fmtFields{};
    std::array<std::uint8_t, kFmtExtensionSize> fmtExtension{};
    // How many leading bytes of the extension any "fmt " chunk of the run has filled.
    std::size_t fmtExtensionFilled = 0;

    // Map numbers of the numbered map files, in the order they were processed.
    std::vector<std::uint16_t> numberRegistry;

    // Set from a signal handler when the run is to stop; checked between pieces of work.
    const volatile std::sig_atomic_t* stopSignal = nullptr;
};

// Ends the run by the signal that asked it to stop, if one did.
inline void checkStopSignal(const RunState& state) {
    if (state.stopSignal != nullptr && *state.stopSignal != 0) throw Interrupted(*state.stopSignal);
}

}  // namespace velmoran
