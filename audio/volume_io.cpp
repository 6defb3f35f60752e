#include "audio/volume_io.h"

namespace velmoran {

std::size_t readAudioVolume(RunState& state, std::uint8_t* buffer, std::size_t n) {
    const long got = state.audioReader.read(buffer, n);
    if (got < 0) throw Failure(ExitCode::InvalidAudio);
    return static_cast<std::size_t>(got);
}

std::size_t viewAudioVolume(RunState& state, std::size_t n, const std::uint8_t*& bytes) {
    const long got = state.audioReader.view(n, bytes);
    if (got < 0) throw Failure(ExitCode::InvalidAudio);
    return static_cast<std::size_t>(got);
}

void seekAudioVolume(RunState& state, std::int64_t offset, SeekOrigin origin) {
    state.audioReader.seek(offset, origin);
}

namespace {

// A larger volume could not be addressed by a map entry's 32-bit offset.
void checkRoomFor(const RunState& state, std::size_t n) {
    if (state.outputPosition + n > kMaxVolumeSize) throw Failure(ExitCode::DiskFull);
}

}  // namespace

void appendToTemporaryVolume(RunState& state, const std::uint8_t* bytes, std::size_t n) {
    checkRoomFor(state, n);
    state.temporaryWriter.append(bytes, n);
    state.outputPosition += n;
}

std::uint8_t* reserveInTemporaryVolume(RunState& state, std::size_t n) { return state.temporaryWriter.reserve(n); }

void commitToTemporaryVolume(RunState& state, std::size_t n) {
    checkRoomFor(state, n);
    state.temporaryWriter.commit(n);
    state.outputPosition += n;
}

void deferToTemporaryVolume(RunState& state, std::size_t outputLength, WriteBehind::Fill fill, const void* parameters,
                            std::size_t parametersSize, const std::uint8_t* input, std::size_t inputLength) {
    if (outputLength == 0) return;
    checkRoomFor(state, outputLength);
    state.temporaryWriter.appendDeferred(outputLength, fill, parameters, parametersSize, input, inputLength);
    state.outputPosition += outputLength;
}

void rewriteInTemporaryVolume(RunState& state, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    state.temporaryWriter.overwrite(offset, bytes, n);
}

void emitBytes(RunState& state, const std::uint8_t* bytes, std::size_t n) {
    appendToTemporaryVolume(state, bytes, n);
    state.resourceSize += static_cast<std::uint32_t>(n);
}

}  // namespace velmoran
