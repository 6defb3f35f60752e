#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "maps/map_write_back.h"

namespace velmoran {

// The journal: what a killed run needs to put every map back. Written and made durable
// before the first map changes; removed once the new volume is in place, or once the
// next run has finished what the killed one left.
std::vector<std::uint8_t> encodeJournal(const std::string& audioName, const FileId& newVolume,
                                        const std::vector<MapImageWrite>& writes);

struct JournalContents {
    std::string audioName;  // the name the new volume takes in resdir
    FileId newVolume;       // the temporary volume, which keeps its identity when renamed
    std::vector<MapImageWrite> writes;  // originals only
};

// Nothing when the bytes are not a whole journal (a run killed while writing it).
std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n);

// Creates the journal in resdir afresh and makes it and its entry durable; "Disk full." otherwise.
void writeJournal(FileSystem& fs, const std::string& resdir, const std::vector<std::uint8_t>& journal);
// The journal's bytes; nothing when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> readJournal(FileSystem& fs, const std::string& resdir);

}  // namespace velmoran
