// What a person at a console sees besides the one message: the progress line, the cause of a
// failure and the outcome of a stop, in process and through a pseudo-terminal.
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <filesystem>
#include <sstream>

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

ConsoleWords testWords() { return {&shownPath, "velmoran-inspect", "man velmoran"}; }

// A clock the test moves on by hand.
struct HandClock {
    Clock::time_point now{};
    RunConsole::Clock function() {
        return [this] { return now; };
    }
    void advance(int milliseconds) { now += std::chrono::milliseconds(milliseconds); }
};

TEST(ProgressLine, TellsHowFarHowFastAndHowLongStill) {
    struct Case {
        std::uint64_t made, total;
        double seconds;
        const char* line;
    };
    const Case cases[] = {
        {0, 100'000'000, 0, "Converting: 0.0 MB of 100.0 MB (0%)"},
        {50'000'000, 100'000'000, 10, "Converting: 50.0 MB of 100.0 MB (50%), 5.0 MB/s, about 10 s left"},
        {1'000'000, 100'000'000, 1, "Converting: 1.0 MB of 100.0 MB (1%), 1.0 MB/s, about 1 min 39 s left"},
        {1'000'000, 8'000'000'000, 1, "Converting: 1.0 MB of 8000.0 MB (0%), 1.0 MB/s, about 2 h 13 min left"},
        // A foretelling that fell short never shows more than all of it.
        {120'000'000, 100'000'000, 4, "Converting: 120.0 MB of 120.0 MB (100%), 30.0 MB/s, about 0 s left"},
    };
    for (const Case& c : cases) EXPECT_EQ(progressLine(c.made, c.total, c.seconds), c.line);
}

TEST(RunConsole, DrawsAfterASecondAtMostFourTimesASecondInPlaceAndErasesItself) {
    HandClock clock;
    std::ostringstream err;
    RunConsole console(err, testWords(), clock.function());
    int foretold = 0;
    console.foretellWith([&foretold] {
        ++foretold;
        return 100'000'000;
    });
    clock.advance(900);
    console.made(10'000'000);
    EXPECT_EQ(err.str(), "") << "a run that ends within a second shows nothing";
    EXPECT_EQ(foretold, 0) << "nor pays for the foretelling";
    clock.advance(200);
    console.made(20'000'000);
    const std::string first = err.str();
    EXPECT_EQ(first.rfind("\rConverting: 20.0 MB of 100.0 MB (20%)", 0), 0U) << first;
    clock.advance(100);
    console.made(30'000'000);
    EXPECT_EQ(err.str(), first) << "redrawn at most four times a second";
    EXPECT_EQ(foretold, 1);
    clock.advance(200);
    console.step("Writing the maps");
    const std::string longer = err.str().substr(first.size());
    // The shorter line covers what the longer one left.
    EXPECT_EQ(longer, "\rWriting the maps..." + std::string(first.size() - 1 - 19, ' ') + "\rWriting the maps...");
    console.clear();
    EXPECT_EQ(err.str().substr(first.size() + longer.size()), "\r" + std::string(19, ' ') + "\r");
    console.clear();
    EXPECT_EQ(err.str().back(), '\r') << "nothing more to erase";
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
        const int code = runConverter(posix, {set.argument()}, out, nullptr, &console).exitCode;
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

TEST(RunConsole, AnInProcessRunIsFollowedToItsEndAndAReadErrorIsNamedAsSuch) {
    TempDir set;
    writeLargeSet(set.path());
    PosixFileSystem posix;
    HandClock clock;
    std::ostringstream err;
    RunConsole console(err, testWords(), [&clock] {
        clock.advance(1000);
        return clock.now;
    });
    std::ostringstream out;
    ASSERT_EQ(runConverter(posix, {set.argument()}, out, nullptr, &console).exitCode, 0);
    EXPECT_EQ(out.str(), "");
    const std::string shown = err.str();
    EXPECT_NE(shown.find("Converting: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Putting the new volume in place..."), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "a run that converts leaves no line behind";
    EXPECT_EQ(shown.substr(shown.rfind('\r', shown.size() - 2)).find_first_not_of(" \r"), std::string::npos);

    TempDir unreadable;
    writeSampleSet(unreadable.path());
    UnreadableVolume failing(posix);
    std::ostringstream failedErr;
    RunConsole failedConsole(failedErr, testWords());
    std::ostringstream failedOut;
    EXPECT_EQ(runConverter(failing, {unreadable.argument()}, failedOut, nullptr, &failedConsole).exitCode, 7);
    EXPECT_EQ(failedOut.str(), "Invalid audio in RESOURCE.AUD.\n");
    EXPECT_EQ(failedErr.str(), unreadable.file(kAudioVolumeName) +
                                   ": the disk could not be read (Input/output error). velmoran-inspect \"" +
                                   unreadable.path() + "\" says what to do.\n");

    StopFlag stop{SIGINT};
    std::ostringstream stoppedErr;
    RunConsole stoppedConsole(stoppedErr, testWords());
    const Bytes before = readFile(set.file(kAudioVolumeName));
    EXPECT_EQ(runConverter(posix, {set.argument()}, out, &stop, &stoppedConsole).exitCode, 130);
    EXPECT_EQ(stoppedErr.str(), "Stopped: every file is as it was.\n");
    EXPECT_EQ(readFile(set.file(kAudioVolumeName)), before);
}

// The converter binary with its standard error on a pseudo-terminal and its standard output
// on a pipe, as a person's terminal in a shell that keeps the output apart; reads are slowed
// by strace where slow is given, so that the run lasts long enough to show its progress.
struct TerminalRun {
    int exitCode = -1;
    std::string output;
    std::string terminal;
};

TerminalRun runAtTerminal(const std::vector<std::string>& arguments, bool slow, int signalAfterMilliseconds = 0) {
    int outPipe[2];
    if (::pipe(outPipe) != 0) throw std::runtime_error("pipe failed");
    int terminal = -1;
    const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        std::vector<std::string> words;
        // A leak check cannot run under a tracer.
        if (slow) {
            const char* options = std::getenv("ASAN_OPTIONS");
            ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":detect_leaks=0").c_str(), 1);
        }
        if (slow) words = {"strace", "-f", "-o", "/dev/null", "-e", "trace=pread64", "-e", "inject=pread64:delay_exit=150000"};
        words.push_back(VELMORAN_BINARY);
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    if (signalAfterMilliseconds > 0) {
        ::usleep(static_cast<useconds_t>(signalAfterMilliseconds) * 1000);
        // The terminal's interrupt key reaches the whole foreground group, strace's child too.
        const char interrupt = 3;
        if (::write(terminal, &interrupt, 1) != 1) throw std::runtime_error("write to the terminal failed");
    }
    TerminalRun run;
    char buffer[4096];
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) run.terminal.append(buffer, static_cast<std::size_t>(got));
    for (ssize_t got; (got = ::read(outPipe[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(got));
    ::close(outPipe[0]);
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

bool straceRuns() { return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0; }

TEST(RunConsole, AtATerminalTheBinaryShowsProgressCausesAndStops) {
    TempDir missing;
    const TerminalRun failed = runAtTerminal({missing.argument()}, false);
    EXPECT_EQ(failed.exitCode, 10);
    EXPECT_EQ(failed.output, "Can not open RESOURCE.AUD.\n");
    EXPECT_EQ(failed.terminal, missing.file(kAudioVolumeName) + ": No such file or directory. velmoran-inspect \"" +
                                   missing.path() + "\" says what to do.\r\n");

    const TerminalRun help = runAtTerminal({"--help"}, false);
    EXPECT_EQ(help.exitCode, 1);
    EXPECT_EQ(help.output, kUsageText);
    EXPECT_EQ(help.terminal, "man velmoran says how to use the converter.\r\n");

    if (!straceRuns()) GTEST_SKIP() << "strace cannot slow the run here";
    TempDir set;
    writeLargeSet(set.path());
    const TerminalRun slow = runAtTerminal({set.argument()}, true);
    EXPECT_EQ(slow.exitCode, 0);
    EXPECT_EQ(slow.output, "");
    EXPECT_NE(slow.terminal.find("\rConverting: "), std::string::npos) << slow.terminal;
    EXPECT_EQ(slow.terminal.substr(slow.terminal.rfind('\r', slow.terminal.size() - 2)).find_first_not_of(" \r"),
              std::string::npos)
        << "erased before the outcome: " << slow.terminal;

    TempDir stopped;
    writeLargeSet(stopped.path());
    const auto before = snapshot(stopped.path());
    const TerminalRun interrupted = runAtTerminal({stopped.argument()}, true, 1500);
    EXPECT_EQ(interrupted.exitCode, 130);
    EXPECT_EQ(interrupted.output, "");
    EXPECT_NE(interrupted.terminal.find("Stopped: every file is as it was.\r\n"), std::string::npos)
        << interrupted.terminal;
    EXPECT_EQ(snapshot(stopped.path()), before);
}

}  // namespace
}  // namespace velmoran
