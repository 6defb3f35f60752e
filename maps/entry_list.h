#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "files/file_system.h"
#include "maps/map_layout.h"
#include "maps/map_passes.h"
#include "maps/map_state.h"

namespace velmoran {

// One map the relocation walked: where its image is staged, and where its entries lie, in the
// image and in the list.
struct ListedMap {
    std::size_t image = 0;        // its write in the map write-back, the bytes read its original
    EntryLayout layout{};
    std::size_t firstEntry = 0;   // in the image
    std::size_t firstListed = 0;  // its first entry's place in the list
    std::size_t entries = 0;
};

// Every entry of every map the converter relocates, in its order: the offset in the audio
// volume of the resource each points at, and, once it is placed, the offset of its converted
// form in the new volume. 8 bytes an entry; each map's image is held once, by the write-back.
struct EntryList {
    std::vector<std::uint32_t> inputs;
    std::vector<std::uint32_t> outputs;  // the entries placed so far, from the first
    std::vector<ListedMap> maps;

    bool allPlaced() const { return outputs.size() == inputs.size(); }
};

// What places the list's entries in the new volume: a plan of it, or its conversion in order.
class EntryPlacer {
public:
    virtual ~EntryPlacer() = default;
    // Places every entry not placed yet, in the list's order, appending each one's output; a
    // resource it cannot place ends the run with what it throws.
    virtual void place(EntryList& list) = 0;
};

// Places each entry not placed yet, in the list's order, as placer places one resource: anything
// whose place(offset) returns the resource's offset in the new volume (a plan of it, or its
// conversion in order).
template <class Placer>
class PlacingEach final : public EntryPlacer {
public:
    explicit PlacingEach(Placer& placer) : placer_(placer) {}
    void place(EntryList& list) override {
        list.outputs.reserve(list.inputs.size());
        while (!list.allPlaced()) list.outputs.push_back(placer_.place(list.inputs[list.outputs.size()]));
    }

private:
    Placer& placer_;
};

// The relocation's walk of the maps: every numbered map file of resdir, then every embedded
// map the resource index lists but those whose numbers a numbered map file has taken, each
// image staged for write-back with its entries listed. The entries are left to be placed once
// the walk is done, but where they must be sooner: before a map is read over an image whose
// entries are not placed yet (a map read twice is read as the earlier write-back leaves it),
// and before a map the walk refuses ends the run (a resource met earlier ends it first); the
// images whose entries are placed are relocated then. A map that cannot be read ends the run.
struct SetMaps {
    FileSystem& fs;
    const std::string& resdir;
    const OpenVolume& resourceVolume;
    // A run's relocation opens a numbered map for writing or refuses it; the index, never
    // written, is opened for writing where it can be and else for reading, so that a read-only
    // index still leads to its embedded maps. A set only compared is opened for reading alone.
    WalkOptions access{MapAccess::ReadWrite, MapAccess::ReadWriteOrRead};
};
void listEntries(const SetMaps& set, MapState& maps, EntryList& list, EntryPlacer& placer);

// Writes each placed entry's output into the relocated copy of its map's image; the maps whose
// every entry is placed are relocated, as often as their outputs change.
void relocateImages(const EntryList& list, MapWriteBack& writeBack);

}  // namespace velmoran
