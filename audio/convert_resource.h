#pragma once

#include <cstdint>

#include "common/run_state.h"

namespace velmoran {

inline constexpr std::size_t kSoundHeaderSize = 13;
inline constexpr std::uint8_t kSoundResourceType = 0x8D;
inline constexpr std::uint8_t kDpcmFlag = 0x01;
inline constexpr std::size_t kSoundFlagsOffset = 8;
inline constexpr std::size_t kSoundSizeOffset = 9;
// Converted resources are padded with silence by the output position modulo this.
inline constexpr std::uint64_t kPadModulus = 512;

// True when the 13 bytes begin a sound resource: type 0x8D and the magic "QOX\0" at byte 2.
bool isSoundHeader(const std::uint8_t* header);

// Converts the resource at the audio volume's position into a sound resource with plain
// samples appended at the output position, and leaves the output position past it.
void convertResource(RunState& state);

// The sound-resource path: copies or DPCM-decodes the samples after the 13-byte header,
// already read, at the audio volume's position.
void convertSoundResource(RunState& state, const std::uint8_t* header);

}  // namespace velmoran
