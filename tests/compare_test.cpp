/*
 * Checks the comparison of a converted resource set against a kept copy of what it was made from.
 * The tests write the same set into two temporary directories, convert one in process, sometimes
 * damage a file, and pass both to compareWithKept; the result is judged by its fields and by the
 * text formatComparison makes of it. Damage has to follow the conversion, because the helpers find
 * a resource's place in the new volume by reading the converted map.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/bytes.h"
#include "commit/resource_set_paths.h"
#include "files/resource_set.h"
#include "host/posix_file_system.h"
#include "inspect/compare.h"
#include "maps/map_layout.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;

// Where the converted set's map 100.MAP says its entry lies in the new volume.
std::uint32_t convertedOffsetOf(const TempDir& set, std::size_t entry) {
    // The map is read from disk on each call, so the answer holds for the map as it stands: before
    // the conversion it would give offsets into the old volume.
    const Bytes map = readFile(set.file("100.MAP"));
    const EntryLayout layout = entryLayout(100);
    // The entry number is not checked against the map's length, so callers must name an entry the
    // map has.
    return readLe32(map.data() + numberedMapFirstEntry(map.data()) + layout.size * entry + layout.offsetField);
}

// Rewrites the whole file from memory.
void change(const std::string& path, const std::function<void(Bytes&)>& how) {
    Bytes bytes = readFile(path);
    how(bytes);
    writeFile(path, bytes);
}

ResourceSetPaths pathsOf(const TempDir& set) { return ResourceSetPaths(ResourceSetDirectories{set.argument(), ""}); }

// Each pair: a kept set, a converted set made from it (or damaged after), what the comparison
// ends with and a line it must tell.
TEST(Compare, TellsEachEntryThatLostItsAudioAndNothingElse) {
    struct Case {
        const char* what;
        bool eightBit;
        // Runs after the conversion and gets both directories, so a case can alter the kept set as
        // well as the converted one.
        std::function<void(TempDir& kept, TempDir& converted)> damage;
        bool same;
        // Searched for within the report, so a case may give just the start of a line where the
        // rest is not fixed.
        const char* told;
    };
    // Bytes told for an entry count from the start of its audio, not of the volume: the flip at
    // convertedOffsetOf(c, 0) + 300 is told as byte 300. Bytes told for a map or for RESOURCE.000
    // count from the start of that file, so changing b[6] is told as byte 6.
    const Case cases[] = {
        {"a clean conversion", false, [](TempDir&, TempDir&) {}, true, "every entry holds its audio"},
        {"with -8, found without being told", true, [](TempDir&, TempDir&) {}, true, "8-bit samples (-8)"},
        {"a flipped sample of a DPCM resource", false,
         [](TempDir&, TempDir& c) { change(c.file("RESOURCE.AUD"), [&](Bytes& b) { b[convertedOffsetOf(c, 0) + 300] ^= 1; }); },
         false, "100.MAP, entry 0: its audio differs from byte 300"},
        {"a flipped sample of a WAVE resource", false,
         [](TempDir&, TempDir& c) { change(c.file("RESOURCE.AUD"), [&](Bytes& b) { b[convertedOffsetOf(c, 1) + 1000] ^= 0x80; }); },
         false, "100.MAP, entry 1: its audio differs from byte 1000"},
        {"a shifted offset", false,
         [](TempDir&, TempDir& c) { change(c.file("100.MAP"), [](Bytes& b) { b[8] += 2; }); },
         false, "100.MAP, entry 0: its offset is not where the converter puts its audio"},
        {"a map byte outside the offsets", false,
         [](TempDir&, TempDir& c) { change(c.file("100.MAP"), [](Bytes& b) { b[6] ^= 1; }); }, false, "100.MAP: byte 6 is"},
        {"a truncated new volume", false,
         [](TempDir&, TempDir& c) { std::filesystem::resize_file(c.file("RESOURCE.AUD"), 20000); }, false,
         "its audio is cut short: the converted volume ends at byte 20000"},
        {"zeros where the disk dropped writes", false,
         [](TempDir&, TempDir& c) {
             // A byte that was zero already does not differ, so the first difference need not be
             // the first byte cleared; the expected text therefore stops before the number.
             change(c.file("RESOURCE.AUD"), [&](Bytes& b) { std::fill(b.begin() + convertedOffsetOf(c, 1), b.begin() + convertedOffsetOf(c, 1) + 4096, 0); });
         },
         false, "100.MAP, entry 1: its audio differs from byte"},
        {"converted from another copy", false,
         [](TempDir& k, TempDir&) { change(k.file("RESOURCE.000"), [](Bytes& b) { b[2] ^= 1; }); }, false,
         "RESOURCE.000: byte 2 is"},
    };
    PosixFileSystem fs;
    for (const Case& c : cases) {
        TempDir kept, converted;
        writeSampleSet(kept.path());
        writeSampleSet(converted.path());
        std::vector<std::string> arguments{converted.argument()};
        // Only the converter is given -8. The comparison below gets std::nullopt for the sample
        // form and has to find it from the sets.
        if (c.eightBit) arguments.push_back("-8");
        ASSERT_EQ(convertInProcess(arguments).exitCode, 0) << c.what;
        c.damage(kept, converted);
        const Comparison comparison = compareWithKept(fs, pathsOf(kept), pathsOf(converted), std::nullopt, 2, StopSignal());
        const std::string report = formatComparison(comparison);
        EXPECT_EQ(comparison.same(), c.same) << c.what << ":\n" << report;
        EXPECT_NE(report.find(c.told), std::string::npos) << c.what << ":\n" << report;
    }
}

// A set never converted is the kept copy: said so, nothing differs. One that was converted is
// not told as the kept set converted with the other sample form when told which.
TEST(Compare, TellsASetNeverConvertedAndHeedsTheFormItIsTold) {
    PosixFileSystem fs;
    TempDir kept, converted;
    writeSampleSet(kept.path());
    writeSampleSet(converted.path());
    // Must come before the conversion below, while both directories still hold the set as written.
    const Comparison untouched = compareWithKept(fs, pathsOf(kept), pathsOf(converted), std::nullopt, 1, StopSignal());
    EXPECT_TRUE(untouched.same());
    EXPECT_TRUE(untouched.notConverted);
    EXPECT_NE(formatComparison(untouched).find("it was not converted"), std::string::npos);

    ASSERT_EQ(convertInProcess({converted.argument()}).exitCode, 0);
    EXPECT_TRUE(compareWithKept(fs, pathsOf(kept), pathsOf(converted), false, 1, StopSignal()).same());
    // The files are the same as in the call before; only the form told has changed from false to
    // true, so the differences come from that alone.
    const Comparison asEightBit = compareWithKept(fs, pathsOf(kept), pathsOf(converted), true, 1, StopSignal());
    EXPECT_FALSE(asEightBit.same());
    EXPECT_GT(asEightBit.differingEntries, 0u) << formatComparison(asEightBit);
}

// The comparison opens nothing of either set for writing, and creates nothing.
TEST(Compare, OpensNothingForWriting) {
    class WriteOpens final : public ForwardingFileSystem {
    public:
        using ForwardingFileSystem::ForwardingFileSystem;
        // The path is noted before the call is passed on, so an open that fails counts too, and
        // one that succeeds leaves the comparison running as usual.
        File openReadWrite(std::string_view path) override {
            asked.emplace_back(path);
            return inner_.openReadWrite(path);
        }
        File createExclusive(std::string_view path) override {
            asked.emplace_back(path);
            return inner_.createExclusive(path);
        }
        std::vector<std::string> asked;
    };
    PosixFileSystem posix;
    // Only the comparison is given this file system. The conversion and the damage below write by
    // other means and leave no trace in asked.
    WriteOpens fs(posix);
    TempDir kept, converted;
    writeSampleSet(kept.path());
    writeSampleSet(converted.path());
    ASSERT_EQ(convertInProcess({converted.argument()}).exitCode, 0);
    // One flipped byte makes the sets differ, so the check covers a comparison that finds damage,
    // not just one that finds all equal.
    change(converted.file("RESOURCE.AUD"), [&](Bytes& b) { b[convertedOffsetOf(converted, 1) + 10] ^= 1; });
    EXPECT_FALSE(compareWithKept(fs, pathsOf(kept), pathsOf(converted), std::nullopt, 2, StopSignal()).same());
    EXPECT_EQ(fs.asked, std::vector<std::string>{});
}

// Every set the end-to-end runs make compares clean with the copy it was made from.
TEST(Compare, EverySetTheTestsMakeComparesCleanOnceConverted) {
    PosixFileSystem fs;
    // The writers share one signature, which lets the list hold them as plain function pointers; a
    // new set writer must take just the directory too.
    for (const auto write : {&writeSampleSet, &writeLargeSet, &writeSpanningSet, &writeSetWithManyMaps}) {
        TempDir kept, converted;
        write(kept.path());
        write(converted.path());
        ASSERT_EQ(convertInProcess({converted.argument()}).exitCode, 0);
        const Comparison comparison = compareWithKept(fs, pathsOf(kept), pathsOf(converted), std::nullopt, 4, StopSignal());
        EXPECT_TRUE(comparison.same()) << formatComparison(comparison);
    }
}

}  // namespace
}  // namespace velmoran
