/*
 * Reads a resource set as the converter would, changes no map or volume, and foretells how a run
 * would end. inspectResourceSet checks the lock, the journal, the volumes, the maps with their
 * entries and the final commit in that order, and builds an Inspection from what it finds. A
 * VerdictSoFar keeps the first failure, so the order of the checks decides the exit code that is
 * reported. A NewVolumeSoFar adds up the converted sizes on the way and fails the verdict when
 * they no longer fit. The two formatters then turn the finished Inspection into text or JSON
 * without going back to the disk.
 */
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
#include "audio/convert_resource.h"
#include "common/host_process.h"
#include "driver/recovery.h"

namespace velmoran {

namespace {

// Drops every trailing newline, so that the text can stand inside a line or a JSON string: "disk
// full\n\n" becomes "disk full".
std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// A report for an entry that was not read. It still takes its place in the map's list, so the
// index printed for each later entry stays right.
ResourceReport refused(std::uint32_t offset, std::string problem) {
    ResourceReport report;
    report.offset = offset;
    report.problem = std::move(problem);
    return report;
}

// Appends one report for each entry before the terminating one, including those that could not be
// read. firstEntry must come from loading this same image, since the loop has no bound but the
// terminating mark.
void describeEntries(AudioVolumeReading& audio, const MapBuffer& image, MapReport& map, std::size_t firstEntry,
                     bool audioOpen) {
    const EntryLayout layout = entryLayout(map.number);
    map.entrySize = layout.size;
    // The loaded map holds a whole terminating entry, and looking at resources leaves the map buffer alone.
    for (std::size_t at = firstEntry; image[at] != kTerminatingEntryMark; at += layout.size) {
        // The offset is stored little-endian, at a place within the entry that depends on the
        // map's number.
        const std::uint32_t offset = readLe32(image.data() + at + layout.offsetField);
        if (!audioOpen) {
            map.entries.push_back(refused(offset, "no audio volume"));
            continue;
        }
        // A read error stays with its entry: the loop goes on, and the listing still shows the
        // entries behind it.
        try {
            map.entries.push_back(readResource(audio, offset));
        } catch (const Failure&) {
            map.entries.push_back(refused(offset, "read error"));
        }
    }
}

}  // namespace

// Both tests are needed: an ending that cannot be foretold leaves the exit code at 0 and shows up
// in unknown alone.
bool Inspection::convertible() const { return verdict.exitCode == 0 && verdict.unknown.empty(); }

namespace {

// What to do about a file or directory that cannot be written, in a user's terms.
std::string remedyFor(WriteBlock block, const std::string& shown) {
    // None and Unknown fall through to an empty string, and the formatters then leave the advice
    // out.
    switch (block) {
        case WriteBlock::Missing: return shown + " does not exist: check the path you gave.";
        case WriteBlock::NoPermission:
            return "You may not write " + shown + ": make the files writable (chmod u+w, or the file's properties on "
                   "Windows), or run as the user who owns them.";
        case WriteBlock::ReadOnlyFile:
            return shown + " is marked read-only, as files copied from a CD are: clear the mark (attrib -r on Windows, "
                   "chmod u+w elsewhere).";
        case WriteBlock::ReadOnlyFileSystem:
            return shown + " lies on a file system mounted read-only (a CD, or a disk the system found damaged and "
                   "remounted so): copy the set to a writable disk; if the disk was writable before, check it first "
                   "(fsck, or chkdsk on Windows).";
        case WriteBlock::None:
        case WriteBlock::Unknown: break;
    }
    return {};
}

// Decimal megabytes, rounded up: 1 byte gives "1 MB", 1000001 bytes give "2 MB", and 0 stays "0
// MB".
std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + 999999) / 1000000) + " MB"; }

