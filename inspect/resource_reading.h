#pragma once

#include <cstddef>
#include <cstdint>

#include "inspect/audio_volume_reading.h"
#include "inspect/inspect.h"

namespace velmoran {

// Receives the samples of one resource as the walk reads them, a piece at a time.
class SampleSink {
public:
    virtual ~SampleSink() = default;
    // Before the first samples, once the resource is known to be one the conversion makes (the
    // fmt chunk in force read): its kind, the samples' width and rate (0 where the resource
    // holds none). False when the samples are not wanted: the read ends there.
    virtual bool begin(ResourceKind kind, unsigned bitsPerSample, std::uint32_t rate) = 0;
    virtual void take(const std::uint8_t* samples, std::size_t n) = 0;
};

// Reads the resource at offset of the audio volume as the conversion reads it, with the
// state the conversion carries from one resource to the next (the fmt chunk) in audio, so
// that every entry must be read in the conversion's order, repeated and refused ones too.
// With a sink, the samples are handed to it: a sound resource's stored samples (DPCM
// decoded), a WAVE resource's decoded ones, 8-bit where eightBit asks as the converter's -8;
// the report's sample count is then only what was handed over.
ResourceReport readResource(AudioVolumeReading& audio, std::uint32_t offset, SampleSink* sink = nullptr,
                            bool eightBit = false);

}  // namespace velmoran
