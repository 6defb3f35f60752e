/*
 * Finds where a map image ends and which number a map's file name carries.
 */
#include "maps/map_entries.h"

#include "common/bytes.h"

namespace velmoran {

std::optional<std::size_t> mapImageLength(const std::uint8_t* image, std::size_t available, std::size_t firstEntry,
                                          EntryLayout layout) {
    // Only whole entries are tested: from 9 with size 10, 29 available bytes reach the entry at
    // 19, 28 do not.
    for (std::size_t entry = firstEntry; entry + layout.size <= available; entry += layout.size) {
        if (image[entry] == kTerminatingEntryMark) return entry + layout.size;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> mapNumberFromName(std::string_view name) {
    if (name.empty() || name.front() < '0' || name.front() > '9') return std::nullopt;
    std::uint16_t number = 0;
    for (char c : name) {
        if (c < '0' || c > '9') break;
        // The cast wraps at each digit, so "65537.MAP" gives 1.
        number = static_cast<std::uint16_t>(number * 10 + (c - '0'));
    }
    return number;
}

}  // namespace velmoran
