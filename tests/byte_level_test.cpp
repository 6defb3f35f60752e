#include <gtest/gtest.h>

#include "audio/convert_resource.h"
#include "audio/dpcm.h"
#include "audio/sound_header.h"
#include "audio/resource_walk.h"
#include "audio/wave_conversion.h"
#include "commit/journal.h"
#include "files/file_system.h"
#include "files/resource_set.h"
#include "files/volume_check.h"
#include "files/volume_check_avx512.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"
#include "maps/map_state.h"
#include "maps/map_write_back.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using fixtures::Bytes;

// Each code byte holds two 4-bit codes, so samples is twice as long as codes.
struct DpcmCase {
    Bytes codes;
    Bytes samples;
};

// Codes 0 to 7 add 0, 1, 2, 3, 6, 10, 15 and 21 to the running sample. A code c from 8 up
// subtracts the step of 15 - c, so 9 takes away 15 (0x80 to 0x71) and 15 takes away 0.
TEST(Dpcm, DecodesHighNibbleFirstWithOnesComplementStepsAndWraps) {
    const DpcmCase cases[] = {
        {{0x7F}, {0x95, 0x95}},  // 7 adds 21, 15 adds nothing
        {{0x88}, {0x6B, 0x56}},  // 8 subtracts the largest step
        {{0x77, 0x77, 0x77, 0x77}, {0x95, 0xAA, 0xBF, 0xD4, 0xE9, 0xFE, 0x13, 0x28}},  // wraps modulo 256
        {{0x01, 0x23, 0x45, 0x67}, {0x80, 0x81, 0x83, 0x86, 0x8C, 0x96, 0xA5, 0xBA}},
        {{0x9A, 0xBC, 0xDE}, {0x71, 0x67, 0x61, 0x5E, 0x5C, 0x5B}},
    };
    for (const DpcmCase& c : cases) {
        Bytes samples(2 * c.codes.size());
        decodeDpcm(c.codes.data(), c.codes.size(), samples.data(), kDpcmStart);
        EXPECT_EQ(samples, c.samples);
    }
}

TEST(Dpcm, AccumulatorCarriesFromOnePieceToTheNext) {
    const Bytes codes = {0x77, 0x77, 0x77, 0x77};
    Bytes samples(8);
    // The return value is the running sample after the last code, here 0xD4. The second call must
    // start from it: 0xD4 + 21 = 0xE9, while a restart at kDpcmStart would give 0x95 again.
    const std::uint8_t carried = decodeDpcm(codes.data(), 2, samples.data(), kDpcmStart);
    decodeDpcm(codes.data() + 2, 2, samples.data() + 4, carried);
    EXPECT_EQ(samples, (Bytes{0x95, 0xAA, 0xBF, 0xD4, 0xE9, 0xFE, 0x13, 0x28}));
}

TEST(SoundHeader, NeedsTypeAndTheWholeMagic) {
    Bytes header = fixtures::soundHeader(0, 0);
    EXPECT_TRUE(isSoundHeader(header.data()));
    header[5] = 1;  // "QOX" followed by a byte other than zero
    EXPECT_FALSE(isSoundHeader(header.data()));
    // Built afresh so that the type byte is the only thing wrong in the second refusal.
    header = fixtures::soundHeader(0, 0);
    header[0] = 0x8C;
    EXPECT_FALSE(isSoundHeader(header.data()));
}

TEST(MapNumbers, AreTheLeadingDigitsModulo65536) {
    const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
        {"100.MAP", 100},   {"00042.MAP", 42},    {"7A.MAP", 7},          {"65535.MAP", 65535},
        {"65536.MAP", 0},   {"RESOURCE.MAP", {}}, {"A100.MAP", {}},       {"12345678901.map", 12345678901 % 65536},
    };
    // A name without a leading digit yields no number, which is distinct from the 0 of 65536.MAP.
    // The eleven-digit name exceeds 32 bits and reduces to 7221, so the digits may not overflow on
    // the way.
    for (const auto& [name, number] : cases) EXPECT_EQ(mapNumberFromName(name), number) << name;
}

// The map number decides the entry size: 10 bytes for map 100, 6 bytes for map 65535. length
// counts from the start of the image through the whole terminating entry, and is empty if the
// bytes run out before that entry is complete.
struct ImageCase {
    Bytes image;
    std::size_t firstEntry;
    std::uint16_t mapNumber;
    std::optional<std::size_t> length;
};

