#include "driver/run_console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "commit/commit.h"
#include "commit/journal.h"
#include "maps/map_layout.h"

namespace velmoran {

namespace {

// Nothing is drawn for a run that ends within this; after it, a redraw at most this often.
constexpr std::chrono::milliseconds kQuietStart{1000};
constexpr std::chrono::milliseconds kRedrawEvery{250};

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

std::string duration(double seconds) {
    const auto whole = static_cast<std::uint64_t>(std::ceil(seconds));
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// A directory as its user would type it to the inspector: without a trailing separator,
// unless it is a root.
std::string shownDirectory(const ConsoleWords& words, std::string_view directory) {
    std::string shown = words.shownPath(directory);
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\') && shown[shown.size() - 2] != ':') {
        shown.pop_back();
    }
    return shown.empty() ? "." : shown;
}

}  // namespace

std::string progressLine(std::uint64_t made, std::uint64_t total, double seconds) {
    // A foretelling may fall short of what the run makes.
    total = std::max(total, made);
    const unsigned percent = total == 0 ? 100 : static_cast<unsigned>(made * 100 / total);
    std::string line = "Converting: " + megabytes(made) + " of " + megabytes(total) + " (" + std::to_string(percent) + "%)";
    if (seconds > 0 && made > 0) {
        const double rate = static_cast<double>(made) / seconds;
        line += ", " + megabytes(static_cast<std::uint64_t>(rate)) + "/s, about " +
                duration(static_cast<double>(total - made) / rate) + " left";
    }
    return line;
}

std::string failedFile(const Failure& failure, const ResourceSetPaths& paths) {
    if (!failure.file().empty()) return failure.file();
    switch (failure.code()) {
    case ExitCode::DiskFull:
    case ExitCode::CannotRenameTemporaryVolume:
        return paths.temporaryVolume;
    case ExitCode::CannotOpenTemporaryVolume:
        return failure.wording() == Wording::JournalDraftNameTaken ? paths.journalDraft : paths.temporaryVolume;
    case ExitCode::CannotDeleteAudioVolume:
        return paths.inResdir(kAudioVolumeName);
    case ExitCode::InvalidEmbeddedMap:
    case ExitCode::CannotOpenResourceVolume:
        return paths.resourceVolume;
    case ExitCode::InvalidMapFile:
    case ExitCode::MapFileTooLarge:
        // A listing that failed is about the directory.
        return failure.name() == kMapFilePattern ? paths.resdir : paths.inResdir(failure.name());
    case ExitCode::InvalidAudio:
    case ExitCode::CannotOpenAudioVolume:
    case ExitCode::AlreadyConverted:
        return paths.audioVolume;
    case ExitCode::CannotRecover:
        return paths.journal;
    case ExitCode::WriteNotReadBack:
        return paths.inResdir(failure.name());
    case ExitCode::Success:
    case ExitCode::CommandLine:
    case ExitCode::NotEnoughMemory:
        break;
    }
    return {};
}

RunConsole::RunConsole(std::ostream& out, ConsoleWords words, Clock clock)
    : out_(out), words_(std::move(words)), clock_(std::move(clock)), start_(clock_()), lastDrawn_(start_) {}

void RunConsole::foretellWith(std::function<std::uint64_t()> foretell) {
    foretell_ = std::move(foretell);
    total_.reset();
}

double RunConsole::secondsSinceStart() const {
    return std::chrono::duration<double>(clock_() - start_).count();
}

void RunConsole::made(std::uint64_t bytes) {
    const auto now = clock_();
    if (now - start_ < kQuietStart || (drawnLength_ > 0 && now - lastDrawn_ < kRedrawEvery)) return;
    if (!total_) total_ = foretell_ ? foretell_() : 0;
    lastDrawn_ = clock_();
    draw(progressLine(bytes, *total_, secondsSinceStart()));
}

void RunConsole::step(std::string_view what) {
    if (clock_() - start_ < kQuietStart) return;
    draw(std::string(what) + "...");
}

void RunConsole::draw(const std::string& line) {
    // Redrawn in place: what the longer line before left is covered with blanks.
    out_ << '\r' << line;
    if (line.size() < drawnLength_) out_ << std::string(drawnLength_ - line.size(), ' ') << '\r' << line;
    out_ << std::flush;
    drawnLength_ = std::max<std::size_t>(line.size(), 1);
}

void RunConsole::clear() {
    if (drawnLength_ == 0) return;
    out_ << '\r' << std::string(drawnLength_, ' ') << '\r' << std::flush;
    drawnLength_ = 0;
}

void RunConsole::failed(const Failure& failure, const ResourceSetPaths& paths) {
    clear();
    if (failure.code() == ExitCode::CommandLine) {
        out_ << words_.guide << " says how to use the converter.\n" << std::flush;
        return;
    }
    std::string line;
    const std::string file = failedFile(failure, paths);
    if (!file.empty()) line = words_.shownPath(file);
    if (!failure.reason().empty()) line += (line.empty() ? "" : ": ") + failure.reason();
    if (!line.empty()) line += ". ";
    line += words_.inspectorCommand + " \"" + shownDirectory(words_, paths.resdir) + "\" says what to do.";
    out_ << line << '\n' << std::flush;
}

void RunConsole::stopped(bool filesAsTheyWere) {
    clear();
    out_ << (filesAsTheyWere ? "Stopped: every file is as it was.\n"
                             : "Stopped before every file was put back: run the converter again to finish.\n")
         << std::flush;
}

}  // namespace velmoran
