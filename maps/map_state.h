#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "files/file_system.h"
#include "maps/map_write_back.h"

namespace velmoran {

inline constexpr std::size_t kMapBufferSize = 8192;
using MapBuffer = std::array<std::uint8_t, kMapBufferSize>;

// The map passes' part of a run.
struct MapState {
    // The map image being relocated.
    MapBuffer buffer{};
    // Map numbers of the numbered map files, in the order they were processed.
    std::vector<std::uint16_t> numberRegistry;
    MapWriteBack writeBack;
};

}  // namespace velmoran
