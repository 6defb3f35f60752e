#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_system.h"

namespace velmoran {

// How the host shows a path in the converter's form to its user: the programs pass the host's
// own way, so that nothing here depends on the host.
using ShowPath = std::function<std::string(std::string_view)>;

enum class ResourceKind { DpcmSound, PlainSound, Wave, Invalid };

// What one map entry points at in the audio volume.
struct ResourceReport {
    std::uint32_t offset = 0;
    ResourceKind kind = ResourceKind::Invalid;
    std::string problem;        // why the converter would refuse it
    std::string warning;        // what the converter would make of it that is not what it holds
    std::uint32_t bytes = 0;    // sample bytes of a sound resource, data bytes of a WAVE file
    std::uint64_t samples = 0;
    std::uint32_t rate = 0;     // a sound resource's rate field, a WAVE file's sample rate
    std::uint16_t formatTag = 0;
    std::uint16_t channels = 0;
    std::uint16_t blockAlign = 0;
    bool sixteenBit = false;    // a sound resource in the form built for a WAVE file, with 16-bit samples
    // The sample bytes the conversion writes after the new header, before any pad: a WAVE
    // resource's 16-bit ones (half of them with -8).
    std::uint64_t convertedBytes = 0;
    double seconds = 0;         // 0 where no rate is known
};

struct MapReport {
    std::string file;             // the numbered map file, or RESOURCE.000 for an embedded map
    bool embedded = false;
    std::uint32_t offset = 0;     // of an embedded map in the resource volume
    std::uint16_t number = 0;
    std::size_t entrySize = 0;
    bool passedOver = false;      // an embedded map whose number a numbered map file has
    std::string problem;          // why the converter would refuse the map
    std::vector<ResourceReport> entries;
};

// How the converter would end on the set, where the host does not fail it mid-run.
struct Verdict {
    int exitCode = 0;
    std::string message;  // its message, without the line feed; empty for 0
    std::string advice;   // the cause in the host's terms and what to do, where known
    std::string unknown;  // where the ending cannot be foretold: why
};

struct Inspection {
    Verdict verdict;
    std::string resdir;
    std::string audioVolume;
    std::int64_t audioVolumeSize = -1;  // -1: it cannot be opened
    std::string problem;                // a failure before any map could be looked at
    std::vector<MapReport> maps;
    std::string journal;                // what the next run does first with a killed run's journal
    bool convertsNothing = false;       // the next run only finishes a killed run's clean-up
    std::uint64_t newVolumeSize = 0;    // the new volume's size, from the resources walked
    std::uint64_t journalBytes = 0;     // of the journal the run writes once the new volume is made
    std::optional<std::uint64_t> freeSpace;  // beside the audio volume, in resdir
    std::uint64_t leftoverBytes = 0;  // of a leftover temporary volume, which the run removes first

    // True when the converter is foretold to end with 0.
    bool convertible() const;
};

// Looks at a resource set the way the converter reads it, opening nothing for writing.
// The new volume's size is reckoned for a run with -8 where eightBit is set.
Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir,
                              const ShowPath& shown, bool eightBit = false);

std::string formatInspection(const Inspection& inspection, const ShowPath& shown);
std::string formatInspectionJson(const Inspection& inspection, const ShowPath& shown);

}  // namespace velmoran
