/*
 * Foretells how a run of the converter would end and words the advice for the user. The checks
 * test the file system for what would stop the run and report to one VerdictSoFar, which keeps the
 * first failure and ignores later ones. The order of the checks, and of the tests inside them,
 * therefore decides which exit code the user sees. NewVolumeSoFar adds up the converted entries
 * and reports to the same verdict when one is invalid or the volume grows too large.
 * foreseeRecovery works out what a leftover journal makes the next run do, and its forecast feeds
 * checkCommit.
 */
#include "inspect/verdict.h"

#include "audio/convert_resource.h"
#include "audio/wave_conversion.h"
#include "commit/commit.h"
#include "commit/journal.h"
#include "commit/recovery.h"

namespace velmoran {

namespace {

// What to do about a file or directory that cannot be written, in a user's terms.
std::string remedyFor(WriteBlock block, const std::string& shown) {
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
        // No remedy is known for these. The empty string makes fail() turn to adviceFor for its
        // text.
        case WriteBlock::None:
        case WriteBlock::Unknown: break;
    }
    return {};
}

}  // namespace

std::string missingDirectory(FileSystem& fs, const std::string& directory, const ShowPath& shown) {
    if (fs.identityAt(directory)) return {};
    // With its separator "data/set/" can only name a directory, so the separators are taken off to
    // see whether a file called "data/set" is there. A root leaves nothing, and a drive such as
    // "C:\" leaves "C:"; neither is a file name, so both skip the test.
    std::string named = directory;
    while (!named.empty() && (named.back() == '/' || named.back() == '\\')) named.pop_back();
    if (!named.empty() && named.back() != ':' && fs.identityAt(named)) return shown(named) + " is a file, not a directory";
    return shown(directory) + " does not exist";
}

std::string withoutNewline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

