// The list of entries the relocation's walk makes of the maps, and when it has them placed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "files/resource_set.h"
#include "maps/entry_list.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;

// Places each entry 1000 bytes past its own place in the list, counting the calls; fails, as
// the conversion would, on the resource at failAt.
class RecordingPlacer final : public EntryPlacer {
public:
    explicit RecordingPlacer(std::optional<std::uint32_t> failAt = std::nullopt) : failAt_(failAt) {}
    void place(EntryList& list) override {
        ++calls;
        while (!list.allPlaced()) {
            const std::uint32_t input = list.inputs[list.outputs.size()];
            if (failAt_ == input) throw Failure(ExitCode::InvalidAudio).because("a resource refused");
            list.outputs.push_back(static_cast<std::uint32_t>(1000 + list.outputs.size()));
        }
    }
    int calls = 0;

private:
    std::optional<std::uint32_t> failAt_;
};

struct ExpectedMap {
    std::string fileName;
    std::uint32_t offset;
    std::size_t entrySize;
    std::size_t entries;
};

struct Listed {
    EntryList list;
    MapState maps;
};

Listed listOf(MemoryFileSystem& fs, EntryPlacer& placer) {
    Listed listed;
    const OpenVolume resource{fs.openReadOnly(makePath("/r/", kResourceVolumeName)), {}};
    listEntries({fs, "/r/", resource}, listed.maps, listed.list, placer);
    placer.place(listed.list);
    relocateImages(listed.list, listed.maps.writeBack);
    return listed;
}

// RESOURCE.000 with embedded maps at the offsets given, and the index listing them.
void putEmbeddedMaps(MemoryFileSystem& fs, const std::vector<std::pair<std::uint32_t, Bytes>>& maps,
                     const std::vector<std::uint32_t>& listed) {
    Bytes resource(2048, 0x2A);
    for (const auto& [offset, map] : maps) std::copy(map.begin(), map.end(), resource.begin() + offset);
    fs.put(makePath("/r/", kResourceVolumeName), resource);
    fs.put(makePath("/r/", kResourceIndexName), resourceIndex(listed));
}

// Sets of both layouts, numbered and embedded, shared entries and a map passed over: each
// list as written by hand, and each image relocated with its entries' outputs.
TEST(EntryList, ListsEveryEntryOfEveryMapInTheConvertersOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, Bytes>> numbered;
        std::vector<std::pair<std::uint32_t, Bytes>> embedded;
        std::vector<std::uint32_t> indexed;
        std::vector<std::uint32_t> inputs;
        std::vector<ExpectedMap> maps;
    };
    const Case cases[] = {
        {"no maps", {}, {}, {}, {}, {}},
        {"both layouts, one resource shared",
         {{"100.MAP", numberedMap(100, {0, 500, 0})}, {"65535.MAP", numberedMap(65535, {500, 900}, {})}},
         {},
         {},
         {0, 500, 0, 500, 900},
         {{"100.MAP", 0, 10, 3}, {"65535.MAP", 0, 6, 2}}},
        {"embedded maps after the numbered ones, one passed over for its number",
         {{"7.MAP", numberedMap(7, {40})}},
         {{64, embeddedMap(7, {1, 2})}, {256, embeddedMap(8, {300, 400})}, {512, embeddedMap(65535, {5})}},
         {64, 256, 512},
         {40, 300, 400, 5},
         {{"7.MAP", 0, 10, 1}, {"RESOURCE.000", 256, 10, 2}, {"RESOURCE.000", 512, 6, 1}}},
        {"a map of no entries", {{"3.map", numberedMap(3, {})}}, {}, {}, {}, {{"3.map", 0, 10, 0}}},
    };
    for (const Case& c : cases) {
        MemoryFileSystem fs;
        for (const auto& [name, bytes] : c.numbered) fs.put("/r/" + name, bytes);
        putEmbeddedMaps(fs, c.embedded, c.indexed);
        RecordingPlacer placer;
        const Listed listed = listOf(fs, placer);
        EXPECT_EQ(listed.list.inputs, c.inputs) << c.what;
        EXPECT_EQ(placer.calls, 1) << c.what << ": placed once the walk is done";
        ASSERT_EQ(listed.list.maps.size(), c.maps.size()) << c.what;
        for (std::size_t i = 0; i < c.maps.size(); ++i) {
            const ListedMap& map = listed.list.maps[i];
            const MapImageWrite& image = listed.maps.writeBack.writes()[map.image];
            EXPECT_EQ(image.fileName, c.maps[i].fileName) << c.what;
            EXPECT_EQ(image.offset, c.maps[i].offset) << c.what;
            EXPECT_EQ(map.layout.size, c.maps[i].entrySize) << c.what;
            ASSERT_EQ(map.entries, c.maps[i].entries) << c.what;
            for (std::size_t entry = 0; entry < map.entries; ++entry) {
                const std::size_t field = map.firstEntry + entry * map.layout.size + map.layout.offsetField;
                EXPECT_EQ(readLe32(image.original.data() + field), listed.list.inputs[map.firstListed + entry]) << c.what;
                EXPECT_EQ(readLe32(image.relocated.data() + field), listed.list.outputs[map.firstListed + entry]) << c.what;
            }
        }
    }
}

// An embedded map the index lists twice is read the second time as the first write-back
// leaves it: the walk has the first one's entries placed before it reads it again.
TEST(EntryList, AMapReadTwiceIsReadAsTheEarlierWriteBackLeavesIt) {
    MemoryFileSystem fs;
    putEmbeddedMaps(fs, {{64, embeddedMap(8, {300, 400})}}, {64, 64});
    RecordingPlacer placer;
    const Listed listed = listOf(fs, placer);
    EXPECT_EQ(listed.list.inputs, (std::vector<std::uint32_t>{300, 400, 1000, 1001}));
    EXPECT_EQ(placer.calls, 2);
    EXPECT_EQ(listed.maps.writeBack.writes().size(), 2u);
}

// A resource refused before a map the walk cannot read ends the run first, as a run that
// places each entry as it meets it would end; a refused resource after that map does not.
TEST(EntryList, WhatEndsTheRunIsWhatIsMetFirst) {
    struct Case {
        std::optional<std::uint32_t> failAt;
        ExitCode code;
    };
    for (const Case& c : {Case{40, ExitCode::InvalidAudio}, Case{50, ExitCode::InvalidMapFile}, Case{{}, ExitCode::InvalidMapFile}}) {
        MemoryFileSystem fs;
        fs.put("/r/1.MAP", numberedMap(1, {40}));
        fs.put("/r/2.MAP", Bytes(20, 0x91));
        fs.put("/r/3.MAP", numberedMap(3, {50}));
        putEmbeddedMaps(fs, {}, {});
        RecordingPlacer placer(c.failAt);
        EntryList list;
        MapState maps;
        const OpenVolume resource{fs.openReadOnly(makePath("/r/", kResourceVolumeName)), {}};
        try {
            listEntries({fs, "/r/", resource}, maps, list, placer);
            ADD_FAILURE() << "the damaged map passed";
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.code(), c.code) << failure.what();
        }
    }
}

}  // namespace
}  // namespace velmoran
