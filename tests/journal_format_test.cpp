#include <gtest/gtest.h>

#include "commit/journal.h"
#include "files/volume_check.h"
#include "maps/map_state.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/fixture_builder.h"

// The journal's format: what decodes, what a run may name, what a power loss makes of it.

namespace velmoran {
namespace {

using fixtures::Bytes;

// A journal of several sectors, with images made from seed.
JournalContents journalContentsOf(std::uint8_t seed) {
    JournalContents contents{"RESOURCE.AUD", true, {1000u + seed, {77u * seed, 5u}, DigestKind::Chunked}, {}};
    for (int i = 0; i < 3; ++i) {
        MapImageWrite write;
        write.fileName = std::to_string(100 + i) + ".MAP";
        write.offset = static_cast<std::uint32_t>(i * 7);
        for (int j = 0; j < 700; ++j) write.original.push_back(static_cast<std::uint8_t>(seed * 31 + i * 7 + j));
        write.relocated = write.original;
        write.relocated[0] ^= 0xFF;
        contents.writes.push_back(write);
    }
    return contents;
}

Bytes journalOf(std::uint8_t seed) { return encodeJournal(journalContentsOf(seed)); }

TEST(Journal, DecodesWhatWasEncoded) {
    const JournalContents contents = journalContentsOf(3);
    const Bytes bytes = encodeJournal(contents);
    const std::optional<JournalContents> decoded = decodeJournal(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->audioName, contents.audioName);
    EXPECT_EQ(decoded->readVolumeInResdir, contents.readVolumeInResdir);
    EXPECT_EQ(decoded->newVolume, contents.newVolume);
    ASSERT_EQ(decoded->writes.size(), contents.writes.size());
    for (std::size_t i = 0; i < contents.writes.size(); ++i) {
        EXPECT_EQ(decoded->writes[i].fileName, contents.writes[i].fileName);
        EXPECT_EQ(decoded->writes[i].offset, contents.writes[i].offset);
        EXPECT_EQ(decoded->writes[i].original, contents.writes[i].original);
        EXPECT_EQ(decoded->writes[i].relocated, contents.writes[i].relocated);
    }
}

// A journal with a good check value is still outside input: it may name only the files a
// run writes images into, plainly in resdir, and the audio volume by its own name.
TEST(Journal, NamesOnlyTheFilesARunWrites) {
    const std::pair<const char*, bool> imageFiles[] = {
        {"100.MAP", true},      {"7.map", true},       {"RESOURCE.000", true},   {"resource.000", true},
        {"../victim.txt", false}, {"..", false},        {"RESOURCE.AUD", false},  {"VELMORAN.JNL", false},
        {"sub/100.MAP", false}, {"sub\\100.MAP", false}, {"C:100.MAP", false},     {"MAP100.MAP", false},
        {"100.TXT", false},     {"", false},
    };
    for (const auto& [name, accepted] : imageFiles) {
        JournalContents contents = journalContentsOf(1);
        contents.writes[1].fileName = name;
        const Bytes bytes = encodeJournal(contents);
        EXPECT_EQ(decodeJournal(bytes.data(), bytes.size()).has_value(), accepted) << name;
    }
    for (const char* audioName : {"RESOURCE.000", "../RESOURCE.AUD", "RESOURCE.AU"}) {
        JournalContents contents = journalContentsOf(1);
        contents.audioName = audioName;
        const Bytes bytes = encodeJournal(contents);
        EXPECT_FALSE(decodeJournal(bytes.data(), bytes.size())) << audioName;
    }
    JournalContents oversized = journalContentsOf(1);
    oversized.writes[0].original.resize(kMapBufferSize + 1);
    oversized.writes[0].relocated.resize(kMapBufferSize + 1);
    const Bytes bytes = encodeJournal(oversized);
    EXPECT_FALSE(decodeJournal(bytes.data(), bytes.size())) << "an image larger than a map buffer";
}

// What a power loss can make of a journal being written: cut at a sector boundary, or
// with some sectors still holding an older journal's bytes. None of it passes for a journal.
TEST(Journal, ACutOrMixedJournalIsNoJournal) {
    const Bytes written = journalOf(1);
    const Bytes older = journalOf(2);
    ASSERT_EQ(written.size(), older.size());
    ASSERT_TRUE(decodeJournal(written.data(), written.size()));
    const std::size_t sectors = (written.size() + kSectorSize - 1) / kSectorSize;
    for (std::size_t cut = 0; cut < written.size(); cut += kSectorSize) {
        EXPECT_FALSE(decodeJournal(written.data(), cut)) << "cut at " << cut;
    }
    for (unsigned mask = 1; mask + 1 < (1u << sectors); ++mask) {
        Bytes mixed = older;
        for (std::size_t sector = 0; sector < sectors; ++sector) {
            if ((mask >> sector & 1) == 0) continue;
            const std::size_t begin = sector * kSectorSize;
            const std::size_t end = std::min(begin + kSectorSize, written.size());
            std::copy(written.begin() + static_cast<std::ptrdiff_t>(begin),
                      written.begin() + static_cast<std::ptrdiff_t>(end), mixed.begin() + static_cast<std::ptrdiff_t>(begin));
        }
        EXPECT_FALSE(decodeJournal(mixed.data(), mixed.size())) << "new sectors " << mask;
    }
}

}  // namespace
}  // namespace velmoran
