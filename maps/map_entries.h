#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "maps/map_layout.h"

namespace velmoran {

// Length of the map image from its header to the end of its terminating entry, or nothing
// when the available bytes end before a whole terminating entry.
std::optional<std::size_t> mapImageLength(const std::uint8_t* image, std::size_t available, std::size_t firstEntry,
                                          EntryLayout layout);

// The map number of a numbered map file: its leading decimal digits modulo 65536, or
// nothing when the name does not begin with a digit.
std::optional<std::uint16_t> mapNumberFromName(std::string_view name);

// The one walk of a map's entries: calls visit with the place, in a map image of imageLength
// bytes (its terminating entry included) whose entries begin at firstEntry, of the offset
// field of every entry before the terminating one.
template <typename Visit>
void forEachEntry(std::size_t firstEntry, std::size_t imageLength, EntryLayout layout, Visit visit) {
    for (std::size_t entry = firstEntry; entry + layout.size < imageLength; entry += layout.size) {
        visit(entry + layout.offsetField);
    }
}

}  // namespace velmoran
