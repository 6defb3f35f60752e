#include "inspect/inspect.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "audio/adpcm_decoder.h"
#include "audio/sound_header.h"
#include "audio/volume_io.h"
#include "audio/wave_conversion.h"
#include "common/bytes.h"
#include "common/resource_set.h"
#include "common/version.h"
#include "inspect/audio_volume_reading.h"
#include "inspect/resource_reading.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"

namespace velmoran {

namespace {

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

ResourceReport refused(std::uint32_t offset, std::string problem) {
    ResourceReport report;
    report.offset = offset;
    report.problem = std::move(problem);
    return report;
}

void describeEntries(AudioVolumeReading& audio, const MapBuffer& image, MapReport& map, std::size_t firstEntry,
                     bool audioOpen) {
    const EntryLayout layout = entryLayout(map.number);
    map.entrySize = layout.size;
    // The loaded map holds a whole terminating entry, and looking at resources leaves the map buffer alone.
    for (std::size_t at = firstEntry; image[at] != kTerminatingEntryMark; at += layout.size) {
        const std::uint32_t offset = readLe32(image.data() + at + layout.offsetField);
        if (!audioOpen) {
            map.entries.push_back(refused(offset, "no audio volume"));
            continue;
        }
        try {
            map.entries.push_back(readResource(audio, offset));
        } catch (const Failure&) {
            map.entries.push_back(refused(offset, "read error"));
        }
    }
}

}  // namespace

bool Inspection::convertible() const { return verdict.exitCode == 0; }

namespace {

// The first failure the converter would meet, in the order it would meet them.
class VerdictSoFar {
public:
    explicit VerdictSoFar(Verdict& verdict) : verdict_(verdict) {}
    void fail(const Failure& failure) {
        if (verdict_.exitCode != 0) return;
        verdict_.exitCode = static_cast<int>(failure.code());
        verdict_.message = withoutNewline(failure.what());
    }
    void failIf(bool failed, ExitCode code, std::string_view name = {}) {
        if (failed) fail(Failure(code, name));
    }
    // The first entry of a map that points at nothing the converter can convert.
    void checkEntries(const MapReport& map) {
        for (const ResourceReport& entry : map.entries) failIf(entry.kind == ResourceKind::Invalid, ExitCode::InvalidAudio);
    }

private:
    Verdict& verdict_;
};

// What the converter would meet opening the resource volume and creating the temporary
// volume, before any map is read: the same tests of the leftover as its own.
void checkVolumes(FileSystem& fs, const ResourceSetDirectories& directories, const OpenVolume& audio,
                  const OpenVolume& resource, bool audioOpen, VerdictSoFar& verdict) {
    verdict.failIf(!audioOpen, ExitCode::CannotOpenAudioVolume);
    verdict.failIf(!resource.file.isOpen() || !fs.mayWrite(directories.inResdir(kResourceVolumeName)),
                   ExitCode::CannotOpenResourceVolume);
    const std::string temporaryPath = directories.inResdir(kTemporaryVolumeName);
    // A directory there cannot be removed; only a regular file opens.
    const bool removable =
        fs.openReadOnly(temporaryPath).isOpen() || fs.lookUp(temporaryPath).presence == Presence::Missing;
    verdict.failIf(!fs.mayWrite(directories.resdir) || !removable ||
                       !leftoverMayGo(fs, temporaryPath, {audio.id, resource.id}),
                   ExitCode::CannotOpenTemporaryVolume);
}

// What the converter would meet putting the new volume in place.
void checkCommit(FileSystem& fs, const ResourceSetDirectories& directories, const OpenVolume& audio,
                 VerdictSoFar& verdict) {
    const std::optional<ExitCode> blocked =
        blockedCommit(fs, directories.resdir, findAudioVolumeInResdir(fs, directories.resdir, audio.id));
    if (blocked) verdict.fail(Failure(*blocked));
}

}  // namespace

Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir) {
    const ResourceSetDirectories directories{resdir, auddir};
    MapState maps;
    AudioVolumeReading reading;
    Inspection inspection;
    VerdictSoFar verdict(inspection.verdict);
    inspection.resdir = resdir;
    inspection.audioVolume = directories.audioVolumePath();
    OpenVolume audio{fs.openReadOnly(inspection.audioVolume), {}};
    const std::optional<FileId> audioId = audio.file.identity();
    const std::optional<std::uint64_t> audioSize = audioId ? audio.file.size() : std::nullopt;
    if (audioId) audio.id = *audioId;
    if (audioSize) {
        inspection.audioVolumeSize = static_cast<std::int64_t>(*audioSize);
        reading.size = *audioSize;
        reading.reader.attach(audio.file);
    }
    const bool audioOpen = audioId && audioSize;
    OpenVolume resource{fs.openReadOnly(directories.inResdir(kResourceVolumeName)), {}};
    if (const std::optional<FileId> id = resource.file.identity()) {
        resource.id = *id;
    } else {
        resource.file.close();
    }
    checkVolumes(fs, directories, audio, resource, audioOpen, verdict);

    std::vector<std::string> names;
    try {
        names = listNumberedMapFiles(fs, resdir);
    } catch (const Failure& failure) {
        inspection.problem = withoutNewline(failure.what());
        verdict.fail(failure);
    }
    for (const std::string& name : names) {
        const std::optional<std::uint16_t> number = mapNumberFromName(name);
        if (!number) continue;
        registerMapNumber(maps, *number);
        MapReport map;
        map.file = name;
        map.number = *number;
        map.entrySize = entryLayout(*number).size;
        // The converter opens it for writing first: a map it cannot write is refused before it
        // is read. The report still shows what the map holds.
        verdict.failIf(!fs.mayWrite(makePath(resdir, name)), ExitCode::InvalidMapFile, name);
        try {
            const LoadedMap loaded = loadNumberedMap(fs, resdir, maps, name, MapAccess::ReadOnly);
            describeEntries(reading, maps.buffer, map, loaded.firstEntry, audioOpen);
        } catch (const Failure& failure) {
            map.problem = withoutNewline(failure.what());
            verdict.fail(failure);
        }
        verdict.checkEntries(map);
        inspection.maps.push_back(map);
    }

    try {
        for (const std::uint32_t offset : listEmbeddedMaps(fs, resdir, maps, MapAccess::ReadOnly)) {
            MapReport map;
            map.file = std::string(kResourceVolumeName);
            map.embedded = true;
            map.offset = offset;
            try {
                if (!resource.file.isOpen()) throw Failure(ExitCode::CannotOpenResourceVolume);
                const std::optional<LoadedMap> loaded = loadEmbeddedMap(resource, maps, offset);
                map.number = readLe16(maps.buffer.data() + 1);
                map.entrySize = entryLayout(map.number).size;
                map.passedOver = !loaded;
                if (loaded) describeEntries(reading, maps.buffer, map, loaded->firstEntry, audioOpen);
            } catch (const Failure& failure) {
                map.problem = withoutNewline(failure.what());
                verdict.fail(failure);
            }
            verdict.checkEntries(map);
            inspection.maps.push_back(map);
        }
    } catch (const Failure& failure) {
        if (inspection.problem.empty()) inspection.problem = withoutNewline(failure.what());
        verdict.fail(failure);
    }
    checkCommit(fs, directories, audio, verdict);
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

// The length of the valid UTF-8 sequence at text[at], or 0 when the byte there begins none.
std::size_t utf8SequenceAt(const std::string& text, std::size_t at) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t least = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

bool isUtf8(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A JSON string of text; each byte that begins no valid UTF-8 sequence becomes U+FFFD.
std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8SequenceAt(text, at);
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (length == 0) {
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text, at, length);
        }
        at += length;
    }
    return out + "\"";
}

