#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commit/resource_set_paths.h"
#include "common/stop_signal.h"
#include "files/file_system.h"

namespace velmoran {

// What a converted set holds against the copy kept before the run, entry by entry.
struct MapComparison {
    std::string name;         // the map file, or RESOURCE.000 at the embedded map's offset
    std::size_t entries = 0;
    std::size_t differing = 0;  // entries whose offset or audio differs
};

struct Comparison {
    // The kept set cannot be read as the converter reads it: nothing to compare against.
    std::optional<std::string> keptRefused;
    bool notConverted = false;  // the set is the kept copy, byte for byte
    bool eightBit = false;      // the converted set is the kept one converted with -8
    bool eightBitDetected = false;
    std::vector<MapComparison> maps;
    std::vector<std::string> differences;  // one line each: the map, the entry, what differs and where
    std::size_t entries = 0;
    std::size_t differingEntries = 0;

    bool same() const { return !keptRefused && differences.empty(); }
};

// Reads the kept set as the converter does, with -8 where asked (else as either, whichever the
// converted set matches), and checks the converted set against what the converter makes of it:
// every map file and RESOURCE.000 byte for byte but the entries' offsets, each entry's offset
// (the new volume lies in the converted set's resdir, wherever the old one was read from)
// where the converter places it, and the new volume's bytes, read once, to its
// end, against the converter's own conversion of each resource, made by workers as many as given.
// Opens nothing for writing.
Comparison compareWithKept(FileSystem& fs, const ResourceSetPaths& kept, const ResourceSetPaths& converted,
                           std::optional<bool> eightBit, std::size_t workers, const StopSignal& stop);

// The report: a line a map, a line a difference, and the totals.
std::string formatComparison(const Comparison& comparison);

}  // namespace velmoran
