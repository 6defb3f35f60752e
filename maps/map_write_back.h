#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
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

// A stretch of one file that a run's images cover: the bytes it held before the run and
// those it holds once every image is written. A stretch of one image views that image's bytes,
// which must outlive it; merged bytes are its own, shared by its copies. A million map entries
// take their images' bytes once so.
struct ImageSpan {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> original;
    std::span<const std::uint8_t> relocated;
    std::shared_ptr<const std::vector<std::uint8_t>> held;  // where its own: the original, then the relocated
};

// A span of bytes of its own.
ImageSpan spanHolding(std::uint64_t offset, std::vector<std::uint8_t> original, std::vector<std::uint8_t> relocated);

// The images staged for one file, in the order staged, merged into spans in ascending order
// of offset, no two overlapping or touching, so that each stretch is written once. Where
// images overlap, the later relocated image wins, and the earliest original is what the file
// held before the run (a later image was read with the earlier ones laid over it).
std::vector<ImageSpan> mergeImages(const std::vector<const MapImageWrite*>& images);

// Whether n bytes read from the file at offset hold, byte by byte, what one of its images
// found there or put there: the only content a write of the images may go over.
bool holdsImageBytes(const std::vector<const MapImageWrite*>& images, std::uint64_t offset, const std::uint8_t* bytes,
                     std::size_t n);

// Every relocated map image is staged here while the passes run, with the bytes it
// replaces; nothing is written to a map file until all of them are staged, so that a
// failure before then leaves every map as it was. An image may be staged before it is
// relocated: until then its relocated bytes are empty, and it is laid over nothing.
class MapWriteBack {
public:
    // Returns the image's place among the writes.
    std::size_t stage(MapImageWrite write) {
        writes_.push_back(std::move(write));
        return writes_.size() - 1;
    }
    void relocate(std::size_t image, std::vector<std::uint8_t> relocated) { writes_[image].relocated = std::move(relocated); }

    // Lays the images already staged for a file (of that identity, or staged under exactly that
    // name in resdir, where an identity may not have lasted) over bytes read from it at offset,
    // so a map read twice is read as it would stand after the earlier write-back.
    void overlay(const FileId& file, std::string_view name, std::uint64_t offset, std::uint8_t* bytes,
                 std::size_t n) const;

    const std::vector<MapImageWrite>& writes() const { return writes_; }

private:
    std::vector<MapImageWrite> writes_;
};

}  // namespace velmoran
