#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/file_system.h"

namespace velmoran {

// One relocated map image and the bytes it replaces.
struct MapImageWrite {
    std::string fileName;  // within resdir
    FileId file;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> relocated;
};

// Every relocated map image is staged here while the passes run, with the bytes it
// replaces; nothing is written to a map file until all of them are staged, so that a
// failure before then leaves every map as it was.
class MapWriteBack {
public:
    void stage(MapImageWrite write) { writes_.push_back(std::move(write)); }

    // Lays the images already staged for a file over bytes read from it at offset, so a
    // map read twice is read as it would stand after the earlier write-back.
    void overlay(const FileId& file, std::uint64_t offset, std::uint8_t* bytes, std::size_t n) const;

    const std::vector<MapImageWrite>& writes() const { return writes_; }

private:
    std::vector<MapImageWrite> writes_;
};

}  // namespace velmoran
