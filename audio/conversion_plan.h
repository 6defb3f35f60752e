#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "audio/conversion.h"
#include "buffers/read_ahead.h"
#include "common/stop_signal.h"
#include "files/file_system.h"

namespace velmoran {

// The layout of the new volume, made before its first byte is written: where each resource an
// entry points at lies in the audio volume and where its converted form goes, in the
// converter's order, cut into runs of whole resources that are converted side by side.

// One resource as an entry points at it: 12 bytes of the plan for every entry.
struct PlannedResource {
    std::uint32_t input = 0;   // its offset in the audio volume
    std::uint32_t output = 0;  // its converted form's offset in the new volume
    bool wave = false;         // a WAVE file, whose converted size is the same at any place
};

// A run of resources that follow one another in the converter's order, about kPlannedRunSize
// bytes of output, with what the conversion carries into its first: 96 bytes for each run.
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
    std::vector<PlannedResource> resources;
    std::vector<PlannedRun> runs;
    // The resources' offsets in the audio volume, sorted, each once: where the readers'
    // reads end.
    std::vector<std::uint32_t> starts;
    std::uint64_t size = 0;  // the new volume's
    // The converted sizes of WAVE resources, by their place in the order, where blocks whose
    // predictor names no usable pair made them smaller than the headers foretold.
    std::map<std::size_t, std::uint64_t> measured;

    std::uint64_t endOf(std::size_t resource) const {
        return resource + 1 < resources.size() ? resources[resource + 1].output : size;
    }
    std::size_t endOfRun(std::size_t run) const {
        return run + 1 < runs.size() ? runs[run + 1].first : resources.size();
    }
};

// What the relocation asks of each entry's resource, as the map walk meets it: its offset in
// the new volume.
class ResourcePlacer {
public:
    virtual ~ResourcePlacer() = default;
    // Places the next resource, at offset in the audio volume; returns its offset in the new
    // volume. It throws what the conversion throws for that resource.
    virtual std::uint32_t place(std::uint32_t offset) = 0;
    // Once every entry is placed.
    virtual void finish() {}
};

// Lays out the resources as the map walk meets their entries, reading only their headers:
// every size follows from the sound header's size field, the RIFF chunks, the fmt chunk in
// force, the cut at the volume's end and the pad by the place; a WAVE resource's blocks
// are taken as every encoder writes them (each predictor usable) unless the plan measured it.
class ConversionPlanner final : public ResourcePlacer {
public:
    ConversionPlanner(const File& audioVolume, bool eightBitOutput, const StopSignal& stop, ConversionPlan& plan,
                      std::uint64_t runSize = kPlannedRunSize);

    std::uint32_t place(std::uint32_t offset) override;
    // The starts, sorted.
    void finish() override;

private:
    ReadAhead reader_;
    FmtChunk fmt_;
    std::uint64_t volumeSize_;
    bool eightBitOutput_;
    StopSignal stop_;
    ConversionPlan& plan_;
    std::uint64_t runSize_;
};

}  // namespace velmoran
