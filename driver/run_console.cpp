#include "driver/run_console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "commit/commit.h"
#include "commit/journal.h"
#include "files/volume_check.h"
#include "maps/map_layout.h"

namespace velmoran {

namespace {



// Nothing is drawn for a run that ends within this, but a stop; after it, the line is redrawn
// this often, and at once when the run's step changes.
constexpr std::chrono::milliseconds kQuietStart{1000};
constexpr std::chrono::milliseconds kRedrawEvery{250};
// How often the drawing thread looks: a stop is acknowledged within this.
constexpr std::chrono::milliseconds kLookEvery{100};
// The width assumed of a console that does not tell its own.
constexpr std::size_t kUsualWidth = 80;
// A wait shorter than this is not worth telling.
constexpr double kWaitTold = 1.0;

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// Seconds to the nearest, at least one: rounded up, a short run's estimate would be up to a
// second late at every look.
std::string duration(double seconds) {
    const auto whole = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0))));
    if (whole < 60) return std::to_string(whole) + " s";
    if (whole < 3600) return std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s";
    return std::to_string(whole / 3600) + " h " + std::to_string(whole % 3600 / 60) + " min";
}

// A wait so far, in whole seconds passed.
std::string waited(double seconds) { return std::to_string(static_cast<std::uint64_t>(std::max(seconds, 0.0))) + " s"; }

// A directory as its user would type it to the inspector: without a trailing separator,
// unless it is a root.
std::string shownDirectory(const ConsoleWords& words, std::string_view directory) {
    std::string shown = words.shownPath(directory);
    while (shown.size() > 1 && (shown.back() == '/' || shown.back() == '\\') && shown[shown.size() - 2] != ':') {
        shown.pop_back();
    }
    return shown.empty() ? "." : shown;
}

// The fullest of the forms, fullest first, that fits the width; the last one cut where none does.
std::string fitted(const std::vector<std::string>& forms, std::size_t width) {
    for (const std::string& form : forms) {
        if (width == 0 || form.size() <= width) return form;
    }
    return forms.back().substr(0, width);
}

}  // namespace

std::optional<double> secondsLeft(const ProgressView& view) {
    if (view.total == 0 || view.made == 0 || view.makeRate <= 0) return std::nullopt;
    const double total = static_cast<double>(std::max(view.total, view.made));
    const double made = static_cast<double>(view.made);
    const double readBack = static_cast<double>(view.readBack);
    double left = view.step.empty() ? (total - made) / view.makeRate : 0;
    // Until the disk has confirmed twice, it is taken to keep up with the making.
    const bool diskKnown = view.onDisk > 0 && view.diskRate > 0;
    const double diskRate = diskKnown ? view.diskRate : view.makeRate;
    if (view.onDisk < view.total) {
        const double confirmed = static_cast<double>(diskKnown ? std::min(view.onDisk, view.made) : view.made);
        const double sinceConfirmed = diskKnown ? view.now - view.lastOnDisk : 0;
        left = std::max(left, (total - confirmed + readBack) / diskRate - sinceConfirmed);
    } else if (view.step == kReadingBackStep) {
        // Once the new volume is on the disk, what is left is its read back, then steps that
        // take little.
        left = readBack / diskRate - (view.now - view.stepSince);
    }
    return std::max(left, 0.0);
}

void RecentRate::add(double seconds, std::uint64_t count) {
    samples_.emplace_back(seconds, count);
    const double window = std::clamp(seconds / 4, 3.0, 60.0);
    // The oldest sample kept is the last one at least a window old.
    while (samples_.size() > 2 && samples_[1].first <= seconds - window) samples_.pop_front();
}

double RecentRate::rate() const {
    if (samples_.size() < 2) return 0;
    const double seconds = samples_.back().first - samples_.front().first;
    if (seconds <= 0) return 0;
    return static_cast<double>(samples_.back().second - samples_.front().second) / seconds;
}

