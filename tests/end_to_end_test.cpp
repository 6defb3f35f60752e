/*
 * Runs the built program as a child process on sample sets and checks its exit code, its output
 * and the files it leaves. SampleSetTest supplies a set in dir and two snapshots to compare with:
 * original() for the state before a conversion and converted() for the state after it. Loops whose
 * runs may change a set write a new one for each case, and failing runs must leave the directory
 * as it was found. The last test works without that fixture and forks the program itself, because
 * it has to send a signal while the program runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/sample_set_test.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;

// A sample set and what a successful conversion of it gives.
class EndToEnd : public SampleSetTest {};

TEST_F(EndToEnd, WithoutArgumentsConvertsTheCurrentDirectorySilently) {
    const RunResult result = runBinary({}, {dir.path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(snapshot(dir.path()), converted());
    // Guards the comparison above and those in other tests: if the sample set converted to itself,
    // an idle program would pass them.
    EXPECT_NE(converted().at("RESOURCE.AUD"), original().at("RESOURCE.AUD"));
    EXPECT_NE(converted().at("RESOURCE.000"), original().at("RESOURCE.000"));
}

TEST_F(EndToEnd, DirectoryFormsThatNameTheSameDirectory) {
    // Each form is run from the set's parent or from the set itself, as "@" marks: the
    // set's name stands for "@", its full path for "#".
    struct Case {
        std::vector<std::string> arguments;
        bool fromParent;
    };
    const Case cases[] = {
        {{"."}, false},            // a full stop alone
        {{"C:"}, false},           // a bare drive prefix: the current directory
        {{"#"}, false},            // no trailing separator
        {{".\\", "#/"}, false},   // two spellings of one directory
        {{"@", "x", "@\\"}, true}, // the third directory argument replaces the second
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        const stdfs::path path(set.path());
        std::vector<std::string> arguments;
        for (std::string argument : c.arguments) {
            // Replaces the marker alone and keeps what follows, so "@\\" becomes the set's name
            // with a backslash. front() needs a non-empty string, so no case may hold an empty
            // argument.
            if (argument.front() == '@') argument.replace(0, 1, path.filename().string());
            if (argument.front() == '#') argument.replace(0, 1, set.path());
            arguments.push_back(argument);
        }
        // The bare name resolves from the parent directory alone, while "." and "C:" need the set
        // itself as the working directory.
        const RunResult result = runBinary(arguments, {c.fromParent ? path.parent_path().string() : set.path()});
        EXPECT_EQ(result.exitCode, 0) << c.arguments.front() << result.output;
        EXPECT_EQ(snapshot(set.path()), converted()) << c.arguments.front();
    }
}

TEST_F(EndToEnd, EightBitOptionAnywhereAndWithTrailingCharacters) {
    TempDir reference;
    writeSampleSet(reference.path());
    ASSERT_EQ(runBinary({reference.argument(), "-8"}).exitCode, 0);
    const auto eightBit = snapshot(reference.path());
    // Without this difference the test would also pass if the option had no effect.
    EXPECT_NE(eightBit.at("RESOURCE.AUD"), converted().at("RESOURCE.AUD"));
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-8", dir.argument()}, {dir.argument(), "-8x", "-8"}}) {
        TempDir set;
        writeSampleSet(set.path());
        std::vector<std::string> adjusted = arguments;
        for (std::string& argument : adjusted) {
            if (argument == dir.argument()) argument = set.argument();
        }
        EXPECT_EQ(runBinary(adjusted).exitCode, 0);
        EXPECT_EQ(snapshot(set.path()), eightBit);
    }
}

TEST_F(EndToEnd, CommandLineErrorsPrintUsageAndTouchNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"-x"}, {"-"}, {dir.argument(), "-9"}, {"-8", "-"}, {std::string(5000, 'a')},
    };
    for (const auto& arguments : cases) {
        const RunResult result = runBinary(arguments, {dir.path()});
        EXPECT_EQ(result.exitCode, 1) << arguments.back();
        EXPECT_EQ(result.output, kUsageText);
        EXPECT_EQ(snapshot(dir.path()), original());
    }
}

TEST_F(EndToEnd, VolumesThatCannotBeOpenedCreateNothing) {
    // prepare damages a new sample set in one way. It is a plain function pointer, so the lambdas
    // cannot capture anything and get the set as an argument.
    struct Case {
        const char* what;
        void (*prepare)(const TempDir&);
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"no audio volume", [](const TempDir& d) { stdfs::remove(d.file(kAudioVolumeName)); }, 10,
         "Can not open RESOURCE.AUD.\n"},
        {"no resource volume", [](const TempDir& d) { stdfs::remove(d.file(kResourceVolumeName)); }, 11,
         "Can not open RESOURCE.000.\n"},
        {"resource volume is a directory",
         [](const TempDir& d) {
             stdfs::remove(d.file(kResourceVolumeName));
             stdfs::create_directory(d.file(kResourceVolumeName));
         },
         11, "Can not open RESOURCE.000.\n"},
        {"temporary volume is a directory", [](const TempDir& d) { stdfs::create_directory(d.file(kTemporaryVolumeName)); },
         12, "Can not open temporary file VELMORAN.AUD.\n"},
        {"temporary volume is a planted link",
         [](const TempDir& d) {
             // The victim lies inside the set, so the snapshot comparison also shows that nothing
             // was written to it through the link.
             writeFile(d.file("victim"), {1, 2, 3});
             stdfs::create_symlink(d.file("victim"), d.file(kTemporaryVolumeName));
         },
         12, "Can not open temporary file VELMORAN.AUD.\n"},
        {"temporary volume is another name of the audio volume",
         [](const TempDir& d) { stdfs::create_hard_link(d.file(kAudioVolumeName), d.file("velmoran.aud")); }, 12,
         "Can not open temporary file VELMORAN.AUD.\n"},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        c.prepare(set);
        // Taken after prepare, so the obstacle itself is part of the state that must be kept.
        const auto before = snapshot(set.path());
        const RunResult result = runBinary({set.argument()});
        EXPECT_EQ(result.exitCode, c.code) << c.what;
        EXPECT_EQ(result.output, c.message) << c.what;
        EXPECT_EQ(snapshot(set.path()), before) << c.what;
    }
}

TEST_F(EndToEnd, BadMapFilesEndTheRunAndLeaveEverythingAsItWas) {
    Bytes largest = numberedMap(100, {0});
    // Exactly 8192 bytes, the largest size accepted. The filler comes after the terminating entry,
    // so the map stays valid; the copy below goes one byte over the limit and is refused.
    largest.resize(8192, 0x33);
    Bytes tooLarge = largest;
    tooLarge.push_back(0);
    Bytes wrongType = numberedMap(100, {0});
    wrongType[0] = 0x91;
    struct Case {
        const char* name;
        Bytes content;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {"100.MAP", tooLarge, 8, "Map file '100.MAP' execeeds 8192 bytes.\n"},
        {"100.MAP", wrongType, 6, "Invalid map file: '100.MAP'.\n"},
        {"100.MAP", {0x90, 0x00, 0x01, 0x02, 0x03}, 6, "Invalid map file: '100.MAP'.\n"},
        // Entries but no terminating entry; the name as the directory search gives it.
        {"7.map", {0x90, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 6, "Invalid map file: '7.map'.\n"},
        {"RESOURCE.MAP", Bytes(8193, 0xFF), 8, "Map file 'RESOURCE.MAP' execeeds 8192 bytes.\n"},
        {"100.MAP", largest, 0, ""},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        writeFile(set.file(c.name), c.content);
        const auto before = snapshot(set.path());
        const RunResult result = runBinary({set.argument()});
        EXPECT_EQ(result.exitCode, c.code) << c.name;
        EXPECT_EQ(result.output, c.message) << c.name;
        // The one case with code 0 converts the set, so an unchanged directory is expected of the
        // failing cases alone.
        if (c.code != 0) {
            EXPECT_EQ(snapshot(set.path()), before) << c.name;
        }
    }
}

TEST_F(EndToEnd, AFullDiskEndsTheRunAndLeavesEverythingAsItWas) {
    // Rising limits make the failure come at different points of the output: 0 admits nothing, and
    // 13 is the length of a resource header. The largest must stay below what the sample set
    // needs, or that run would succeed.
    for (long limit : {0L, 13L, 5000L, 40000L}) {
        TempDir set;
        writeSampleSet(set.path());
        const RunResult result = runBinary({set.argument()}, {"", limit});
        EXPECT_EQ(result.exitCode, 2) << limit;
        EXPECT_EQ(result.output, "Disk full.\n") << limit;
        EXPECT_EQ(snapshot(set.path()), original()) << limit;
    }
}

TEST_F(EndToEnd, SeparateAudioDirectory) {
    TempDir audio;
    // The first directory then holds maps and resource volume, the second the audio volume.
    stdfs::rename(dir.file(kAudioVolumeName), audio.file(kAudioVolumeName));
    const RunResult result = runBinary({dir.path(), audio.path()});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(snapshot(dir.path()), converted());
    // The new volume goes to the first directory; the source in the second is left as it was and
    // gets no further files.
    EXPECT_EQ(snapshot(audio.path()), (std::map<std::string, Bytes>{{"RESOURCE.AUD", original().at("RESOURCE.AUD")}}));

    // With a RESOURCE.AUD already in resdir, in any case, the new volume has no place.
    TempDir again;
    writeSampleSet(again.path());
    // The name in the way is lower case while the run would create RESOURCE.AUD, so the refusal
    // depends on a comparison that ignores case.
    stdfs::rename(again.file(kAudioVolumeName), again.file("resource.aud"));
    writeFile(audio.file(kAudioVolumeName), original().at("RESOURCE.AUD"));
    const auto before = snapshot(again.path());
    const RunResult refused = runBinary({again.path(), audio.path()});
    EXPECT_EQ(refused.exitCode, 4);
    EXPECT_EQ(refused.output, "Could not rename temporary VELMORAN.AUD to RESOURCE.AUD.\n");
    // The run is refused at the final rename, yet maps and resource volume must still be in their
    // old state and no temporary file may remain.
    EXPECT_EQ(snapshot(again.path()), before);
    EXPECT_EQ(snapshot(audio.path()), (std::map<std::string, Bytes>{{"RESOURCE.AUD", original().at("RESOURCE.AUD")}}));
}

TEST_F(EndToEnd, TheNewVolumeKeepsTheSpellingOfTheOneItReplaces) {
    stdfs::rename(dir.file(kAudioVolumeName), dir.file("Resource.Aud"));
    ASSERT_EQ(runBinary({dir.path()}).exitCode, 0);
    // Changes a copy of the expected snapshot: the contents move to the new spelling before the
    // old key is erased. An extra file under the standard name would make the comparison fail.
    auto expected = converted();
    expected["Resource.Aud"] = expected.at("RESOURCE.AUD");
    expected.erase("RESOURCE.AUD");
    EXPECT_EQ(snapshot(dir.path()), expected);
}

TEST_F(EndToEnd, FilesItCreatesAreNeverReachedThroughPlantedLinks) {
    struct Case {
        const char* name;
        bool directory;  // a directory planted there, not a link
        int code;
        const char* message;
    };
    // A journal reached through a link is not trusted: the run leaves everything for the user.
    const Case cases[] = {
        {"VELMORAN.AUD", false, 12, "Can not open temporary file VELMORAN.AUD.\n"},
        {"VELMORAN.JNL", false, 13, "Could not finish the interrupted run recorded in VELMORAN.JNL.\n"},
        {"VELMORAN.BAK", false, 3, "Could not delete original RESOURCE.AUD.\n"},
        {"VELMORAN.TMP", false, 12, "Can not open temporary file VELMORAN.TMP.\n"},
        {"VELMORAN.TMP", true, 12, "Can not open temporary file VELMORAN.TMP.\n"},
    };
    for (const Case& c : cases) {
        TempDir set;
        // The victim lives outside the set, so the later comparison of the set with original()
        // cannot cover it and it is read back separately.
        TempDir elsewhere;
        writeSampleSet(set.path());
        writeFile(elsewhere.file("victim"), {1, 2, 3});
        if (c.directory) {
            stdfs::create_directory(set.file(c.name));
        } else {
            stdfs::create_symlink(elsewhere.file("victim"), set.file(c.name));
        }
        const RunResult result = runBinary({set.argument()});
        EXPECT_EQ(result.exitCode, c.code) << c.name;
        EXPECT_EQ(result.output, c.message) << c.name;
        EXPECT_EQ(readFile(elsewhere.file("victim")), (Bytes{1, 2, 3})) << c.name;
        // The planted entry must still be there and of the same kind. A run that deleted it and
        // put its own file in its place would fail here.
        EXPECT_TRUE(c.directory ? stdfs::is_directory(set.file(c.name)) : stdfs::is_symlink(set.file(c.name))) << c.name;
        // Removes the link itself and not its target, or the empty directory, so that the rest of
        // the set can be compared with original().
        stdfs::remove(set.file(c.name));
        EXPECT_TRUE(snapshot(set.path()) == original()) << c.name;
    }
}

// A set converted once is refused before anything changes: nothing in it is left to decode
// and its 16-bit resources are in the form the converter writes. With one WAVE file among
// them, or converted with -8 (plain 8-bit resources only), it converts as before.
TEST_F(EndToEnd, ASetConvertedAlreadyIsRefusedAsItIs) {
    ASSERT_EQ(runBinary({dir.argument()}).exitCode, 0);
    const auto once = snapshot(dir.path());
    const RunResult again = runBinary({dir.argument()});
    EXPECT_EQ(again.exitCode, 14);
    EXPECT_EQ(again.output, "RESOURCE.AUD is already converted.\n");
    EXPECT_EQ(snapshot(dir.path()), once);

    Bytes audio = once.at("RESOURCE.AUD");
    // Taken before the append, so it is the offset at which the WAVE data will start. Map 200
    // passes it on, as a resource is reached through a map entry.
    const auto added = static_cast<std::uint32_t>(audio.size());
    const AdpcmFormat format{11025, 256};
    append(audio, waveFile(adpcmFmtData(format), encodeAdpcm(testSignal(3000, 9), format)));
    writeFile(dir.file(kAudioVolumeName), audio);
    writeFile(dir.file("200.MAP"), numberedMap(200, {added}));
    const RunResult withWave = runBinary({dir.argument()});
    EXPECT_EQ(withWave.exitCode, 0) << withWave.output;

    // A separate set, because dir has been converted twice by now and no longer shows what a
    // single run with -8 leaves.
    TempDir eightBit;
    writeSampleSet(eightBit.path());
    ASSERT_EQ(runBinary({eightBit.argument(), "-8"}).exitCode, 0);
    const RunResult eightBitAgain = runBinary({eightBit.argument()});
    EXPECT_EQ(eightBitAgain.exitCode, 0) << eightBitAgain.output;
}

TEST_F(EndToEnd, TheNewVolumeIsCreatedWithTheUsersUmask) {
    // The umask belongs to the process and is inherited by the program. It is put back right after
    // the run, before the ASSERT below can leave the function, so that later tests do not create
    // files under 027.
    const mode_t previous = ::umask(027);
    const RunResult result = runBinary({dir.argument()});
    ::umask(previous);
    ASSERT_EQ(result.exitCode, 0);
    // Under umask 027 a file mode of 0666 becomes 0640: the owner reads and writes, the group
    // reads, others get nothing.
    EXPECT_EQ(stdfs::status(dir.file(kAudioVolumeName)).permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
}

// Interrupts a conversion once its temporary volume has grown to a given size.
TEST(Interruption, StopsCleanlyAndEndsByTheSameSignal) {
    TempDir dir;
    const Bytes codes = encodeDpcm(eightBitSamples(testSignal(1 << 20, 9)));
    writeFile(dir.file(kAudioVolumeName), soundResource(0x01, codes));
    // The 400 entries share offset 0 and get a copy each, so a small source makes a very large
    // output: about 1 MiB of samples a copy, some 400 MiB in all. This keeps the run going long
    // enough to be interrupted.
    writeFile(dir.file("1.MAP"), numberedMap(1, std::vector<std::uint32_t>(400, 0)));
    writeFile(dir.file(kResourceVolumeName), Bytes(32, 1));
    const auto before = snapshot(dir.path());
    // The four runs share one directory, which works because each must leave it as it found it.
    const std::pair<int, std::uintmax_t> moments[] = {
        {SIGINT, 0}, {SIGTERM, 1u << 20}, {SIGHUP, 8u << 20}, {SIGINT, 40u << 20}};
    for (const auto& [signalNumber, grownTo] : moments) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, execl replaces the test program and returns just on failure. _exit then
        // ends the child without running the test program's exit handlers, and status 127 makes
        // the WIFSIGNALED check fail.
        if (child == 0) {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, STDOUT_FILENO);
            ::execl(VELMORAN_BINARY, VELMORAN_BINARY, dir.path().c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::error_code error;
        while (grownTo > 0 && stdfs::file_size(dir.file(kTemporaryVolumeName), error) < grownTo) ::usleep(200);
        ::kill(child, signalNumber);
        // The child is collected after the signal has been sent. Until then its process id stays
        // reserved even if it has ended, so the signal cannot hit an unrelated process.
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal came";
        // The status must show death by the signal and not a normal exit, so a shell or script
        // that started the program can tell that it was interrupted. Clean-up has to be finished
        // before the process ends this way.
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        EXPECT_EQ(snapshot(dir.path()), before) << signalNumber << " at " << grownTo;
    }
}

}  // namespace
}  // namespace velmoran
