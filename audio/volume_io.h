#pragma once

#include <cstddef>
#include <cstdint>

#include "common/run_state.h"

namespace velmoran {

// Reads up to n bytes of the audio volume; fewer only where the volume ends.
std::size_t readAudioVolume(RunState& state, std::uint8_t* buffer, std::size_t n);
// The next n bytes of the audio volume (at most a piece) in place, valid until the next
// read; fewer only where the volume ends.
std::size_t viewAudioVolume(RunState& state, std::size_t n, const std::uint8_t*& bytes);
void seekAudioVolume(RunState& state, std::int64_t offset, SeekOrigin origin);

// Appends n bytes at the output position and advances it past them.
void appendToTemporaryVolume(RunState& state, const std::uint8_t* bytes, std::size_t n);
// Room for n bytes (at most a write buffer) at the output position, to be made in place
// and appended by commitToTemporaryVolume.
std::uint8_t* reserveInTemporaryVolume(RunState& state, std::size_t n);
void commitToTemporaryVolume(RunState& state, std::size_t n);

// Appends outputLength bytes that fill makes from the input bytes and the parameters later,
// on one of the threads that write the temporary volume.
void deferToTemporaryVolume(RunState& state, std::size_t outputLength, WriteBehind::Fill fill, const void* parameters,
                            std::size_t parametersSize, const std::uint8_t* input, std::size_t inputLength);

// Overwrites bytes already appended at offset.
void rewriteInTemporaryVolume(RunState& state, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n);

// Appends the bytes of a resource's samples, counting them in its size.
void emitBytes(RunState& state, const std::uint8_t* bytes, std::size_t n);

}  // namespace velmoran
