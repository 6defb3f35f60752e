#pragma once

#include <string_view>

#include "tests/support/memory_file_system.h"

namespace velmoran {

// The hosts a set may lie on, as the in-memory file system plays them, for every test and
// fuzz target, and the test command's stages (which read the names here). A new profile goes at
// the end: the journal fuzz target's corpus names a profile by its place.
inline constexpr HostProfile kHostProfiles[] = {
    {.name = "ext4"},
    // NTFS through ntfs-3g: hard links, no no-replace rename, one entry per name in any case,
    // no room set aside; mounted by root for all (umask=000), every file the mount's.
    {.name = "ntfs3g", .noReplaceRename = false, .caseInsensitive = true, .reservesSpace = false,
     .oneOwnerForAll = true},
    // FAT and exFAT through FUSE: neither, so a plain rename once the name is seen free;
    // fusefat's refusal to grow a file after a write into its last cluster, or to write into a
    // part it has passed; mounted for all (allow_other), every file the mount's; and a file
    // numbered anew once the kernel forgets it.
    {.name = "fusefat", .noReplaceRename = false, .hardLinks = false, .caseInsensitive = true,
     .growthRefusedAfterTailWrite = 4096, .reservesSpace = false, .writeBehindRefused = true,
     .oneOwnerForAll = true, .identityForgottenWhenClosed = true},
    // Linux's vfat: a renamed entry holds its file only once the file is synced; room is set
    // aside only past a file's end.
    {.name = "vfat", .hardLinks = false, .caseInsensitive = true, .renamedEntryAwaitsFileSync = true,
     .reservesSpace = false},
    // FAT on Windows: the no-replace move, a file index that a rename changes, no room set aside.
    {.name = "windowsfat", .hardLinks = false, .caseInsensitive = true, .renameRenumbers = true,
     .reservesSpace = false},
};

// The profile of that name in the table.
inline HostProfile hostProfile(std::string_view name) {
    for (const HostProfile& profile : kHostProfiles) {
        if (name == profile.name) return profile;
    }
    return {};
}

}  // namespace velmoran
