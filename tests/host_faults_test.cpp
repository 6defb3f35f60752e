#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "commit/map_images.h"
#include "host/posix_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/sample_set_test.h"
#include "tests/support/faulty_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;

// What the host does to a run of the converter binary: limits, odd files, other users and
// other runs. After each, the set is the set as it was or the converted set, and an exit
// code of 0 means the converted set.
class HostFaults : public SampleSetTest {
protected:
    // The run ended as a run may: the old set with a message, or the new set silently.
    void expectOldOrNewSet(const RunResult& result, const std::string& what) const {
        EXPECT_EQ(result.signalNumber, 0) << what;
        if (result.exitCode == 0) {
            EXPECT_EQ(result.output, "") << what;
            EXPECT_EQ(snapshot(dir.path()), converted()) << what;
        } else {
            EXPECT_EQ(snapshot(dir.path()), original()) << what << ": " << result.exitCode << " " << result.output;
        }
    }
};


TEST_F(HostFaults, TooFewFileDescriptorsNeverPassForMissingFiles) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime needs file descriptors of its own";
    std::set<int> codes;
    for (long limit = 3; limit <= 14; ++limit) {
        TempDir set;
        writeSampleSet(set.path());
        ProcessOptions options;
        options.openFileLimit = limit;
        const RunResult result = runBinary({set.argument()}, options);
        codes.insert(result.exitCode);
        EXPECT_EQ(result.signalNumber, 0) << limit;
        // Where the journal's absence cannot be told, the run never claims there is one.
        EXPECT_NE(result.exitCode, 13) << limit << ": " << result.output;
        if (result.exitCode == 0) {
            EXPECT_EQ(snapshot(set.path()), converted()) << limit;
        } else {
            EXPECT_EQ(snapshot(set.path()), original()) << limit << ": " << result.output;
        }
    }
    // Some limit lets the volumes open but not the listing or a map file.
    EXPECT_TRUE(codes.count(6)) << "no limit reached the map files";
    EXPECT_TRUE(codes.count(0));
}

// The maps' files are written and synced a batch at a time, each on the descriptor that wrote
// it: with too few descriptors left to hold a batch open, every image still goes in and reads
// back, and a file that is no longer there is still told.
TEST(HostFileSystem, MapImagesAreAllWrittenWithFewDescriptorsOrTheFailureIsTold) {
    struct Case {
        const char* what;
        bool oneGone;
        bool oneSpareDescriptor;
        ImagesOutcome::Kind outcome;
    };
    const Case cases[] = {
        {"every file", false, false, ImagesOutcome::Kind::Done},
        {"every file, one descriptor to spare", false, true, ImagesOutcome::Kind::Done},
        {"a file gone among them", true, false, ImagesOutcome::Kind::Elsewhere},
        {"a file gone, one descriptor to spare", true, true, ImagesOutcome::Kind::Elsewhere},
    };
    for (const Case& c : cases) {
        // A sanitizer's runtime needs descriptors of its own.
        if (c.oneSpareDescriptor && kSanitized) continue;
        TempDir dir;
        PosixFileSystem fs;
        std::vector<MapImageWrite> writes;
        for (int i = 0; i < 40; ++i) {
            const std::string name = std::to_string(i) + ".MAP";
            writeFile(dir.file(name), {0, 0});
            writes.push_back({name, *fs.identityAt(dir.file(name)), 0, {0, 0}, {static_cast<std::uint8_t>(i), 1}});
        }
        if (c.oneGone) stdfs::remove(dir.file("20.MAP"));
        const std::vector<ImageFile> files = imageFilesOf(writes);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (c.oneSpareDescriptor) {
                const int lowestFree = ::open("/dev/null", O_RDONLY);
                if (lowestFree < 0) ::_exit(99);
                ::close(lowestFree);
                const rlimit limit{static_cast<rlim_t>(lowestFree + 1), static_cast<rlim_t>(lowestFree + 1)};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(99);
            }
            std::vector<bool> touched;
            ::_exit(static_cast<int>(putImages(fs, dir.argument(), files, ImageSide::Relocated, MissingFile::Fails, touched).kind));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(c.outcome)) << c.what;
        for (int i = 0; i < (c.oneGone ? 20 : 40); ++i) {
            EXPECT_EQ(readFile(dir.file(std::to_string(i) + ".MAP")), (Bytes{static_cast<std::uint8_t>(i), 1})) << c.what;
        }
    }
}