// The first failure the converter would meet, in the order it would meet them, and what a
// user can do about it.
class VerdictSoFar {
public:
    // Holds references only: the verdict and the file system must outlive this object.
    VerdictSoFar(Verdict& verdict, FileSystem& fs) : verdict_(verdict), fs_(fs) {}
    bool failed() const { return verdict_.exitCode != 0; }
    // The first failure wins and later ones are dropped, so callers may go on checking and need
    // only keep the converter's order.
    void fail(const Failure& failure, std::string advice = {}) {
        if (failed()) return;
        verdict_.exitCode = static_cast<int>(failure.code());
        verdict_.message = withoutNewline(failure.what());
        verdict_.advice = std::move(advice);
    }
    void failIf(bool failed, ExitCode code, std::string_view name = {}) {
        if (failed) fail(Failure(code, name));
    }
    // A failure to open or write path, with the host's reason.
    void failOn(ExitCode code, const std::string& path, std::string_view name = {}) {
        // Returns before asking the host for its reason, which a verdict already settled would not
        // use.
        if (failed()) return;
        const WriteBlock block = fs_.writeBlockAt(path);
        fail(Failure(code, name), remedyFor(block, shownPath(path)));
    }
    // Where the ending cannot be foretold, the verdict says why instead of a code.
    void cannotTell(std::string why) {
        // The first reason is kept, and none is taken after a failure. A failure that comes later
        // still sets the exit code, and the text report then shows that instead of the reason.
        if (!failed() && verdict_.unknown.empty()) verdict_.unknown = std::move(why);
    }

private:
    Verdict& verdict_;
    FileSystem& fs_;
};

// Where the converted resources land: each entry in turn, as the conversion appends them.
class NewVolumeSoFar {
public:
    // Without a value for room the check against free space is skipped, and the 4 GB limit alone
    // applies.
    NewVolumeSoFar(bool eightBit, std::optional<std::uint64_t> room) : eightBit_(eightBit), room_(room) {}

    // The entries of a map in the conversion's order: the first one it cannot convert, or
    // the first whose converted copy would not fit, ends the run.
    void add(const MapReport& map, VerdictSoFar& verdict) {
        for (const ResourceReport& entry : map.entries) {
            // Nothing is added for an invalid entry, but the loop goes on: size() is the sum over
            // the entries that can be converted, even after the verdict has failed.
            if (entry.kind == ResourceKind::Invalid) {
                verdict.fail(Failure(ExitCode::InvalidAudio));
                continue;
            }
            if (entry.kind == ResourceKind::Wave) {
                // convertedBytes counts 16-bit samples, so 8-bit output takes half: 1000 bytes
                // become the header and 500 bytes. A WAVE resource gets no pad.
                size_ += kWaveHeaderSize + (eightBit_ ? entry.convertedBytes / 2 : entry.convertedBytes);
            } else {
                size_ += kSoundHeaderSize + entry.convertedBytes;
                // This does not round up to a multiple of the modulus. If the modulus were 512, a
                // size of 1000 would grow by 488 to 1488. The pad depends on all that was added
                // before, so entries must be added in the conversion's order.
                size_ += size_ % kPadModulus;  // the pad is the remainder itself
            }
            // Tested after each entry, so the message gives the size at the first entry that does
            // not fit, not the final total. A size equal to the limit still fits. With 10000000
            // bytes free and 10500000 needed, the advice says "11 MB" and asks for "1 MB" more.
            if (size_ > kMaxVolumeSize) {
                verdict.fail(Failure(ExitCode::DiskFull),
                             "The new volume would pass 4 GB, the most a map entry's offset can reach: the set cannot be "
                             "converted whole.");
            } else if (room_ && size_ > *room_) {
                verdict.fail(Failure(ExitCode::DiskFull),
                             "The new volume needs " + megabytes(size_) + " beside the old one; free at least " +
                                 megabytes(size_ - *room_) + " more on that disk.");
            }
        }
    }
    std::uint64_t size() const { return size_; }

private:
    bool eightBit_;
    std::optional<std::uint64_t> room_;
    // 64 bits wide, so that the sum can pass the 4 GB limit and be compared with it instead of
    // wrapping round.
    std::uint64_t size_ = 0;
};

// Room the file system's own bookkeeping and the journal may take beside the new volume.
constexpr std::uint64_t kRoomMargin = 1 << 20;

