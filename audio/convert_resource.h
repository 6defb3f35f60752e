#pragma once

#include <cstdint>
#include <optional>

#include "audio/conversion.h"
#include "audio/conversion_plan.h"

namespace velmoran {

// What a resource was converted from.
enum class ConvertedFrom { SoundResource, WaveFile };

// Converts the resource at the audio volume's position into a sound resource with plain
// samples appended at the output position, which it leaves past it.
ConvertedFrom convertResource(Conversion& conversion);

// What a sound resource's first bytes (its 13-byte header, and its first sample byte where it
// has one) tell of the set, as the conversion counts it. A WAVE file holds something to decode.
ResourcesMet soundResourceMet(const std::uint8_t* firstBytes, std::size_t n);

// Converts each resource as it is placed, at the output position: the run in order, for a new
// volume written from its start to its end.
class ConversionInOrder final : public ResourcePlacer {
public:
    explicit ConversionInOrder(Conversion& conversion) : conversion_(conversion) {}
    std::uint32_t place(std::uint32_t offset) override;

private:
    Conversion& conversion_;
};

// The sound-resource path: copies or DPCM-decodes the samples after the 13-byte header,
// already read, at the audio volume's position.
void convertSoundResource(Conversion& conversion, const std::uint8_t* header);

// The bytes a converted resource takes in the new volume at position: its header, its samples
// as the conversion writes them (a WAVE file's after -8 halves them), and a sound resource's
// pad of silence, as long as the remainder of its end's place modulo 512. The one rule of a
// converted resource's size, for the plan, the conversion and the inspector alike.
std::uint64_t convertedSize(ConvertedFrom from, std::uint64_t samples, std::uint64_t position);

// What a sound resource at offset of a volume of volumeSize bytes becomes at outputPosition,
// told from its 13-byte header: its sample bytes that the volume holds, copied or decoded into
// two samples each, then the pad of silence the place calls for.
struct SoundResourceLayout {
    bool decode = false;       // DPCM codes
    std::uint64_t stored = 0;  // the sample bytes read
    std::uint64_t samples = 0; // the sample bytes written
    std::size_t pad = 0;
    std::uint64_t size = 0;  // of the whole converted resource, its header included
};
SoundResourceLayout soundResourceLayout(const std::uint8_t* header, std::uint64_t offset, std::uint64_t volumeSize,
                                        std::uint64_t outputPosition);

// The bytes convertResource would append for the resource at reader's position with the output
// position at outputPosition, told from the resource's headers alone, as though every ADPCM
// block's predictor index were usable (what any encoder writes). fmt is carried on as the
// conversion carries it. A resource the conversion would refuse, or a failed read, throws what
// the conversion throws.
struct ForetoldResource {
    std::uint64_t size = 0;
    ResourcesMet met;
};
ForetoldResource foretellConvertedSize(ReadAhead& reader, FmtChunk& fmt, std::uint64_t volumeSize,
                                       std::uint64_t outputPosition, bool eightBitOutput);

// Ends the run on the resource at offset, which is no kind the converter knows.
[[noreturn]] void refuseUnknownResource(std::uint64_t offset);
// Ends the run on a resource that held other bytes than its headers told a moment before.
[[noreturn]] void audioVolumeChanged();

}  // namespace velmoran
