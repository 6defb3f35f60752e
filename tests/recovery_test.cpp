#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "commit/journal.h"
#include "files/volume_check.h"
#include "tests/support/sample_set_test.h"
#include "tests/support/faulty_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;


const std::string kRefusal = "Could not finish the interrupted run recorded in VELMORAN.JNL.\n";

// The journal's outside input, run as the binary: what it may not do, and what a whole one does.
class Recovery : public SampleSetTest {
protected:
    // A whole journal of a run killed just after it was written: the original images of the
    // set's map files and their relocated ones, and the new volume's check.
    static JournalContents killedRunsJournal() {
        TempDir convertedSet;
        writeSampleSet(convertedSet.path());
        EXPECT_EQ(runBinary({convertedSet.argument()}).exitCode, 0);
        PosixFileSystem posix;
        JournalContents journal{"RESOURCE.AUD", true, *checkVolumeAt(posix, convertedSet.file(kAudioVolumeName), DigestKind::Chunked), {}};
        for (const char* name : {"100.MAP", "65535.MAP"}) {
            MapImageWrite write;
            write.fileName = name;
            write.original = original().at(name);
            write.relocated = converted().at(name);
            journal.writes.push_back(write);
        }
        return journal;
    }

    void plant(const Bytes& journal) const { writeFile(dir.file(kJournalName), journal); }
};

// A journal that does not decode is damage, never an interrupted write; one that names what
// a run never writes, or reaches past a file's end, or is larger than any run's, is refused
// before anything is read into memory or written.
TEST_F(Recovery, AJournalThatCannotBeTrustedChangesNothing) {
    TempDir outside;
    writeFile(outside.file("victim.txt"), {'k', 'e', 'e', 'p'});
    const std::string victim = stdfs::relative(outside.file("victim.txt"), dir.path()).string();
    struct Case {
        const char* what;
        std::function<Bytes(JournalContents)> journal;
    };
    const Case cases[] = {
        {"an image of a file outside the set",
         [&](JournalContents j) { j.writes[0].fileName = victim; return encodeJournal(j); }},
        {"an image of the audio volume",
         [](JournalContents j) { j.writes[0].fileName = "RESOURCE.AUD"; return encodeJournal(j); }},
        {"an image past a file's end",
         [](JournalContents j) { j.writes[0].offset = 4000000000u; return encodeJournal(j); }},
        {"a journal cut by one byte",
         [](JournalContents j) { Bytes b = encodeJournal(j); b.pop_back(); return b; }},
        {"random bytes", [](JournalContents) { return Bytes{0x56, 0x4D, 0x4A, 0x4E, 0x4C, 7, 7, 7, 7, 7, 7, 7, 7}; }},
    };
    const JournalContents whole = killedRunsJournal();
    for (const Case& c : cases) {
        writeSampleSet(dir.path());
        plant(c.journal(whole));
        const auto before = snapshot(dir.path());
        const RunResult result = runBinary({dir.argument()});
        EXPECT_EQ(result.exitCode, 13) << c.what;
        EXPECT_EQ(result.output, kRefusal) << c.what;
        EXPECT_TRUE(snapshot(dir.path()) == before) << c.what;
        EXPECT_EQ(readFile(outside.file("victim.txt")), (Bytes{'k', 'e', 'e', 'p'})) << c.what;
    }

    // Larger than any journal of this set: refused without reading it (its bytes are a hole).
    writeSampleSet(dir.path());
    plant(encodeJournal(whole));
    ASSERT_EQ(::truncate(dir.file(kJournalName).c_str(), off_t{3} << 30), 0);
    ProcessOptions options;
    if (!kSanitized) options.addressSpaceLimit = long{1} << 30;
    const RunResult huge = runBinary({dir.argument()}, options);
    EXPECT_EQ(huge.exitCode, 13);
    EXPECT_EQ(stdfs::file_size(dir.file(kJournalName)), std::uintmax_t{3} << 30);
    stdfs::remove(dir.file(kJournalName));
    EXPECT_TRUE(snapshot(dir.path()) == original());
}

