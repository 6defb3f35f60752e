#include "audio/conversion_plan.h"

#include <algorithm>

#include "audio/convert_resource.h"
#include "audio/resource_walk.h"

namespace velmoran {

namespace {

// The plan reads only headers and chunk heads.
constexpr std::size_t kPlanReadSize = 4096;

}  // namespace

ConversionPlanner::ConversionPlanner(const File& audioVolume, bool eightBitOutput, const StopSignal& stop,
                                     ConversionPlan& plan, std::uint64_t runSize)
    : reader_(kPlanReadSize), volumeSize_(audioVolume.size().value_or(0)), eightBitOutput_(eightBitOutput),
      stop_(stop), plan_(plan), runSize_(runSize) {
    reader_.attach(audioVolume);
    plan_.resources.clear();
    plan_.runs.clear();
    plan_.starts.clear();
    plan_.size = 0;
}

std::uint32_t ConversionPlanner::place(std::uint32_t offset) {
    stop_.check();
    const std::size_t index = plan_.resources.size();
    if (plan_.runs.empty() || plan_.size - plan_.resources[plan_.runs.back().first].output >= runSize_) {
        plan_.runs.push_back({index, fmt_});
    }
    reader_.seek(offset, SeekOrigin::Start);
    ForetoldResource foretold = foretellConvertedSize(reader_, fmt_, volumeSize_, plan_.size, eightBitOutput_);
    if (const auto measured = plan_.measured.find(index); measured != plan_.measured.end()) {
        foretold.size = measured->second;
    }
    checkNewVolumeRoom(plan_.size, static_cast<std::size_t>(foretold.size));
    const auto output = static_cast<std::uint32_t>(plan_.size);
    plan_.resources.push_back({offset, output, foretold.wave});
    plan_.size += foretold.size;
    return output;
}

void ConversionPlanner::finish() {
    plan_.starts.reserve(plan_.resources.size());
    for (const PlannedResource& resource : plan_.resources) plan_.starts.push_back(resource.input);
    std::sort(plan_.starts.begin(), plan_.starts.end());
    plan_.starts.erase(std::unique(plan_.starts.begin(), plan_.starts.end()), plan_.starts.end());
    plan_.starts.shrink_to_fit();
}

}  // namespace velmoran