// What the converter would meet opening the resource volume and creating the temporary
// volume, before any map is read: the same tests of the leftover as its own.
void checkVolumes(FileSystem& fs, const ResourceSetDirectories& directories, const OpenVolume& audio,
                  const OpenVolume& resource, bool audioOpen, bool mayCreate, VerdictSoFar& verdict) {
    // The checks from here down run in the order of the converter's own steps; moving one changes
    // which exit code is reported when several fail.
    if (!audioOpen) {
        const std::string directory = directories.audioDirectory();
        // Tells a mistyped directory from a directory without a readable volume, as the user has
        // to do something different about each.
        const bool directoryThere = fs.identityAt(directory).has_value();
        verdict.fail(Failure(ExitCode::CannotOpenAudioVolume),
                     directoryThere ? shownPath(directories.audioVolumePath()) +
                                          " is not there or cannot be read: give the directory that holds the set's "
                                          "RESOURCE.AUD."
                                    : shownPath(directory) + " does not exist: check the path you gave.");
    }
    const std::string resourcePath = directories.inResdir(kResourceVolumeName);
    // Being readable is not enough: the volume must also allow writing, though the inspection
    // itself opens it read-only.
    if (!resource.file.isOpen() || !fs.mayWrite(resourcePath)) verdict.failOn(ExitCode::CannotOpenResourceVolume, resourcePath);
    const std::string temporaryPath = directories.inResdir(kTemporaryVolumeName);
    // A directory there cannot be removed; only a regular file opens.
    const bool removable =
        fs.openReadOnly(temporaryPath).isOpen() || fs.lookUp(temporaryPath).presence == Presence::Missing;
    // Creating a file needs write permission on the directory, so the directory is tested here and
    // named in the advice.
    if (!fs.mayWrite(directories.resdir)) verdict.failOn(ExitCode::CannotOpenTemporaryVolume, directories.resdir);
    // The identities of both volumes go along so that a temporary name that leads to one of them
    // is recognised, whatever path it is reached by.
    if (!removable || !leftoverMayGo(fs, temporaryPath, {audio.id, resource.id})) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume),
                     shownPath(temporaryPath) + " is in the way (a directory, a link, or the set's own volume): move it "
                                                "elsewhere.");
    }
    // mayCreate is false when the lock on the directory was not obtained or the journal's outcome
    // could not be told. It comes last, so a more precise reason found above is reported first.
    verdict.failIf(!mayCreate, ExitCode::CannotOpenTemporaryVolume);
}

// What the converter would meet putting the new volume in place.
void checkCommit(FileSystem& fs, const ResourceSetDirectories& directories, const OpenVolume& audio,
                 VerdictSoFar& verdict) {
    // Looks for the audio volume inside resdir by its file identity, since auddir and resdir may
    // be the same directory under different paths.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs, directories.resdir, audio.id);
    // Only the code for the audio volume comes with advice here; with another code the message
    // stands alone.
    if (const std::optional<ExitCode> blocked = blockedCommit(fs, directories.resdir, existing)) {
        verdict.fail(Failure(*blocked), *blocked == ExitCode::CannotDeleteAudioVolume
                                            ? "Move " + std::string(kBackupName) + " out of the directory first."
                                            : std::string());
    }
    // Where a read-only mark forbids removal, the old volume cannot go once the new one is in place.
    if (existing.readVolumeName) {
        const std::string path = makePath(directories.resdir, *existing.readVolumeName);
        if (!fs.mayRemove(path)) verdict.failOn(ExitCode::CannotDeleteAudioVolume, path);
    }
}

// What the next run does first with a killed run's journal, as a sentence; the verdict
// where that decides the ending.
std::string foreseeRecovery(FileSystem& fs, const std::string& resdir, bool resdirHeld, VerdictSoFar& verdict,
                            bool& mayCreate, bool& convertsNothing) {
    // Without the lock the journal is not looked at, and checkVolumes turns mayCreate into a
    // failure. The empty sentence counts as "no journal" for the formatters and for
    // alreadyConverted.
    if (!resdirHeld) {
        mayCreate = false;
        return {};
    }
    Recovery way = Recovery::NothingToDo;
    try {
        way = forecastRecovery(fs, resdir);
    } catch (const Failure& failure) {
        // The failure decides the verdict, but a sentence is still returned, so the report
        // mentions the journal as well.
        verdict.fail(failure, "The journal " + std::string(kJournalName) +
                                  " is damaged, not yours, or does not describe this set: the converter leaves everything "
                                  "as it is. See the README's part on exit code 13 before you remove it.");
        return "A journal is there that the converter will not trust.";
    }
    // The opening shared by the two recovery cases below, each of which finishes the sentence.
    const std::string killed = "A run of the converter was cut short here (its journal " + std::string(kJournalName) +
                               " is there). The next run ";
    switch (way) {
        case Recovery::NothingToDo: return {};
        // No sentence, since nothing certain can be said; the doubt reaches the verdict through
        // mayCreate.
        case Recovery::CannotTell:
            mayCreate = false;
            return {};
        // convertsNothing makes the caller send later failures to a verdict that is thrown away.
        // The clean-up itself still needs a writable directory, so that test goes to the real one.
        case Recovery::RolledForward:
            convertsNothing = true;
            if (!fs.mayWrite(resdir)) verdict.failOn(ExitCode::CannotRecover, resdir);
            return killed + "finishes its clean-up and converts nothing: that run's conversion is done.";
        // The maps on disk are about to be replaced by their older state, so what is read from
        // them now cannot foretell the ending. A directory that cannot be written is a certain
        // failure and is therefore tested first.
        case Recovery::RolledBack:
            if (!fs.mayWrite(resdir)) verdict.failOn(ExitCode::CannotRecover, resdir);
            verdict.cannotTell("the next run first puts back the set as it was before the run that was cut short, "
                               "and this listing shows the maps as that run left them");
            return killed + "puts back the maps and volume as they were before it, then converts the set.";
    }
    return {};
}

}  // namespace

