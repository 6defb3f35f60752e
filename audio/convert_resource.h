#pragma once

#include <cstdint>

#include "audio/conversion.h"

namespace velmoran {

// Converted sound resources are padded with silence by the output position modulo this:
// the pad is the remainder itself, not the distance to the next multiple.
inline constexpr std::uint64_t kPadModulus = 512;
inline std::size_t padAfter(std::uint64_t position) { return static_cast<std::size_t>(position % kPadModulus); }

// Converts the resource at the audio volume's position into a sound resource with plain
// samples appended at the output position, which it leaves past it.
void convertResource(Conversion& conversion);

// The sound-resource path: copies or DPCM-decodes the samples after the 13-byte header,
// already read, at the audio volume's position.
void convertSoundResource(Conversion& conversion, const std::uint8_t* header);

}  // namespace velmoran