// Another user of the set's group (its resdir group-writable) swaps a map file or
// RESOURCE.000 for a symbolic link to a private file of the running user, once the run has read
// it: watching the directory, at the file's first close after writing (the run reading it) or
// after reading only (a recovery reading it). The run's writes are slowed where the swap must
// land before them. Nothing is ever written into the private file, and a run stops with that
// file's code, or the recovery with 13.
TEST_F(HostFaults, AFileSwappedForALinkToAPrivateFileIsNeverWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run another user beside the run";
    constexpr int kAttacker = 4243;
    constexpr int kSharedGroup = 4242;
    TempDir tools;
    const std::string watcher = tools.file("swap_on_close.py");
    stdfs::copy_file(std::string(VELMORAN_TEST_SOURCE) + "/swap_on_close.py", watcher);
    stdfs::permissions(tools.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
    stdfs::permissions(watcher, stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
    struct Case {
        const char* name;
        bool recovery;
        int code;
    };
    const Case cases[] = {{"100.MAP", false, 6}, {"RESOURCE.000", false, 11}, {"100.MAP", true, 13}, {"RESOURCE.000", true, 13}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + (c.recovery ? " during a recovery" : " during a run");
        TempDir set;
        TempDir home;
        if (c.recovery) {
            writeSampleSetKilledInItsCommit(set);
        } else {
            writeSampleSet(set.path());
        }
        const Bytes privateBytes = {'m', 'i', 'n', 'e'};
        writeFile(home.file("private"), privateBytes);
        stdfs::permissions(home.file("private"), stdfs::perms::owner_read | stdfs::perms::owner_write);
        stdfs::permissions(home.path(), stdfs::perms::owner_all | stdfs::perms::others_exec);
        ASSERT_EQ(::chown(set.path().c_str(), 0, kSharedGroup), 0);
        stdfs::permissions(set.path(), stdfs::perms::owner_all | stdfs::perms::group_all);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t attacker = ::fork();
        ASSERT_GE(attacker, 0);
        if (attacker == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            const std::string uid = "--reuid=" + std::to_string(kAttacker);
            const std::string gid = "--regid=" + std::to_string(kSharedGroup);
            ::execl("/usr/bin/setpriv", "setpriv", uid.c_str(), gid.c_str(), "--clear-groups", "/usr/bin/python3",
                    watcher.c_str(), set.path().c_str(), c.name, c.recovery ? "read" : "write", "1",
                    home.file("private").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char word[6] = {};
        ASSERT_EQ(::read(ready[0], word, 5), 5) << what;
        ::close(ready[0]);
        ASSERT_STREQ(word, "ready") << what;
        // The journal's rename, before any map is written, or every open of the recovery, waits
        // long enough for the swap to land first.
        const std::string slowed = c.recovery ? "inject=openat:delay_exit=30000" : "inject=renameat2:delay_enter=300000:when=1";
        // The leak checker cannot run under ptrace.
        const char* const sanitizerOptions = std::getenv("ASAN_OPTIONS");
        const std::string keptOptions = sanitizerOptions != nullptr ? sanitizerOptions : "";
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const RunResult result = runBinaryNamed(
            "/usr/bin/strace", {"-f", "-qq", "-o", "/dev/null", "-e", slowed, VELMORAN_BINARY, set.argument()}, {});
        if (sanitizerOptions != nullptr) {
            ::setenv("ASAN_OPTIONS", keptOptions.c_str(), 1);
        } else {
            ::unsetenv("ASAN_OPTIONS");
        }
        ::kill(attacker, SIGKILL);
        int status = 0;
        ::waitpid(attacker, &status, 0);
        EXPECT_EQ(readFile(home.file("private")), privateBytes) << what;
        EXPECT_TRUE(stdfs::is_symlink(set.file(c.name))) << what << ": the swap never came";
        EXPECT_EQ(result.exitCode, c.code) << what << ": " << result.output;
        if (!c.recovery) {
            EXPECT_EQ(readFile(set.file(std::string(c.name) + ".ASIDE")), original().at(c.name)) << what;
            EXPECT_FALSE(stdfs::exists(set.file(kJournalName))) << what;
        }
    }
}

TEST_F(HostFaults, FilesTheUserCannotReadEndTheRunWithTheirCode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    TempDir tools;
    const std::string binary = binaryForAnyUser(VELMORAN_BINARY, tools);
    struct Case {
        const char* what;
        const char* unreadable;  // within the set; empty: the set's directory itself
        stdfs::perms perms;
        int code;
        const char* message;
    };
    const auto readWrite = stdfs::perms::owner_read | stdfs::perms::owner_write;
    const Case cases[] = {
        {"unreadable index", "RESOURCE.MAP", stdfs::perms::none, 5, "Invalid map file within RESOURCE.000.\n"},
        {"write-only map file", "100.MAP", stdfs::perms::owner_write, 6, "Invalid map file: '100.MAP'.\n"},
        {"read-only map file", "65535.MAP", stdfs::perms::owner_read, 6, "Invalid map file: '65535.MAP'.\n"},
        {"resdir that cannot be listed", "", stdfs::perms::owner_write | stdfs::perms::owner_exec, 12,
         "Can not open temporary file VELMORAN.AUD.\n"},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        for (const auto& entry : stdfs::directory_iterator(set.path())) {
            ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
            stdfs::permissions(entry.path(), readWrite);
        }
        ASSERT_EQ(::chown(set.path().c_str(), kNobody, kNobody), 0);
        const std::string target = std::string(c.unreadable).empty() ? set.path() : set.file(c.unreadable);
        stdfs::permissions(target, c.perms);
        ProcessOptions options;
        options.userId = kNobody;
        const RunResult result = runBinaryNamed(binary, {set.argument()}, options);
        stdfs::permissions(set.path(), stdfs::perms::owner_all);
        stdfs::permissions(target, readWrite | (target == set.path() ? stdfs::perms::owner_exec : stdfs::perms::none));
        EXPECT_EQ(result.exitCode, c.code) << c.what;
        EXPECT_EQ(result.output, c.message) << c.what;
        EXPECT_EQ(snapshot(set.path()), original()) << c.what;
    }
}

TEST_F(HostFaults, ASecondRunInTheSameDirectoryTouchesNothing) {
    // A journal's draft and a temporary volume as a killed run leaves them: not even the
    // clean-up may start while another run holds the directory.
    writeFile(dir.file(kJournalDraftName), {1, 2, 3});
    writeFile(dir.file(kTemporaryVolumeName), {4, 5, 6});
    const auto before = snapshot(dir.path());
    const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const RunResult second = runBinary({dir.argument()});
    ::close(held);
    EXPECT_EQ(second.exitCode, 12);
    EXPECT_EQ(second.output, "Can not open temporary file VELMORAN.AUD.\n");
    EXPECT_EQ(snapshot(dir.path()), before);

    const RunResult afterwards = runBinary({dir.argument()});
    EXPECT_EQ(afterwards.exitCode, 0) << afterwards.output;
    EXPECT_TRUE(snapshot(dir.path()) == converted());
}

TEST_F(HostFaults, LeftoversUnderTheTemporaryNameAreNeverTheNewVolume) {
    struct Case {
        const char* what;
        void (*prepare)(const TempDir&);
        std::map<std::string, Bytes> kept;  // files beside the converted set that must stay as they are
    };
    const Case cases[] = {
        {"another spelling of the temporary name",
         [](const TempDir& d) {
             writeFile(d.file("velmoran.aud"), {'n', 'o', 't', 'e', 's'});
             writeFile(d.file(kTemporaryVolumeName), {'x'});
         },
         {{"velmoran.aud", {'n', 'o', 't', 'e', 's'}}}},
        {"only another spelling", [](const TempDir& d) { writeFile(d.file("Velmoran.Aud"), {'x'}); }, {}},
        {"another name of a map file",
         [](const TempDir& d) { stdfs::create_hard_link(d.file("100.MAP"), d.file(kTemporaryVolumeName)); }, {}},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        c.prepare(set);
        const RunResult result = runBinary({set.argument()});
        EXPECT_EQ(result.exitCode, 0) << c.what << ": " << result.output;
        auto expected = converted();
        expected.insert(c.kept.begin(), c.kept.end());
        EXPECT_EQ(snapshot(set.path()), expected) << c.what;
    }
}

TEST_F(HostFaults, FilesThatAreNotRegularAreRefusedWithoutWaiting) {
    struct Case {
        const char* name;
        bool fifo;  // else a link to a device
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"RESOURCE.MAP", true, 5, "Invalid map file within RESOURCE.000.\n"},
        {"RESOURCE.000", true, 11, "Can not open RESOURCE.000.\n"},
        {"RESOURCE.AUD", true, 10, "Can not open RESOURCE.AUD.\n"},
        {"RESOURCE.AUD", false, 10, "Can not open RESOURCE.AUD.\n"},
    };
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        stdfs::remove(set.file(c.name));
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(set.file(c.name).c_str(), 0600), 0);
        } else {
            stdfs::create_symlink("/dev/zero", set.file(c.name));
        }
        const auto before = snapshot(set.path());
        ProcessOptions options;
        options.timeoutSeconds = 20;
        const RunResult result = runBinary({set.argument()}, options);
        EXPECT_EQ(result.signalNumber, 0) << c.name << " waited";
        EXPECT_EQ(result.exitCode, c.code) << c.name;
        EXPECT_EQ(result.output, c.message) << c.name;
        EXPECT_EQ(snapshot(set.path()), before) << c.name;
    }
}