namespace {

// Tenths of a megabyte, as a user reads them.
std::string tenthsOfMegabytes(std::uint64_t tenths) {
    // 151 tenths read "15.1 MB".
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

}  // namespace

// Any part of a tenth counts as a whole one: 1,048,576 bytes give 11 tenths, "1.1 MB", and a
// single byte gives "0.1 MB".
std::string megabytes(std::uint64_t bytes) { return tenthsOfMegabytes((bytes + 99999) / 100000); }

// The division drops the rest: 1,048,576 bytes give 10 tenths, "1.0 MB".
std::string megabytesDown(std::uint64_t bytes) { return tenthsOfMegabytes(bytes / 100000); }

// With a new volume of 50,000,000 bytes, a journal of 1,000, 30,000,000 free and a leftover of
// 5,000,000, the room is 35,000,000, the need 50,001,000 and the shortfall 15,001,000 bytes, shown
// as 15.1 MB.
std::string shortfallAdvice(std::uint64_t newVolume, std::uint64_t journal, std::uint64_t freeSpace,
                            std::uint64_t leftover) {
    const std::uint64_t room = roomWith(freeSpace, leftover);
    const std::uint64_t need = newVolume + journal;
    std::string advice = "The new volume needs " + std::to_string(newVolume) + " bytes (" + megabytes(newVolume) +
                         ") beside the old one, and its journal " + std::to_string(journal) + " bytes more, and " +
                         std::to_string(room) + " bytes (" + megabytesDown(room) + ") are free";
    if (leftover > 0) {
        advice += ", counting the " + std::to_string(leftover) +
                  " bytes of the leftover VELMORAN.AUD that the run removes first";
    }
    // The values are unsigned, so the comparison must come first: a need below the room would
    // otherwise wrap to a huge shortfall.
    const std::uint64_t shortfall = need > room ? need - room : 0;
    return advice + ": free at least " + std::to_string(shortfall) + " bytes (" + megabytes(shortfall) +
           ") more on that disk, and " + megabytesDown(kRoomMargin) + " beside for the file system's own bookkeeping.";
}

std::string noFilesAdvice(const std::string& shownDirectory) {
    return "No more files can be made on the disk of " + shownDirectory +
           ": its file system has no free inodes left. Remove files you do not need from that disk; the run makes two "
           "(the new volume and its journal).";
}

// The text is the cause, as "file: reason. ", followed by the remedy for the code. Either part may
// be missing, and where both are, the result is empty and advise() can still fill it in later.
std::string VerdictSoFar::adviceFor(const Failure& failure) const {
    // What the failure is about: the file in the way, and why, as the run tells a person.
    std::string cause = failure.reason();
    if (!cause.empty() && !failure.file().empty()) cause = shown(failure.file()) + ": " + cause;
    if (!cause.empty()) cause += ". ";
    const std::string file = failure.file().empty() ? std::string() : shown(failure.file());
    switch (failure.code()) {
        case ExitCode::CannotDeleteAudioVolume:
            // Where the failure names no file, the advice falls back on the name the converter
            // itself uses.
            return cause + "Move " + (file.empty() ? std::string(kBackupName) : file) + " out of the directory first.";
        case ExitCode::CannotRenameTemporaryVolume:
            return cause + "Move " + (file.empty() ? "what holds the name RESOURCE.AUD" : file) +
                   " out of the directory first: the new volume takes that name there.";
        case ExitCode::InvalidEmbeddedMap:
            return cause + "RESOURCE.000 or RESOURCE.MAP is damaged, or they are not of one set: take both from a copy of "
                           "the set.";
        case ExitCode::InvalidAudio:
            return cause + "The listing above shows the entry: take RESOURCE.AUD and the maps from a copy of the set.";
        case ExitCode::MapFileTooLarge:
            return cause + "Take it from a copy of the set, or, where it is no map of the game's, move it out of the "
                           "directory.";
        case ExitCode::CannotOpenTemporaryVolume:
            // This exit code covers several obstacles; only the wording tells that the journal's
            // draft is the one in the way.
            if (failure.wording() == Wording::JournalDraftNameTaken) {
                return cause + "Move " + (file.empty() ? std::string(kJournalDraftName) : file) + " out of the directory.";
            }
            return cause;
        default: return cause;
    }
}

// The first failure stands: once an exit code is set, later calls change nothing, so callers may
// go on checking without testing failed() themselves. Advice passed in replaces the general text
// of adviceFor; an empty string asks for it.
void VerdictSoFar::fail(const Failure& failure, std::string advice) {
    if (failed()) return;
    verdict_.exitCode = static_cast<int>(failure.code());
    verdict_.message = withoutNewline(failure.what());
    verdict_.advice = advice.empty() ? adviceFor(failure) : std::move(advice);
}

// The parameter hides the method failed() in here. An earlier failure is still kept, because
// fail() tests for it.
void VerdictSoFar::failIf(bool failed, ExitCode code, std::string_view name) {
    if (failed) fail(Failure(code, name));
}

void VerdictSoFar::failOn(ExitCode code, const std::string& path, std::string_view name) {
    // Returning early spares the file system a question whose answer fail() would throw away.
    if (failed()) return;
    const WriteBlock block = fs_.writeBlockAt(path);
    fail(Failure(code, name), remedyFor(block, shown(path)));
}

// Both conditions matter: the advice must belong to the failure that was kept, and advice already
// given is not overwritten.
void VerdictSoFar::advise(ExitCode code, std::string advice) {
    if (verdict_.exitCode == static_cast<int>(code) && verdict_.advice.empty()) verdict_.advice = std::move(advice);
}

// The first reason is kept, and none is taken after a failure. A failure met later still sets the
// exit code, which the report puts before the unknown ending.
void VerdictSoFar::cannotTell(std::string why) {
    if (!failed() && verdict_.unknown.empty()) verdict_.unknown = std::move(why);
}

// size_ runs on from map to map, so maps must be added in the conversion's order. The loop does
// not stop at a failure: the verdict keeps the first one, while the size goes on growing towards
// the whole volume.
void NewVolumeSoFar::add(const MapReport& map, VerdictSoFar& verdict) {
    for (std::size_t i = 0; i < map.entries.size(); ++i) {
        const ResourceReport& entry = map.entries[i];
        if (entry.kind == ResourceKind::Invalid) {
            const std::string where = map.embedded ? "the embedded map at byte " + std::to_string(map.offset) + " of " + map.file
                                                   : map.file;
            verdict.fail(Failure(ExitCode::InvalidAudio)
                             .because("entry " + std::to_string(i) + " of " + where + " points at byte " +
                                      std::to_string(entry.offset) + ": " + entry.problem));
            // An invalid entry has nothing to convert and adds nothing to the size.
            continue;
        }
        // Each step needs the size reached so far, so entries cannot be added up separately. Only
        // WAVE output depends on eightBit_; a sound resource's bytes count as they are.
        size_ += entry.kind == ResourceKind::Wave
                     ? convertedSize(ConvertedFrom::WaveFile, waveOutputBytes(entry.convertedBytes, eightBit_), size_)
                     : convertedSize(ConvertedFrom::SoundResource, entry.convertedBytes, size_);
        // The limit of the format is tested before the disk's room. Both end in DiskFull, but no
        // amount of freed space helps against this one, so its advice must win. Without a known
        // room_, this is the only limit.
        if (size_ > kMaxVolumeSize) {
            verdict.fail(Failure(ExitCode::DiskFull),
                         "The new volume would pass 4 GB, the most a map entry's offset can reach: the set cannot be "
                         "converted whole.");
        } else if (room_ && size_ > *room_) {
            // The advice names the whole new volume, known once every entry is walked.
            verdict.fail(Failure(ExitCode::DiskFull));
        }
    }
}

// The tests run in the order of the converter's own steps: the audio volume, the resource volume,
// then the temporary one. Moving one changes which failure is reported when several hold.
void checkVolumes(FileSystem& fs, const ResourceSetPaths& paths, const OpenVolume& audio,
                  const OpenVolume& resource, bool audioOpen, bool mayCreate, VerdictSoFar& verdict) {
    if (!audioOpen) {
        const std::string missing = missingDirectory(fs, paths.audioDirectory, verdict.showPath());
        const Lookup found = fs.lookUp(paths.audioVolume);
        const std::string why = found.presence == Presence::Missing ? " is not there"
                                : !fs.openReadOnly(paths.audioVolume).isOpen() && fs.identityAt(paths.audioVolume)
                                    ? " is not a file (a directory, or a device)"
                                    : " cannot be read";
        verdict.fail(Failure(ExitCode::CannotOpenAudioVolume),
                     missing.empty() ? verdict.shown(paths.audioVolume) + why +
                                           ": give the directory that holds the set's RESOURCE.AUD."
                                     : missing + ": give the directory that holds the set.");
    }
    const std::string& resourcePath = paths.resourceVolume;
    // Being open for reading is not enough, since the run also writes to this file.
    if (!resource.file.isOpen() || !mayWrite(fs, resourcePath)) verdict.failOn(ExitCode::CannotOpenResourceVolume, resourcePath);
    const std::string& temporaryPath = paths.temporaryVolume;
    // A directory there cannot be removed; only a regular file opens.
    const bool removable =
        fs.openReadOnly(temporaryPath).isOpen() || fs.lookUp(temporaryPath).presence == Presence::Missing;
    if (!mayWrite(fs, paths.resdir)) verdict.failOn(ExitCode::CannotOpenTemporaryVolume, paths.resdir);
    // The identities of the open volumes go along so that a leftover name leading to one of the
    // set's own volumes is not taken for something to remove.
    if (!removable || !leftoverMayGo(fs, temporaryPath, {audio.id, resource.id})) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume),
                     verdict.shown(temporaryPath) + " is in the way (a directory, a link, or the set's own volume): move it "
                                                "elsewhere.");
    }
    // This comes last because it has no path or reason to offer: a more particular failure above
    // keeps its own advice.
    verdict.failIf(!mayCreate, ExitCode::CannotOpenTemporaryVolume);
}

