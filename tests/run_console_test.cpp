// What a person at a console sees besides the one message: the progress line, the cause of a
// failure and the outcome of a stop, in process and through a pseudo-terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commit/commit.h"
#include "driver/run.h"
#include "driver/run_console.h"
#include "host/host_process.h"
#include "host/posix_file_system.h"
#include "inspect/inspect.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/forwarding_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;
using Clock = std::chrono::steady_clock;

ConsoleWords testWords(std::size_t width = 0) {
    return {&shownPath, "velmoran-inspect", "man velmoran", [width] { return width; }};
}

// A clock the test moves on by hand.
struct HandClock {
    Clock::time_point now{};
    RunConsole::Clock function() {
        return [this] { return now; };
    }
    void advance(int milliseconds) { now += std::chrono::milliseconds(milliseconds); }
};

constexpr double kMB = 1e6;

ProgressView converting(double made, double total, double now, double makeRate) {
    ProgressView view;
    view.made = static_cast<std::uint64_t>(made * kMB);
    view.total = static_cast<std::uint64_t>(total * kMB);
    view.now = view.madeSince = now;
    view.makeRate = makeRate * kMB;
    return view;
}

ProgressView withDisk(ProgressView view, double onDisk, double lastOnDisk, double diskRate) {
    view.onDisk = static_cast<std::uint64_t>(onDisk * kMB);
    view.lastOnDisk = lastOnDisk;
    view.diskRate = diskRate * kMB;
    return view;
}

ProgressView atStep(ProgressView view, std::string_view step, double since) {
    view.step = step;
    view.stepSince = since;
    return view;
}

// The time left from rates as runs measure them: the later of the making and the disk, the
// commit's sync and read back counted, a wait on the disk taken off as it passes.
TEST(ProgressLine, TheTimeLeftIsTheLaterOfTheMakingAndTheDisk) {
    struct Case {
        const char* what;
        ProgressView view;
        std::optional<double> left;
    };
    ProgressView readingBack = withDisk(converting(100, 100, 12, 10), 100, 11, 8);
    readingBack.readBack = static_cast<std::uint64_t>(4 * kMB);
    ProgressView diskBound = withDisk(converting(80, 100, 8, 10), 20, 7, 4);
    diskBound.readBack = static_cast<std::uint64_t>(4 * kMB);
    const Case cases[] = {
        {"the processor's pace", withDisk(converting(50, 100, 10, 5), 48, 10, 20), 10},
        {"the disk's pace, 1 s since it confirmed", diskBound, (80 + 4) / 4.0 - 1},
        {"nothing confirmed yet: the disk keeps up", converting(25, 100, 5, 5), 15},
        {"the commit's sync, 2 s since the disk confirmed", atStep(withDisk(converting(100, 100, 12, 10), 60, 10, 10), "Saving the new volume to disk", 10), 40 / 10.0 - 2},
        {"a sync longer than the disk's pace foretold", atStep(withDisk(converting(100, 100, 30, 10), 60, 10, 10), "Saving the new volume to disk", 10), 0},
        {"the read back", atStep(readingBack, kReadingBackStep, 11.75), 4 / 8.0 - 0.25},
        {"the steps after it", atStep(withDisk(converting(100, 100, 13, 10), 100, 11, 8), "Writing the maps", 12.9), 0},
        {"no rate measured yet", converting(10, 100, 0.5, 0), std::nullopt},
        {"no size foretold yet", converting(10, 0, 2, 5), std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<double> left = secondsLeft(c.view);
        ASSERT_EQ(left.has_value(), c.left.has_value()) << c.what;
        if (left) {
            EXPECT_NEAR(*left, *c.left, 1e-9) << c.what;
        }
    }
}

// The line at a console of any width: the fullest form that fits, what matters most kept.
TEST(ProgressLine, TellsHowFarHowFastAndHowLongStillInTheWidthThereIs) {
    ProgressView stuck = withDisk(converting(50, 100, 13, 5), 40, 10, 4);
    stuck.madeSince = 10;
    ProgressView stopping;
    stopping.stopping = true;
    ProgressView undoing = stopping;
    undoing.undoing = "removing VELMORAN.AUD";
    ProgressView unplanned = converting(12, 0, 3, 4);
    struct Case {
        ProgressView view;
        std::size_t width;
        const char* line;
    };
    const Case cases[] = {
        {converting(0, 100, 0, 0), 79, "Converting: 0.0 MB of 100.0 MB (0%)"},
        {withDisk(converting(50, 100, 10, 5), 50, 10, 5), 79, "Converting: 50.0 MB of 100.0 MB (50%), 5.0 MB/s, about 10 s left"},
        {withDisk(converting(50, 100, 10, 5), 50, 10, 5), 39, "Converting: 50%, about 10 s left"},
        {converting(1, 100, 1, 1), 79, "Converting: 1.0 MB of 100.0 MB (1%), 1.0 MB/s, about 1 min 39 s left"},
        {converting(1, 8000, 1, 1), 79, "Converting: 1.0 MB of 8000.0 MB (0%), 1.0 MB/s, about 2 h 13 min left"},
        // A foretelling that fell short never shows more than all of it.
        {converting(120, 100, 4, 30), 79, "Converting: 120.0 MB of 120.0 MB (100%), 30.0 MB/s"},
        {stuck, 0, "Converting: 50.0 MB of 100.0 MB (50%), 5.0 MB/s, waiting for the disk 3 s, about 12 s left"},
        {stuck, 79, "Converting: 50%, waiting for the disk 3 s, about 12 s left"},
        {stuck, 45, "Converting: 50%, waiting 3 s, about 12 s left"},
        {stuck, 39, "Converting: 50%, waiting 3 s"},
        {stuck, 19, "Converting: 50%"},
        {stuck, 9, "Convertin"},
        {unplanned, 79, "Converting: 12.0 MB, 4.0 MB/s"},
        {atStep(withDisk(converting(100, 100, 12, 10), 60, 10, 10), "Saving the new volume to disk", 9.5), 79,
         "Saving the new volume to disk... 2 s, about 2 s left"},
        {atStep(withDisk(converting(100, 100, 12, 10), 60, 10, 10), "Saving the new volume to disk", 9.5), 39,
         "Saving the new volume to disk... 2 s"},
        {atStep(withDisk(converting(100, 100, 12, 10), 60, 10, 10), "Saving the new volume to disk", 9.5), 33,
         "Saving the new volume to disk 2 s"},
        {atStep(converting(0, 0, 0.5, 0), "Reading the maps", 0), 39, "Reading the maps..."},
        {stopping, 39, "Stopping: putting every file back..."},
        {undoing, 39, "Stopping: removing VELMORAN.AUD..."},
        {undoing, 20, "Stopping..."},
    };
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.view, c.width), c.line) << c.width;
}