TEST(MapWalk, ImageLengthEndsWithTheFirstEntryMarkedFF) {
    const Bytes tenByteEmpty = {0x90, 0x00, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const Bytes sixByteEmpty = {0x90, 0x00, 0xFF, 1, 2, 3, 4, 5};
    // Two entries and the terminator, so 4 + 3 * 10 = 34 bytes. A walk that stopped at the 0xFE
    // mark would return 14.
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
        EXPECT_EQ(mapImageLength(c.image.data(), c.image.size(), c.firstEntry, c.mapNumber), c.length);
    }
}

TEST(ResourceIndex, ListsTheFirstRecordOfEachMapSection) {
    // Directory entries are three bytes, a type and a little-endian 16-bit offset. Type 0x90
    // points at offset 14, where a five-byte record ends in the 24-bit value 0x000800; doubled,
    // that is 4096.
    const Bytes example = {0x80, 0x09, 0x00, 0x90, 0x0E, 0x00, 0xFF, 0x13, 0x00, 0, 0, 0, 0, 0,
                           0x41, 0x00, 0x00, 0x08, 0x00};
    EXPECT_EQ(scanResourceIndex(example.data(), example.size()), (std::vector<std::uint32_t>{4096}));

    const Bytes noMaps = {0x80, 0x06, 0x00, 0xFF, 0, 0, 1, 2, 3, 4, 5};
    // An index without a map section is valid and gives an empty list, not the missing result that
    // marks a damaged index.
    EXPECT_EQ(scanResourceIndex(noMaps.data(), noMaps.size()), std::vector<std::uint32_t>{});

    // Without an end mark the directory ends with its last whole entry.
    const Bytes unterminated = {0x90, 0x03, 0x00, 0x41, 0x00, 0xFF, 0xFF, 0xFF, 0x90};
    // The largest 24-bit value doubles to 33554430, so the result needs more than 24 bits.
    EXPECT_EQ(scanResourceIndex(unterminated.data(), unterminated.size()),
              (std::vector<std::uint32_t>{2u * 0xFFFFFF}));

    // The map section starts at offset 6, where only three of the record's five bytes are left.
    // The whole scan then fails instead of returning a partial list.
    const Bytes cutOff = {0x90, 0x06, 0x00, 0xFF, 0x00, 0x00, 0x41, 0x00, 0x01};
    EXPECT_EQ(scanResourceIndex(cutOff.data(), cutOff.size()), std::nullopt);
}

// The result is the sample divided by 256, with the fraction dropped, plus 128. So -255 gives 0 +
// 128 = 128 and -256 gives -1 + 128 = 127; an arithmetic right shift would round -1 down and give
// 127 instead of 128.
TEST(EightBitReduction, RoundsTowardZeroAroundTheZeroLevel) {
    const std::pair<std::int16_t, std::uint8_t> cases[] = {
        {-1, 128}, {-255, 128}, {-256, 127}, {-32767, 1}, {-32768, 0}, {255, 128}, {256, 129}, {32767, 255}, {0, 128},
    };
    for (const auto& [sample, expected] : cases) {
        Bytes bytes = fixtures::pcmBytes({sample});
        reduceToEightBit(bytes.data(), 1);
        EXPECT_EQ(bytes[0], expected) << sample;
    }
    Bytes several = fixtures::pcmBytes({-2, 256, -32768});
    reduceToEightBit(several.data(), 3);
    // The reduction works in place: three samples occupy six bytes, and the results fill the first
    // three. Nothing is checked about the bytes behind them.
    EXPECT_EQ(Bytes(several.begin(), several.begin() + 3), (Bytes{128, 129, 0}));
}

TEST(DirectoryArguments, GetATrailingSeparatorUnlessTheyEndInOneOrADrive) {
    const std::pair<const char*, const char*> cases[] = {
        {"game", "game\\"}, {"game\\", "game\\"}, {"game/", "game/"}, {"C:", "C:"},
        {"", "\\"},         {".", ".\\"},         {"/abs", "/abs\\"},
    };
    for (const auto& [argument, stored] : cases) EXPECT_EQ(storeDirectoryArgument(argument), stored) << argument;
    // A length equal to hostPathLimit() is already refused, and by an exception rather than a
    // shortened path.
    EXPECT_THROW(storeDirectoryArgument(std::string(hostPathLimit(), 'a')), Failure);
}

