#include "inspect/inspect.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "audio/adpcm_decoder.h"
#include "audio/convert_resource.h"
#include "audio/volume_io.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"
#include "common/run_state.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"

namespace velmoran {

namespace {

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Samples a block of length bytes yields, as the block decoder counts them.
std::uint64_t blockSamples(std::size_t length, std::uint16_t samplesPerBlock) {
    if (length < kBlockHeaderSize) return 0;
    if (samplesPerBlock <= 2) return 2;
    return std::min<std::uint64_t>(samplesPerBlock, 2 + 2 * (length - kBlockHeaderSize));
}

void describeWave(RunState& state, ResourceReport& report) {
    const std::uint32_t dataSize = walkRiff(state);
    const std::uint8_t* fields = state.fmtFields.data();
    report.formatTag = readLe16(fields);
    report.channels = readLe16(fields + 2);
    report.rate = readLe32(fields + kSampleRateOffset);
    report.blockAlign = readLe16(fields + kBlockAlignOffset);
    report.bytes = dataSize;
    if (dataSize == 0) {
        report.problem = "no data chunk";
        return;
    }
    if (report.blockAlign < kMinBlockAlign || report.blockAlign > kMaxBlockAlign) {
        report.problem = "block align " + std::to_string(report.blockAlign) + " outside 7..8192";
        return;
    }
    report.kind = ResourceKind::Wave;
    // A size with its top bit set is converted as no data at all.
    const std::uint64_t bytes = dataSize >= 0x80000000u ? 0 : dataSize;
    const std::uint16_t samplesPerBlock = readLe16(state.fmtExtension.data());
    report.samples = (bytes / report.blockAlign) * blockSamples(report.blockAlign, samplesPerBlock) +
                     blockSamples(bytes % report.blockAlign, samplesPerBlock);
}

ResourceReport describeResource(RunState& state, std::uint32_t offset) {
    ResourceReport report;
    report.offset = offset;
    const std::int64_t volumeSize = state.fs.size(state.volumes.audio);
    if (offset >= volumeSize) {
        report.problem = "offset past end of volume";
        return report;
    }
    seekAudioVolume(state, offset, SeekOrigin::Start);
    std::uint8_t header[kSoundHeaderSize];
    if (state.audioReader.read(header, sizeof header) != static_cast<long>(sizeof header)) {
        report.problem = "fewer than 13 bytes at the offset";
        return report;
    }
    if (!isSoundHeader(header)) {
        seekAudioVolume(state, offset, SeekOrigin::Start);
        describeWave(state, report);
        return report;
    }
    const bool dpcm = (header[kSoundFlagsOffset] & kDpcmFlag) != 0;
    report.kind = dpcm ? ResourceKind::DpcmSound : ResourceKind::PlainSound;
    report.bytes = readLe32(header + kSoundSizeOffset);
    report.rate = readLe16(header + 6);
    const std::uint64_t present = std::min<std::uint64_t>(report.bytes, volumeSize - offset - kSoundHeaderSize);
    // Converted WAVE files hold 16-bit samples and say so in their flags.
    const bool sixteenBit = !dpcm && header[kSoundFlagsOffset] == kFlags16Bit;
    report.samples = dpcm ? 2 * present : (sixteenBit ? present / 2 : present);
    return report;
}

ResourceReport refused(std::uint32_t offset, std::string problem) {
    ResourceReport report;
    report.offset = offset;
    report.problem = std::move(problem);
    return report;
}

void describeEntries(RunState& state, MapReport& map, std::size_t firstEntry, bool audioOpen) {
    const EntryLayout layout = entryLayout(map.number);
    map.entrySize = layout.size;
    // The loaded map holds a whole terminating entry, and looking at resources leaves the map buffer alone.
    for (std::size_t at = firstEntry; state.mapBuffer[at] != kTerminatingEntryMark; at += layout.size) {
        const std::uint32_t offset = readLe32(state.mapBuffer.data() + at + layout.offsetField);
        if (!audioOpen) {
            map.entries.push_back(refused(offset, "no audio volume"));
            continue;
        }
        try {
            map.entries.push_back(describeResource(state, offset));
        } catch (const Failure&) {
            map.entries.push_back(refused(offset, "read error"));
        }
        ResourceReport& last = map.entries.back();
        if (last.rate > 0) last.seconds = static_cast<double>(last.samples) / last.rate;
    }
}

}  // namespace

bool Inspection::convertible() const {
    if (!problem.empty() || audioVolumeSize < 0) return false;
    for (const MapReport& map : maps) {
        if (!map.problem.empty()) return false;
        for (const ResourceReport& entry : map.entries) {
            if (entry.kind == ResourceKind::Invalid) return false;
        }
    }
    return true;
}

Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir) {
    RunState state(fs);
    state.resdir = resdir;
    state.auddir = auddir;
    const MapWriteBack nothingStaged;
    Inspection inspection;
    inspection.resdir = resdir;
    inspection.audioVolume = (auddir.empty() ? resdir : auddir) + "RESOURCE.AUD";
    state.volumes.audio = fs.openReadOnly(inspection.audioVolume);
    if (state.volumes.audio != kNoHandle) {
        inspection.audioVolumeSize = fs.size(state.volumes.audio);
        state.audioReader.attach(fs, state.volumes.audio);
    }
    const bool audioOpen = inspection.audioVolumeSize >= 0;

    std::vector<std::string> names;
    try {
        names = listNumberedMapFiles(state);
    } catch (const Failure& failure) {
        inspection.problem = withoutNewline(failure.what());
    }
    for (const std::string& name : names) {
        const std::optional<std::uint16_t> number = mapNumberFromName(name);
        if (!number) continue;
        registerMapNumber(state, *number);
        MapReport map;
        map.file = name;
        map.number = *number;
        map.entrySize = entryLayout(*number).size;
        try {
            const LoadedMap loaded = loadNumberedMap(state, nothingStaged, name, MapAccess::ReadOnly);
            describeEntries(state, map, loaded.firstEntry, audioOpen);
        } catch (const Failure& failure) {
            map.problem = withoutNewline(failure.what());
        }
        inspection.maps.push_back(map);
    }

    state.volumes.resource = fs.openReadOnly(resdir + std::string(kResourceVolumeName));
    if (const std::optional<FileId> id = state.volumes.resource == kNoHandle ? std::nullopt : fs.identity(state.volumes.resource)) {
        state.volumes.resourceId = *id;
    }
    try {
        for (const std::uint32_t offset : listEmbeddedMaps(state, nothingStaged, MapAccess::ReadOnly)) {
            MapReport map;
            map.file = std::string(kResourceVolumeName);
            map.embedded = true;
            map.offset = offset;
            try {
                if (state.volumes.resource == kNoHandle) throw Failure(ExitCode::CannotOpenResourceVolume);
                const std::optional<LoadedMap> loaded = loadEmbeddedMap(state, nothingStaged, offset);
                map.number = readLe16(state.mapBuffer.data() + 1);
                map.entrySize = entryLayout(map.number).size;
                map.passedOver = !loaded;
                if (loaded) describeEntries(state, map, loaded->firstEntry, audioOpen);
            } catch (const Failure& failure) {
                map.problem = withoutNewline(failure.what());
            }
            inspection.maps.push_back(map);
        }
    } catch (const Failure& failure) {
        if (inspection.problem.empty()) inspection.problem = withoutNewline(failure.what());
    }
    fs.close(state.volumes.audio);
    fs.close(state.volumes.resource);
    return inspection;
}