TEST(ProgressLine, ARecentRateFollowsADiskThatSpeedsUp) {
    RecentRate rate;
    EXPECT_EQ(rate.rate(), 0);
    // 1 MB a second for 40 s, then 4 MB a second for 10 s.
    for (int tenth = 0; tenth <= 400; ++tenth) rate.add(tenth / 10.0, static_cast<std::uint64_t>(tenth * 100'000));
    EXPECT_NEAR(rate.rate(), 1e6, 1);
    for (int tenth = 1; tenth <= 100; ++tenth) rate.add(40 + tenth / 10.0, static_cast<std::uint64_t>(40e6 + tenth * 400'000));
    // The last quarter of the run's 50 s: 10 s at 4 MB/s and 2.5 s at 1 MB/s.
    EXPECT_NEAR(rate.rate(), (40e6 + 2.5e6) / 12.5, 1e5);
}

// The disk's rate is that of its confirmations from the first on: on a medium whose writes go
// through as they are made (FUSE), the first sync comes only once a span is made, and counting
// from the start would take that making for the disk's slowness.
TEST(RunConsole, TheDisksRateCountsFromItsFirstConfirmation) {
    HandClock clock;
    std::ostringstream err;
    RunConsole console(err, testWords(), nullptr, RunConsole::Drawing::ByHand, clock.function());
    console.planned(200'000'000);
    // 20 MB a second made; 16 MB confirmed at 2.0 s, then 16 MB more each 0.8 s.
    for (int tenth = 1; tenth <= 40; ++tenth) {
        clock.advance(100);
        console.made(static_cast<std::uint64_t>(tenth) * 2'000'000);
        if (tenth >= 20 && (tenth - 20) % 8 == 0) console.onDisk(16'000'000 * static_cast<std::uint64_t>(1 + (tenth - 20) / 8));
        console.draw();
    }
    const std::string shown = err.str();
    const std::size_t last = shown.rfind("about ");
    ASSERT_NE(last, std::string::npos) << shown;
    // 120 MB still to make at 20 MB a second, and what the disk has not confirmed after it.
    const int left = std::stoi(shown.substr(last + 6));
    EXPECT_GE(left, 6) << shown.substr(shown.rfind('\r'));
    EXPECT_LE(left, 8) << shown.substr(shown.rfind('\r'));
}

TEST(RunConsole, DrawsAfterASecondAtMostFourTimesASecondCutToItsWidthAndErasesItself) {
    HandClock clock;
    std::ostringstream err;
    RunConsole console(err, testWords(40), nullptr, RunConsole::Drawing::ByHand, clock.function());
    console.planned(100'000'000);
    clock.advance(700);
    console.made(10'000'000);
    console.draw();
    EXPECT_EQ(err.str(), "") << "a run that ends within a second shows nothing";
    clock.advance(400);
    console.made(20'000'000);
    console.draw();
    const std::string first = err.str();
    EXPECT_EQ(first, "\rConverting: 20%, about 3 s left") << "what fits in 39 characters";
    EXPECT_LE(first.size(), 40U) << first;
    clock.advance(100);
    console.made(30'000'000);
    console.draw();
    EXPECT_EQ(err.str(), first) << "redrawn at most four times a second";
    console.made(100'000'000);
    console.onDisk(100'000'000);
    console.step("Writing the maps");
    console.draw();
    const std::string stepped = err.str().substr(first.size());
    // A step is drawn at once; the shorter line covers what the longer one left.
    EXPECT_EQ(stepped, "\rWriting the maps..." + std::string(first.size() - 1 - 19, ' ') + "\rWriting the maps...");
    clock.advance(1200);
    console.draw();
    EXPECT_EQ(err.str().substr(first.size() + stepped.size()), "\rWriting the maps... 1 s") << "the wait told";
    const std::size_t drawn = err.str().size();
    console.clear();
    EXPECT_EQ(err.str().substr(drawn), "\r" + std::string(23, ' ') + "\r");
    clock.advance(1000);
    console.draw();
    console.clear();
    EXPECT_EQ(err.str().size(), drawn + 25) << "nothing drawn or erased once the run is over";
}

TEST(RunConsole, AStopIsAcknowledgedAtOnceAndTheUndoShown) {
    HandClock clock;
    std::ostringstream err;
    StopFlag stop{0};
    RunConsole console(err, testWords(), &stop, RunConsole::Drawing::ByHand, clock.function());
    clock.advance(100);
    console.draw();
    EXPECT_EQ(err.str(), "");
    stop = SIGINT;
    console.draw();
    EXPECT_EQ(err.str(), "\rStopping: putting every file back...") << "even within the run's first second";
    console.undoing("removing VELMORAN.AUD");
    console.draw();
    EXPECT_NE(err.str().find("\rStopping: removing VELMORAN.AUD..."), std::string::npos) << err.str();
    console.stopped(true);
    EXPECT_EQ(err.str().substr(err.str().rfind('\r')), "\rStopped: every file is as it was.\n");
}

TEST(RunConsole, AFailureNamesItsFileTheHostsReasonAndTheInspector) {
    ResourceSetDirectories directories;
    directories.resdir = "\\data\\game\\";
    struct Case {
        Failure failure;
        const char* line;
    };
    const Case cases[] = {
        {Failure(ExitCode::CannotOpenAudioVolume).because("No such file or directory"),
         "/data/game/RESOURCE.AUD: No such file or directory. velmoran-inspect \"/data/game\" says what to do.\n"},
        {Failure(ExitCode::InvalidMapFile, "100.MAP").because("it is damaged or is not a map file"),
         "/data/game/100.MAP: it is damaged or is not a map file. velmoran-inspect \"/data/game\" says what to do.\n"},
        {Failure(ExitCode::CannotOpenTemporaryVolume, Wording::JournalDraftNameTaken),
         "/data/game/VELMORAN.TMP. velmoran-inspect \"/data/game\" says what to do.\n"},
        {Failure(ExitCode::NotEnoughMemory), "velmoran-inspect \"/data/game\" says what to do.\n"},
        {Failure(ExitCode::CommandLine), "man velmoran says how to use the converter.\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream err;
        RunConsole console(err, testWords());
        console.failed(c.failure, ResourceSetPaths(directories));
        EXPECT_EQ(err.str(), c.line);
    }
    std::ostringstream err;
    RunConsole console(err, testWords());
    directories.resdir = ".\\";
    console.failed(Failure(ExitCode::AlreadyConverted), ResourceSetPaths(directories));
    EXPECT_EQ(err.str(), "./RESOURCE.AUD. velmoran-inspect \".\" says what to do.\n");
}

// Every code a set can make the run end with: at a console its cause line names the file in the
// way and why, and the inspector foretells the code with what to do.
TEST(RunConsole, EveryFailureHasACauseAndTheInspectorARemedy) {
    struct Case {
        const char* what;
        int code;
        const char* file;  // the file the cause line names
        std::function<void(const TempDir&)> prepare;
    };
    const Case cases[] = {
        {"a backup already there", 3, "VELMORAN.BAK", [](const TempDir& d) { writeFile(d.file(kBackupName), {1}); }},
        {"another spelling of RESOURCE.AUD", 4, "resource.aud", [](const TempDir& d) { writeFile(d.file("resource.aud"), {1}); }},
        {"an embedded map that is not one", 5, "RESOURCE.000",
         [](const TempDir& d) { writeFile(d.file(kResourceVolumeName), Bytes(20000, 0x33)); }},
        {"a numbered map of the wrong type", 6, "7.MAP", [](const TempDir& d) { writeFile(d.file("7.MAP"), Bytes(20, 0x91)); }},
        {"an entry past the volume's end", 7, "RESOURCE.AUD",
         [](const TempDir& d) { writeFile(d.file("7.MAP"), numberedMap(7, {0x7FFFFFF0})); }},
        {"a map too large", 8, "7.MAP", [](const TempDir& d) { writeFile(d.file("7.MAP"), Bytes(9000, 0x90)); }},
        {"RESOURCE.AUD a directory", 10, "RESOURCE.AUD",
         [](const TempDir& d) {
             std::filesystem::remove(d.file(kAudioVolumeName));
             std::filesystem::create_directory(d.file(kAudioVolumeName));
         }},
        {"no RESOURCE.000", 11, "RESOURCE.000", [](const TempDir& d) { std::filesystem::remove(d.file(kResourceVolumeName)); }},
        {"VELMORAN.AUD a directory", 12, "VELMORAN.AUD",
         [](const TempDir& d) { std::filesystem::create_directory(d.file(kTemporaryVolumeName)); }},
        {"VELMORAN.TMP a directory", 12, "VELMORAN.TMP",
         [](const TempDir& d) { std::filesystem::create_directory(d.file(kJournalDraftName)); }},
        {"a damaged journal", 13, "VELMORAN.JNL", [](const TempDir& d) { writeFile(d.file(kJournalName), Bytes(40, 7)); }},
        {"a set converted already", 14, "RESOURCE.AUD", [](const TempDir& d) { convertInProcess({d.argument()}); }},
    };
    PosixFileSystem posix;
    for (const Case& c : cases) {
        TempDir set;
        writeSampleSet(set.path());
        c.prepare(set);
        const Inspection inspection = inspectResourceSet(posix, set.argument(), "", shownPath);
        std::ostringstream err;
        RunConsole console(err, testWords());
        std::ostringstream out;
        const int code = runConverter(posix, {set.argument()}, out, {.console = &console}).exitCode;
        EXPECT_EQ(code, c.code) << c.what << ": " << out.str();
        EXPECT_EQ(inspection.verdict.exitCode, c.code) << c.what;
        EXPECT_FALSE(inspection.verdict.advice.empty()) << c.what;
        const std::string cause = set.file(c.file) + ": ";
        EXPECT_EQ(err.str().rfind(cause, 0), 0u) << c.what << ": " << err.str();
        // A reason follows the file, then the inspector.
        EXPECT_GT(err.str().find(". velmoran-inspect"), cause.size() + 3) << c.what << ": " << err.str();
    }
}

// A host whose reads of the audio volume fail as a disk that cannot read a sector does.
class UnreadableVolume final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    File openReadOnly(std::string_view path) override {
        File file = ForwardingFileSystem::openReadOnly(path);
        if (endsWithIgnoringAsciiCase(path, "RESOURCE.AUD")) audio_ = file.handle();
        return file.isOpen() ? File(*this, file.release()) : File();
    }
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override {
        if (handle == audio_) return std::nullopt;
        return ForwardingFileSystem::readAt(handle, offset, buffer, n);
    }
    std::string failureReason() override { return "Input/output error"; }

private:
    int audio_ = kNoHandle;
};

// A host whose first sync of the new volume takes a while, as a slow disk's does.
class SlowFirstSync final : public ForwardingFileSystem {
public:
    using ForwardingFileSystem::ForwardingFileSystem;
    File createExclusive(std::string_view path) override {
        File file = ForwardingFileSystem::createExclusive(path);
        if (endsWithIgnoringAsciiCase(path, kTemporaryVolumeName)) newVolume_ = file.handle();
        return file.isOpen() ? File(*this, file.release()) : File();
    }
    bool sync(int handle) override {
        if (handle == newVolume_ && !slowed_.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(2300));
        return ForwardingFileSystem::sync(handle);
    }

private:
    int newVolume_ = kNoHandle;
    std::atomic<bool> slowed_{false};
};

// Every line drawn between carriage returns and line ends.
std::vector<std::string> drawnLines(const std::string& shown) {
    std::vector<std::string> lines;
    std::string line;
    for (const char c : shown) {
        if (c == '\r' || c == '\n') {
            lines.push_back(std::exchange(line, {}));
        } else {
            line += c;
        }
    }
    lines.push_back(line);
    return lines;
}

TEST(RunConsole, AnInProcessRunIsFollowedToItsEndAndAReadErrorIsNamedAsSuch) {
    TempDir set;
    writeLargeSet(set.path());
    PosixFileSystem posix;
    SlowFirstSync slow(posix);
    // Past the quiet first second from the start.
    std::atomic<bool> started{false};
    const RunConsole::Clock clock = [&started] {
        return Clock::now() + (started.exchange(true) ? std::chrono::seconds(2) : std::chrono::seconds(0));
    };
    std::ostringstream err;
    std::ostringstream out;
    {
        RunConsole console(err, testWords(40), nullptr, RunConsole::Drawing::ByItsThread, clock);
        ASSERT_EQ(runConverter(slow, {set.argument()}, out, {.console = &console}).exitCode, 0);
    }
    EXPECT_EQ(out.str(), "");
    const std::string shown = err.str();
    // Drawn by its own thread while the run's is held in the sync, each second.
    EXPECT_NE(shown.find("\rSaving the new volume to disk... 1 s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("\rSaving the new volume to disk... 2 s"), std::string::npos) << shown;
    for (const std::string& line : drawnLines(shown)) EXPECT_LE(line.size(), 39U) << line;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "a run that converts leaves no line behind";
    EXPECT_EQ(shown.substr(shown.rfind('\r', shown.size() - 2)).find_first_not_of(" \r"), std::string::npos);

    TempDir unreadable;
    writeSampleSet(unreadable.path());
    UnreadableVolume failing(posix);
    std::ostringstream failedErr;
    RunConsole failedConsole(failedErr, testWords(), nullptr, RunConsole::Drawing::ByHand);
    std::ostringstream failedOut;
    EXPECT_EQ(runConverter(failing, {unreadable.argument()}, failedOut, {.console = &failedConsole}).exitCode, 7);
    EXPECT_EQ(failedOut.str(), "Invalid audio in RESOURCE.AUD.\n");
    EXPECT_EQ(failedErr.str(), unreadable.file(kAudioVolumeName) +
                                   ": the disk could not be read (Input/output error). velmoran-inspect \"" +
                                   unreadable.path() + "\" says what to do.\n");

    StopFlag stop{SIGINT};
    std::ostringstream stoppedErr;
    RunConsole stoppedConsole(stoppedErr, testWords(), nullptr, RunConsole::Drawing::ByHand);
    const Bytes before = readFile(set.file(kAudioVolumeName));
    EXPECT_EQ(runConverter(posix, {set.argument()}, out, {&stop, &stoppedConsole}).exitCode, 130);
    EXPECT_EQ(stoppedErr.str(), "Stopped: every file is as it was.\n");
    EXPECT_EQ(readFile(set.file(kAudioVolumeName)), before);
}

// The converter binary with its standard error on a pseudo-terminal of the width given and its
// standard output on a pipe, as a person's terminal in a shell that keeps the output apart.
// strace may slow it (reads, so that it lasts long enough to show its progress, or a sync); a
// stop may come from the terminal's interrupt key, or to the converter alone, which leaves
// strace holding it in the syscall it slows.
struct TerminalOptions {
    unsigned short columns = 80;
    std::vector<std::string> slowedBy;  // strace's options
    int interruptAfterMilliseconds = 0;
    int stopConverterAfterMilliseconds = 0;
};

struct TerminalRun {
    int exitCode = -1;
    std::string output;
    std::string terminal;
    // From the stop to the first "Stopping" shown, in seconds.
    std::optional<double> stopShownAfter;
};

// The converter strace started, once it runs the converter: strace's first child may be one it
// forks to test the kernel's tracing, gone at once, and a child runs strace until its exec.
pid_t tracedChild(pid_t tracer) {
    const std::filesystem::path converter = std::filesystem::canonical(VELMORAN_BINARY);
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children");
        for (pid_t child = 0; children >> child;) {
            std::error_code unreadable;
            if (std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", unreadable) == converter) return child;
        }
        ::usleep(10000);
    }
    throw std::runtime_error("strace started no converter");
}

TerminalRun runAtTerminal(const std::vector<std::string>& arguments, const TerminalOptions& options = {}) {
    int outPipe[2];
    if (::pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    int terminal = -1;
    struct winsize size {};
    size.ws_row = 24;
    size.ws_col = options.columns;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, &size);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        std::vector<std::string> words;
        if (!options.slowedBy.empty()) {
            // A leak check cannot run under a tracer.
            const char* asan = std::getenv("ASAN_OPTIONS");
            ::setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
            words = {"strace", "-f", "-o", "/dev/null"};
            words.insert(words.end(), options.slowedBy.begin(), options.slowedBy.end());
        }
        words.push_back(VELMORAN_BINARY);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    TerminalRun run;
    const auto started = Clock::now();
    std::optional<Clock::time_point> stoppedAt;
    const int stopAfter = std::max(options.interruptAfterMilliseconds, options.stopConverterAfterMilliseconds);
    const pid_t converter = options.stopConverterAfterMilliseconds > 0 ? tracedChild(child) : child;
    char buffer[4096];
    for (;;) {
        if (stopAfter > 0 && !stoppedAt && Clock::now() - started >= std::chrono::milliseconds(stopAfter)) {
            stoppedAt = Clock::now();
            if (options.interruptAfterMilliseconds > 0) {
                // The terminal's interrupt key reaches the whole foreground group, strace's child too.
                const char interrupt = 3;
                if (::write(terminal, &interrupt, 1) != 1) throw std::runtime_error("write to the terminal failed");
            } else {
                ::kill(converter, SIGINT);
            }
        }
        pollfd ready{terminal, POLLIN, 0};
        if (::poll(&ready, 1, 10) == 0) continue;
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0) break;
        run.terminal.append(buffer, static_cast<std::size_t>(got));
        if (stoppedAt && !run.stopShownAfter && run.terminal.find("Stopping") != std::string::npos) {
            run.stopShownAfter = std::chrono::duration<double>(Clock::now() - *stoppedAt).count();
        }
    }
    for (ssize_t got; (got = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(got));
    ::close(outPipe[0]);
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool straceRuns() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

const std::vector<std::string> kSlowReads = {"-e", "trace=pread64", "-e", "inject=pread64:delay_exit=150000"};
// The new volume's sync is the run's first, and held for 2.5 s.
const std::vector<std::string> kSlowFirstSync = {"-e", "trace=fsync", "-e", "inject=fsync:delay_exit=2500000:when=1"};

// Nothing of the line is left once the outcome is told.
void expectErased(const std::string& terminal) {
    EXPECT_EQ(terminal.substr(terminal.rfind('\r', terminal.size() - 2)).find_first_not_of(" \r"), std::string::npos)
        << "erased before the outcome: " << terminal;
}

TEST(RunConsole, AtATerminalTheBinaryShowsProgressCausesAndStops) {
    TempDir missing;
    const TerminalRun failed = runAtTerminal({missing.argument()});
    EXPECT_EQ(failed.exitCode, 10);
    EXPECT_EQ(failed.output, "Can not open RESOURCE.AUD.\n");
    EXPECT_EQ(failed.terminal, missing.file(kAudioVolumeName) + ": No such file or directory. velmoran-inspect \"" +
                                   missing.path() + "\" says what to do.\r\n");

    const TerminalRun help = runAtTerminal({"--help"});
    EXPECT_EQ(help.exitCode, 1);
    EXPECT_EQ(help.output, kUsageText);
    EXPECT_EQ(help.terminal, "man velmoran says how to use the converter.\r\n");

    if (!straceRuns()) GTEST_SKIP() << "strace cannot slow the run here";
    TempDir set;
    writeLargeSet(set.path());
    const TerminalRun slow = runAtTerminal({set.argument()}, {.slowedBy = kSlowReads});
    EXPECT_EQ(slow.exitCode, 0);
    EXPECT_EQ(slow.output, "");
    EXPECT_NE(slow.terminal.find("\rConverting: "), std::string::npos) << slow.terminal;
    expectErased(slow.terminal);

    TempDir stopped;
    writeLargeSet(stopped.path());
    const auto before = snapshot(stopped.path());
    const TerminalRun interrupted = runAtTerminal({stopped.argument()}, {.slowedBy = kSlowReads, .interruptAfterMilliseconds = 1500});
    EXPECT_EQ(interrupted.exitCode, 130);
    EXPECT_EQ(interrupted.output, "");
    EXPECT_NE(interrupted.terminal.find("Stopped: every file is as it was.\r\n"), std::string::npos)
        << interrupted.terminal;
    EXPECT_EQ(snapshot(stopped.path()), before);
}

// A run held in a sync at terminals of 40 and 80 columns: the step and its wait each second,
// no line as wide as the terminal, nothing left; a stop is told while the sync still holds the run.
TEST(RunConsole, AtATerminalASlowSyncIsShownEachSecondInTheWidthAndAStopAtOnce) {
    if (!straceRuns()) GTEST_SKIP() << "strace cannot slow the run here";
    for (const unsigned short columns : {40, 80}) {
        TempDir set;
        writeSampleSet(set.path());
        const TerminalRun run = runAtTerminal({set.argument()}, {.columns = columns, .slowedBy = kSlowFirstSync});
        EXPECT_EQ(run.exitCode, 0) << run.terminal;
        EXPECT_EQ(run.output, "");
        for (const char* wait : {"... 1 s", "... 2 s"}) {
            EXPECT_NE(run.terminal.find(std::string("\rSaving the new volume to disk") + wait), std::string::npos)
                << columns << ": " << run.terminal;
        }
        for (const std::string& line : drawnLines(run.terminal)) EXPECT_LT(line.size(), columns) << line;
        expectErased(run.terminal);
    }
    TempDir set;
    writeSampleSet(set.path());
    const auto before = snapshot(set.path());
    const TerminalRun stopped = runAtTerminal({set.argument()}, {.slowedBy = kSlowFirstSync, .stopConverterAfterMilliseconds = 1200});
    EXPECT_EQ(stopped.exitCode, 130) << stopped.terminal;
    ASSERT_TRUE(stopped.stopShownAfter.has_value()) << stopped.terminal;
    // The sync holds the run's thread 1.3 s more; the line's own thread tells the stop meanwhile.
    EXPECT_LT(*stopped.stopShownAfter, 1.0);
    EXPECT_NE(stopped.terminal.find("\rStopping: putting every file back..."), std::string::npos) << stopped.terminal;
    EXPECT_NE(stopped.terminal.find("Stopped: every file is as it was.\r\n"), std::string::npos) << stopped.terminal;
    EXPECT_EQ(snapshot(set.path()), before);
}

}  // namespace
}  // namespace velmoran
