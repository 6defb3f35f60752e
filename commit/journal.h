#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commit/resource_set_paths.h"
#include "files/file_system.h"
#include "files/volume_check.h"
#include "maps/map_write_back.h"

namespace velmoran {

// The journal: what a killed run needs to finish its commit or undo it. Made whole under
// the draft name and renamed into place before the first map changes; removed once the new
// volume is in place, or once the next run has finished what the killed one left. It is
// read as outside input: a journal that does not decode, names a file the run does not
// write, or reaches past a file's end is damage, and nothing is done by it.
//
// Layout (integers little-endian; a text is a 32-bit length and that many bytes):
//
// | bytes | what |
// |---|---|
// | 8 | the mark "VMJNL002" |
// | text | the spelling of RESOURCE.AUD in resdir that the new volume takes |
// | 1 | 1 when the audio volume that was read lies there and is moved to the backup name |
// | 8, 8 | the new volume's size and digest (`VolumeCheck`) |
// | 4 | the number of map images |
// | per image: text, 4, 4, n, n | the file's name in resdir (a numbered map file or RESOURCE.000), the image's offset, its length n, the original image, the relocated one |
// | 8 | FNV-1a (64 bits) of every byte before it |
struct JournalContents {
    std::string audioName;
    bool readVolumeInResdir = false;
    VolumeCheck newVolume;
    std::vector<MapImageWrite> writes;  // the names, offsets and both images; no identities
};

std::vector<std::uint8_t> encodeJournal(const JournalContents& contents);

// The check value a journal of n bytes ends with: FNV-1a (64 bits) of the bytes before it.
std::uint64_t journalChecksum(const std::uint8_t* bytes, std::size_t n);
inline constexpr std::size_t kJournalChecksumSize = 8;

// Nothing when the bytes are not a whole journal of this layout, or name anything a run
// does not write (a path, another file, an image larger than a map buffer).
std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n);

// The longest journal a run in resdir can write: its fixed part and, for every file a
// journal may name, the images of all the maps it can hold. Nothing when the files cannot
// be looked at.
std::optional<std::uint64_t> journalSizeBound(FileSystem& fs, const ResourceSetPaths& paths);

// How far writing the journal came; what an undo must remove.
struct JournalProgress {
    bool draftMade = false;  // this run created the draft
    bool mayBeInPlace = false;
};

// Makes the journal whole and durable under the draft name, renames it into place and
// makes that durable; "Disk full." otherwise.
void writeJournal(FileSystem& fs, const ResourceSetPaths& paths, const std::vector<std::uint8_t>& journal,
                  JournalProgress& progress);

// The journal's bytes, read only when the file is this user's own regular file of at most
// bound bytes; nothing otherwise.
std::optional<std::vector<std::uint8_t>> readJournal(FileSystem& fs, const ResourceSetPaths& paths, std::uint64_t bound);

}  // namespace velmoran