void checkCommit(FileSystem& fs, const ResourceSetPaths& paths, const OpenVolume& audio,
                 const RecoveryForecast& recovery, VerdictSoFar& verdict) {
    // The volume is sought by its identity as well as by directory, so it is found under whatever
    // name it has in resdir.
    const AudioVolumeInResdir existing = findAudioVolumeInResdir(fs, paths.resdir, audio.id);
    const std::optional<Failure> blocked =
        recovery.way == Recovery::RolledBack ? std::nullopt : blockedCommit(fs, paths, existing);
    if (blocked) verdict.fail(*blocked);
    // The journal's draft is made afresh under its name: what the run may not remove there stops it.
    const std::string& draftPath = paths.journalDraft;
    const Lookup draft = fs.lookUp(draftPath);
    // A free name is no obstacle. A draft that exists must pass all three tests: it opens as a
    // file, it may go as a leftover, and the host lets it be removed.
    if (draft.presence == Presence::Found &&
        (!fs.openReadOnly(draftPath).isOpen() || !leftoverMayGo(fs, draftPath, {}) || !fs.mayRemove(draftPath))) {
        verdict.fail(Failure(ExitCode::CannotOpenTemporaryVolume, Wording::JournalDraftNameTaken)
                         .because("it is in the way of the journal's draft (a directory, a link, or another user's file)")
                         .concerning(draftPath));
    }
    // Where a read-only mark forbids removal, the old volume cannot go once the new one is in place.
    const std::optional<std::string> readVolume = existing.readVolumeName
                                                      ? std::optional(paths.inResdir(*existing.readVolumeName))
                                                      : recovery.audioVolumeFrom;
    // The name found in resdir comes before the one the recovery gives. With neither there is no
    // old volume to remove and nothing to test.
    if (readVolume && !fs.mayRemove(*readVolume)) verdict.failOn(ExitCode::CannotDeleteAudioVolume, *readVolume);
}