// A name as a JSON member, with its bytes in hexadecimal beside it where it is not UTF-8,
// so that a script can still find the file.
std::string jsonName(const std::string& key, const std::string& name) {
    std::string out = "\"" + key + "\":" + jsonString(name);
    if (isUtf8(name)) return out;
    out += ",\"" + key + "Hex\":\"";
    for (const char c : name) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out + "\"";
}

// A set whose every entry is already a plain sound resource: a second conversion only pads.
bool alreadyConverted(const Inspection& inspection) {
    std::size_t entries = 0;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            if (entry.kind != ResourceKind::PlainSound) return false;
            ++entries;
        }
    }
    return entries > 0;
}

constexpr const char* kAlreadyConvertedNote =
    "Every resource already holds plain samples: converting the set again only appends padding to every resource.";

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
    if (alreadyConverted(inspection)) out << "note: " << kAlreadyConvertedNote << '\n';
    if (inspection.convertible()) {
        out << "Every entry points at a resource the converter can convert.\n";
    } else {
        out << "The converter would end with exit code " << inspection.verdict.exitCode << ": "
            << inspection.verdict.message << '\n';
    }
    return out.str();
}

std::string formatInspectionJson(const Inspection& inspection) {
    std::ostringstream out;
    out << "{\"version\":" << jsonString(std::string(kVersion)) << "," << jsonName("resdir", hostPath(inspection.resdir))
        << "," << jsonName("audioVolume", hostPath(inspection.audioVolume)) << ",\"audioVolumeBytes\":";
    if (inspection.audioVolumeSize >= 0) {
        out << inspection.audioVolumeSize;
    } else {
        out << "null,\"audioVolumeError\":\"cannot be opened\"";
    }
    out << ",\"maps\":[";
    for (std::size_t m = 0; m < inspection.maps.size(); ++m) {
        const MapReport& map = inspection.maps[m];
        out << (m ? "," : "") << "{" << jsonName("file", map.file) << ",\"kind\":\""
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
    if (alreadyConverted(inspection)) out << ",\"note\":" << jsonString(kAlreadyConvertedNote);
    out << ",\"verdict\":{\"exitCode\":" << inspection.verdict.exitCode
        << ",\"message\":" << jsonString(inspection.verdict.message) << "}";
    out << ",\"convertible\":" << (inspection.convertible() ? "true" : "false") << "}\n";
    return out.str();
}

}  // namespace velmoran
