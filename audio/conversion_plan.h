#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "audio/conversion.h"
#include "buffers/read_ahead.h"
#include "common/stop_signal.h"
#include "files/file_system.h"

namespace velmoran {

// The layout of the new volume, made before its first byte is written: where each resource an
// entry points at goes in the new volume (the list of entries holds both offsets), in the
// converter's order, cut into runs of whole resources that are converted side by side.

// A run of resources that follow one another in the converter's order, about kPlannedRunSize
// bytes of output, with what the conversion carries into its first: about 100 bytes for each run.
struct PlannedRun {
    std::size_t first = 0;
    FmtChunk fmt;
};

#ifdef VELMORAN_SMALL_BUFFERS
// The fuzz build: runs so short that short inputs are converted by several workers at once.
inline constexpr std::uint64_t kPlannedRunSize = 4 * 1024;
#else
inline constexpr std::uint64_t kPlannedRunSize = 4 * 1024 * 1024;
#endif

struct ConversionPlan {
    std::vector<PlannedRun> runs;
    std::uint64_t size = 0;  // the new volume's
    // The converted sizes of WAVE resources, by their place in the order, where blocks whose
    // predictor names no usable pair made them smaller than the headers foretold.
    std::map<std::size_t, std::uint64_t> measured;
    // What kinds of resource the entries point at, as their headers tell.
    ResourcesMet met;
};

// Each entry's resource in the audio volume and its converted form's place in the new
// volume, in the converter's order: the list of entries, as the conversion reads it.
struct PlacedResources {
    std::span<const std::uint32_t> inputs;
    std::span<const std::uint32_t> outputs;
    std::uint64_t size = 0;  // the new volume's

    std::uint64_t endOf(std::size_t resource) const {
        return resource + 1 < outputs.size() ? outputs[resource + 1] : size;
    }
};

// The resources' offsets in the audio volume, sorted, each once: where the readers' reads end.
std::vector<std::uint32_t> resourceStarts(std::span<const std::uint32_t> inputs);

// What placing an entry asks of its resource, in the converter's order: its offset in the
// new volume.
class ResourcePlacer {
public:
    virtual ~ResourcePlacer() = default;
    // Places the next resource, at offset in the audio volume; returns its offset in the new
    // volume. It throws what the conversion throws for that resource.
    virtual std::uint32_t place(std::uint32_t offset) = 0;
};

// Lays out the resources in the order they are placed, reading only their headers: every
// size follows from the sound header's size field, the RIFF chunks, the fmt chunk in force, the
// cut at the volume's end and the pad by the place; a WAVE resource's blocks are taken as every
// encoder writes them (each predictor usable) unless the plan measured it. The plan's sizes
// measured are kept; the rest is made anew.
class ConversionPlanner final : public ResourcePlacer {
public:
    ConversionPlanner(const File& audioVolume, bool eightBitOutput, const StopSignal& stop, ConversionPlan& plan,
                      std::uint64_t runSize = kPlannedRunSize);

    std::uint32_t place(std::uint32_t offset) override;

private:
    ReadAhead reader_;
    FmtChunk fmt_;
    std::uint64_t volumeSize_;
    bool eightBitOutput_;
    StopSignal stop_;
    ConversionPlan& plan_;
    std::uint64_t runSize_;
    std::size_t placed_ = 0;
    std::uint64_t runStart_ = 0;  // where the last run begins in the new volume
};

// What kinds of resource the entries point at, read from their headers in order up to the
// first that holds something to decode, which settles that the set is not converted already:
// what a run that converts in order knows before it writes. A resource whose first bytes are no
// sound header counts as one to decode: the conversion tells a WAVE file from one it refuses.
ResourcesMet metUntilOneToDecode(const File& audioVolume, std::span<const std::uint32_t> inputs, const StopSignal& stop);

}  // namespace velmoran