// A whole journal is acted on: the killed run's new volume is not there, so the maps go back
// (here they already were), and the run then converts the set.
TEST_F(Recovery, AWholeJournalIsFinishedAndTheSetConverted) {
    plant(encodeJournal(killedRunsJournal()));
    const RunResult result = runBinary({dir.argument()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(snapshot(dir.path()) == converted());
}

// A whole journal is acted on only where the maps hold what it records: a map whose bytes,
// where its images lie, are neither the original nor the relocated ones (edited since, or
// another file now under its name) is not the journal's to change, and nothing is.
TEST_F(Recovery, AMapHoldingWhatTheJournalDoesNotKnowChangesNothing) {
    const JournalContents journal = killedRunsJournal();
    for (const bool wholeFileReplaced : {false, true}) {
        writeSampleSet(dir.path());
        Bytes edited = original().at("100.MAP");
        if (wholeFileReplaced) {
            edited.assign(edited.size(), 0x5A);
        } else {
            edited[5] = static_cast<std::uint8_t>(~(original().at("100.MAP")[5] | converted().at("100.MAP")[5]));
        }
        writeFile(dir.file("100.MAP"), edited);
        plant(encodeJournal(journal));
        const auto before = snapshot(dir.path());
        const RunResult result = runBinary({dir.argument()});
        EXPECT_EQ(result.exitCode, 13) << wholeFileReplaced;
        EXPECT_EQ(result.output, kRefusal) << wholeFileReplaced;
        EXPECT_TRUE(snapshot(dir.path()) == before) << wholeFileReplaced;
    }
}

// A map that is a symbolic link to its file is the user's own layout: the recovery reaches
// it through the link, writes it and syncs it there, and the run converts.
TEST_F(Recovery, AMapThatIsALinkIsRecoveredThroughIt) {
    TempDir elsewhere;
    stdfs::rename(dir.file("100.MAP"), elsewhere.file("100.MAP"));
    stdfs::create_symlink(elsewhere.file("100.MAP"), dir.file("100.MAP"));
    JournalContents journal = killedRunsJournal();
    // Killed with its maps written: the recovery puts them back.
    writeFile(elsewhere.file("100.MAP"), converted().at("100.MAP"));
    writeFile(dir.file("65535.MAP"), converted().at("65535.MAP"));
    plant(encodeJournal(journal));
    const RunResult result = runBinary({dir.argument()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(stdfs::is_symlink(dir.file("100.MAP")));
    EXPECT_EQ(readFile(elsewhere.file("100.MAP")), converted().at("100.MAP"));
    EXPECT_EQ(readFile(dir.file("65535.MAP")), converted().at("65535.MAP"));
}

// Another user's journal in a shared directory is never trusted, even a whole one that names
// the set's own maps with their own bytes and the set's own audio volume as its new volume, so
// that acting on it would write its images into the user's maps: on a file system that keeps
// owners, the user's own files beside it tell it is not theirs.
TEST_F(Recovery, AnotherUsersJournalIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    TempDir tools;
    const std::string binary = binaryForAnyUser(VELMORAN_BINARY, tools);
    // A shared directory, as /tmp is: anyone may create files in it, and remove only their own.
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    for (const auto& entry : stdfs::directory_iterator(dir.path())) {
        ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    JournalContents journal = killedRunsJournal();
    PosixFileSystem posix;
    journal.newVolume = *checkVolumeAt(posix, dir.file(kAudioVolumeName), DigestKind::Chunked);
    plant(encodeJournal(journal));
    const auto before = snapshot(dir.path());
    ProcessOptions options;
    options.userId = kNobody;
    const RunResult result = runBinaryNamed(binary, {dir.argument()}, options);
    EXPECT_EQ(result.exitCode, 13);
    EXPECT_EQ(result.output, kRefusal);
    EXPECT_TRUE(snapshot(dir.path()) == before);
}

// A journal damaged after the killed run had rewritten the maps is not taken for one cut
// while being written: nothing is done by it, so the user still has every file.
TEST_F(Recovery, AJournalDamagedAfterTheMapsChangedChangesNothing) {
    TempDir set;
    writeSampleSetKilledInItsCommit(set);
    Bytes journal = readFile(set.file(kJournalName));
    journal.pop_back();
    writeFile(set.file(kJournalName), journal);
    const auto damaged = snapshot(set.path());
    for (int run = 0; run < 2; ++run) {
        const RunResult result = runBinary({set.argument()});
        EXPECT_EQ(result.exitCode, 13);
        EXPECT_EQ(result.output, kRefusal);
        EXPECT_TRUE(snapshot(set.path()) == damaged);
    }
}

// A backup beside the old volume that is not that volume (the user's own file of that name)
// is no move of the killed run cut short: it is kept, and nothing changes.
TEST_F(Recovery, ABackupUnlikeTheOldVolumeBesideItIsKept) {
    TempDir set;
    writeSampleSetKilledInItsCommit(set);
    writeFile(set.file(kBackupName), {'m', 'i', 'n', 'e'});
    const auto before = snapshot(set.path());
    const RunResult result = runBinary({set.argument()});
    EXPECT_EQ(result.exitCode, 13);
    EXPECT_TRUE(snapshot(set.path()) == before);
}

// The largest journal a set can have is within the bound the recovery holds journals to: one
// map, no index, and a map image that fills its whole file.
void writeSetOfOneFullMap(const std::string& directory) {
    VolumeBuilder volume;
    const std::uint32_t first = volume.add(soundResource(0x01, {0x12, 0x34, 0x56}));
    const std::uint32_t second = volume.add(soundResource(0x00, {1, 2, 3, 4}));
    writeFile(directory + "/RESOURCE.AUD", volume.bytes());
    writeFile(directory + "/100.MAP", numberedMap(100, {first, second}, {}));
    writeFile(directory + "/RESOURCE.000", Bytes(16, 0));
}

TEST_F(Recovery, AJournalAsLargeAsTheSetAllowsIsFinished) {
    TempDir killed;
    writeSetKilledInItsCommit(killed, writeSetOfOneFullMap, "100.MAP");
    TempDir clean;
    writeSetOfOneFullMap(clean.path());
    ASSERT_EQ(runBinary({clean.argument()}).exitCode, 0);
    const RunResult result = runBinary({killed.argument()});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_TRUE(snapshot(killed.path()) == snapshot(clean.path()));
}

// Another spelling of the audio volume beside it (which anyone may make in a shared
// directory) would block the new volume's move and its undo: refused before any file
// changes, the same way on every run.
TEST_F(Recovery, ASecondSpellingOfTheAudioVolumeIsRefusedEveryTime) {
    writeFile(dir.file("resource.aud"), {'x'});
    const auto before = snapshot(dir.path());
    for (int run = 0; run < 2; ++run) {
        const RunResult result = runBinary({dir.argument()});
        EXPECT_EQ(result.exitCode, 4);
        EXPECT_EQ(result.output, "Could not rename temporary VELMORAN.AUD to RESOURCE.AUD.\n");
        EXPECT_TRUE(snapshot(dir.path()) == before);
    }
}

}  // namespace
}  // namespace velmoran
