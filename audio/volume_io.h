#pragma once

#include <cstddef>
#include <cstdint>

#include "common/run_state.h"

namespace velmoran {

// Reads up to n bytes of the audio volume; fewer only where the volume ends.
std::size_t readAudioVolume(RunState& state, std::uint8_t* buffer, std::size_t n);

// Appends n bytes at the output position and advances it past them.
void appendToTemporaryVolume(RunState& state, const std::uint8_t* bytes, std::size_t n);

// Overwrites bytes already written at offset, leaving the volume positioned at the output position.
void rewriteInTemporaryVolume(RunState& state, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

// Appends sample bytes through the byte output buffer, which is written out each time it fills.
void emitBytes(RunState& state, const std::uint8_t* bytes, std::size_t n);

// Writes the bytes pending in the byte output buffer.
void flushOutputBuffer(RunState& state);

}  // namespace velmoran
