// A whole run over an in-memory resource set made from the input.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "audio/sound_header.h"
#include "common/bytes.h"
#include "commit/resource_set_paths.h"
#include "driver/run.h"
#include "inspect/compare.h"
#include "fuzz/fuzz_input.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"
#include "tests/support/extraction_check.h"
#include "tests/support/memory_file_system.h"

using namespace velmoran;
using velmoran::fuzzing::Bytes;
using velmoran::fuzzing::require;

namespace {

const std::string kResdir = "/res/";
const std::string kAuddir = "/aud/";
// Copies of the input files go here, in a directory the converter is not given, so that they can
// stand for the originals after the run.
const std::string kKept = "/kept/";

// The audio offsets gathered from the converted maps, in the order they were met. The complete
// flag decides which of the final checks on the volume can be applied.
struct Entries {
    std::vector<std::uint32_t> offsets;
    bool complete = true;  // false where one map image overlaps another and so can be read twice
};

// Appends the offsets of one map, whose entries begin firstEntry bytes into image. The map number
// selects the entry layout, and the callback receives each offset field's position within image. A
// map that cannot be measured breaks the invariant, since this is called only after a run that
// ended 0.
void collectEntries(const Bytes& image, std::size_t firstEntry, std::uint16_t mapNumber, Entries& entries) {
    const EntryLayout layout = entryLayout(mapNumber);
    const std::optional<std::size_t> length = mapImageLength(image.data(), image.size(), firstEntry, layout);
    require(length.has_value());
    forEachEntry(firstEntry, *length, layout,
                 [&](std::size_t field) { entries.offsets.push_back(readLe32(image.data() + field)); });
}

// Every offset the converted maps hold.
Entries relocatedEntries(const std::map<std::string, Bytes>& files) {
    Entries entries;
    // Numbers of the maps that have a file of their own. They must be known before the index is
    // scanned, because an embedded map with the same number is passed over.
    std::vector<std::uint16_t> registered;
    for (const auto& [path, content] : files) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (path.rfind(kResdir, 0) != 0 || !endsWithIgnoringAsciiCase(name, ".map")) continue;
        const std::optional<std::uint16_t> number = mapNumberFromName(name);
        if (!number) continue;
        registered.push_back(*number);
        collectEntries(content, numberedMapFirstEntry(content.data()), *number, entries);
    }
    const auto index = files.find(kResdir + "RESOURCE.MAP");
    if (index == files.end() || index->second.size() < kMinMapFileSize) return entries;
    const Bytes& resource = files.at(kResdir + std::string(kResourceVolumeName));
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    const std::optional<std::vector<std::uint32_t>> offsets = scanResourceIndex(index->second.data(), index->second.size());
    require(offsets.has_value());
    for (std::uint32_t offset : offsets.value()) {
        const std::uint16_t number = embeddedMapNumber(resource.data() + offset);
        const bool passedOver = std::find(registered.begin(), registered.end(), number) != registered.end();
        // Only the header of a map passed over counts towards its span, because its entries are
        // not collected.
        const std::size_t dataLength = passedOver ? 0 : embeddedMapDataLength(resource.data() + offset);
        spans.emplace_back(offset, offset + kEmbeddedMapHeaderSize + dataLength);
        if (passedOver) continue;
        const Bytes image(resource.begin() + offset, resource.begin() + offset + kEmbeddedMapHeaderSize + dataLength);
        collectEntries(image, kEmbeddedMapHeaderSize, number, entries);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        // With the spans sorted by start, comparing neighbours is enough to find any overlap.
        // Spans 0 to 40 and 30 to 60 overlap; 0 to 40 and 40 to 80 only touch. An offset listed
        // twice also counts as an overlap.
        if (spans[i].first < spans[i - 1].second) entries.complete = false;
    }
    return entries;
}

// The length of the converted resource at offset, which must be a complete sound resource.
std::size_t resourceLength(const Bytes& volume, std::uint32_t offset, std::size_t next) {
    require(offset + kSoundHeaderSize <= volume.size());
    require(isSoundHeader(volume.data() + offset));
    // Held in 64 bits so that a large size field cannot wrap when the offset and header length are
    // added.
    const std::uint64_t size = readLe32(volume.data() + offset + kSoundSizeOffset);
    // The length is accepted only if header and samples end exactly at next, the start of the
    // following resource or the end of the volume.
    if (offset + kSoundHeaderSize + size == next) return next - offset;
    // The 14-byte form of a converted WAVE file.
    require(offset + kWaveHeaderSize + size == next &&
            soundSamplesLayout(volume.data() + offset, kWaveHeaderSize).first == kWaveHeaderSize);
    return next - offset;
}

}  // namespace