// Problems with the set end up in the returned Inspection, and reading goes on past them where it
// can, so that one call shows as much of the set as possible.
Inspection inspectResourceSet(FileSystem& fs, const std::string& resdir, const std::string& auddir, bool eightBit) {
    const ResourceSetDirectories directories{resdir, auddir};
    // Keeps the map numbers met so far and one buffer that the loads share. The next load
    // overwrites it, so a map's entries must be described before another map is loaded.
    MapState maps;
    AudioVolumeReading reading;
    Inspection inspection;
    VerdictSoFar verdict(inspection.verdict, fs);
    inspection.resdir = resdir;
    inspection.audioVolume = directories.audioVolumePath();

    // Another run working in resdir ends this one at once. The lock is taken only for as
    // long as it takes to see whether it can be.
    const DirectoryLock lock = fs.lockDirectory(resdir);
    // A lock that is neither Busy nor Held is no failure yet; foreseeRecovery clears mayCreate for
    // it, and checkVolumes reports it.
    if (lock.state == LockState::Busy) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume),
                     "Another run of the converter is working in this directory: wait for it to end.");
    }
    bool mayCreate = true;
    bool convertsNothing = false;
    inspection.journal = foreseeRecovery(fs, resdir, lock.state == LockState::Held, verdict, mayCreate, convertsNothing);
    inspection.convertsNothing = convertsNothing;

    OpenVolume audio{fs.openReadOnly(inspection.audioVolume), {}};
    const std::optional<FileId> audioId = audio.file.identity();
    // The size is asked for only when the file has an identity, and the volume counts as open only
    // when both are known.
    const std::optional<std::uint64_t> audioSize = audioId ? audio.file.size() : std::nullopt;
    if (audioId) audio.id = *audioId;
    if (audioSize) {
        // The size is signed because the formatters take a negative value to mean that the volume
        // could not be opened.
        inspection.audioVolumeSize = static_cast<std::int64_t>(*audioSize);
        reading.size = *audioSize;
        // The reader works on this file from here on, so audio must stay open until the last entry
        // has been described.
        reading.reader.attach(audio.file);
    }
    const bool audioOpen = audioId && audioSize;
    OpenVolume resource{fs.openReadOnly(directories.inResdir(kResourceVolumeName)), {}};
    // A file without an identity is closed again, so a later isOpen() means both that it is open
    // and that its id is set.
    if (const std::optional<FileId> id = resource.file.identity()) {
        resource.id = *id;
    } else {
        resource.file.close();
    }
    // A run that finishes a killed run's clean-up ends there; the rest is what the set holds.
    Verdict ignored;
    VerdictSoFar unused(ignored, fs);
    // Chosen once, before the checks that follow. With a clean-up to finish, their failures land
    // in ignored, and the real verdict holds what the lock and the recovery gave it.
    VerdictSoFar& run = convertsNothing ? unused : verdict;
    checkVolumes(fs, directories, audio, resource, audioOpen, mayCreate, run);

    inspection.freeSpace = fs.freeSpace(resdir);
    NewVolumeSoFar newVolume(eightBit, inspection.freeSpace);
    std::vector<std::string> names;
    try {
        // When the listing fails, names stays empty, the loop below does nothing, and the embedded
        // maps are still tried.
        names = listNumberedMapFiles(fs, resdir);
    } catch (const Failure& failure) {
        inspection.problem = withoutNewline(failure.what());
        run.failOn(failure.code(), resdir, kMapFilePattern);
    }
    for (const std::string& name : names) {
        const std::optional<std::uint16_t> number = mapNumberFromName(name);
        if (!number) continue;
        // Registered before loading, so that the number of a map file that turns out damaged is
        // also known when the embedded maps are looked at.
        registerMapNumber(maps, *number);
        MapReport map;
        map.file = name;
        map.number = *number;
        // Set from the number in the name, so that the report has it even when the load below
        // fails.
        map.entrySize = entryLayout(*number).size;
        const std::string path = makePath(resdir, name);
        // The converter opens it for writing first: a map it cannot write is refused before it
        // is read. The report still shows what the map holds.
        if (!fs.mayWrite(path)) run.failOn(ExitCode::InvalidMapFile, path, name);
        try {
            const LoadedMap loaded = loadNumberedMap(fs, resdir, maps, name, MapAccess::ReadOnly);
            describeEntries(reading, maps.buffer, map, loaded.firstEntry, audioOpen);
        } catch (const Failure& failure) {
            map.problem = withoutNewline(failure.what());
            // When the map could not be written either, that earlier failure stands and this one
            // adds only the problem in the report.
            run.fail(failure, "The map file " + shownPath(path) + " is damaged or is not a map file: take it from a "
                                                                   "copy of the set, or move it out of the directory.");
        }
        // Comes after the checks of the file itself, so a map that cannot be opened is reported
        // before a bad entry in it.
        newVolume.add(map, run);
        inspection.maps.push_back(map);
    }

    try {
        // Embedded maps come after every numbered file, because one whose number a map file
        // already has is passed over, and those numbers must be complete by then.
        for (const std::uint32_t offset : listEmbeddedMaps(fs, resdir, maps, MapAccess::ReadOnly)) {
            MapReport map;
            map.file = std::string(kResourceVolumeName);
            map.embedded = true;
            map.offset = offset;
            try {
                // Listing the maps can succeed although the handle above was closed; the exception
                // makes this the problem of the one map.
                if (!resource.file.isOpen()) throw Failure(ExitCode::CannotOpenResourceVolume);
                const std::optional<LoadedMap> loaded = loadEmbeddedMap(resource, maps, offset);
                // The number is the little-endian word behind the first byte: bytes 2C 01 there
                // give 300. It is read before the test for a passed-over map, so the report names
                // that map's number too.
                map.number = readLe16(maps.buffer.data() + 1);
                map.entrySize = entryLayout(map.number).size;
                // A map that is passed over gets no entries, so it adds nothing to the new volume
                // or to the totals.
                map.passedOver = !loaded;
                if (loaded) describeEntries(reading, maps.buffer, map, loaded->firstEntry, audioOpen);
            } catch (const Failure& failure) {
                map.problem = withoutNewline(failure.what());
                run.fail(failure);
            }
            newVolume.add(map, run);
            inspection.maps.push_back(map);
        }
    } catch (const Failure& failure) {
        // A problem from listing the numbered maps came first and is kept.
        if (inspection.problem.empty()) inspection.problem = withoutNewline(failure.what());
        run.fail(failure);
    }
    inspection.newVolumeSize = newVolume.size();
    // The comparison must come before the subtraction, which would wrap round on unsigned values.
    // With 10000000 bytes free and 9500000 needed, 500000 are left, less than the margin of
    // 1048576, so the ending is left open.
    if (inspection.freeSpace && newVolume.size() <= *inspection.freeSpace &&
        *inspection.freeSpace - newVolume.size() < kRoomMargin) {
        run.cannotTell("the disk's free space is within 1 MB of what the new volume takes");
    }
    // Checked after the maps, as the converter puts the new volume in place only when the
    // conversion is done; a bad map is therefore reported first.
    checkCommit(fs, directories, audio, run);
    if (!inspection.freeSpace) run.cannotTell("the host does not tell the free space beside the audio volume");
    return inspection;
}

