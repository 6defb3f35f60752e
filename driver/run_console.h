#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "common/progress.h"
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
};

// The progress line: bytes of the new volume made out of the total foretold, the percentage,
// the rate and the time still to go, from the seconds the conversion has taken so far.
std::string progressLine(std::uint64_t made, std::uint64_t total, double seconds);

// The file a failure is about, in the converter's form; empty where it is about no one file.
std::string failedFile(const Failure& failure, const ResourceSetPaths& paths);

// What a person at an interactive console is told besides the run's one message: how far the
// run has come, why it failed and where to look next, that a stop left the files as they were.
// It writes to its own stream only (standard error), so that standard output carries exactly
// the message; a run watched by nobody has none.
class RunConsole final : public ProgressMeter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    RunConsole(std::ostream& out, ConsoleWords words, Clock clock = &std::chrono::steady_clock::now);

    // How the new volume's size is foretold, from which the conversion's progress is told: asked
    // only once the line is first drawn, so that a run that ends within a second pays nothing.
    void foretellWith(std::function<std::uint64_t()> foretell);
    void made(std::uint64_t bytes) override;
    void step(std::string_view what) override;
    // Erases the progress line, if one is drawn, before the outcome is told.
    void clear();
    // After the failure's message: the file, the host's reason and where to look next.
    void failed(const Failure& failure, const ResourceSetPaths& paths);
    // After a stop request: whether every file is as it was before the run.
    void stopped(bool filesAsTheyWere);

private:
    void draw(const std::string& line);
    double secondsSinceStart() const;

    std::ostream& out_;
    ConsoleWords words_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
    std::function<std::uint64_t()> foretell_;
    std::optional<std::uint64_t> total_;
    std::size_t drawnLength_ = 0;
};

}  // namespace velmoran
