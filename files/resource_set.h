#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.h"
#include "files/file_system.h"

namespace velmoran {

// What a resource set's files are called and where they lie: the names and path rules the
// converter and the inspector share.

inline constexpr std::string_view kAudioVolumeName = "RESOURCE.AUD";
inline constexpr std::string_view kResourceVolumeName = "RESOURCE.000";
// Created afresh under exactly this spelling, and renamed by it and by its identity, so
// that another spelling of the name in resdir is never mistaken for it.
inline constexpr std::string_view kTemporaryVolumeName = "VELMORAN.AUD";
// The audio volume that was read, moved aside while the new one takes its place.
inline constexpr std::string_view kBackupName = "VELMORAN.BAK";
// The original map images of a run under way, kept until the new volume is in place.
inline constexpr std::string_view kJournalName = "VELMORAN.JNL";
// Where the journal is made whole before it is renamed into place.
inline constexpr std::string_view kJournalDraftName = "VELMORAN.TMP";

// A directory string followed by a file name, with nothing put between them.
std::string makePath(std::string_view directory, std::string_view name);
// The two parts of a path in the converter's form, split after its last separator or drive
// prefix: the directory string (empty where there is none) and the last component.
std::string directoryOf(std::string_view path);
std::string lastComponent(std::string_view path);

// The stored form of a directory argument: it ends in a separator or a drive prefix. One
// too long for a path of the host ends the run with the usage text.
std::string storeDirectoryArgument(std::string_view argument);

// The directories of a resource set, as directory strings.
struct ResourceSetDirectories {
    std::string resdir = ".\\";
    std::string auddir;  // empty: the audio volume lies in resdir

    const std::string& audioDirectory() const { return auddir.empty() ? resdir : auddir; }
};

// Whether a command-line argument is the option -8, for both programs: only an option's
// second character counts, so -8x is -8 too.
inline bool isEightBitOption(std::string_view argument) {
    return argument.size() >= 2 && argument[0] == '-' && argument[1] == '8';
}

// The directory arguments of a command line, in the order given: the first is resdir, a
// later one auddir (a third replaces the second). One too long for a path of the host
// ends the run with the usage text.
class DirectoryArguments {
public:
    void take(std::string_view argument);
    const ResourceSetDirectories& directories() const { return directories_; }

private:
    ResourceSetDirectories directories_;
    bool resdirGiven_ = false;
};

// Whether an entry at path may be removed to make room for a file the run creates there:
// true when nothing is there; false for a symbolic link, another name of a file in keep, or
// what cannot be looked at. (The removal itself may still fail, for a directory.)
bool leftoverMayGo(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep);

// Creates a new file at path in place of a leftover one, which is removed, never emptied,
// so that its other names keep their content; a file that is not open where the leftover
// may not go.
File createAfresh(FileSystem& fs, const std::string& path, std::initializer_list<FileId> keep = {});

// The spelling of RESOURCE.AUD in resdir when that file is the audio volume that was read
// (decided by identity); nothing when it is not, or not there. Unknown when resdir cannot be read.
struct AudioVolumeInResdir {
    Presence presence = Presence::Missing;  // of any RESOURCE.AUD in resdir
    std::optional<std::string> readVolumeName;
};
AudioVolumeInResdir findAudioVolumeInResdir(FileSystem& fs, const std::string& resdir, const FileId& audioId);

}  // namespace velmoran
