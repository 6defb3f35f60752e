#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/conversion.h"
#include "buffers/read_ahead.h"
#include "buffers/write_behind.h"

namespace velmoran {

// Whether n more bytes at position keep the new volume within what a 32-bit place reaches;
// an append that would not is a full disk.
constexpr bool fitsInVolume(std::uint64_t position, std::size_t n) { return n <= kMaxVolumeSize - std::min(position, kMaxVolumeSize); }

// Ends the run with a full disk unless n more bytes at position fit the new volume.
void checkNewVolumeRoom(std::uint64_t position, std::size_t n);

// Reads up to n bytes of the audio volume; fewer only where the volume ends.
std::size_t readAudioVolume(ReadAhead& reader, std::uint8_t* buffer, std::size_t n);
// The next n bytes of the audio volume (at most a piece) in place, valid until the next
// read; fewer only where the volume ends.
std::size_t viewAudioVolume(ReadAhead& reader, std::size_t n, const std::uint8_t*& bytes);

// Appends n bytes at the output position, the end of the temporary volume.
void appendToTemporaryVolume(WriteBehind& writer, const std::uint8_t* bytes, std::size_t n);
// Room for n bytes (at most a write buffer) at the output position, to be made in place
// and appended by commitToTemporaryVolume.
std::uint8_t* reserveInTemporaryVolume(WriteBehind& writer, std::size_t n);
void commitToTemporaryVolume(WriteBehind& writer, std::size_t n);

// Appends outputLength bytes that fill makes from the input bytes and the parameters later,
// on one of the threads that write the temporary volume.
void deferToTemporaryVolume(WriteBehind& writer, std::size_t outputLength, WriteBehind::Fill fill,
                            const void* parameters, std::size_t parametersSize, const std::uint8_t* input,
                            std::size_t inputLength);

// Overwrites bytes already appended at offset, which were previous.
void rewriteInTemporaryVolume(WriteBehind& writer, std::uint64_t offset, const std::uint8_t* previous,
                              const std::uint8_t* bytes, std::size_t n);

}  // namespace velmoran
