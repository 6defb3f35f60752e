#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/conversion_plan.h"
#include "common/failure.h"
#include "maps/map_layout.h"
#include "maps/map_state.h"

namespace velmoran {

enum class MapAccess {
    ReadWrite,         // a map that will be written back
    ReadWriteOrRead,   // read for writing where it can be, else for reading
    ReadOnly,          // only looked at
};

// A map image loaded into the map buffer, checked to be whole.
struct LoadedMap {
    std::uint16_t mapNumber = 0;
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
};

struct WalkOptions {
    MapAccess numberedMaps = MapAccess::ReadOnly;
    MapAccess resourceIndex = MapAccess::ReadOnly;
    // The numbers are registered as the converter's passes register them; otherwise every
    // embedded map is loaded, none passed over.
    bool registerNumbers = true;
};

// The one walk of the maps, in the converter's order: the numbered map files of resdir in the
// listing's order, each number registered before its file is loaded, then the embedded maps
// that the resource index lists, as the index stands once every numbered map is done. Without
// a resource volume, each embedded map is refused as one that cannot be opened.
void walkMaps(FileSystem& fs, const std::string& resdir, const OpenVolume* resourceVolume, MapState& maps,
              const WalkOptions& options, MapWalker& walker);

// The offsets in the audio volume that the entries of resdir's maps point at, numbered and
// embedded, sorted and each once, as far as the maps can be read, so that the conversion may
// read each resource in one call of the host: a map or a listing that cannot be read adds none
// (the relocation ends the run there), and nothing is registered or staged. The list is
// bounded, so that a set's memory does not grow with its maps.
std::vector<std::uint32_t> listResourceStarts(FileSystem& fs, const std::string& resdir,
                                              const OpenVolume& resourceVolume, MapState& maps);

// What the new volume will hold once every map is relocated: the layout the relocation's own
// walk makes from the resources' headers, for a person watching a run that converts as it
// relocates; as far as the maps and the resources can be read, the rest left out.
std::uint64_t foretellNewVolumeSize(FileSystem& fs, const std::string& resdir, const OpenVolume& resourceVolume,
                                    const File& audioVolume, bool eightBitOutput);

// The two map passes: every numbered map file of resdir, then every embedded map the resource
// index lists but those whose numbers a numbered map file has taken, is relocated and staged
// for write-back, each entry's resource placed in the new volume as it is met. A map that
// cannot be read ends the run.
void relocateMaps(FileSystem& fs, const std::string& resdir, const OpenVolume& resourceVolume, MapState& maps,
                  ResourcePlacer& placer);

}  // namespace velmoran
