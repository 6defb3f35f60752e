/*
 * Tests the inspector in two ways: through inspectResourceSet in the test's own process, where the
 * report's fields can be compared one by one, and by running its binary, where exit code and
 * printed text count. Each set is built in a temporary directory of its own and then inspected.
 * One test also converts its set and inspects it again, so the order of inspecting and converting
 * matters there. The tests of the binary compare whole outputs with each other, after cutting out
 * the parts that may rightly differ.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "common/version.h"
#include "host/host_process.h"
#include "host/posix_file_system.h"
#include "inspect/inspect.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;

// Adds up the entries of all maps by kind. A kind that never occurs has no key in the result, so
// comparing it with a written-out map also proves that no other kind turned up.
std::map<ResourceKind, int> kinds(const Inspection& inspection) {
    std::map<ResourceKind, int> count;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) ++count[entry.kind];
    }
    return count;
}

TEST(Inspect, SeesTheSampleSetAsTheConverterReadsItBeforeAndAfter) {
    TempDir dir;
    writeSampleSet(dir.path());
    PosixFileSystem fs;
    const Inspection before = inspectResourceSet(fs, dir.argument(), "", shownPath);
    EXPECT_TRUE(before.convertible());
    EXPECT_EQ(kinds(before), (std::map<ResourceKind, int>{
                                 {ResourceKind::DpcmSound, 3}, {ResourceKind::PlainSound, 1}, {ResourceKind::Wave, 3}}));
    // An assertion that ends the test, because the lines below index up to maps[3].
    ASSERT_EQ(before.maps.size(), 4u);
    EXPECT_EQ(before.maps[0].file, "100.MAP");
    EXPECT_EQ(before.maps[1].entrySize, 6u);
    EXPECT_TRUE(before.maps[3].passedOver);
    const ResourceReport& wave = before.maps[0].entries[1];
    EXPECT_EQ(wave.rate, 22050u);
    EXPECT_EQ(wave.blockAlign, 512);
    // A block of 512 bytes holds 1012 samples, and 22050 samples need 22 such blocks, the last one
    // partly filled: 22 * 1012 = 22264.
    EXPECT_EQ(wave.samples, 22264u);  // 22050 samples encoded in blocks of 1012
    // The same text is looked for before and after the conversion. Finding it afterwards shows
    // that the wording is right, so its absence here means something.
    const std::string note = "note: Every resource already holds plain samples";
    EXPECT_EQ(formatInspection(before, shownPath).find(note), std::string::npos);

    ASSERT_EQ(convertInProcess({dir.argument()}).exitCode, 0);
    const Inspection after = inspectResourceSet(fs, dir.argument(), "", shownPath);
    // A second conversion is refused.
    EXPECT_EQ(after.verdict.exitCode, 14);
    // The 3 + 1 + 3 resources counted before are all still there, now of one kind.
    EXPECT_EQ(kinds(after), (std::map<ResourceKind, int>{{ResourceKind::PlainSound, 7}}));
    // Converting it again would only pad: the user is told.
    EXPECT_NE(formatInspection(after, shownPath).find(note), std::string::npos);
    // The converted WAVE file holds its samples at 16 bits.
    EXPECT_EQ(after.maps[0].entries[1].samples, 22264u);
    // Two bytes for each sample: 2 * 22264 = 44528. The filling of the last block is kept, so the
    // count is the same as before the conversion.
    EXPECT_EQ(after.maps[0].entries[1].bytes, 2u * 22264);
}

TEST(Inspect, NamesWhatTheConverterWouldRefuse) {
    TempDir dir;
    VolumeBuilder audio;
    const std::uint32_t sound = audio.add(soundResource(0, {1, 2, 3}));
    // A WAVE file with a valid format but no blocks given, which the report is to name as lacking
    // its data chunk.
    const std::uint32_t riff = audio.add(waveFile(adpcmFmtData({8000, 64}), {}));
    // Plain PCM: format 1, one channel, 8000 Hz, 16000 bytes a second, blocks of 2, 16 bits.
    const Bytes pcmFmt = {1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0};
    // The offsets returned by the builder go into the map below as its entries, so the resources
    // have to be added before the map is written.
    const std::uint32_t pcm = audio.add(waveFile(pcmFmt, Bytes(64, 0)));
    writeFile(dir.file(kAudioVolumeName), audio.bytes());
    writeFile(dir.file(kResourceVolumeName), Bytes(8, 0));
    // The order of these four entries is the order of the checks on entries[0] to entries[3]: a
    // good sound, an offset far beyond this small volume, the WAVE file without data, and the PCM
    // one.
    writeFile(dir.file("1.MAP"), numberedMap(1, {sound, 100000, riff, pcm}));
    // Here the map itself is refused, so its problem stands on the map's report and not on an
    // entry.
    writeFile(dir.file("2.MAP"), {0x91, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    PosixFileSystem fs;
    const Inspection inspection = inspectResourceSet(fs, dir.argument(), "", shownPath);
    EXPECT_FALSE(inspection.convertible());
    ASSERT_EQ(inspection.maps.size(), 2u);
    ASSERT_EQ(inspection.maps[0].entries.size(), 4u);
    EXPECT_EQ(inspection.maps[0].entries[0].kind, ResourceKind::PlainSound);
    EXPECT_EQ(inspection.maps[0].entries[1].problem, "offset past end of volume");
    EXPECT_EQ(inspection.maps[0].entries[2].problem, "no data chunk");
    // The 2 in this message is the block align from the fmt bytes above.
    EXPECT_EQ(inspection.maps[0].entries[3].problem, "PCM, not Microsoft ADPCM (block align 2 outside 7..8192)");
    EXPECT_EQ(inspection.maps[1].problem, "Invalid map file: '2.MAP'.");

    const ProcessOptions options;
    // The same set once more through the binary: a set that cannot be converted ends it with 1,
    // whatever code the converter would give.
    const RunResult result = runBinaryNamed(VELMORAN_INSPECT_BINARY, {dir.path(), "--json"}, options);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("\"error\":\"offset past end of volume\""), std::string::npos);
    EXPECT_NE(result.output.find("\"convertible\":false"), std::string::npos);
}

TEST(Inspect, OpensNothingForWritingOnAReadOnlyCopyAsAnotherUser) {
    TempDir dir;
    writeSampleSet(dir.path());
    // The owner's report has to be taken before the permissions change, as it is what the other
    // user's report is compared with.
    const RunResult asOwner = runBinaryNamed(VELMORAN_INSPECT_BINARY, {dir.path()}, {});
    ASSERT_EQ(asOwner.exitCode, 0) << asOwner.output;
    for (const auto& entry : stdfs::directory_iterator(dir.path())) {
        stdfs::permissions(entry.path(), stdfs::perms::owner_read | stdfs::perms::group_read | stdfs::perms::others_read);
    }
    // The directory stays writable for its owner, since deleting entries needs write permission on
    // the directory and not on the files.
    stdfs::permissions(dir.path(), stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                       stdfs::perms::others_read | stdfs::perms::others_exec);
    // The other user may not reach the build tree: it runs a copy of the binary.
    TempDir tools;
    const std::string binary = tools.file("velmoran-inspect");
    stdfs::copy_file(VELMORAN_INSPECT_BINARY, binary);
    const auto readAndRun = stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                            stdfs::perms::others_read | stdfs::perms::others_exec;
    stdfs::permissions(tools.path(), readAndRun);
    stdfs::permissions(binary, readAndRun);
    ProcessOptions options;
    // With -1 there is no second user: the two reports are still compared, but the checks on the
    // refusal are left out.
    options.userId = ::geteuid() == 0 ? 65534 : -1;  // nobody, where the tests run as root
    const RunResult asOther = runBinaryNamed(binary, {dir.path()}, options);
    // The other user sees the same set, and that the converter could not write it, and why.
    const auto withoutVerdict = [](const std::string& output) {
        // Finds the start of the last paragraph and keeps the text up to the end of that
        // paragraph's first line. For "A\n\nT\nV\n" the paragraph starts at 3, its first line ends
        // at 4, and "A\n\nT\n" is returned, without the verdict V.
        const std::size_t totals = output.rfind("\n\n") + 2;
        return output.substr(0, output.find('\n', totals) + 1);
    };
    EXPECT_EQ(withoutVerdict(asOther.output), withoutVerdict(asOwner.output));
    if (options.userId >= 0) {
        EXPECT_EQ(asOther.exitCode, 1) << asOther.output;
        // The inspector ends with 1 while its text names the converter's 11. The advice has to
        // follow on the very next line, as both are sought as one string.
        EXPECT_NE(asOther.output.find("The converter would end with exit code 11: Can not open RESOURCE.000.\n"
                                      "What to do: You may not write " + dir.path() + "/RESOURCE.000: make the files writable"),
                  std::string::npos)
            << asOther.output;
    }
}

// Its options follow the man page's conventions: -h and -V as --help and --version, on standard
// output; an unknown option or a bad value names itself in one line on standard error before
// the usage, and ends with 2.
TEST(Inspect, AnswersItsOptionsAndNamesAWrongOne) {
    for (const char* asked : {"--help", "-h"}) {
        const RunResult help = runBinaryNamed(VELMORAN_INSPECT_BINARY, {asked}, {});
        EXPECT_EQ(help.exitCode, 0) << asked;
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the output begins with the usage line.
        EXPECT_EQ(help.output.rfind("usage: velmoran-inspect [resdir [auddir]] [-8] [--json]\n", 0), 0u) << help.output;
    }
    for (const char* asked : {"--version", "-V"}) {
        const RunResult version = runBinaryNamed(VELMORAN_INSPECT_BINARY, {asked}, {});
        EXPECT_EQ(version.exitCode, 0) << asked;
        EXPECT_EQ(version.output, "velmoran-inspect " + std::string(kVersion) + "\n") << asked;
    }
    // "--versions" begins with a valid option and must still be unknown, so an option is not to be
    // matched by its beginning. In the last case --rate is the final argument, with nothing left
    // to be its value.
    const std::pair<std::vector<std::string>, std::string> wrong[] = {
        {{"--jsn"}, "velmoran-inspect: unknown option '--jsn'"},
        {{"--versions"}, "velmoran-inspect: unknown option '--versions'"},
        {{"--extract", "out", "--rate", "abc"}, "velmoran-inspect: --rate takes a rate in Hz, a whole number, not 'abc'"},
        {{"--rate"}, "velmoran-inspect: --rate needs a value after it"},
    };
    for (const auto& [arguments, named] : wrong) {
        // Each wrong command line runs twice: once with standard output alone, which has to stay
        // empty, and once with standard error added, to read the message.
        const RunResult quiet = runBinaryNamed(VELMORAN_INSPECT_BINARY, arguments, {});
        ProcessOptions both;
        both.standardErrorToo = true;
        const RunResult told = runBinaryNamed(VELMORAN_INSPECT_BINARY, arguments, both);
        EXPECT_EQ(quiet.exitCode, 2) << named;
        EXPECT_EQ(quiet.output, "") << named;
        // The usage has to follow directly after the one line that names the mistake.
        EXPECT_EQ(told.output.rfind(named + "\nusage: velmoran-inspect", 0), 0u) << told.output;
    }
}

// -8 is read by the converter's own rule: only the option's second character counts.
TEST(Inspect, ReadsTheEightBitOptionAsTheConverterDoes) {
    TempDir dir;
    writeSampleSet(dir.path());
    // The free space beside the set changes as other tests write: it is left out.
    const auto report = [&dir](const std::vector<std::string>& options) {
        std::vector<std::string> arguments = options;
        arguments.push_back(dir.argument());
        std::string output = runBinaryNamed(VELMORAN_INSPECT_BINARY, arguments, {}).output;
        const std::size_t free = output.find("until the run ends; ");
        // Removes the rest of that line but keeps its newline, so the lines after it still
        // compare. Without the phrase the output is left whole.
        if (free != std::string::npos) output.erase(free, output.find('\n', free) - free);
        return output;
    };
    EXPECT_EQ(report({"-8x"}), report({"-8"}));
    // Shows that -8 changes the report at all. If the option were ignored, the comparison above
    // would hold for nothing.
    EXPECT_NE(report({"-8x"}), report({}));
}

}  // namespace
}  // namespace velmoran
