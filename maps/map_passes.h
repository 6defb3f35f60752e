#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/run_state.h"
#include "maps/map_write_back.h"

namespace velmoran {

inline constexpr std::size_t kMinMapFileSize = 8;
inline constexpr std::size_t kEmbeddedMapHeaderSize = 9;
inline constexpr std::size_t kIndexEntrySize = 3;
inline constexpr std::size_t kLocationRecordSize = 5;
inline constexpr std::uint8_t kIndexEnd = 0xFF;

struct LoadedMapFile {
    std::size_t bytesRead = 0;
    FileId file;
};

// Loads up to a map buffer's worth of resdir's file name into the map buffer, as a write-back
// already staged for that file would leave it, and closes the file again. Nothing when the
// file cannot be opened for reading and writing (or, where readOnlyAllowed, for reading).
// A file larger than the map buffer ends the run; so does a read error, with onReadError.
std::optional<LoadedMapFile> openMapFile(RunState& state, const MapWriteBack& writeBack, std::string_view name,
                                         bool readOnlyAllowed, ExitCode onReadError);

void registerMapNumber(RunState& state, std::uint16_t mapNumber);
bool isMapNumberRegistered(const RunState& state, std::uint16_t mapNumber);

// The first map pass: every numbered map file of resdir is relocated and staged for write-back.
void relocateNumberedMaps(RunState& state, MapWriteBack& writeBack);

// Byte offsets in the resource volume of the embedded maps that a resource index lists,
// or nothing when a location record reaches past the bytes given.
std::optional<std::vector<std::uint32_t>> scanResourceIndex(const std::uint8_t* index, std::size_t n);

// The second map pass: every embedded map the resource index lists, except those whose
// numbers a numbered map file has taken, is relocated and staged for write-back.
void relocateEmbeddedMaps(RunState& state, MapWriteBack& writeBack);

}  // namespace velmoran