TEST_F(HostFaults, AFileSizeLimitIsAFullDiskNotADeath) {
    ProcessOptions options;
    options.fileSizeLimit = 5000;
    options.ignoreFileSizeSignal = false;
    const RunResult result = runBinary({dir.argument()}, options);
    EXPECT_EQ(result.signalNumber, 0);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.output, "Disk full.\n");
    EXPECT_EQ(snapshot(dir.path()), original());
}

TEST_F(HostFaults, TooLittleMemoryEndsTheRunAsAFailureNeverAsADeath) {
    if (kSanitized) GTEST_SKIP() << "address-space limits cannot apply to a sanitized binary";
    std::set<int> codes;
    bool begun = false;
    // From too little to load the program to enough for the whole run, in small steps.
    for (long kibibytes = 4096; kibibytes <= 12288; kibibytes += 256) {
        writeSampleSet(dir.path());
        ProcessOptions options;
        options.addressSpaceLimit = kibibytes << 10;
        const RunResult result = runBinary({dir.argument()}, options);
        // Too little even to load the program, or, just above, for the C++ runtime to set up
        // its reserve for exceptions: the process ends before the program begins. Past the
        // first limit at which a run begins, every ending is the program's own.
        if (!begun && (result.exitCode == 127 || result.signalNumber == SIGABRT) && snapshot(dir.path()) == original()) {
            continue;
        }
        begun = true;
        codes.insert(result.exitCode);
        expectOldOrNewSet(result, std::to_string(kibibytes) + " KiB");
        if (result.exitCode != 0) {
            EXPECT_EQ(result.exitCode, 9) << kibibytes;
            EXPECT_EQ(result.output, "Not enough memory.\n") << kibibytes;
        }
        for (const auto& entry : stdfs::directory_iterator(dir.path())) stdfs::remove(entry.path());
    }
    EXPECT_TRUE(codes.count(9)) << "no limit was tight enough";
    EXPECT_TRUE(codes.count(0)) << "no limit was loose enough";
}

