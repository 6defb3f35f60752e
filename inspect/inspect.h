#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace velmoran {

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
};

struct Inspection {
    Verdict verdict;
    std::string resdir;
    std::string audioVolume;
    std::int64_t audioVolumeSize = -1;  // -1: it cannot be opened
    std::string problem;                // a failure before any map could be looked at
    std::vector<MapReport> maps;

    // True when the converter would convert the set.
    bool convertible() const;
};

// Looks at a resource set the way the converter reads it, opening nothing for writing.
Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir);

std::string formatInspection(const Inspection& inspection);
std::string formatInspectionJson(const Inspection& inspection);

}  // namespace velmoran