// The input is a flags byte followed by up to five parts, which become the audio volume, two
// numbered maps, the index and the resource volume. The set is first extracted without being
// changed, then converted. A failed run must leave the files as they were and print a matching
// message; a successful one is checked by the inspector, against the extraction, and by walking
// the new volume from end to end.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::InputParts parts(data, size);
    const std::uint8_t flags = parts.flags();
    const bool eightBit = (flags & 1) != 0;
    const bool separateAudio = (flags & 2) != 0;
    // The two names cover the highest 16-bit map number and a lower-case extension.
    const std::string secondMap = (flags & 4) != 0 ? "65535.MAP" : "7.map";

    MemoryFileSystem fs;
    const std::pair<std::string, std::string> names[] = {
        {separateAudio ? kAuddir : kResdir, "RESOURCE.AUD"}, {kResdir, "100.MAP"}, {kResdir, secondMap},
        {kResdir, "RESOURCE.MAP"}, {kResdir, "RESOURCE.000"}};
    for (const auto& [directory, name] : names) {
        // A part the input does not reach leaves its file missing, whereas a part of length 0
        // makes an empty file, so both cases are tried.
        if (std::optional<Bytes> content = parts.part()) {
            // The copy a careful user keeps before the run, which the inspector compares with.
            fs.put(kKept + (directory == kAuddir ? std::string("aud/") : std::string()) + name, *content);
            // The content is moved here, so the kept copy has to be stored first.
            fs.put(directory + name, std::move(*content));
        }
    }
    // The extraction reads the set first, never changing it, and never fails on it but
    // where the audio volume is missing.
    const std::string auddir = separateAudio ? kAuddir : "";
    // Taken before the extraction and used twice: to show that the extraction changed nothing, and
    // later that a failed run did not either.
    const std::map<std::string, Bytes> before = fs.files();
    const extraction_check::Extraction extraction = extraction_check::extract(fs, kResdir, auddir, eightBit);
    require(extraction.status == 0 || extraction.before.audioVolumeSize < 0);
    require(extraction.changesToTheSet.empty() && fs.files() == before);

    // The order matters: the first directory argument is taken as resdir and the next as auddir.
    std::vector<std::string> arguments = {kResdir};
    if (separateAudio) arguments.push_back(kAuddir);
    if (eightBit) arguments.push_back("-8");
    std::ostringstream out;
    const RunOutcome outcome = runConverter(fs, arguments, out);

    // The exit codes a run over this set may end with. Code 13, which the journal target treats as
    // a refused recovery, is not among them, as no journal is put into the set.
    static const int kCodes[] = {0, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 14};
    require(std::find(std::begin(kCodes), std::end(kCodes), outcome.exitCode) != std::end(kCodes));
    const std::map<std::string, Bytes> after = fs.files();
    if (outcome.exitCode != 0) {
        require(after == before);
        // The message may name any one of the three maps, and the outcome is not asked which, so
        // the output has to equal the full text for one of them.
        require(out.str() == formatMessage(static_cast<ExitCode>(outcome.exitCode), "100.MAP", 8192) ||
                out.str() == formatMessage(static_cast<ExitCode>(outcome.exitCode), secondMap, 8192) ||
                out.str() == formatMessage(static_cast<ExitCode>(outcome.exitCode), "RESOURCE.MAP", 8192));
        return 0;
    }
    require(out.str().empty());
    // The inspector finds every entry of a run that ended 0 holding its audio.
    const ResourceSetPaths keptPaths(ResourceSetDirectories{kKept, separateAudio ? kKept + "aud/" : ""});
    const ResourceSetPaths convertedPaths(ResourceSetDirectories{kResdir, auddir});
    require(compareWithKept(fs, keptPaths, convertedPaths, eightBit, 2, StopSignal()).same());
    require(after.count(kResdir + std::string(kTemporaryVolumeName)) == 0 && after.count(kResdir + std::string(kJournalName)) == 0);
    // Looked up in resdir even when the source volume lay in auddir, because that is where the
    // converted volume is expected.
    const Bytes& volume = after.at(kResdir + std::string(kAudioVolumeName));
    Entries entries = relocatedEntries(after);
    // Sorted into volume order, since the walk below takes the next offset as the end of the
    // current resource.
    std::sort(entries.offsets.begin(), entries.offsets.end());
    if (!entries.complete) {
        // A map read twice: its first copies are no longer pointed at. Each entry still
        // points at a sound resource.
        for (std::uint32_t offset : entries.offsets) {
            // Overlapping maps can leave resources that no entry points at, so only the header at
            // each offset is tested here, not whether the resources fill the volume.
            require(offset + kSoundHeaderSize <= volume.size() && isSoundHeader(volume.data() + offset));
        }
        return 0;
    }
    require(extraction_check::differenceFromConversion(extraction, fs, kResdir, eightBit).empty());
    // Every entry has a resource of its own, and together they are the whole volume.
    std::size_t position = 0;
    // Each offset must be where the previous resource ended. With offsets 0, 100 and 250 in a
    // volume of 400 bytes, position goes 0, 100, 250, 400. Two entries sharing an offset fail,
    // because next would then equal position.
    for (std::size_t i = 0; i < entries.offsets.size(); ++i) {
        require(entries.offsets[i] == position);
        const std::size_t next = i + 1 < entries.offsets.size() ? entries.offsets[i + 1] : volume.size();
        require(next > position);
        position += resourceLength(volume, entries.offsets[i], next);
    }
    // With no entries position is still 0, so the volume must then be empty.
    require(position == volume.size());
    return 0;
}
