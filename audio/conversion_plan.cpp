/*
 * Lays out the new volume before it is written, by walking the resources in the converter's order
 * and adding up their foretold sizes. Calls to the planner build on one another: the fmt chunk in
 * force, the running size and the resource's index all carry over, so a resource skipped or placed
 * out of order shifts what follows. A separate walk gathers only the kinds of resource met and
 * stops at the first to decode.
 */
#include "audio/conversion_plan.h"

#include <algorithm>

#include "audio/convert_resource.h"
#include "audio/resource_walk.h"
#include "audio/sound_header.h"

namespace velmoran {

namespace {

// The plan reads only headers and chunk heads.
constexpr std::size_t kPlanReadSize = 4096;

}  // namespace

std::vector<std::uint32_t> resourceStarts(std::span<const std::uint32_t> inputs) {
    std::vector<std::uint32_t> starts(inputs.begin(), inputs.end());
    std::sort(starts.begin(), starts.end());
    // Only neighbouring duplicates are dropped here, hence the sort before it.
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    starts.shrink_to_fit();
    return starts;
}

ConversionPlanner::ConversionPlanner(const File& audioVolume, bool eightBitOutput, const StopSignal& stop,
                                     ConversionPlan& plan, std::uint64_t runSize)
    : reader_(kPlanReadSize), volumeSize_(audioVolume.size().value_or(0)), eightBitOutput_(eightBitOutput),
      stop_(stop), plan_(plan), runSize_(runSize) {
    reader_.attach(audioVolume);
    plan_.runs.clear();
    plan_.size = 0;
    plan_.met = {};
}

std::uint32_t ConversionPlanner::place(std::uint32_t offset) {
    stop_.check();
    const std::size_t index = placed_++;
    // A run closes only between resources, once it holds at least runSize_ bytes. With 4096,
    // resources of 3000, 3000 and 100 bytes give one run of 6000 and a second that starts there.
    // The run is opened before its first resource is foretold, because that call may change fmt_.
    if (plan_.runs.empty() || plan_.size - runStart_ >= runSize_) {
        plan_.runs.push_back({index, fmt_});
        runStart_ = plan_.size;
    }
    reader_.seek(offset, SeekOrigin::Start);
    ForetoldResource foretold = foretellConvertedSize(reader_, fmt_, volumeSize_, plan_.size, eightBitOutput_);
    // A measured size replaces only the foretold one; the headers are still read, for fmt_ and the
    // kinds met.
    if (const auto measured = plan_.measured.find(index); measured != plan_.measured.end()) {
        foretold.size = measured->second;
    }
    checkNewVolumeRoom(plan_.size, static_cast<std::size_t>(foretold.size));
    plan_.met.toDecode = plan_.met.toDecode || foretold.met.toDecode;
    plan_.met.sixteenBitForm = plan_.met.sixteenBitForm || foretold.met.sixteenBitForm;
    const auto output = static_cast<std::uint32_t>(plan_.size);
    plan_.size += foretold.size;
    return output;
}

ResourcesMet metUntilOneToDecode(const File& audioVolume, std::span<const std::uint32_t> inputs, const StopSignal& stop) {
    ReadAhead reader(kPlanReadSize);
    reader.attach(audioVolume);
    const std::uint64_t volumeSize = audioVolume.size().value_or(0);
    ResourcesMet met;
    for (const std::uint32_t offset : inputs) {
        stop.check();
        reader.seek(offset, SeekOrigin::Start);
        std::uint8_t firstBytes[kWaveHeaderSize];
        const std::size_t got = readAudioVolume(reader, firstBytes, kSoundHeaderSize);
        if (got < kSoundHeaderSize || !isSoundHeader(firstBytes)) {
            // What the conversion would refuse, or a WAVE file: the conversion tells which.
            met.toDecode = true;
            return met;
        }
        // Output position 0 will do: it affects the pad alone, and only stored is used.
        const SoundResourceLayout layout = soundResourceLayout(firstBytes, offset, volumeSize, 0);
        const std::size_t n = kSoundHeaderSize + (layout.stored > 0 ? readAudioVolume(reader, firstBytes + kSoundHeaderSize, 1) : 0);
        const ResourcesMet resource = soundResourceMet(firstBytes, n);
        met.sixteenBitForm = met.sixteenBitForm || resource.sixteenBitForm;
        if (resource.toDecode) {
            met.toDecode = true;
            return met;
        }
    }
    return met;
}

}  // namespace velmoran
