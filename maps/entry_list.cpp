/*
 * Collects the resource offsets of the maps as they are walked and rewrites the map images once
 * the new offsets are known. Each loaded map has its image staged and its entry offsets appended
 * to one flat list, which the placer answers in the same order. Placing is put off until a later
 * read overlaps an unplaced image or a map is refused. What is still unplaced after the walk is
 * left to the caller, who places it and then calls relocateImages.
 */
#include "maps/entry_list.h"

#include <algorithm>

#include "common/bytes.h"
#include "files/resource_set.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"

namespace velmoran {

namespace {

// The relocation's walker: lists each map's entries and stages its image, the entries placed
// late; a map that cannot be read ends the run, after what the entries met before it throw.
class Listing final : public MapWalker {
public:
    Listing(MapState& maps, EntryList& list, EntryPlacer& placer) : maps_(maps), list_(list), placer_(placer) {}

    void numberedMap(const std::string& name, const LoadedMap& map) override { add(name, 0, map); }
    void embeddedMap(std::uint32_t offset, const std::optional<LoadedMap>& map) override {
        if (map) add(std::string(kResourceVolumeName), offset, *map);
    }
    void refused(const Failure& failure, const MapPlace&) override {
        // walkMaps hands a placing failure raised in beforeOverlay back here, so it must pass on
        // unchanged.
        if (!placementFailed_) settle();
        throw failure;
    }
    void beforeOverlay(const FileId& file, std::string_view name, std::uint64_t offset, std::size_t n) override {
        const std::vector<MapImageWrite>& writes = maps_.writeBack.writes();
        for (std::size_t map = settledMaps_; map < list_.maps.size(); ++map) {
            const MapImageWrite& image = writes[list_.maps[map].image];
            const bool sameFile = image.file == file || image.fileName == name;
            // Both ranges are half-open: a read of 9 bytes at 100 meets an image starting at 108,
            // but not one at 109.
            if (sameFile && image.offset < offset + n && offset < image.offset + image.original.size()) {
                settle();
                return;
            }
        }
    }
private:
    void add(std::string fileName, std::uint32_t offset, const LoadedMap& map) {
        const auto image = maps_.buffer.begin();
        MapImageWrite write;
        write.fileName = std::move(fileName);
        write.file = map.file;
        write.offset = offset;
        write.original.assign(image, image + static_cast<std::ptrdiff_t>(map.imageLength));
        // The list's size is taken before this map's entries are appended, so it is the index of
        // its first one.
        ListedMap listed{maps_.writeBack.stage(std::move(write)), map.layout, map.firstEntry, list_.inputs.size(), 0};
        forEachEntry(map.firstEntry, map.imageLength, map.layout, [&](std::size_t field) {
            list_.inputs.push_back(readLe32(maps_.buffer.data() + field));
            ++listed.entries;
        });
        list_.maps.push_back(listed);
    }
    void settle() {
        try {
            placer_.place(list_);
        } catch (...) {
            // What placing threw ends the run: nothing is placed again.
            placementFailed_ = true;
            throw;
        }
        relocateImages(list_, maps_.writeBack);
        settledMaps_ = list_.maps.size();
    }

    MapState& maps_;
    EntryList& list_;
    EntryPlacer& placer_;
    std::size_t settledMaps_ = 0;
    bool placementFailed_ = false;
};

}  // namespace

void listEntries(const SetMaps& set, MapState& maps, EntryList& list, EntryPlacer& placer) {
    Listing listing(maps, list, placer);
    walkMaps(set.fs, set.resdir, &set.resourceVolume, maps, set.access, listing);
}

void relocateImages(const EntryList& list, MapWriteBack& writeBack) {
    for (const ListedMap& map : list.maps) {
        // Outputs fill from the front, so the first map not fully placed ends the loop: with 7
        // outputs, a map listed from 5 with 3 entries needs 8.
        if (map.firstListed + map.entries > list.outputs.size()) break;
        std::vector<std::uint8_t> relocated = writeBack.writes()[map.image].original;
        std::size_t entry = map.firstListed;
        forEachEntry(map.firstEntry, relocated.size(), map.layout,
                     [&](std::size_t field) { writeLe32(relocated.data() + field, list.outputs[entry++]); });
        writeBack.relocate(map.image, std::move(relocated));
    }
}

}  // namespace velmoran
