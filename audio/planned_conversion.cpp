#include "audio/planned_conversion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "audio/convert_resource.h"
#include "common/thread_safety.h"

namespace velmoran {

namespace {

// While the workers write, the new volume is synced each time this much more is made, as the
// run in order syncs it, so that a disk which holds writes in a cache of its own takes them
// along the way, not all at the final sync.
constexpr std::uint64_t kSyncSpan = 16 * 1024 * 1024;
// The longest the watching thread sleeps before it looks at the workers' progress again.
constexpr auto kLongestWait = std::chrono::milliseconds(250);

// Has one run's resources converted, from wherever the conversion's writer stands; notes each
// WAVE resource whose size the plan did not foretell. Returns whether the run ended where
// the plan has it end.
bool convertRun(Conversion& conversion, const ConversionPlan& plan, const PlacedResources& resources, std::size_t run,
                std::map<std::size_t, std::uint64_t>& measured) {
    conversion.fmt = plan.runs[run].fmt;
    const std::size_t end = run + 1 < plan.runs.size() ? plan.runs[run + 1].first : resources.inputs.size();
    for (std::size_t resource = plan.runs[run].first; resource < end; ++resource) {
        const std::uint64_t start = conversion.outputPosition();
        conversion.audioReader.seek(resources.inputs[resource], SeekOrigin::Start);
        const ConvertedFrom from = convertResource(conversion);
        const std::uint64_t made = conversion.outputPosition() - start;
        // A WAVE file's size is the same at any place: one that differs is measured. Past it,
        // a sound resource's pad may differ too, as its place does.
        if (from == ConvertedFrom::WaveFile && made != resources.endOf(resource) - resources.outputs[resource]) {
            measured[resource] = made;
        }
        conversion.betweenPieces();
    }
    return conversion.outputPosition() == resources.endOf(end - 1);
}

// Where nothing was measured yet the run ended elsewhere, the volume is not what was planned from.
void checkRunEnd(bool endedAsPlanned, const std::map<std::size_t, std::uint64_t>& measured) {
    if (!endedAsPlanned && measured.empty()) {
        throw Failure(ExitCode::InvalidAudio).because("the audio volume changed while it was converted");
    }
}

// A worker's conversion reads the audio volume as the run's would, each resource in one call.
void prepare(Conversion& conversion, const File& audioVolume, const std::vector<std::uint32_t>& starts,
             const ConversionSettings& settings) {
    conversion.eightBitOutput = settings.eightBitOutput;
    conversion.stop = settings.stop;
    conversion.audioReader.attach(audioVolume);
    conversion.audioReader.expectRecordsAt(starts);
}

// A worker's part of the progress: what its conversion tells between pieces, added to the
// workers' sum, which a person watching is told; the watching thread is woken each time the
// sum passes another step.
class WorkerProgress final : public ProgressMeter {
public:
    WorkerProgress(std::atomic<std::uint64_t>& made, ConditionVariable& changed, ProgressMeter* watching)
        : made_(made), changed_(changed), watching_(watching) {}
    void startAt(std::uint64_t position) { position_ = position; }
    void made(std::uint64_t position) override {
        const std::uint64_t added = position - position_;
        position_ = position;
        const std::uint64_t before = made_.fetch_add(added);
        if (watching_ != nullptr) watching_->made(before + added);
        if ((before + added) / kStep != before / kStep) changed_.notify_one();
    }

private:
    static constexpr std::uint64_t kStep = 1024 * 1024;
    std::atomic<std::uint64_t>& made_;
    ConditionVariable& changed_;
    ProgressMeter* watching_;
    std::uint64_t position_ = 0;
};

// The workers converting in place, and what they share. Who may touch what: nextRun_, made_
// and abandoned_ are atomic; plan_, the files and settings_ no thread changes; the rest is
// under mutex_.
class InPlaceTeam {
public:
    InPlaceTeam(const ConversionPlan& plan, const PlacedResources& resources, const File& audioVolume,
                const File& newVolume, const ConversionSettings& settings)
        : plan_(plan), resources_(resources), starts_(resourceStarts(resources.inputs)), audioVolume_(audioVolume),
          newVolume_(newVolume), settings_(settings) {}

