#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/file_system.h"

namespace velmoran {

inline constexpr std::size_t kMapBufferSize = 8192;
inline constexpr std::size_t kInputBufferSize = 8192;
inline constexpr std::size_t kOutputBufferSize = 32768;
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

    // Offset in the temporary volume at which the next converted resource begins; at the
    // start and end of every conversion it is also the temporary volume's current position.
    std::uint64_t outputPosition = 0;
    std::uint32_t resourceSize = 0;

    std::array<std::uint8_t, kMapBufferSize> mapBuffer{};
    std::array<std::uint8_t, kInputBufferSize> inputBuffer{};
    std::array<std::uint8_t, kOutputBufferSize> outputBuffer{};
    std::uint32_t pendingBytes = 0;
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