// The inspector and the extraction under too little memory: never a death, one line saying
// so, and of the extraction only whole files.
TEST_F(HostFaults, TooLittleMemoryEndsTheInspectorAndTheExtractionSayingSo) {
    if (kSanitized) GTEST_SKIP() << "address-space limits cannot apply to a sanitized binary";
    writeSampleSet(dir.path());
    TempDir whole;
    ASSERT_EQ(runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", whole.path(), dir.argument()}, {}).exitCode, 0);
    const auto extracted = snapshot(whole.path());
    const std::string saying =
        "velmoran-inspect: not enough memory to read the set, so how the converter would end cannot be told.\n";
    std::set<std::string> endings;
    // Just above what loads the program lies a band where the C++ runtime cannot set up its
    // reserve for exceptions and ends the process before the program begins, both programs
    // alike; past the first limit at which a run begins, every ending is the program's own.
    bool begun = false;
    for (long kibibytes = 4096; kibibytes <= 12288; kibibytes += 128) {
        ProcessOptions options;
        options.addressSpaceLimit = kibibytes << 10;
        options.standardErrorToo = true;
        const RunResult inspected = runBinaryNamed(VELMORAN_INSPECT_BINARY, {dir.argument()}, options);
        TempDir target;
        const RunResult extraction =
            runBinaryNamed(VELMORAN_INSPECT_BINARY, {"--extract", target.path(), dir.argument()}, options);
        for (const RunResult* result : {&inspected, &extraction}) {
            if (!begun && (result->exitCode == 127 || result->signalNumber == SIGABRT)) continue;
            begun = true;
            EXPECT_EQ(result->signalNumber, 0) << kibibytes;
            EXPECT_TRUE(result->exitCode == 0 || result->exitCode == 1) << kibibytes << ": " << result->exitCode;
            endings.insert(result->exitCode == 0 ? "whole" : "short");
        }
        for (const auto& [name, content] : snapshot(target.path())) {
            EXPECT_TRUE(extracted.count(name) != 0 && content == extracted.at(name))
                << kibibytes << ": " << name << " is not whole";
        }
        if (inspected.exitCode == 1) {
            EXPECT_EQ(inspected.output, saying) << kibibytes;
        }
        if (extraction.exitCode == 1) {
            EXPECT_TRUE(extraction.output == saying || extraction.output.starts_with("Not enough memory to extract "))
                << kibibytes << ": " << extraction.output;
        }
    }
    EXPECT_TRUE(endings.count("short")) << "no limit was tight enough";
    EXPECT_TRUE(endings.count("whole")) << "no limit was loose enough";
}

}  // namespace
}  // namespace velmoran
