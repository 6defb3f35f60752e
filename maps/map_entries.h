#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "audio/conversion_plan.h"
#include "maps/map_layout.h"
#include "maps/map_state.h"

namespace velmoran {

// Length of the map image from its header to the end of its terminating entry, or nothing
// when the available bytes end before a whole terminating entry.
std::optional<std::size_t> mapImageLength(const std::uint8_t* image, std::size_t available, std::size_t firstEntry,
                                          std::uint16_t mapNumber);

// The map number of a numbered map file: its leading decimal digits modulo 65536, or
// nothing when the name does not begin with a digit.
std::optional<std::uint16_t> mapNumberFromName(std::string_view name);

// The one walk of a map's entries: calls visit with the place, in a map image of imageLength
// bytes (its terminating entry included) whose entries begin at firstEntry, of the offset
// field of every entry before the terminating one.
template <typename Visit>
void forEachEntry(std::size_t firstEntry, std::size_t imageLength, std::uint16_t mapNumber, Visit visit) {
    const EntryLayout layout = entryLayout(mapNumber);
    for (std::size_t entry = firstEntry; entry + layout.size < imageLength; entry += layout.size) {
        visit(entry + layout.offsetField);
    }
}

// Relocates the whole map image in the map buffer: for every entry, has the resource at the
// entry's offset placed next in the new volume and stores the offset of its converted form in
// the entry.
void relocateMap(MapBuffer& image, ResourcePlacer& placer, std::size_t firstEntry, std::size_t imageLength,
                 std::uint16_t mapNumber);

}  // namespace velmoran
