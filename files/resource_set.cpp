/*
 * Splits and joins paths as plain text, turns command-line directories into directory strings, and
 * settles by file identity which entries may be removed or recognised. Joining puts nothing
 * between its parts, so a directory string has to be empty or end in a separator or drive prefix;
 * storeDirectoryArgument sees to that before DirectoryArguments keeps one. The functions that take
 * a FileSystem compare identities rather than names, because one file can be reached under several
 * names.
 */
#include "files/resource_set.h"

#include <algorithm>

#include "common/failure.h"

namespace velmoran {

namespace {
// Longest file name joined to a directory string ("RESOURCE.AUD").
constexpr std::size_t kLongestFileName = 12;
}  // namespace

std::string makePath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    path += name;
    return path;
}

namespace {
constexpr std::string_view kSeparators = "\\/:";
}  // namespace

std::string directoryOf(std::string_view path) {
    const std::size_t separator = path.find_last_of(kSeparators);
    return separator == std::string_view::npos ? std::string() : std::string(path.substr(0, separator + 1));
}

std::string lastComponent(std::string_view path) {
    const std::size_t separator = path.find_last_of(kSeparators);
    return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

std::string storeDirectoryArgument(std::string_view argument) {
    std::string stored(argument);
    if (stored.empty() || (stored.back() != '\\' && stored.back() != '/' && stored.back() != ':')) stored += '\\';
    // Room for the longest file name is reserved here, so that a later makePath need not check.
    // With a limit of 260, say, a stored directory of 247 characters passes (247 + 12 = 259) and
    // one of 248 is refused.
    if (stored.size() + kLongestFileName >= hostPathLimit() ||
        !std::all_of(stored.begin(), stored.end(), hostPathMayHold)) {
        throw Failure(ExitCode::CommandLine);
    }
    return stored;
}

void DirectoryArguments::take(std::string_view argument) {
    (resdirGiven_ ? directories_.auddir : directories_.resdir) = storeDirectoryArgument(argument);
    // Reached only when the argument was accepted: a throw from storeDirectoryArgument leaves the
    // directories and this flag as they were.
    resdirGiven_ = true;
}

bool leftoverMayGo(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep) {
    const Lookup leftover = fs.lookUp(path);
    if (leftover.presence != Presence::Found) return leftover.presence == Presence::Missing;
    if (leftover.symbolicLink) return false;
    const std::optional<FileId> id = fs.identityAt(path);
    // An identity that cannot be read counts as a refusal, since the entry might then be another
    // name of a file in keep.
    return id && std::find(keep.begin(), keep.end(), *id) == keep.end();
}

File createAfresh(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep) {
    if (!leftoverMayGo(fs, path, keep)) return {};
    // leftoverMayGo also answers true for a path with nothing there, so the entry is looked up
    // again before a removal is tried.
    if (fs.lookUp(path).presence == Presence::Found && !fs.remove(path)) return {};
    return fs.createExclusive(path);
}

AudioVolumeInResdir findAudioVolumeInResdir(FileSystem& fs, const std::string& resdir, const FileId& audioId) {
    const Lookup existing = fs.lookUp(makePath(resdir, kAudioVolumeName));
    AudioVolumeInResdir found{existing.presence, std::nullopt};
    // The identity is asked for under the spelling the lookup returned. If it cannot be had, the
    // empty optional compares unequal to audioId and readVolumeName stays unset, while presence
    // still reports the file.
    if (existing.presence == Presence::Found &&
        fs.identityAt(makePath(resdir, existing.name)) == std::optional<FileId>(audioId)) {
        found.readVolumeName = existing.name;
    }
    return found;
}

}  // namespace velmoran