ForeseenRecovery foreseeRecovery(FileSystem& fs, const ResourceSetPaths& paths, bool resdirHeld, VerdictSoFar& verdict) {
    ForeseenRecovery foreseen;
    // The journal is not looked at in this case, so the forecast keeps its initial state and
    // mayCreate tells the caller that creation would fail.
    if (!resdirHeld) {
        foreseen.mayCreate = false;
        return foreseen;
    }
    try {
        foreseen.forecast = forecastRecovery(fs, paths);
    } catch (const Failure& failure) {
        // The advice is passed in whole, since adviceFor has no remedy of its own for a journal
        // that cannot be acted on.
        verdict.fail(failure, "The journal " + std::string(kJournalName) + " cannot be acted on" +
                                  (failure.reason().empty() ? std::string() : ": " + failure.reason()) +
                                  ". The converter leaves everything as it is. See the README's part on exit code 13 "
                                  "before you remove it.");
        foreseen.told = "A journal is there that the converter will not trust.";
        return foreseen;
    }
    // The shared opening ends in the middle of a sentence, and each of the two recoveries below
    // completes it.
    const std::string killed = "A run of the converter was cut short here (its journal " + std::string(kJournalName) +
                               " is there). The next run ";
    switch (foreseen.forecast.way) {
        case Recovery::NothingToDo: break;
        case Recovery::CannotTell: foreseen.mayCreate = false; break;
        // Finishing the clean-up is the whole run, so convertsNothing is set even where the
        // directory cannot be written and the verdict fails.
        case Recovery::RolledForward:
            foreseen.convertsNothing = true;
            if (!mayWrite(fs, paths.resdir)) verdict.failOn(ExitCode::CannotRecover, paths.resdir);
            foreseen.told = killed + "finishes its clean-up and converts nothing: that run's conversion is done.";
            break;
        // The same directory test applies, but a conversion follows, so convertsNothing stays
        // false and the later checks still count. checkCommit leaves out blockedCommit for this
        // way.
        case Recovery::RolledBack:
            if (!mayWrite(fs, paths.resdir)) verdict.failOn(ExitCode::CannotRecover, paths.resdir);
            foreseen.told = killed + "puts back the maps and volume as they were before it, then converts the set: "
                                     "what follows is the set as it puts it back.";
            break;
    }
    return foreseen;
}

}  // namespace velmoran