namespace {

const char* kindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "sound, DPCM";
        case ResourceKind::PlainSound: return "sound, plain";
        case ResourceKind::Wave: return "WAVE";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

const char* jsonKindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "dpcm-sound";
        case ResourceKind::PlainSound: return "plain-sound";
        case ResourceKind::Wave: return "wave";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

std::string describe(const ResourceReport& entry) {
    char text[256];
    switch (entry.kind) {
        case ResourceKind::DpcmSound:
        case ResourceKind::PlainSound:
            std::snprintf(text, sizeof text, "%s, %u bytes, %llu samples, rate field %u", kindName(entry.kind),
                          entry.bytes, static_cast<unsigned long long>(entry.samples), entry.rate);
            return text;
        case ResourceKind::Wave:
            std::snprintf(text, sizeof text, "WAVE, format %u, %u ch, %u Hz, block align %u, %llu samples, %.3f s",
                          entry.formatTag, entry.channels, entry.rate, entry.blockAlign,
                          static_cast<unsigned long long>(entry.samples), entry.seconds);
            return text;
        case ResourceKind::Invalid: break;
    }
    return "error: " + entry.problem;
}

struct Totals {
    std::map<ResourceKind, std::size_t> byKind;
    std::size_t entries = 0;
    double seconds = 0;
};

Totals totalsOf(const Inspection& inspection) {
    Totals totals;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            ++totals.byKind[entry.kind];
            ++totals.entries;
            totals.seconds += entry.seconds;
        }
    }
    return totals;
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string formatInspection(const Inspection& inspection) {
    std::ostringstream out;
    out << "resdir " << hostPath(inspection.resdir) << ", audio volume " << hostPath(inspection.audioVolume);
    if (inspection.audioVolumeSize >= 0) {
        out << " (" << inspection.audioVolumeSize << " bytes)\n";
    } else {
        out << " (cannot be opened)\n";
    }
    for (const MapReport& map : inspection.maps) {
        out << '\n';
        if (map.embedded) {
            out << map.file << " at " << map.offset << ": embedded map " << map.number;
        } else {
            out << map.file << ": numbered map " << map.number;
        }
        if (!map.problem.empty()) {
            out << ": error: " << map.problem << '\n';
            continue;
        }
        if (map.passedOver) {
            out << ", passed over: a numbered map file has its number\n";
            continue;
        }
        out << ", " << map.entrySize << "-byte entries, " << map.entries.size() << " entries\n";
        char line[320];
        std::snprintf(line, sizeof line, "  %5s  %10s  %s\n", "ENTRY", "OFFSET", "RESOURCE");
        out << line;
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            std::snprintf(line, sizeof line, "  %5zu  %10u  %s\n", i, map.entries[i].offset, describe(map.entries[i]).c_str());
            out << line;
        }
    }
    Totals totals = totalsOf(inspection);
    char line[320];
    std::snprintf(line, sizeof line,
                  "\n%zu entries: %zu sound (DPCM), %zu sound (plain), %zu WAVE, %zu invalid; %.3f s of audio\n",
                  totals.entries, totals.byKind[ResourceKind::DpcmSound], totals.byKind[ResourceKind::PlainSound],
                  totals.byKind[ResourceKind::Wave], totals.byKind[ResourceKind::Invalid], totals.seconds);
    out << line;
    if (!inspection.problem.empty()) out << "error: " << inspection.problem << '\n';
    out << (inspection.convertible() ? "Every entry points at a resource the converter can convert.\n"
                                     : "The converter would refuse this set.\n");
    return out.str();
}

