/*
 * Holds the inspector's verdict against what the converter really does with the same set, both
 * written as "code: message" so that one string comparison covers them. The sets come from changes
 * to the sample set on disk, from random parts in memory, from runs stopped halfway, from small or
 * read-only mounts and from files with rights taken away. Where a conversion may succeed, the
 * inspector has to be asked first, because the converter changes the set it is given. The last
 * tests compare the counted samples with the stored ones and put the JSON output through a parser.
 * Tests that need root, strace or python3 skip themselves where it is missing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <sys/mount.h>
#include <unistd.h>

#include "driver/run.h"
#include "host/host_process.h"
#include "host/posix_file_system.h"
#include "inspect/inspect.h"
#include "inspect/verdict.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/forwarding_file_system.h"
#include "tests/support/memory_file_system.h"
#include "tests/support/run_helpers.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;

// The converter's ending on a set and the inspector's verdict on the same set, as
// "code: message".
std::string converterEnding(FileSystem& fs, const std::vector<std::string>& arguments) {
    std::ostringstream out;
    const RunOutcome outcome = runConverter(fs, arguments, out);
    std::string message = out.str();
    // The converter ends its message with a newline and the verdict holds none, so one is dropped:
    // code 11 with "Can not open RESOURCE.000.\n" becomes "11: Can not open RESOURCE.000.". A
    // silent success becomes "0: ".
    if (!message.empty() && message.back() == '\n') message.pop_back();
    return std::to_string(outcome.exitCode) + ": " + message;
}

// Inspects the set anew on each call, so a call made after converterEnding sees the set as the
// converter left it.
std::string inspectorVerdict(FileSystem& fs, const std::string& resdir, const std::string& auddir) {
    const Inspection inspection = inspectResourceSet(fs, resdir, auddir, shownPath);
    return std::to_string(inspection.verdict.exitCode) + ": " + inspection.verdict.message;
}

// Sets of every kind of ending the converter has before it writes, made from the sample set.
TEST(InspectorVerdict, PredictsTheConverterOnEveryKindOfSet) {
    struct Case {
        const char* what;
        // Gets resdir with the sample set already written and auddir empty. Being a plain function
        // pointer, it takes only lambdas that capture nothing, so a case works on its two
        // arguments alone.
        void (*prepare)(const TempDir& resdir, const TempDir& auddir);
        // When false, auddir is created all the same but handed to neither program.
        bool separateAuddir;
    };
    const Case cases[] = {
        {"the sample set", [](const TempDir&, const TempDir&) {}, false},
        {"no resource volume and no index",
         [](const TempDir& r, const TempDir&) {
             stdfs::remove(r.file(kResourceVolumeName));
             stdfs::remove(r.file("RESOURCE.MAP"));
         },
         false},
        {"no audio volume", [](const TempDir& r, const TempDir&) { stdfs::remove(r.file(kAudioVolumeName)); }, false},
        {"a separate auddir, and resdir holds a RESOURCE.AUD",
         [](const TempDir& r, const TempDir& a) {
             // A copy, so that resdir keeps its own RESOURCE.AUD beside the one in auddir. The
             // next case moves the file instead, and that is the only difference between the two.
             stdfs::copy_file(r.file(kAudioVolumeName), a.file(kAudioVolumeName));
         },
         true},
        {"a separate auddir", [](const TempDir& r, const TempDir& a) {
             stdfs::rename(r.file(kAudioVolumeName), a.file(kAudioVolumeName));
         }, true},
        {"a leftover backup", [](const TempDir& r, const TempDir&) { writeFile(r.file(kBackupName), {1}); }, false},
        {"a second spelling of the audio volume",
         [](const TempDir& r, const TempDir&) { writeFile(r.file("resource.aud"), {1}); }, false},
        {"a temporary volume that is a link to the audio volume",
         [](const TempDir& r, const TempDir&) { stdfs::create_symlink(r.file(kAudioVolumeName), r.file(kTemporaryVolumeName)); },
         false},
        {"a temporary volume that is a directory",
         [](const TempDir& r, const TempDir&) { stdfs::create_directory(r.file(kTemporaryVolumeName)); }, false},
        {"a journal draft name that is a directory",
         [](const TempDir& r, const TempDir&) { stdfs::create_directory(r.file(kJournalDraftName)); }, false},
        {"a journal draft name that is a link to nowhere",
         [](const TempDir& r, const TempDir&) { stdfs::create_symlink(r.file("nowhere"), r.file(kJournalDraftName)); },
         false},
        {"an index too large", [](const TempDir& r, const TempDir&) { writeFile(r.file("RESOURCE.MAP"), Bytes(9000, 0)); },
         false},
        {"a numbered map file of the wrong type",
         [](const TempDir& r, const TempDir&) { writeFile(r.file("7.MAP"), Bytes(20, 0x91)); }, false},
        {"a set converted already",
         [](const TempDir& r, const TempDir&) { convertInProcess({r.argument()}); }, false},
        {"a set converted already, with a WAVE file left to decode",
         [](const TempDir& r, const TempDir&) {
             // Converted first, so that the WAVE file appended below is the only resource still to
             // be decoded.
             convertInProcess({r.argument()});
             Bytes audio = readFile(r.file(kAudioVolumeName));
             // The old size of the volume is the offset at which the new resource will begin, so
             // it must be read before append makes the volume grow.
             const auto added = static_cast<std::uint32_t>(audio.size());
             const AdpcmFormat format{11025, 256};
             append(audio, waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(3000, 9), format)));
             writeFile(r.file(kAudioVolumeName), audio);
             writeFile(r.file("200.MAP"), numberedMap(200, {added}));
         },
         false},
        {"a resource volume that is a FIFO",
         [](const TempDir& r, const TempDir&) {
             // An ordinary open of a FIFO for reading waits until someone opens it for writing.
             // Nobody does here, so a program that opened it that way would hang the test.
             stdfs::remove(r.file(kResourceVolumeName));
             ::mkfifo(r.file(kResourceVolumeName).c_str(), 0600);
         },
         false},
    };
    for (const Case& c : cases) {
        TempDir resdir;
        TempDir auddir;
        writeSampleSet(resdir.path());
        c.prepare(resdir, auddir);
        std::vector<std::string> arguments = {resdir.argument()};
        if (c.separateAuddir) arguments.push_back(auddir.argument());
        PosixFileSystem fs;
        // Stored before the converter is called: where the run succeeds, the set is a different
        // one afterwards.
        const std::string verdict = inspectorVerdict(fs, resdir.argument(), c.separateAuddir ? auddir.argument() : "");
        EXPECT_EQ(verdict, converterEnding(fs, arguments)) << c.what;
    }
}

// Sets put together at random from good and bad parts, in memory.
TEST(InspectorVerdict, PredictsTheConverterOnRandomSets) {
    const AdpcmFormat format{11025, 256};
    const Bytes wave = waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(2000, 3), format));
    // The choice for each round: two sounds with different flags, a WAVE file that can be decoded,
    // one without any blocks, and twenty equal bytes.
    const Bytes parts[] = {soundResource(0x01, {0x12, 0x34}), soundResource(0x00, {1, 2, 3}), wave,
                           waveFile(adpcmFmtData(format), {}), Bytes(20, 0x55)};
    // The fixed seed makes a build repeat the same rounds, so the round number in a failure can be
    // looked up again. A draw added or removed shifts all later ones, which may leave some ending
    // in the final check unreached.
    std::mt19937 random(7);
    const auto below = [&random](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
    std::map<int, int> endings;
    for (int round = 0; round < 300; ++round) {
        VolumeBuilder audio;
        std::vector<std::uint32_t> offsets;
        for (std::uint32_t i = 0, n = 1 + below(4); i < n; ++i) offsets.push_back(audio.add(parts[below(5)]));
        // Picks none, one or two offsets. About one in eight is replaced by 0x7FFFFFFF, far past
        // the end of these small volumes. The same offset may be picked twice.
        const auto someOffsets = [&] {
            std::vector<std::uint32_t> chosen;
            for (std::uint32_t i = 0, n = below(3); i < n; ++i) {
                chosen.push_back(below(8) == 0 ? 0x7FFFFFFF : offsets[below(static_cast<std::uint32_t>(offsets.size()))]);
            }
            return chosen;
        };
        MemoryFileSystem fs;
        const bool separate = below(4) == 0;
        // One round in ten has no audio volume at all.
        if (below(10) != 0) fs.put(separate ? "/a/RESOURCE.AUD" : makePath("/r/", kAudioVolumeName), audio.bytes());
        // With a separate auddir, a third of the rounds also leave a RESOURCE.AUD of one byte in
        // resdir.
        if (separate && below(3) == 0) fs.put(makePath("/r/", kAudioVolumeName), {1});
        Bytes map = numberedMap(1, someOffsets());
        // The two kinds of damage are drawn independently, so a map may have a wrong first byte,
        // be three bytes short, or both.
        if (below(6) == 0) map[0] = 0x91;
        if (below(6) == 0) map.resize(map.size() - 3);
        fs.put("/r/1.MAP", map);
        if (below(2) == 0) fs.put("/r/65535.MAP", numberedMap(65535, someOffsets()));
        Bytes resource(64, 0x2A);
        // Half of these maps carry the number 1, the same as 1.MAP beside them, and the others a
        // number that no map file here has.
        const Bytes embedded = embeddedMap(static_cast<std::uint16_t>(below(2) == 0 ? 1 : 9), someOffsets());
        // Offset 8 is tied to the index, which names it through resourceIndex({8}), and to
        // resource[8] below, which is thereby the first byte of the embedded map. The map has to
        // fit in the 56 bytes that remain of the 64.
        std::copy(embedded.begin(), embedded.end(), resource.begin() + 8);
        if (below(8) == 0) resource[8] = 0x91;
        if (below(10) != 0) fs.put(makePath("/r/", kResourceVolumeName), resource);
        // A third of the rounds have no index, and one in eight of the others gets 8193 zero bytes
        // in its place.
        if (below(3) != 0) fs.put("/r/RESOURCE.MAP", below(8) == 0 ? Bytes(8193, 0) : resourceIndex({8}));
        if (below(10) == 0) fs.put(makePath("/r/", kBackupName), {1});
        const std::vector<std::string> arguments = separate ? std::vector<std::string>{"/r/", "/a/"}
                                                            : std::vector<std::string>{"/r/"};
        const std::string verdict = inspectorVerdict(fs, "/r/", separate ? "/a/" : "");
        const std::string ending = converterEnding(fs, arguments);
        EXPECT_EQ(verdict, ending) << "round " << round;
        // The conversion to a number stops at the colon, so "11: Can not open RESOURCE.000."
        // counts under 11.
        ++endings[std::stoi(ending)];
    }
    // The rounds reach success and the failures of every stage.
    for (const int code : {0, 3, 4, 5, 6, 7, 8, 10, 11}) EXPECT_GT(endings[code], 0) << "no round ended with " << code;
}

// What a real run meets before it converts anything: another run holding the directory,
// and a killed run's journal, which the next run finishes (converting nothing) or undoes
// (then converting the set as it was).
TEST(InspectorVerdict, ForetellsAnotherRunAndAKilledRunsJournal) {
    {
        MemoryFileSystem fs;
        putSampleSet(fs);
        // Kept in a named variable so that the lock lasts to the end of the block, past both the
        // inspections and the converter's run.
        const DirectoryLock otherRun = fs.lockDirectory("/r/");
        const Inspection inspection = inspectResourceSet(fs, "/r/", "", shownPath);
        EXPECT_EQ(inspectorVerdict(fs, "/r/", ""), converterEnding(fs, {"/r/"}));
        EXPECT_EQ(inspection.verdict.exitCode, 12);
        EXPECT_NE(inspection.verdict.advice.find("Another run"), std::string::npos);
    }
    std::map<std::string, int> ways;
    // Crashes the run at a later point each time round, with a fresh set for each, until a run
    // comes through without a crash and the loop breaks. The crash is thrown by the wrapper, so fs
    // keeps what the run had done up to then.
    for (long k = 1;; ++k) {
        MemoryFileSystem fs;
        putSampleSet(fs);
        FaultyFileSystem faulty(fs);
        faulty.crashAt(k);
        std::ostringstream out;
        try {
            runConverter(faulty, {"/r/"}, out);
            break;
        } catch (const SimulatedCrash&) {
        }
        // Without a journal in place there is no recovery to foretell, so crashes before it
        // appears or after it is gone are passed over.
        if (fs.files().count(makePath("/r/", kJournalName)) == 0) continue;
        // Both inspections come before converterEnding, which carries out the recovery and removes
        // what they have to read.
        const Inspection inspection = inspectResourceSet(fs, "/r/", "", shownPath);
        const std::string verdict = inspectorVerdict(fs, "/r/", "");
        const std::string ending = converterEnding(fs, {"/r/"});
        EXPECT_EQ(ending, "0: ") << "crash " << k;
        // The inspector's own answer decides which wording is expected of it. The ending is the
        // same for both ways, a silent success.
        if (inspection.convertsNothing) {
            ++ways["finished"];
            EXPECT_EQ(verdict, ending) << "crash " << k;
            EXPECT_TRUE(inspection.convertible()) << "crash " << k;
            EXPECT_NE(inspection.journal.find("finishes its clean-up"), std::string::npos);
        } else {
            ++ways["undone"];
            // Foretold from the set as the recovery puts it back.
            EXPECT_EQ(verdict, ending) << "crash " << k;
            EXPECT_TRUE(inspection.convertible()) << "crash " << k;
            EXPECT_NE(inspection.journal.find("puts back the maps"), std::string::npos);
        }
        // Once the commit is finished the maps point at plain samples, which by itself would call
        // for the note against converting again. The next run only cleans up, so the note would
        // mislead here.
        EXPECT_EQ(formatInspection(inspection, shownPath).find("already holds plain samples"), std::string::npos);
    }
    // Both counts have to be above zero, otherwise one branch of the loop was never tested.
    EXPECT_GT(ways["finished"], 0);
    EXPECT_GT(ways["undone"], 0);
}

// A run of the binary killed at each rename of its commit: the inspector reads the set as the
// next run's recovery puts it back, and foretells that run's ending.
TEST(InspectorVerdict, ForetellsTheRunAfterAKillInTheCommit) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    for (int rename = 1; rename <= 3; ++rename) {
        TempDir dir;
        writeSampleSet(dir.path());
        // For the second round this reads "inject=renameat2:signal=KILL:when=2": strace sends the
        // signal at the second such call of the run. The test depends on the commit renaming
        // through renameat2.
        const std::string kill = "inject=renameat2:signal=KILL:when=" + std::to_string(rename);
        runBinaryNamed("/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", kill, VELMORAN_BINARY, dir.argument()}, {});
        PosixFileSystem fs;
        const Inspection inspection = inspectResourceSet(fs, dir.argument(), "", shownPath);
        // The inspector must reach a verdict in spite of the journal, not report that it cannot
        // tell.
        EXPECT_TRUE(inspection.verdict.unknown.empty()) << rename << ": " << inspection.verdict.unknown;
        const std::string verdict = inspectorVerdict(fs, dir.argument(), "");
        EXPECT_EQ(verdict, "0: ") << rename << ": " << inspection.journal;
        // The converter comes last, since it recovers and converts the very set the verdict was
        // about.
        EXPECT_EQ(converterEnding(fs, {dir.argument()}), verdict) << rename;
    }
}

// The inspector takes the converter's lock only for the instant of its check: a converter
// started while it reads the set finds the directory free.
TEST(InspectorVerdict, HoldsTheLockOnlyForTheInstantOfItsCheck) {
    // Stands between the inspector and the files, and when the audio volume is opened tries to
    // take the lock just as a converter starting at that moment would.
    class LockProbe final : public ForwardingFileSystem {
    public:
        using ForwardingFileSystem::ForwardingFileSystem;
        File openReadOnly(std::string_view path) override {
            // Asks the inner file system directly and keeps only the state. The lock itself is a
            // temporary that is gone at the end of the statement, so the probe does not stand in
            // the inspector's way. Once a state other than Unavailable is seen, it is not asked
            // again.
            if (path.ends_with("RESOURCE.AUD") && seen == LockState::Unavailable) seen = inner_.lockDirectory("/r/").state;
            return inner_.openReadOnly(path);
        }
        // The starting value also means that nothing was asked yet. Since it is not Held, the
        // check at the end fails as well if the inspector never opens the audio volume through
        // openReadOnly.
        LockState seen = LockState::Unavailable;
    };
    TempDir dir;
    writeSampleSet(dir.path());
    MemoryFileSystem memory;
    // The lock is asked for on "/r/" in memory, so the files of the sample set are carried over
    // under that path.
    for (const auto& [name, content] : snapshot(dir.path())) memory.put("/r/" + name, content);
    LockProbe probe(memory);
    EXPECT_EQ(inspectResourceSet(probe, "/r/", "", shownPath).verdict.exitCode, 0);
    EXPECT_EQ(probe.seen, LockState::Held);
}

// The host's reasons, each with what to do: too little room on a small disk, a set on a
// read-only mount (a CD, or a disk remounted so after damage), a directory that does not
// exist. Mounting needs root.
TEST(InspectorVerdict, NamesTheHostsReasonAndWhatToDo) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    TempDir reference;
    writeSampleSet(reference.path());
    PosixFileSystem fs;
    // Measured where nothing is scarce: the sizes of the new volume and the journal found here are
    // used to work out how small the disks below have to be.
    const Inspection whole = inspectResourceSet(fs, reference.argument(), "", shownPath);
    std::uint64_t setBytes = 0;
    for (const auto& [name, content] : snapshot(reference.path())) setBytes += content.size();

    // Takes the mount away again when a block ends, also when a failed assertion leaves the test
    // early. The destructor's body runs before point is destroyed, so the directory is no longer a
    // mount point when its turn comes. MNT_DETACH works even while a file on the mount is still
    // open.
    struct Mounted {
        TempDir point;
        bool mounted = false;
        ~Mounted() {
            if (mounted) ::umount2(point.path().c_str(), MNT_DETACH);
        }
    };
    {
        // Room for the set and half the new volume.
        Mounted small;
        const std::string size = "size=" + std::to_string(setBytes + whole.newVolumeSize / 2);
        // The result is stored before it is asserted, so that the destructor knows whether there
        // is anything to unmount.
        small.mounted = ::mount("tmpfs", small.point.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
        ASSERT_TRUE(small.mounted);
        writeSampleSet(small.point.path());
        const Inspection inspection = inspectResourceSet(fs, small.point.argument(), "", shownPath);
        EXPECT_EQ(inspectorVerdict(fs, small.point.argument(), ""), converterEnding(fs, {small.point.argument()}));
        EXPECT_EQ(inspection.verdict.exitCode, 2);
        // The advice names the whole shortfall: followed once, the run fits.
        const std::string& advice = inspection.verdict.advice;
        const std::size_t at = advice.find("free at least ");
        ASSERT_NE(at, std::string::npos) << advice;
        // The phrase "free at least " is 14 characters long, so the number starts right after it,
        // and the conversion stops at the first character that is not a digit.
        const std::uint64_t shortfall = std::stoull(advice.substr(at + 14));
        // With a new volume of 1000000 bytes, a journal of 2000 and 400000 free, the advice has to
        // say 602000. Naming the volume's share alone would send the user back a second time for
        // the journal.
        EXPECT_EQ(shortfall, whole.newVolumeSize + whole.journalBytes - *inspection.freeSpace) << advice;
        // The old size plus the advised shortfall, with 2 MiB on top, because tmpfs gives out
        // whole pages while setBytes adds up bare file sizes. A remount changes the limit and
        // keeps the files.
        const std::string larger = "size=" + std::to_string(setBytes + whole.newVolumeSize / 2 + shortfall + (2 << 20));
        ASSERT_EQ(::mount(nullptr, small.point.path().c_str(), nullptr, MS_REMOUNT, larger.c_str()), 0);
        // The verdict is taken first, as the run on the next line is the one that converts the
        // set.
        EXPECT_EQ(inspectorVerdict(fs, small.point.argument(), ""), "0: ");
        EXPECT_EQ(converterEnding(fs, {small.point.argument()}), "0: ");
    }
    {
        // A leftover temporary volume the run removes first counts as room, and is named.
        Mounted small;
        const std::string size = "size=" + std::to_string(setBytes + whole.newVolumeSize + (2 << 20));
        small.mounted = ::mount("tmpfs", small.point.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
        ASSERT_TRUE(small.mounted);
        writeSampleSet(small.point.path());
        // Fills the room meant for the new volume. What is left is about 2 MiB, so the verdict can
        // be 0 only if the space of this leftover is counted as free.
        writeFile(small.point.file(kTemporaryVolumeName), Bytes(whole.newVolumeSize, 0));
        const Inspection inspection = inspectResourceSet(fs, small.point.argument(), "", shownPath);
        EXPECT_EQ(inspection.leftoverBytes, whole.newVolumeSize);
        EXPECT_EQ(inspection.verdict.exitCode, 0) << inspection.verdict.advice;
        EXPECT_NE(formatInspection(inspection, shownPath).find("removes a leftover VELMORAN.AUD"), std::string::npos);
        EXPECT_EQ(converterEnding(fs, {small.point.argument()}), "0: ");
    }
    {
        // The files the run makes: none can be made (the new volume cannot be, 12), or one only
        // (its journal cannot be, 2); each foretold.
        const std::size_t setFiles = snapshot(reference.path()).size();
        for (const std::size_t freeFiles : {std::size_t{0}, std::size_t{1}}) {
            Mounted few;
            // One inode goes to the root directory of the mount and one to each file of the set.
            // With a set of 8 files and one to spare the limit is 10.
            const std::string inodes = "nr_inodes=" + std::to_string(1 + setFiles + freeFiles);
            few.mounted = ::mount("tmpfs", few.point.path().c_str(), "tmpfs", 0, inodes.c_str()) == 0;
            ASSERT_TRUE(few.mounted);
            writeSampleSet(few.point.path());
            const Inspection inspection = inspectResourceSet(fs, few.point.argument(), "", shownPath);
            EXPECT_EQ(inspectorVerdict(fs, few.point.argument(), ""), converterEnding(fs, {few.point.argument()}));
            EXPECT_EQ(inspection.verdict.exitCode, freeFiles == 0 ? 12 : 2) << freeFiles;
            EXPECT_NE(inspection.verdict.advice.find("no free inodes"), std::string::npos) << inspection.verdict.advice;
        }
    }
    {
        // Room for the new volume but not its journal, which a set of many full maps makes large.
        TempDir many;
        VolumeBuilder volume;
        volume.add(soundResource(0x00, {1, 2, 3}));
        writeFile(many.file(kAudioVolumeName), volume.bytes());
        writeFile(many.file(kResourceVolumeName), Bytes(16, 0));
        // 200 maps of 400 entries make 80000 entries, all pointing at the one small sound at
        // offset 0. The journal grows large while the new volume stays tiny.
        for (int m = 0; m < 200; ++m) {
            writeFile(many.file(std::to_string(100 + m) + ".MAP"), numberedMap(static_cast<std::uint16_t>(100 + m),
                                                                                   std::vector<std::uint32_t>(400, 0)));
        }
        const Inspection unlimited = inspectResourceSet(fs, many.argument(), "", shownPath);
        // Guards the case itself: the shortage made below is only half the journal, so the journal
        // has to be a large one.
        ASSERT_GT(unlimited.journalBytes, kRoomMargin);
        std::uint64_t pages = 0;
        // Rounds each file up to whole pages of 4096 bytes, as tmpfs stores them: 1 byte takes one
        // page and 4097 bytes take two. With 200 small maps the bare sizes would fall far short of
        // the room they need.
        for (const auto& [name, content] : snapshot(many.path())) pages += (content.size() + 4095) / 4096;
        Mounted small;
        const std::string size =
            "size=" + std::to_string(4096 * (pages + 1) + unlimited.newVolumeSize + unlimited.journalBytes / 2);
        small.mounted = ::mount("tmpfs", small.point.path().c_str(), "tmpfs", 0, size.c_str()) == 0;
        ASSERT_TRUE(small.mounted);
        for (const auto& [name, content] : snapshot(many.path())) writeFile(small.point.file(name), content);
        const Inspection inspection = inspectResourceSet(fs, small.point.argument(), "", shownPath);
        EXPECT_EQ(inspection.verdict.exitCode, 2) << inspection.verdict.advice;
        EXPECT_EQ(inspectorVerdict(fs, small.point.argument(), ""), converterEnding(fs, {small.point.argument()}));
    }
    {
        Mounted readOnly;
        // A bind mount ignores the read-only flag when it is first made, so a second call has to
        // remount it with that flag. A mount is needed because root, as whom this test runs, is
        // not stopped by file permissions. The reference set has only been inspected so far and is
        // still unconverted.
        readOnly.mounted = ::mount(reference.path().c_str(), readOnly.point.path().c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                           ::mount(nullptr, readOnly.point.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                   nullptr) == 0;
        ASSERT_TRUE(readOnly.mounted);
        const Inspection inspection = inspectResourceSet(fs, readOnly.point.argument(), "", shownPath);
        EXPECT_EQ(inspectorVerdict(fs, readOnly.point.argument(), ""), converterEnding(fs, {readOnly.point.argument()}));
        EXPECT_EQ(inspection.verdict.exitCode, 11);
        EXPECT_NE(inspection.verdict.advice.find("mounted read-only"), std::string::npos) << inspection.verdict.advice;
        EXPECT_NE(inspection.verdict.advice.find("fsck"), std::string::npos) << inspection.verdict.advice;
    }
    // A directory that is not there, or a file given for one: named for what it is, in the
    // error line and the advice alike.
    const std::pair<std::string, std::string> notDirectories[] = {
        {reference.file("no such directory") + "/", "does not exist"}, {reference.file("100.MAP") + "/", "is a file, not a directory"}};
    for (const auto& [given, said] : notDirectories) {
        const Inspection inspection = inspectResourceSet(fs, given, "", shownPath);
        // Each of these paths is given to both programs, so the converter's own error line has to
        // match too, not only the advice.
        EXPECT_EQ(inspectorVerdict(fs, given, ""), converterEnding(fs, {given}));
        EXPECT_NE(inspection.verdict.advice.find(said), std::string::npos) << inspection.verdict.advice;
        EXPECT_NE(inspection.problem.find(said), std::string::npos) << inspection.problem;
    }
}

// As a user whose rights stop the converter, the inspector run as that user says so.
TEST(InspectorVerdict, PredictsTheConverterForAUserWithoutTheRights) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    TempDir tools;
    for (const char* binary : {VELMORAN_BINARY, VELMORAN_INSPECT_BINARY}) {
        // Each copy keeps its file name, and the runs below look for velmoran and velmoran-inspect
        // in this directory.
        stdfs::copy_file(binary, tools.file(stdfs::path(binary).filename().string()));
    }
    stdfs::permissions(tools.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
    struct Case {
        const char* what;
        const char* target;  // empty: resdir itself
        stdfs::perms perms;
    };
    const auto readOnly = stdfs::perms::owner_read;
    // The table holds no expected codes: what the converter does under the same rights is the
    // measure. The last case takes nothing away and shows that the set can be converted by this
    // user when the rights are there.
    const Case cases[] = {
        {"a resource volume it cannot write", "RESOURCE.000", readOnly},
        {"a resdir it cannot write", "", stdfs::perms::owner_read | stdfs::perms::owner_exec},
        {"a numbered map file it cannot write", "65535.MAP", readOnly},
        {"an index it cannot read", "RESOURCE.MAP", stdfs::perms::none},
        {"every right", "100.MAP", stdfs::perms::owner_read | stdfs::perms::owner_write},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        for (const auto& entry : stdfs::directory_iterator(set.path())) {
            // The run goes by the owner's permission bits only if its user owns the files, so the
            // whole set is handed over. Each file starts out readable and writable.
            ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
            stdfs::permissions(entry.path(), stdfs::perms::owner_read | stdfs::perms::owner_write);
        }
        ASSERT_EQ(::chown(set.path().c_str(), kNobody, kNobody), 0);
        const std::string target = std::string(c.target).empty() ? set.path() : set.file(c.target);
        // Set last, after the loop has given out the ordinary rights, as it would otherwise be
        // overwritten.
        stdfs::permissions(target, c.perms);
        ProcessOptions options;
        options.userId = kNobody;
        // The inspector goes first, because in the case with every right the converter changes the
        // set.
        const RunResult inspected = runBinaryNamed(tools.file("velmoran-inspect"), {set.argument()}, options);
        const RunResult converted = runBinaryNamed(tools.file("velmoran"), {set.argument()}, options);
        stdfs::permissions(set.path(), stdfs::perms::owner_all);
        stdfs::permissions(target, stdfs::perms::owner_all);
        std::string message = converted.output;
        if (!message.empty()) message.pop_back();
        // Built from the converter's real ending, with its newline removed above because the
        // inspector's line supplies one of its own. After a success the inspector is expected to
        // say that the entries can be converted.
        const std::string expected = converted.exitCode == 0
                                         ? std::string("Every entry points at a resource the converter can convert.\n")
                                         : "The converter would end with exit code " +
                                               std::to_string(converted.exitCode) + ": " + message + "\n";
        EXPECT_NE(inspected.output.find(expected), std::string::npos) << c.what << ":\n" << inspected.output;
        EXPECT_EQ(inspected.exitCode, converted.exitCode == 0 ? 0 : 1) << c.what;
    }
}

// The inspector counts a WAVE resource's samples as the conversion stores them, also where
// a block's predictor is unusable and where the last block is short.
TEST(InspectorCounts, SamplesAsTheConversionStoresThem) {
    const AdpcmFormat format{22050, 256};
    // With a block align of 256 a block holds 500 samples, so this makes four full blocks, 2000
    // samples in 1024 bytes.
    Bytes blocks = encodeAdpcm(testSignal(4 * format.samplesPerBlock(), 5), format);
    // The first byte of a block names its predictor, and index 256 is the first byte of the second
    // block.
    blocks[format.blockAlign] = 9;  // the second block names a predictor the fmt extension lacks
    // Leaves 924 bytes: three whole blocks and a last one of 156.
    blocks.resize(blocks.size() - 100);
    MemoryFileSystem fs;
    fs.put(makePath("/r/", kAudioVolumeName), waveFile(adpcmFmtData(format), blocks));
    // The volume is nothing but the WAVE file, so its one entry points at offset 0.
    fs.put("/r/1.MAP", numberedMap(1, {0}));
    fs.put(makePath("/r/", kResourceVolumeName), Bytes(8, 0));
    const Inspection inspection = inspectResourceSet(fs, "/r/", "", shownPath);
    ASSERT_EQ(inspection.maps.size(), 1u);
    // Counted before the conversion, which replaces the volume in fs.
    const std::uint64_t counted = inspection.maps[0].entries.at(0).samples;
    ASSERT_EQ(converterEnding(fs, {"/r/"}), "0: ");
    const Bytes converted = fs.files().at(makePath("/r/", kAudioVolumeName));
    // The converted volume gives the length of the sound in bytes, at 2 bytes a sample, so it has
    // to be twice the count.
    EXPECT_EQ(2 * counted, le32At(converted, 9));
    // Fewer than the 2000 samples of four full blocks: a count that took the cut block for a whole
    // one would fail here.
    EXPECT_LT(counted, 4u * format.samplesPerBlock());
}

// The JSON output is read by a real parser, whatever bytes the names hold. The binary runs
// under the test runner, where one is set, as runBinaryNamed runs it.
TEST(InspectorJson, IsValidForNamesThatAreNotUtf8) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    TempDir set;
    writeSampleSet(set.path());
    // The three names hold a byte that is not valid UTF-8, two control characters, and a quotation
    // mark that would end a JSON string too early. A hex escape in C++ takes in all hex digits
    // after it, and the dot is what ends it here.
    for (const std::string& name : {std::string("101\xE9.MAP"), std::string("102\x01\x7F.MAP"), std::string("103\"q.MAP")}) {
        writeFile(set.file(name), numberedMap(101, {0}));
    }
    // The doubled backslashes leave the escapes for Python to read. The first name has to come out
    // with U+FFFD for the bad byte, and its fileHex has to give the exact bytes, where e9 stands
    // between "101" and ".MAP".
    const std::string check =
        "import json, sys\n"
        "d = json.load(sys.stdin)\n"
        "files = {m['file']: m.get('fileHex') for m in d['maps']}\n"
        "assert files['101\\ufffd.MAP'] == '313031e92e4d4150', files\n"
        "assert '102\\x01\\x7f.MAP' in files and '103\"q.MAP' in files, files\n"
        "assert d['version'] and d['verdict']['exitCode'] == 0 and d['audioVolumeBytes'] > 0\n";
    // The script lies in the set's own directory, where the inspector has to pass over it: the
    // script itself expects a verdict of 0.
    writeFile(set.file("check.py"), Bytes(check.begin(), check.end()));
    // The runner's variable expands to nothing where it is not set. The redirection belongs to
    // python3 alone, so a failed assertion's text comes through the pipe and into the test's
    // message. The path stands in single quotes and must not contain one.
    const std::string command = "${VELMORAN_TEST_RUNNER:-} " + std::string(VELMORAN_INSPECT_BINARY) + " --json '" + set.path() + "' | python3 '" +
                                set.file("check.py") + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    // Reads to the end of the stream before closing it, so the script can finish writing and its
    // whole output is kept.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    // A shell pipeline ends with the status of its last command, so this is the script's result
    // and not the inspector's own exit code.
    EXPECT_EQ(::pclose(pipe), 0) << output;

    stdfs::remove(set.file(kAudioVolumeName));
    // Without the audio volume the JSON must still parse, with null for its size, an error beside
    // it and the verdict 10. The Python text uses double quotes because the shell's single quotes
    // enclose it.
    const std::string missing = "${VELMORAN_TEST_RUNNER:-} " + std::string(VELMORAN_INSPECT_BINARY) + " --json '" + set.path() +
                                "' | python3 -c 'import json, sys; d = json.load(sys.stdin); "
                                "assert d[\"audioVolumeBytes\"] is None and d[\"audioVolumeError\"]; "
                                "assert d[\"verdict\"][\"exitCode\"] == 10'";
    EXPECT_EQ(std::system(missing.c_str()), 0);
}

}  // namespace
}  // namespace velmoran
