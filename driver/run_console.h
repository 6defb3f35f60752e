#pragma once

#include <atomic>
#include <deque>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "common/failure.h"
#include "common/progress.h"
#include "common/stop_signal.h"
#include "common/thread_safety.h"
#include "commit/resource_set_paths.h"

namespace velmoran {

// What only the host knows of how a person reaches the programs.
struct ConsoleWords {
    // A path in the converter's form as a user of this host writes it.
    std::function<std::string(std::string_view)> shownPath;
    // The inspector as a user of this host types it.
    std::string inspectorCommand = "velmoran-inspect";
    // Where the command line and the exit codes are explained.
    std::string guide = "man velmoran";
    // The console's width in characters now, or 0 where it cannot tell.
    std::function<std::size_t()> width;
};

// How far a run has come at one instant, the times in seconds since its conversion began and
// the rates in bytes a second, as lately measured (0 until they are).
struct ProgressView {
    std::uint64_t total = 0;  // the new volume's size foretold; 0 until it is
    std::uint64_t made = 0;
    std::uint64_t onDisk = 0;
    std::uint64_t readBack = 0;  // what the commit reads of the new volume once it is on the disk
    double now = 0;
    double madeSince = 0;    // when made last grew
    double lastOnDisk = 0;   // when the disk last confirmed bytes
    double makeRate = 0;
    double diskRate = 0;
    std::string step;        // a step of the run besides converting; empty while converting
    double stepSince = 0;
    bool stopping = false;
    std::string undoing;     // the undo's step, while stopping
};

// The seconds the run still takes: the bytes still to make at the rate they are made, or the
// bytes still to reach the disk and those the commit reads back at the rate the disk takes
// them, whichever ends later. None where nothing tells yet.
std::optional<double> secondsLeft(const ProgressView& view);

// A rate measured over the last part of a run: the last quarter of it, at least a few seconds
// and at most a minute, so that a disk that speeds up or slows down is soon followed.
class RecentRate {
public:
    void add(double seconds, std::uint64_t count);
    // Bytes a second over the window up to the latest count added; 0 until two are apart.
    double rate() const;

private:
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

// The line a person watching is shown, at most width characters long (0: no limit).
std::string progressLine(const ProgressView& view, std::size_t width);

// The file a failure is about, in the converter's form; empty where it is about no one file.
std::string failedFile(const Failure& failure, const ResourceSetPaths& paths);

// What a person at an interactive console is told besides the run's one message: how far the
// run has come, why it failed and where to look next, that a stop left the files as they were.
// It writes to its own stream only (standard error), so that standard output carries exactly
// the message; a run watched by nobody has none. The line is drawn by a thread of its own,
// which does none of the run's work, so that a sync or a read that blocks the run never
// freezes it; it acknowledges a stop as soon as it is asked.
class RunConsole final : public ProgressMeter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    enum class Drawing { ByItsThread, ByHand };

    RunConsole(std::ostream& out, ConsoleWords words, const StopFlag* stop = nullptr,
               Drawing drawing = Drawing::ByItsThread, Clock clock = &std::chrono::steady_clock::now);
    ~RunConsole() override;
    RunConsole(const RunConsole&) = delete;
    RunConsole& operator=(const RunConsole&) = delete;

    // The conversion begins, the new volume's size foretold (0: it cannot be).
    void planned(std::uint64_t bytes) override;
    void made(std::uint64_t bytes) override;
    void onDisk(std::uint64_t bytes) override;
    void step(std::string_view what) override;
    void undoing(std::string_view what) override;
    // Draws the line if it is due; its thread calls it ten times a second.
    void draw() EXCLUDES(mutex_, writing_);
    // Erases the line and draws it no more, before the outcome is told.
    void clear() EXCLUDES(writing_);
    // After the failure's message: the file, the host's reason and where to look next.
    void failed(const Failure& failure, const ResourceSetPaths& paths);
    // After a stop request: whether every file is as it was before the run.
    void stopped(bool filesAsTheyWere);

private:
    double secondsSince(std::chrono::steady_clock::time_point then) const;
    // The conversion begins, or begins again to a plan made again.
    void conversionBegins() EXCLUDES(mutex_);
    void put(const std::string& line) REQUIRES(writing_);
    void drawEveryTenth() EXCLUDES(writing_);

    std::ostream& out_;
    ConsoleWords words_;
    const StopFlag* stop_;
    Clock clock_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<std::uint64_t> total_{0};
    std::atomic<std::uint64_t> made_{0};
    Mutex mutex_;
    ProgressView view_ GUARDED_BY(mutex_);
    RecentRate makeRate_ GUARDED_BY(mutex_);
    RecentRate diskRate_ GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point began_ GUARDED_BY(mutex_);
    bool begun_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point lastDrawn_ GUARDED_BY(mutex_);
    bool changed_ GUARDED_BY(mutex_) = false;
    bool drawnOnce_ GUARDED_BY(mutex_) = false;
    // The line on the console, and whether it is over.
    Mutex writing_;
    bool over_ GUARDED_BY(writing_) = false;
    std::size_t drawnLength_ GUARDED_BY(writing_) = 0;
    ConditionVariable ending_;
    std::thread drawing_;
};

}  // namespace velmoran