namespace {

// Names for the text report. Invalid and a value outside the list both give "invalid".
const char* kindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "sound, DPCM";
        case ResourceKind::PlainSound: return "sound, plain";
        case ResourceKind::Wave: return "WAVE";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

// Separate from the names above because scripts compare these: rewording the text report must not
// change them.
const char* jsonKindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "dpcm-sound";
        case ResourceKind::PlainSound: return "plain-sound";
        case ResourceKind::Wave: return "wave";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

// The buffer limits the formatted kinds to 255 characters; the text of an invalid entry is
// returned as a string and is not cut here.
std::string describe(const ResourceReport& entry) {
    char text[256];
    switch (entry.kind) {
        case ResourceKind::DpcmSound:
        case ResourceKind::PlainSound:
            // The cast makes the argument match %llu on hosts where a 64-bit integer is a
            // different type.
            std::snprintf(text, sizeof text, "%s%s, %u bytes, %llu samples, rate field %u", kindName(entry.kind),
                          entry.sixteenBit ? " 16-bit" : "", entry.bytes, static_cast<unsigned long long>(entry.samples),
                          entry.rate);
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

// Looking up a kind that is absent from byKind inserts it with 0, which is why the formatters hold
// their Totals as a non-const variable.
struct Totals {
    std::map<ResourceKind, std::size_t> byKind;
    std::size_t entries = 0;
    double seconds = 0;
};

// Counts entries, not resources: a resource that three entries share counts three times, in the
// seconds as well.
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
    // Goes through unsigned char, since a plain char may be signed and a byte such as 0xC3 would
    // then compare as negative.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The smallest code point that needs this length. A smaller one is an overlong form: C0 AF
    // would decode to 0x2F, which fits in one byte, and is rejected.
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
    // Must come before the loop, which would otherwise read past the end when the text stops
    // inside a sequence.
    if (at + length > text.size()) return 0;
    // Keeps the payload bits of the lead byte: 5, 4 or 3 for lengths 2, 3 and 4. For C3 A9 the
    // lead gives 3, and shifting in 0x29 makes 0xE9.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    // Surrogates are halves of UTF-16 pairs and not characters, so UTF-8 excludes them even when
    // the bytes are well formed.
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return code < least || code > 0x10FFFF || surrogate ? 0 : length;
}

// Empty text counts as valid.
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
        // Moves on by a single byte, so decoding resumes at the next possible start. E2 82 at the
        // end of the text gives two replacements, one for each byte.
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
    // The key is written as it is, without escaping, so it must be a plain literal.
    std::string out = "\"" + key + "\":" + jsonString(name);
    if (isUtf8(name)) return out;
    out += ",\"" + key + "Hex\":\"";
    // Covers the whole name, not just the bad bytes: "a" followed by the byte FF gives "61ff". The
    // cast keeps FF from being sign-extended to more digits.
    for (const char c : name) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(c));
        out += hex;
    }
    return out + "\"";
}