    PlannedConversion convert(std::size_t workers) {
        std::vector<std::jthread> threads;
        // What one run holds the run converts itself: threads would cost more than they save.
        const std::size_t wanted = plan_.runs.size() > 1 ? std::min(workers, plan_.runs.size()) : 0;
        try {
            while (threads.size() < wanted) threads.emplace_back([this] { work(false); });
        } catch (const std::system_error&) {
            // Fewer threads only make the run slower; with none, the run converts itself.
        }
        if (threads.empty()) {
            work(true);
        } else {
            watch(threads.size());
        }
        threads.clear();
        const MutexLock lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
        PlannedConversion outcome;
        if (measured_.empty()) outcome.check = digests_.finish(plan_.size);
        outcome.met = met_;
        outcome.measured = std::move(measured_);
        return outcome;
    }

private:
    // Alone, on the run's own thread, the worker takes the runs in order and tells a person
    // watching itself.
    void work(bool alone) {
        std::size_t run = 0;
        try {
            Conversion conversion(0);
            prepare(conversion, audioVolume_, starts_, settings_);
            WorkerProgress progress(made_, changed_, settings_.progress);
            conversion.progress = alone ? settings_.progress : &progress;
            while ((run = nextRun_.fetch_add(1)) < plan_.runs.size() && !abandoned_.load()) {
                const std::uint64_t start = resources_.outputs[plan_.runs[run].first];
                conversion.temporaryWriter.attach(newVolume_, {.start = start, .syncOnTheWay = false,
                                                               .writeTurn = &writeTurn_, .digests = &digests_});
                progress.startAt(start);
                std::map<std::size_t, std::uint64_t> measured;
                const bool endedAsPlanned = convertRun(conversion, plan_, resources_, run, measured);
                conversion.temporaryWriter.finish();
                checkRunEnd(endedAsPlanned, measured);
                const MutexLock lock(mutex_);
                measured_.merge(measured);
            }
            const MutexLock lock(mutex_);
            met_.toDecode = met_.toDecode || conversion.met.toDecode;
            met_.sixteenBitForm = met_.sixteenBitForm || conversion.met.sixteenBitForm;
        } catch (...) {
            failed(run, std::current_exception());
        }
        {
            const MutexLock lock(mutex_);
            ++ended_;
        }
        changed_.notify_one();
    }

    // Keeps the failure of the earliest run in the plan's order, and has the others stop.
    void failed(std::size_t run, std::exception_ptr failure) EXCLUDES(mutex_) {
        const MutexLock lock(mutex_);
        if (!failure_ || run < failedRun_) {
            failure_ = failure;
            failedRun_ = run;
        }
        abandoned_ = true;
    }

    // While the workers convert: syncs the new volume along the way, and tells a person
    // watching what each sync put on the disk.
    void watch(std::size_t workers) {
        std::uint64_t synced = 0;
        std::uint64_t told = 0;
        MutexLock lock(mutex_);
        while (ended_ < workers) {
            // The sum may pass a step between the test and the wait: the wait is bounded.
            if (made_.load() == told) changed_.wait_for(mutex_, kLongestWait);
            const std::uint64_t made = told = made_.load();
            const bool syncDue = made >= synced + kSyncSpan && !abandoned_.load();
            lock.unlock();
            if (syncDue) {
                synced = made;
                if (!newVolume_.sync()) {
                    // A failed sync is never made again: the host may not report a failure twice.
                    failed(plan_.runs.size(), std::make_exception_ptr(Failure(ExitCode::DiskFull).because(
                                                  newVolume_.failureReason())));
                } else if (settings_.progress != nullptr) {
                    // The workers write their runs in any order: what a sync puts on the disk
                    // is counted, not where it lies.
                    settings_.progress->onDisk(made);
                }
            }
            lock.lock();
        }
    }

    const ConversionPlan& plan_;
    const PlacedResources& resources_;
    const std::vector<std::uint32_t> starts_;
    const File& audioVolume_;
    const File& newVolume_;
    const ConversionSettings& settings_;
    std::atomic<std::size_t> nextRun_{0};
    std::atomic<bool> abandoned_{false};
    Mutex mutex_;
    ConditionVariable changed_;
    // The workers' writes of the new volume, one at a time.
    Mutex writeTurn_;
    // The digests of the chunks, taken by the workers as they make them.
    ChunkDigests digests_;
    std::map<std::size_t, std::uint64_t> measured_ GUARDED_BY(mutex_);
    ResourcesMet met_ GUARDED_BY(mutex_);
    std::atomic<std::uint64_t> made_{0};
    std::size_t ended_ GUARDED_BY(mutex_) = 0;
    std::exception_ptr failure_ GUARDED_BY(mutex_);
    std::size_t failedRun_ GUARDED_BY(mutex_) = 0;
};

}  // namespace

PlannedConversion convertPlan(const ConversionPlan& plan, const PlacedResources& resources, const File& audioVolume,
                              const File& newVolume, std::size_t workers, const ConversionSettings& settings) {
    InPlaceTeam team(plan, resources, audioVolume, newVolume, settings);
    return team.convert(workers);
}

}  // namespace velmoran