std::string progressLine(const ProgressView& view, std::size_t width) {
    if (view.stopping) {
        const std::string what = view.undoing.empty() ? std::string("putting every file back") : view.undoing;
        return fitted({"Stopping: " + what + "...", "Stopping: " + what, "Stopping..."}, width);
    }
    const std::optional<double> left = secondsLeft(view);
    const std::string leftText = left && *left > 0 ? ", about " + duration(*left) + " left" : "";
    if (!view.step.empty()) {
        const double inStep = view.now - view.stepSince;
        const std::string wait = inStep >= kWaitTold ? " " + waited(inStep) : "";
        return fitted({view.step + "..." + wait + leftText, view.step + "..." + wait, view.step + wait}, width);
    }
    const double still = view.now - view.madeSince;
    const bool stuck = view.made > 0 && still >= kWaitTold;
    const std::string waiting = stuck ? ", waiting for the disk " + waited(still) : "";
    const double madeRate = view.makeRate > 0 ? view.makeRate : view.now > 0 ? static_cast<double>(view.made) / view.now : 0;
    const std::string rate = view.made > 0 && madeRate > 0 ? ", " + megabytes(static_cast<std::uint64_t>(madeRate)) + "/s" : "";
    if (view.total == 0) return fitted({"Converting: " + megabytes(view.made) + rate + waiting, "Converting..."}, width);
    const std::uint64_t total = std::max(view.total, view.made);
    const std::string percent = "Converting: " + std::to_string(view.made * 100 / total) + "%";
    const std::string head = "Converting: " + megabytes(view.made) + " of " + megabytes(total) + " (" +
                             std::to_string(view.made * 100 / total) + "%)";
    const std::string shortWait = stuck ? ", waiting " + waited(still) : "";
    return fitted({head + rate + waiting + leftText, head + waiting + leftText, percent + waiting + leftText,
                   percent + shortWait + leftText, percent + shortWait, percent + leftText, percent},
                  width);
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

RunConsole::RunConsole(std::ostream& out, ConsoleWords words, const StopFlag* stop, Drawing drawing, Clock clock)
    : out_(out), words_(std::move(words)), stop_(stop), clock_(std::move(clock)), start_(clock_()) {
    {
        const MutexLock lock(mutex_);
        began_ = start_;
    }
    if (drawing == Drawing::ByItsThread) drawing_ = std::thread([this] { drawEveryTenth(); });
}

RunConsole::~RunConsole() { clear(); }

double RunConsole::secondsSince(std::chrono::steady_clock::time_point then) const {
    return std::chrono::duration<double>(clock_() - then).count();
}

void RunConsole::conversionBegins() {
    const MutexLock lock(mutex_);
    if (begun_) {
        // Converted again, from the start, to a plan made again.
        made_.store(0, std::memory_order_relaxed);
        view_.made = view_.onDisk = 0;
        makeRate_ = RecentRate();
        diskRate_ = RecentRate();
    }
    begun_ = true;
    began_ = clock_();
    view_.step.clear();
    changed_ = true;
}

void RunConsole::planned(std::uint64_t bytes) {
    conversionBegins();
    total_.store(bytes, std::memory_order_relaxed);
    const MutexLock lock(mutex_);
    view_.readBack = std::min<std::uint64_t>(bytes, chunksToReadBack((bytes + kCheckChunkSize - 1) / kCheckChunkSize).size() * kCheckChunkSize);
}

void RunConsole::made(std::uint64_t bytes) {
    std::uint64_t before = made_.load(std::memory_order_relaxed);
    while (bytes > before && !made_.compare_exchange_weak(before, bytes, std::memory_order_relaxed)) {
    }
}

void RunConsole::onDisk(std::uint64_t bytes) {
    const MutexLock lock(mutex_);
    if (bytes <= view_.onDisk) return;
    // The disk's rate is that of its confirmations, from the first on: counted from the start,
    // it would take the making of the first span for the disk's own time (FUSE's syncs are
    // quick, the writes having gone through as they were made).
    view_.onDisk = bytes;
    view_.lastOnDisk = secondsSince(began_);
    diskRate_.add(view_.lastOnDisk, bytes);
}

void RunConsole::step(std::string_view what) {
    const MutexLock lock(mutex_);
    view_.step = what;
    view_.stepSince = secondsSince(began_);
    changed_ = true;
}

void RunConsole::undoing(std::string_view what) {
    const MutexLock lock(mutex_);
    view_.undoing = what;
    view_.stepSince = secondsSince(began_);
    changed_ = true;
}

void RunConsole::drawEveryTenth() {
    MutexLock lock(writing_);
    while (!over_) {
        ending_.wait_for(writing_, kLookEvery);
        lock.unlock();
        draw();
        lock.lock();
    }
}

void RunConsole::draw() {
    const auto now = clock_();
    std::string line;
    {
        const MutexLock lock(mutex_);
        const double seconds = std::chrono::duration<double>(now - began_).count();
        view_.now = seconds;
        view_.total = total_.load(std::memory_order_relaxed);
        const std::uint64_t made = made_.load(std::memory_order_relaxed);
        if (made != view_.made) {
            view_.made = made;
            view_.madeSince = seconds;
        }
        if (view_.total > 0) {
            makeRate_.add(seconds, made);
            view_.makeRate = makeRate_.rate();
            view_.diskRate = diskRate_.rate();
        }
        if (!view_.stopping && stop_ != nullptr && stop_->load(std::memory_order_relaxed) != 0) {
            view_.stopping = true;
            changed_ = true;
        }
        if (!view_.stopping && now - start_ < kQuietStart) return;
        if (!changed_ && drawnOnce_ && now - lastDrawn_ < kRedrawEvery) return;
        changed_ = false;
        drawnOnce_ = true;
        lastDrawn_ = now;
        const std::size_t width = words_.width ? words_.width() : 0;
        // One short of the width: a console may wrap as soon as a line fills it.
        line = progressLine(view_, (width == 0 ? kUsualWidth : width) - 1);
    }
    // Written with none of the run's counts held: a terminal that holds its output (a scroll
    // lock) holds up this thread alone.
    const MutexLock lock(writing_);
    if (!over_) put(line);
}

void RunConsole::put(const std::string& line) {
    // Redrawn in place: what the longer line before left is covered with blanks.
    out_ << '\r' << line;
    if (line.size() < drawnLength_) out_ << std::string(drawnLength_ - line.size(), ' ') << '\r' << line;
    out_ << std::flush;
    drawnLength_ = std::max<std::size_t>(line.size(), 1);
}

void RunConsole::clear() {
    {
        const MutexLock lock(writing_);
        if (!over_) {
            over_ = true;
            if (drawnLength_ > 0) out_ << '\r' << std::string(drawnLength_, ' ') << '\r' << std::flush;
            drawnLength_ = 0;
        }
    }
    ending_.notify_all();
    if (drawing_.joinable()) drawing_.join();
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
