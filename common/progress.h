#pragma once

#include <cstdint>
#include <string_view>

namespace velmoran {

// Told how far a run has come: for a person watching, never for what the run does. The
// counts may be told by any of the run's threads at once; the steps only by the run's own.
// A meter that follows only some of it leaves the rest as it is.
class ProgressMeter {
public:
    virtual ~ProgressMeter() = default;
    // The new volume will hold this many bytes, as far as the run can foretell.
    virtual void planned(std::uint64_t) {}
    // The new volume holds this many bytes so far.
    virtual void made(std::uint64_t bytes) = 0;
    // A sync returned: this many of the new volume's first bytes are on the disk.
    virtual void onDisk(std::uint64_t) {}
    // The run is at a step of the commit, told in a few words.
    virtual void step(std::string_view) {}
    // A stopped or failed run is undoing what it did, at this step.
    virtual void undoing(std::string_view) {}
};

}  // namespace velmoran