// Only a letter before the colon counts as a drive, so "1:" stays in the path. What follows the
// prefix decides whether the result is absolute: "C:\\GAME" becomes "/GAME", but "C:RESOURCE.AUD"
// becomes a relative name.
TEST(HostPaths, DropTheDrivePrefixAndTurnBackslashesIntoSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {".\\RESOURCE.AUD", "./RESOURCE.AUD"}, {"C:RESOURCE.AUD", "RESOURCE.AUD"},
        {"C:\\GAME\\100.MAP", "/GAME/100.MAP"}, {"\\RESOURCE.000", "/RESOURCE.000"},
        {"/tmp/x\\RESOURCE.AUD", "/tmp/x/RESOURCE.AUD"}, {"1:\\A", "1:/A"},
    };
    for (const auto& [path, host] : cases) EXPECT_EQ(hostPath(path), host) << path;
}

}  // namespace
}  // namespace velmoran

namespace velmoran {
namespace {

// A journal of several sectors, with images made from seed.
JournalContents journalContentsOf(std::uint8_t seed) {
    // The seed changes values but no lengths, which lets journals of different seeds be mixed
    // sector by sector.
    JournalContents contents{"RESOURCE.AUD", true, {1000u + seed, 77u * seed}, {}};
    for (int i = 0; i < 3; ++i) {
        MapImageWrite write;
        write.fileName = std::to_string(100 + i) + ".MAP";
        write.offset = static_cast<std::uint32_t>(i * 7);
        // For seeds 1 and 2, original bytes at the same position differ by 31 modulo 256, so old
        // and new image data can be told apart wherever a sector begins.
        for (int j = 0; j < 700; ++j) write.original.push_back(static_cast<std::uint8_t>(seed * 31 + i * 7 + j));
        write.relocated = write.original;
        // Flipping all bits guarantees that the two images differ, so a decoder that returned one
        // for the other would be noticed.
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
    // Ends the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->audioName, contents.audioName);
    EXPECT_EQ(decoded->readVolumeInResdir, contents.readVolumeInResdir);
    EXPECT_EQ(decoded->newVolume, contents.newVolume);
    // Equal counts are required before the loop indexes both lists.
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
        // encodeJournal accepts the bad name and computes a matching check value, so a refusal can
        // only come from the name. Changing the middle write also shows that more than the first
        // one is examined.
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
    // Both images grow to the same length, one byte over the limit, so that their size and not a
    // mismatch between them is the reason for the refusal.
    oversized.writes[0].original.resize(kMapBufferSize + 1);
    oversized.writes[0].relocated.resize(kMapBufferSize + 1);
    const Bytes bytes = encodeJournal(oversized);
    EXPECT_FALSE(decodeJournal(bytes.data(), bytes.size())) << "an image larger than a map buffer";
}

// A file's images, staged in order, become spans written once each in ascending order: where
// they overlap the later relocated image wins and the earliest original stands for what the
// file held; images that touch are one span, and images apart stay apart.
TEST(MapImages, MergeIntoAscendingSpans) {
    const auto image = [](std::uint32_t offset, Bytes original, Bytes relocated) {
        return MapImageWrite{"RESOURCE.000", {}, offset, std::move(original), std::move(relocated)};
    };
    struct Case {
        const char* what;
        std::vector<MapImageWrite> staged;
        std::vector<ImageSpan> spans;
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
            EXPECT_EQ(spans[i].original, c.spans[i].original) << c.what;
            EXPECT_EQ(spans[i].relocated, c.spans[i].relocated) << c.what;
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

// The digest of a volume taken in pieces, in any order, is the digest of the whole; bytes
// replaced later are accounted for by the difference at their offset; moved bytes change it.
TEST(VolumeDigest, SumsOverPiecesAndFollowsReplacedBytes) {
    Bytes volume(1000);
    // Bytes eight places apart differ by 24 modulo 256, so the word swap below really changes the
    // volume.
    for (std::size_t i = 0; i < volume.size(); ++i) volume[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::uint64_t whole = volumeDigest(0, volume.data(), volume.size());
    for (const std::size_t split : {std::size_t{1}, std::size_t{8}, std::size_t{13}, std::size_t{999}}) {
        // The first argument is the offset of the piece within the volume. Splits such as 1, 13
        // and 999 make a piece start in the middle of an eight-byte word, and the later piece is
        // digested first.
        EXPECT_EQ(volumeDigest(split, volume.data() + split, volume.size() - split) + volumeDigest(0, volume.data(), split),
                  whole)
            << "split at " << split;
    }
    Bytes patched = volume;
    const std::uint8_t replacement[5] = {1, 2, 3, 4, 5};
    std::copy(replacement, replacement + 5, patched.begin() + 21);
    // The difference may drop below zero; unsigned 64-bit arithmetic wraps, so the sum still comes
    // out exact. Bytes 21 to 25 also straddle the word boundary at 24.
    EXPECT_EQ(whole + volumeDigest(21, replacement, 5) - volumeDigest(21, volume.data() + 21, 5),
              volumeDigest(0, patched.data(), patched.size()));
    Bytes swapped = volume;
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 8);
    EXPECT_NE(volumeDigest(0, swapped.data(), swapped.size()), whole) << "two words swapped";
    Bytes shifted(volume.size() + 1, 0);
    std::copy(volume.begin(), volume.end(), shifted.begin() + 1);
    EXPECT_NE(volumeDigest(0, shifted.data(), shifted.size()), whole) << "the same bytes one place on";
}

// The digest's sum of whole words by its definition, one weight after another.
std::uint64_t wordsDigestByDefinition(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t sum = 0;
    std::uint64_t weight = 1;
    for (std::size_t word = 0; word < count; ++word, weight *= 0x9E3779B97F4A7C15u) sum += readLe64(bytes + 8 * word) * weight;
    return sum;
}

// Every form of the sum gives the definition's value, for counts around each form's steps.
TEST(VolumeDigest, EveryFormGivesTheDefinitionsValue) {
    Bytes bytes(8 * 1100);
    std::uint64_t state = 1;
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>((state = state * 6364136223846793005u + 1) >> 56);
    for (const std::size_t count : {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 1000, 1100}) {
        const std::uint64_t expected = wordsDigestByDefinition(bytes.data(), count);
        EXPECT_EQ(wordsDigestPortable(bytes.data(), count), expected) << count;
        if (vectorDigestAvailable()) {
            EXPECT_EQ(wordsDigestVector(bytes.data(), count), expected) << count;
        }
    }
}

// What a power loss can make of a journal being written: cut at a sector boundary, or
// with some sectors still holding an older journal's bytes. None of it passes for a journal.
TEST(Journal, ACutOrMixedJournalIsNoJournal) {
    const Bytes written = journalOf(1);
    const Bytes older = journalOf(2);
    // Sectors are exchanged by position, which makes sense only for journals of equal size.
    ASSERT_EQ(written.size(), older.size());
    ASSERT_TRUE(decodeJournal(written.data(), written.size()));
    // Rounds up so that a partly filled last sector is counted.
    const std::size_t sectors = (written.size() + kSectorSize - 1) / kSectorSize;
    // Starts with a length of 0, so an empty journal must be refused too, and stops short of the
    // full length.
    for (std::size_t cut = 0; cut < written.size(); cut += kSectorSize) {
        EXPECT_FALSE(decodeJournal(written.data(), cut)) << "cut at " << cut;
    }
    // Bit k set means that sector k is new. Mask 0 and the mask with all bits set are left out
    // because they are the complete older and newer journals, both valid; three sectors would give
    // masks 1 to 6. The number of rounds doubles with each sector, and the shift needs fewer than
    // 32 of them, so the journals must stay small.
    for (unsigned mask = 1; mask + 1 < (1u << sectors); ++mask) {
        Bytes mixed = older;
        for (std::size_t sector = 0; sector < sectors; ++sector) {
            if ((mask >> sector & 1) == 0) continue;
            const std::size_t begin = sector * kSectorSize;
            // The last sector may be short, and copying a full one would run past the end of both
            // buffers.
            const std::size_t end = std::min(begin + kSectorSize, written.size());
            std::copy(written.begin() + static_cast<std::ptrdiff_t>(begin),
                      written.begin() + static_cast<std::ptrdiff_t>(end), mixed.begin() + static_cast<std::ptrdiff_t>(begin));
        }
        EXPECT_FALSE(decodeJournal(mixed.data(), mixed.size())) << "new sectors " << mask;
    }
}

// A map entry's offset is 32 bits: the new volume may not grow past 4 GiB - 1 bytes.
TEST(TemporaryVolume, RefusesToGrowPastWhatAnOffsetCanAddress) {
    // Ending exactly at the limit is allowed, and so is writing nothing there.
    const std::pair<std::uint64_t, std::size_t> fitting[] = {{0, 0}, {kMaxVolumeSize - 16, 16}, {kMaxVolumeSize, 0}};
    // The last case is a length of 2^32, which would turn into 0 and seem to fit if it were
    // narrowed to 32 bits.
    const std::pair<std::uint64_t, std::size_t> beyond[] = {
        {kMaxVolumeSize - 16, 17}, {kMaxVolumeSize, 1}, {0, std::size_t{kMaxVolumeSize} + 1}};
    for (const auto& [position, n] : fitting) EXPECT_TRUE(fitsInVolume(position, n)) << position << " + " << n;
    for (const auto& [position, n] : beyond) EXPECT_FALSE(fitsInVolume(position, n)) << position << " + " << n;
}

}  // namespace
}  // namespace velmoran
