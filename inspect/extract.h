#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "files/file_system.h"

namespace velmoran {

struct ExtractOptions {
    std::string directory;     // where the WAVE files go; created when missing
    bool eightBit = false;     // WAVE resources as 8-bit samples, as the converter's -8 makes them
    std::uint32_t rate = 0;    // for sound resources whose header holds no rate; 0: kDefaultRate
};

inline constexpr std::uint32_t kDefaultRate = 22050;

struct Inspection;

// The files an inspected set's resources are written to, by map and entry: named after the
// map ("map0100", "embedded0300", with ".2", ".3"... for a later map of a name already
// taken) and the entry ("-entry003.wav").
std::vector<std::vector<std::string>> extractedFileNames(const Inspection& inspection);

// Writes every resource that an entry of the set points at as a mono PCM WAVE file in the
// options' directory, named after its map and entry; a resource that several entries share
// is written once. Reports each file on out; returns the exit status: 0, or 1 with a message
// on err when the set or the directory does not allow it. Never writes into resdir or
// auddir and never replaces a file.
int extractResources(FileSystem& fs, const std::string& resdir, const std::string& auddir,
                     const ExtractOptions& options, std::ostream& out, std::ostream& err);

}  // namespace velmoran
