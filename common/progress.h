#pragma once

#include <cstdint>
#include <string_view>

namespace velmoran {

// Told how far a run has come, by the run's own thread, between pieces of work: for a person
// watching, never for what the run does.
class ProgressMeter {
public:
    virtual ~ProgressMeter() = default;
    // The new volume holds this many bytes so far.
    virtual void made(std::uint64_t bytes) = 0;
    // The run is at a step of the commit, told in a few words.
    virtual void step(std::string_view what) = 0;
};

}  // namespace velmoran