std::string formatInspectionJson(const Inspection& inspection) {
    std::ostringstream out;
    out << "{\"resdir\":" << jsonString(hostPath(inspection.resdir))
        << ",\"audioVolume\":" << jsonString(hostPath(inspection.audioVolume))
        << ",\"audioVolumeBytes\":" << inspection.audioVolumeSize << ",\"maps\":[";
    for (std::size_t m = 0; m < inspection.maps.size(); ++m) {
        const MapReport& map = inspection.maps[m];
        out << (m ? "," : "") << "{\"file\":" << jsonString(map.file) << ",\"kind\":\""
            << (map.embedded ? "embedded" : "numbered") << "\"";
        if (map.embedded) out << ",\"offset\":" << map.offset;
        out << ",\"number\":" << map.number << ",\"entryBytes\":" << map.entrySize
            << ",\"passedOver\":" << (map.passedOver ? "true" : "false");
        if (!map.problem.empty()) out << ",\"error\":" << jsonString(map.problem);
        out << ",\"entries\":[";
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            const ResourceReport& e = map.entries[i];
            out << (i ? "," : "") << "{\"offset\":" << e.offset << ",\"kind\":\"" << jsonKindName(e.kind) << "\"";
            if (e.kind == ResourceKind::Invalid) {
                out << ",\"error\":" << jsonString(e.problem) << "}";
                continue;
            }
            out << ",\"bytes\":" << e.bytes << ",\"samples\":" << e.samples << ",\"rate\":" << e.rate;
            if (e.kind == ResourceKind::Wave) {
                out << ",\"formatTag\":" << e.formatTag << ",\"channels\":" << e.channels
                    << ",\"blockAlign\":" << e.blockAlign;
            }
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.6f", e.seconds);
            out << ",\"seconds\":" << seconds << "}";
        }
        out << "]}";
    }
    Totals totals = totalsOf(inspection);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", totals.seconds);
    out << "],\"totals\":{\"entries\":" << totals.entries << ",\"dpcmSound\":" << totals.byKind[ResourceKind::DpcmSound]
        << ",\"plainSound\":" << totals.byKind[ResourceKind::PlainSound] << ",\"wave\":" << totals.byKind[ResourceKind::Wave]
        << ",\"invalid\":" << totals.byKind[ResourceKind::Invalid] << ",\"seconds\":" << seconds << "}";
    if (!inspection.problem.empty()) out << ",\"error\":" << jsonString(inspection.problem);
    out << ",\"convertible\":" << (inspection.convertible() ? "true" : "false") << "}\n";
    return out.str();
}

}  // namespace velmoran
