#include <algorithm>
#include <gtest/gtest.h>

#include "maps/map_entries.h"
#include "maps/map_passes.h"
#include "maps/map_state.h"
#include "maps/map_write_back.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

// The maps' byte-level rules: numbers, the walk of an image, the resource index, the images staged.

namespace velmoran {
namespace {

using fixtures::Bytes;

TEST(MapNumbers, AreTheLeadingDigitsModulo65536) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"100.MAP", 100},   {"00042.MAP", 42},    {"7A.MAP", 7},          {"65535.MAP", 65535},
        {"65536.MAP", 0},   {"RESOURCE.MAP", {}}, {"A100.MAP", {}},       {"12345678901.map", 12345678901 % 65536},
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(mapNumberFromName(name), number) << name;
}

struct ImageCase {
    Bytes image;
    std::size_t firstEntry;
    std::uint16_t mapNumber;
    std::optional<std::size_t> length;
};

TEST(MapWalk, ImageLengthEndsWithTheFirstEntryMarkedFF) {
    const Bytes tenByteEmpty = {0x90, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes sixByteEmpty = {0x90, 0x00, 0xFF, 1, 2, 3, 4, 5};
    Bytes fe = fixtures::numberedMap(100, {1, 2});
    fe[4] = 0xFE;  // an entry marked 0xFE is an ordinary entry
    const ImageCase cases[] = {
        {tenByteEmpty, 2, 100, 12},
        {sixByteEmpty, 2, 65535, 8},
        {fixtures::numberedMap(100, {4096}), 4, 100, 24},
        {fixtures::numberedMap(65535, {1, 2, 3}), 4, 65535, 28},
        {fe, 4, 100, 34},
        {Bytes(tenByteEmpty.begin(), tenByteEmpty.end() - 1), 2, 100, {}},  // terminating entry cut short
        {fixtures::numberedMap(100, {1}, {}, {}), 300, 100, {}},            // first entry past the bytes
    };
    for (const ImageCase& c : cases) {
        EXPECT_EQ(mapImageLength(c.image.data(), c.image.size(), c.firstEntry, entryLayout(c.mapNumber)), c.length);
    }
}

TEST(ResourceIndex, ListsTheFirstRecordOfEachMapSection) {
    const Bytes example = {0x80, 0x09, 0x00, 0x90, 0x0E, 0x00, 0xFF, 0x13, 0x00, 0, 0, 0, 0, 0,
                           0x41, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(scanResourceIndex(example.data(), example.size()), (std::vector<std::uint32_t>{4096}));

    const Bytes noMaps = {0x80, 0x06, 0x00, 0xFF, 0, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(scanResourceIndex(noMaps.data(), noMaps.size()), std::vector<std::uint32_t>{});

    // Without an end mark the directory ends with its last whole entry.
    const Bytes unterminated = {0x90, 0x03, 0x00, 0x41, 0x00, 0xFF, 0xFF, 0xFF, 0x90};
    EXPECT_EQ(scanResourceIndex(unterminated.data(), unterminated.size()),
              (std::vector<std::uint32_t>{2u * 0xFFFFFF}));

    const Bytes cutOff = {0x90, 0x06, 0x00, 0xFF, 0x00, 0x00, 0x41, 0x00, 0x01};
    EXPECT_EQ(scanResourceIndex(cutOff.data(), cutOff.size()), std::nullopt);
}

// A file's images, staged in order, become spans written once each in ascending order: where
// they overlap the later relocated image wins and the earliest original stands for what the
// file held; images that touch are one span, and images apart stay apart.
TEST(MapImages, MergeIntoAscendingSpans) {
    const auto image = [](std::uint32_t offset, Bytes original, Bytes relocated) {
        return MapImageWrite{"RESOURCE.000", {}, offset, std::move(original), std::move(relocated)};
    };
    struct Span {
        std::uint64_t offset;
        Bytes original, relocated;
    };
    struct Case {
        const char* what;
        std::vector<MapImageWrite> staged;
        std::vector<Span> spans;
    };
    const Case cases[] = {
        {"apart, staged in descending order",
         {image(300, {1, 2}, {3, 4}), image(100, {5}, {6})},
         {{100, {5}, {6}}, {300, {1, 2}, {3, 4}}}},
        {"touching", {image(10, {1, 2}, {3, 4}), image(12, {5}, {6})}, {{10, {1, 2, 5}, {3, 4, 6}}}},
        // The second was read with the first laid over it: its original holds the first's relocated byte.
        {"overlapping",
         {image(10, {1, 2, 3}, {4, 5, 6}), image(11, {5, 6, 9}, {7, 8, 10})},
         {{10, {1, 2, 3, 9}, {4, 7, 8, 10}}}},
        {"one within another", {image(10, {1, 2, 3}, {4, 5, 6}), image(11, {5}, {7})}, {{10, {1, 2, 3}, {4, 7, 6}}}},
    };
    for (const Case& c : cases) {
        std::vector<const MapImageWrite*> staged;
        for (const MapImageWrite& write : c.staged) staged.push_back(&write);
        const std::vector<ImageSpan> spans = mergeImages(staged);
        ASSERT_EQ(spans.size(), c.spans.size()) << c.what;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(spans[i].offset, c.spans[i].offset) << c.what;
            EXPECT_EQ(Bytes(spans[i].original.begin(), spans[i].original.end()), c.spans[i].original) << c.what;
            EXPECT_EQ(Bytes(spans[i].relocated.begin(), spans[i].relocated.end()), c.spans[i].relocated) << c.what;
            // A span of one image takes no bytes of its own.
            const bool oneImage = std::any_of(c.staged.begin(), c.staged.end(), [&](const MapImageWrite& write) {
                return write.relocated.data() == spans[i].relocated.data() && write.original.data() == spans[i].original.data();
            });
            EXPECT_EQ(oneImage, spans[i].held == nullptr) << c.what;
        }
    }
}

// A recovery writes only over bytes that hold, each, what one of the images found or put there.
TEST(MapImages, AreRecognisedByteByByteAndNothingElseIs) {
    const MapImageWrite first{"RESOURCE.000", {}, 10, {1, 2, 3}, {4, 5, 6}};
    const MapImageWrite second{"RESOURCE.000", {}, 11, {5, 6, 9}, {7, 8, 10}};
    const std::vector<const MapImageWrite*> images = {&first, &second};
    const std::pair<Bytes, bool> cases[] = {
        {{1, 2, 3, 9}, true},  // as before the run
        {{4, 7, 8, 10}, true},  // relocated
        {{4, 5, 6, 9}, true},  // only the first image written
        {{1, 7, 3, 9}, true},  // a write of one over the other cut short
        {{1, 2, 3, 0}, false},
        {{0, 2, 3, 9}, false},
    };
    for (const auto& [bytes, known] : cases) {
        EXPECT_EQ(holdsImageBytes(images, 10, bytes.data(), bytes.size()), known) << int(bytes[0]) << int(bytes[3]);
    }
    const Bytes pastTheImages = {1, 2, 3, 9, 0};
    EXPECT_FALSE(holdsImageBytes(images, 10, pastTheImages.data(), pastTheImages.size()));
}

}  // namespace
}  // namespace velmoran
