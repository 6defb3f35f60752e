#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commit/recovery.h"
#include "files/file_system.h"
#include "commit/resource_set_paths.h"
#include "inspect/inspect.h"

namespace velmoran {

// How the inspector foretells the converter's ending, piece by piece, in the order the
// converter meets each thing.

// Why a directory (given as a directory string) cannot be read, in a user's terms, where it
// is not there as a directory: it does not exist, or it is a file; empty where it is there.
std::string missingDirectory(FileSystem& fs, const std::string& directory, const ShowPath& shown);

// A failure's message without its line feed.
std::string withoutNewline(std::string text);
// A size in megabytes, rounded up, for a user: what is needed never looks smaller.
std::string megabytes(std::uint64_t bytes);
// Room in megabytes, rounded down: what is free never looks larger.
std::string megabytesDown(std::uint64_t bytes);

// The free space and what the run frees first, together, where a host tells no end to either.
inline std::uint64_t roomWith(std::uint64_t freeSpace, std::uint64_t leftover) {
    return freeSpace > UINT64_MAX - leftover ? UINT64_MAX : freeSpace + leftover;
}

// What to do when the new volume and its journal do not fit: the whole of them against the room
// there is, the room counting a leftover temporary volume the run removes first, and the shortfall.
std::string shortfallAdvice(std::uint64_t newVolume, std::uint64_t journal, std::uint64_t freeSpace,
                            std::uint64_t leftover);
// What to do when no file can be made on the disk: its file system has no free inodes left.
std::string noFilesAdvice(const std::string& shownDirectory);

// The first failure the converter would meet, in the order it would meet them, and what a
// user can do about it.
class VerdictSoFar {
public:
    VerdictSoFar(Verdict& verdict, FileSystem& fs, const ShowPath& shown) : verdict_(verdict), fs_(fs), shown_(shown) {}
    bool failed() const { return verdict_.exitCode != 0; }
    void fail(const Failure& failure, std::string advice = {});
    void failIf(bool failed, ExitCode code, std::string_view name = {});
    // A failure to open or write path, with the host's reason.
    void failOn(ExitCode code, const std::string& path, std::string_view name = {});
    // Where the ending cannot be foretold, the verdict says why instead of a code.
    void cannotTell(std::string why);
    // Advice for a failure met before all that it depends on was known.
    void advise(ExitCode code, std::string advice);
    // A path as the advice shows it to the user.
    std::string shown(std::string_view path) const { return shown_(path); }
    const ShowPath& showPath() const { return shown_; }

private:
    // What to do about a failure where nothing more particular is known: the file in the way
    // and why, and the remedy its code calls for (empty where the code's advice comes later).
    std::string adviceFor(const Failure& failure) const;
    Verdict& verdict_;
    FileSystem& fs_;
    const ShowPath& shown_;
};

// Where the converted resources land: each entry in turn, as the conversion appends them.
class NewVolumeSoFar {
public:
    NewVolumeSoFar(bool eightBit, std::optional<std::uint64_t> room) : eightBit_(eightBit), room_(room) {}

    // The entries of a map in the conversion's order: the first one it cannot convert, or
    // the first whose converted copy would not fit, ends the run.
    void add(const MapReport& map, VerdictSoFar& verdict);
    std::uint64_t size() const { return size_; }

private:
    bool eightBit_;
    std::optional<std::uint64_t> room_;
    std::uint64_t size_ = 0;
};

// Room the file system's own bookkeeping and the journal may take beside the new volume
// ("1 MB" as the advice shows it).
inline constexpr std::uint64_t kRoomMargin = 1 << 20;

// What the converter would meet opening the resource volume and creating the temporary
// volume, before any map is read: the same tests of the leftover as its own.
void checkVolumes(FileSystem& fs, const ResourceSetPaths& paths, const OpenVolume& audio,
                  const OpenVolume& resource, bool audioOpen, bool mayCreate, VerdictSoFar& verdict);

// What the converter would meet putting the new volume in place.
// Where the next run goes back first, it removes the backup and what a cut move left, and puts
// the volume read back under its name: nothing of those is then in the way.
void checkCommit(FileSystem& fs, const ResourceSetPaths& paths, const OpenVolume& audio,
                 const RecoveryForecast& recovery, VerdictSoFar& verdict);

// What the next run does first with a killed run's journal.
struct ForeseenRecovery {
    std::string told;              // as a sentence, empty where there is nothing to tell
    RecoveryForecast forecast;     // what the set holds once it is done
    bool mayCreate = true;         // false where the run could not tell whether a journal is there
    bool convertsNothing = false;  // it only finishes a killed run's clean-up
};

// The recovery the next run makes, and the verdict where that decides the ending.
ForeseenRecovery foreseeRecovery(FileSystem& fs, const ResourceSetPaths& paths, bool resdirHeld, VerdictSoFar& verdict);

}  // namespace velmoran
