#pragma once

// The extraction held against the conversion: every file it writes holds the samples of
// the resource the conversion makes of that entry (a sound resource's as a prefix of the
// converted one, which the conversion pads). Shared by the tests and the fuzz target.

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/sound_header.h"
#include "common/bytes.h"
#include "host/host_process.h"
#include "inspect/extract.h"
#include "inspect/inspect.h"
#include "tests/support/memory_file_system.h"

namespace velmoran::extraction_check {

using Bytes = std::vector<std::uint8_t>;

inline constexpr const char* kDirectory = "/extracted/";

struct ExtractedFile {
    Bytes samples;
    unsigned bits = 0;
};

struct Extraction {
    int status = 0;
    std::string messages;
    Inspection before;
    Bytes oldAudio;
    std::vector<std::vector<std::string>> names;
    std::map<std::string, ExtractedFile> files;
    std::map<std::string, std::string> sameAs;  // a file not written, and the one that holds its resource
    // What the inspection and the extraction asked to open for writing, create, remove or
    // rename outside the extraction's own directory: nothing, where they keep their word.
    std::vector<std::string> changesToTheSet;
};

// The changes asked of fs from the first'th on that touch anything but the extraction's directory.
inline std::vector<std::string> changesOutside(const MemoryFileSystem& fs, std::size_t first, const std::string& directory) {
    const std::vector<std::string> asked = fs.changesAsked();
    std::vector<std::string> outside;
    for (std::size_t i = first; i < asked.size(); ++i) {
        const std::string& change = asked[i];
        const std::string paths = change.substr(change.find(' ') + 1);
        bool inside = true;
        for (std::size_t at = 0; at < paths.size();) {
            const std::size_t end = std::min(paths.find(' ', at), paths.size());
            // The directory is given as a directory string; the twin keys it without the separator.
            inside = inside && (paths.compare(at, directory.size(), directory) == 0 ||
                                paths.substr(at, end - at) + "/" == directory);
            at = end + 1;
        }
        if (!inside) outside.push_back(change);
    }
    return outside;
}

// Extracts the set in fs, then removes what it wrote, leaving the set as it was.
inline Extraction extract(MemoryFileSystem& fs, const std::string& resdir, const std::string& auddir, bool eightBit) {
    Extraction extraction;
    const std::size_t changesBefore = fs.changesAsked().size();
    extraction.before = inspectResourceSet(fs, resdir, auddir, shownPath);
    extraction.names = extractedFileNames(extraction.before);
    const std::map<std::string, Bytes> set = fs.files();
    if (const auto audio = set.find(extraction.before.audioVolume); audio != set.end()) extraction.oldAudio = audio->second;
    ExtractOptions options;
    options.directory = kDirectory;
    options.eightBit = eightBit;
    std::ostringstream out;
    std::ostringstream err;
    extraction.status = extractResources(fs, resdir, auddir, options, out, err);
    extraction.messages = err.str();
    extraction.changesToTheSet = changesOutside(fs, changesBefore, kDirectory);
    std::istringstream lines(out.str());
    const std::string same = ": the same resource as ";
    for (std::string line; std::getline(lines, line);) {
        if (const std::size_t at = line.find(same); at != std::string::npos) {
            extraction.sameAs[line.substr(0, at)] = line.substr(at + same.size());
        }
    }
    for (const auto& [path, content] : fs.files()) {
        if (path.rfind(kDirectory, 0) != 0) continue;
        ExtractedFile& file = extraction.files[path.substr(std::string(kDirectory).size())];
        if (content.size() >= 44) {
            file.bits = readLe16(content.data() + 34);
            file.samples.assign(content.begin() + 44, content.begin() + 44 + readLe32(content.data() + 40));
        }
        fs.remove(path);
    }
    return extraction;
}

// The first way the extraction differs from the conversion that fs now holds the output
// of; empty when it does not.
inline std::string differenceFromConversion(const Extraction& extraction, MemoryFileSystem& fs,
                                            const std::string& resdir, bool eightBit) {
    if (extraction.status != 0) return "the extraction failed: " + extraction.messages;
    const Inspection after = inspectResourceSet(fs, resdir, "", shownPath);
    const std::map<std::string, Bytes> set = fs.files();
    if (set.count(after.audioVolume) == 0) return "no new volume";
    const Bytes& volume = set.at(after.audioVolume);
    if (after.maps.size() != extraction.before.maps.size()) return "the maps differ";
    for (std::size_t m = 0; m < after.maps.size(); ++m) {
        const std::vector<ResourceReport>& was = extraction.before.maps[m].entries;
        const std::vector<ResourceReport>& now = after.maps[m].entries;
        if (was.size() != now.size()) return "the entries of map " + std::to_string(m) + " differ";
        for (std::size_t i = 0; i < now.size(); ++i) {
            std::string name = extraction.names[m][i];
            if (const auto earlier = extraction.sameAs.find(name); earlier != extraction.sameAs.end()) name = earlier->second;
            const auto file = extraction.files.find(name);
            if (file == extraction.files.end()) return name + " was not written";
            const Bytes& got = file->second.samples;
            const std::uint64_t at = now[i].offset;
            if (at + kWaveHeaderSize > volume.size()) return name + ": no converted resource";
            const std::uint32_t size = readLe32(volume.data() + at + kSoundSizeOffset);
            if (was[i].kind == ResourceKind::Wave) {
                if (at + kWaveHeaderSize + size > volume.size()) return name + ": the converted resource is cut short";
                const Bytes made(volume.begin() + static_cast<std::ptrdiff_t>(at + kWaveHeaderSize),
                                 volume.begin() + static_cast<std::ptrdiff_t>(at + kWaveHeaderSize + size));
                if (file->second.bits != (eightBit ? 8u : 16u)) return name + ": the sample width differs";
                if (got != made) return name + ": the samples differ";
                continue;
            }
            const std::uint64_t old = was[i].offset;
            const SoundSamplesLayout layout =
                soundSamplesLayout(extraction.oldAudio.data() + old,
                                   std::min<std::uint64_t>(kWaveHeaderSize, extraction.oldAudio.size() - old));
            if (file->second.bits != (layout.sixteenBit ? 16u : 8u)) return name + ": the sample width differs";
            // The conversion copies a sound resource's bytes from byte 13 on; one read back in
            // the form built for a WAVE file begins a byte later, and its last byte is the one
            // after what the conversion copies.
            const std::size_t skip = layout.first - kSoundHeaderSize;
            const std::size_t compared = got.size() >= skip ? got.size() - skip : 0;
            if (at + kSoundHeaderSize + skip + compared > volume.size() || compared + skip > size) {
                return name + ": the converted resource is shorter";
            }
            const auto made = volume.begin() + static_cast<std::ptrdiff_t>(at + kSoundHeaderSize + skip);
            if (!std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(compared), made)) {
                return name + ": the samples are not the converted resource's";
            }
        }
    }
    return {};
}

}  // namespace velmoran::extraction_check
