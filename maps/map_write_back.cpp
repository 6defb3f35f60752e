/*
 * Patches bytes read from a map file with the staged images they overlap, in staging order, so a
 * later image wins.
 */
#include "maps/map_write_back.h"

#include <algorithm>
#include <cstring>


namespace velmoran {

void MapWriteBack::overlay(const FileId& file, std::uint64_t offset, std::uint8_t* bytes, std::size_t n) const {
    for (const MapImageWrite& write : writes_) {
        if (!(write.file == file)) continue;
        const std::uint64_t begin = std::max<std::uint64_t>(offset, write.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + n, write.offset + write.relocated.size());
        // Ranges that merely touch share no byte, and a negative length would wrap.
        if (begin >= end) continue;
        std::memcpy(bytes + (begin - offset), write.relocated.data() + (begin - write.offset), end - begin);
    }
}

}  // namespace velmoran
