#include "audio/volume_io.h"

#include <algorithm>
#include <cstring>

namespace velmoran {

std::size_t readAudioVolume(RunState& state, std::uint8_t* buffer, std::size_t n) {
    const long got = state.fs.read(state.volumes.audio, buffer, n);
    if (got < 0) throw Failure(ExitCode::InvalidAudio);
    return static_cast<std::size_t>(got);
}

void appendToTemporaryVolume(RunState& state, const std::uint8_t* bytes, std::size_t n) {
    if (n == 0) return;
    // A larger volume could not be addressed by a map entry's 32-bit offset.
    if (state.outputPosition + n > kMaxVolumeSize) throw Failure(ExitCode::DiskFull);
    if (state.fs.write(state.volumes.temporary, bytes, n) != static_cast<long>(n)) throw Failure(ExitCode::DiskFull);
    state.outputPosition += n;
}

void rewriteInTemporaryVolume(RunState& state, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    state.fs.seek(state.volumes.temporary, static_cast<std::int64_t>(offset), SeekOrigin::Start);
    if (state.fs.write(state.volumes.temporary, bytes, n) != static_cast<long>(n)) throw Failure(ExitCode::DiskFull);
    state.fs.seek(state.volumes.temporary, static_cast<std::int64_t>(state.outputPosition), SeekOrigin::Start);
}

void flushOutputBuffer(RunState& state) {
    const std::size_t pending = state.pendingBytes;
    state.pendingBytes = 0;
    appendToTemporaryVolume(state, state.outputBuffer.data(), pending);
}

void emitBytes(RunState& state, const std::uint8_t* bytes, std::size_t n) {
    while (n > 0) {
        const std::size_t room = kOutputBufferSize - state.pendingBytes;
        const std::size_t taken = std::min(room, n);
        std::memcpy(state.outputBuffer.data() + state.pendingBytes, bytes, taken);
        state.pendingBytes += static_cast<std::uint32_t>(taken);
        state.resourceSize += static_cast<std::uint32_t>(taken);
        bytes += taken;
        n -= taken;
        if (state.pendingBytes == kOutputBufferSize) flushOutputBuffer(state);
    }
}

}  // namespace velmoran