// A set whose every entry is already a plain sound resource, with no killed run to finish.
bool alreadyConverted(const Inspection& inspection) {
    // While a journal is there the maps may be changed by the next run, so their present state
    // says nothing final.
    if (!inspection.journal.empty()) return false;
    std::size_t entries = 0;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            if (entry.kind != ResourceKind::PlainSound) return false;
            ++entries;
        }
    }
    // Without this test a set in which no entry was found would be called converted.
    return entries > 0;
}

constexpr const char* kAlreadyConvertedNote =
    "Every resource already holds plain samples: the set looks converted. Converting it again appends up to 511 "
    "bytes of 0x80 to every resource, which in a 16-bit one is a loud click: do not run the converter on it again.";

}  // namespace

std::string formatInspection(const Inspection& inspection) {
    std::ostringstream out;
    out << "resdir " << shownPath(inspection.resdir) << ", audio volume " << shownPath(inspection.audioVolume);
    // A negative size means that the volume was not opened; 0 is a real size and is printed.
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
        // The problem comes before the passed-over test, and either one ends the map's section
        // before the table of entries.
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
            // The index counts from 0 within each map, as the position in the JSON array does.
            std::snprintf(line, sizeof line, "  %5zu  %10u  %s\n", i, map.entries[i].offset, describe(map.entries[i]).c_str());
            out << line;
            if (!map.entries[i].warning.empty()) out << "                     warning: " << map.entries[i].warning << '\n';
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
    if (!inspection.journal.empty()) out << "note: " << inspection.journal << '\n';
    // The size is left out when the next run converts nothing or the audio volume was not open, as
    // the sum would then describe no new volume.
    if (!inspection.convertsNothing && inspection.audioVolumeSize >= 0) {
        out << "The new volume takes " << inspection.newVolumeSize << " bytes (" << megabytes(inspection.newVolumeSize)
            << ") beside the old one until the run ends; ";
        if (inspection.freeSpace) {
            out << megabytes(*inspection.freeSpace) << " are free there.\n";
        } else {
            out << "the free space there is not known.\n";
        }
    }
    // The order matters: a certain failure outranks an unknown ending, and both outrank a run that
    // converts nothing. Only when none of them holds is the set said to be convertible.
    const Verdict& verdict = inspection.verdict;
    if (verdict.exitCode != 0) {
        out << "The converter would end with exit code " << verdict.exitCode << ": " << verdict.message << '\n';
    } else if (!verdict.unknown.empty()) {
        out << "How the converter would end cannot be told: " << verdict.unknown << ".\n";
    } else if (inspection.convertsNothing) {
        out << "The converter would end with exit code 0, converting nothing.\n";
    } else {
        out << "Every entry points at a resource the converter can convert.\n";
    }
    if (!verdict.advice.empty()) out << "What to do: " << verdict.advice << '\n';
    return out.str();
}

