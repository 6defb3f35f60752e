#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "maps/map_layout.h"
#include "maps/map_state.h"

namespace velmoran {

enum class MapAccess {
    ReadWrite,         // a map that will be written back
    ReadWriteOrRead,   // read for writing where it can be, else for reading
    ReadOnly,          // only looked at
};

// A map image loaded into the map buffer, checked to be whole, its entries' layout decided.
struct LoadedMap {
    std::uint16_t mapNumber = 0;
    EntryLayout layout{};
    std::size_t firstEntry = 0;
    std::size_t imageLength = 0;
    FileId file;
};


// Byte offsets in the resource volume of the embedded maps that a resource index lists,
// or nothing when a location record reaches past the bytes given.
std::optional<std::vector<std::uint32_t>> scanResourceIndex(const std::uint8_t* index, std::size_t n);

// Where a walk of the maps stands: a numbered map file (or, with no name, the listing of
// them), or an embedded map (or, with no offset, the resource index).
struct MapPlace {
    bool embedded = false;
    std::string name;
    std::optional<std::uint32_t> offset;
};

// What a walk of the maps meets, in the converter's order.
class MapWalker {
public:
    virtual ~MapWalker() = default;
    // A numbered map file, before it is loaded; its number is registered by then.
    virtual void beforeNumberedMap(const std::string&) {}
    // A map loaded whole into the map buffer.
    virtual void numberedMap(const std::string& name, const LoadedMap& map) = 0;
    // An embedded map; nothing where a numbered map file took its number (its header is in
    // the map buffer).
    virtual void embeddedMap(std::uint32_t offset, const std::optional<LoadedMap>& map) = 0;
    // A listing or a map that could not be read, or what the walker's own visit of a map
    // threw: a walker that returns goes on with the next one.
    virtual void refused(const Failure& failure, const MapPlace& place) = 0;
    // Bytes of the file (of that identity, or that name in resdir) at offset, read into the
    // map buffer, are about to be laid over with the images staged: a walker that stages its
    // images late stages those they may overlap now.
    virtual void beforeOverlay(const FileId&, std::string_view, std::uint64_t, std::size_t) {}
};

struct WalkOptions {
    MapAccess numberedMaps = MapAccess::ReadOnly;
    MapAccess resourceIndex = MapAccess::ReadOnly;
};

// The one walk of the maps, in the converter's order: the numbered map files of resdir in the
// listing's order, each number registered before its file is loaded, then the embedded maps
// that the resource index lists, as the index stands once every numbered map is done. Without
// a resource volume, each embedded map is refused as one that cannot be opened.
void walkMaps(FileSystem& fs, const std::string& resdir, const OpenVolume* resourceVolume, MapState& maps,
              const WalkOptions& options, MapWalker& walker);

}  // namespace velmoran
