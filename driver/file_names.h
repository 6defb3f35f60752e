#pragma once

#include <string>
#include <string_view>

namespace velmoran {

inline constexpr std::string_view kAudioVolumeName = "RESOURCE.AUD";
// Created afresh under exactly this spelling, and renamed by it and by its identity, so
// that another spelling of the name in resdir is never mistaken for it.
inline constexpr std::string_view kTemporaryVolumeName = "VELMORAN.AUD";
// The original map images of a run under way, kept until the new volume is in place.
inline constexpr std::string_view kJournalName = "VELMORAN.JNL";
// The audio volume that was read, moved aside while the new one takes its place.
inline constexpr std::string_view kBackupName = "VELMORAN.BAK";

// A directory string followed by a file name, with nothing put between them.
inline std::string makePath(std::string_view directory, std::string_view name) {
    std::string path(directory);
    path += name;
    return path;
}

}  // namespace velmoran