// Writes a single object on one line, ended by a newline. Scripts read its member names, so a
// rename here breaks them.
std::string formatInspectionJson(const Inspection& inspection) {
    std::ostringstream out;
    out << "{\"version\":" << jsonString(std::string(kVersion)) << "," << jsonName("resdir", shownPath(inspection.resdir))
        << "," << jsonName("audioVolume", shownPath(inspection.audioVolume)) << ",\"audioVolumeBytes\":";
    // The size member is there in either case; when the volume is not open it is null, and a
    // second member gives the reason.
    if (inspection.audioVolumeSize >= 0) {
        out << inspection.audioVolumeSize;
    } else {
        out << "null,\"audioVolumeError\":\"cannot be opened\"";
    }
    out << ",\"maps\":[";
    for (std::size_t m = 0; m < inspection.maps.size(); ++m) {
        const MapReport& map = inspection.maps[m];
        // The comma goes before each element but the first, which leaves none behind the last.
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
            // An invalid entry has only its offset, kind and error. It closes its own brace,
            // because the continue skips the one written at the end of the loop.
            if (e.kind == ResourceKind::Invalid) {
                out << ",\"error\":" << jsonString(e.problem) << "}";
                continue;
            }
            out << ",\"bytes\":" << e.bytes << ",\"samples\":" << e.samples << ",\"rate\":" << e.rate;
            if (e.kind != ResourceKind::Wave) out << ",\"sixteenBit\":" << (e.sixteenBit ? "true" : "false");
            if (!e.warning.empty()) out << ",\"warning\":" << jsonString(e.warning);
            if (e.kind == ResourceKind::Wave) {
                out << ",\"formatTag\":" << e.formatTag << ",\"channels\":" << e.channels
                    << ",\"blockAlign\":" << e.blockAlign;
            }
            char seconds[32];
            // A fixed six decimals; the stream's default of six significant digits would turn
            // 1234.5678 into 1234.57.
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
    if (!inspection.journal.empty()) out << ",\"journal\":" << jsonString(inspection.journal);
    out << ",\"convertsNothing\":" << (inspection.convertsNothing ? "true" : "false")
        << ",\"newVolumeBytes\":" << inspection.newVolumeSize << ",\"freeBytes\":";
    // Unknown free space is null and not 0, which would mean a full disk.
    if (inspection.freeSpace) {
        out << *inspection.freeSpace;
    } else {
        out << "null";
    }
    const Verdict& verdict = inspection.verdict;
    // exitCode and message are written in every case; advice and unknown appear only when they
    // hold text, so a reader must allow for their absence.
    out << ",\"verdict\":{\"exitCode\":" << verdict.exitCode << ",\"message\":" << jsonString(verdict.message);
    if (!verdict.advice.empty()) out << ",\"advice\":" << jsonString(verdict.advice);
    if (!verdict.unknown.empty()) out << ",\"unknown\":" << jsonString(verdict.unknown);
    out << "}";
    out << ",\"convertible\":" << (inspection.convertible() ? "true" : "false") << "}\n";
    return out.str();
}

}  // namespace velmoran
