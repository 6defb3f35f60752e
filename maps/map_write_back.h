#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace velmoran {

// One relocated map image and the bytes it replaces.
struct MapImageWrite {
    std::string fileName;  // within resdir
    FileId file;
    std::uint32_t offset = 0;
    std::vector<std::uint8_t> original;
    std::vector<std::uint8_t> relocated;
};

// Every map image reaches its file through here. Images are staged while the passes run
// and written together once the new volume is complete, so that a failure before then
// leaves every map as it was.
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

// Writes the relocated images in staged order, each file made durable before the next
// is opened. Throws the disk-full failure when any write or sync falls short.
void writeRelocatedImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes);

// Puts the original images back, latest first; false when any could not be written. A
// map file that no longer exists is passed over.
bool restoreOriginalImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes);

// The journal: what a killed run needs to put every map back. Written and made durable
// before the first map changes; removed once the new volume is in place.
std::vector<std::uint8_t> encodeJournal(const std::string& audioName, const FileId& newVolume,
                                        const std::vector<MapImageWrite>& writes);

struct JournalContents {
    std::string audioName;  // the name the new volume takes in resdir
    FileId newVolume;       // the temporary volume, which keeps its identity when renamed
    std::vector<MapImageWrite> writes;  // originals only
};

// Nothing when the bytes are not a whole journal (a run killed while writing it).
std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n);

}  // namespace velmoran
