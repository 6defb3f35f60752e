#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/conversion.h"
#include "common/failure.h"
#include "maps/map_layout.h"
#include "maps/map_state.h"

namespace velmoran {

struct LoadedMapFile {
    std::size_t bytesRead = 0;
    FileId file;
};

enum class MapAccess {
    ReadWrite,         // a map that will be written back
    ReadWriteOrRead,   // read for writing where it can be, else for reading
    ReadOnly,          // only looked at
};

// Loads up to a map buffer's worth of resdir's file name into the map buffer, as a write-back
// already staged for that file would leave it, and closes the file again. Nothing when no
// such file exists. A file larger than the map buffer ends the run; so does one that exists
// but cannot be opened as access asks or read, with onReadError.
std::optional<LoadedMapFile> openMapFile(FileSystem& fs, const std::string& resdir, MapState& maps,
                                         std::string_view name, MapAccess access, ExitCode onReadError);

// A map image loaded into the map buffer, checked to be whole.
struct LoadedMap {
    std::uint16_t mapNumber = 0;
    std::size_t firstEntry = 0;
    std::size_t imageLength = 0;
    FileId file;
};

// Loads the numbered map file name, which must be a whole map; it ends the run otherwise.
LoadedMap loadNumberedMap(FileSystem& fs, const std::string& resdir, MapState& maps, std::string_view name,
                          MapAccess access);

// Loads the embedded map at offset of the resource volume, which must be a whole map; it
// ends the run otherwise. Nothing when a numbered map file has taken its number: then
// only its header has been read.
std::optional<LoadedMap> loadEmbeddedMap(const OpenVolume& resourceVolume, MapState& maps, std::uint32_t offset);

void registerMapNumber(MapState& maps, std::uint16_t mapNumber);
bool isMapNumberRegistered(const MapState& maps, std::uint16_t mapNumber);

// The names of the files in resdir that may be numbered map files; a listing that fails ends the run.
std::vector<std::string> listNumberedMapFiles(FileSystem& fs, const std::string& resdir);

// The first map pass: every numbered map file of resdir is relocated and staged for write-back.
void relocateNumberedMaps(FileSystem& fs, const std::string& resdir, MapState& maps, Conversion& conversion);

// Byte offsets in the resource volume of the embedded maps that a resource index lists,
// or nothing when a location record reaches past the bytes given.
std::optional<std::vector<std::uint32_t>> scanResourceIndex(const std::uint8_t* index, std::size_t n);

// The offsets of the embedded maps that the resource index in resdir lists; none without
// an index, or with one shorter than a map file's least size. An index that cannot be
// opened or read, or that lists a map it does not hold, ends the run.
std::vector<std::uint32_t> listEmbeddedMaps(FileSystem& fs, const std::string& resdir, MapState& maps,
                                            MapAccess access);

// The offsets in the audio volume that the entries of resdir's maps point at, numbered and
// embedded, as far as the maps can be read, so that the conversion may read each resource in
// one call of the host: a map or a listing that cannot be read adds none (its pass ends the
// run), and nothing is registered or staged. The list is bounded, so that a set's memory does
// not grow with its maps.
std::vector<std::uint32_t> listResourceStarts(FileSystem& fs, const std::string& resdir,
                                              const OpenVolume& resourceVolume, MapState& maps);

// The second map pass: every embedded map the resource index lists, except those whose
// numbers a numbered map file has taken, is relocated and staged for write-back.
void relocateEmbeddedMaps(FileSystem& fs, const std::string& resdir, const OpenVolume& resourceVolume, MapState& maps,
                          Conversion& conversion);

}  // namespace velmoran
