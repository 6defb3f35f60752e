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
// | 8 | the mark "VMJNL003" |
// | text | the spelling of RESOURCE.AUD in resdir that the new volume takes |
// | 1 | 1 when the audio volume that was read lies there and is moved to the backup name |
// | 8, 16 | the new volume's size and digest (`VolumeCheck`) |
// | 4 | the number of map images |
// | per image: text, 4, 4, n, n | the file's name in resdir (a numbered map file or RESOURCE.000), the image's offset, its length n, the original image, the relocated one |
// | 16 | XXH3-128 of every byte before it |
//
// A journal of the release before ("VMJNL002") is read too, so that a run it cut short is
// still finished or undone: its digest is 8 bytes of the release's weighted words, and it
// ends with FNV-1a (64 bits) of every byte before it.
struct JournalContents {
    std::string audioName;
    bool readVolumeInResdir = false;
    VolumeCheck newVolume;
    std::vector<MapImageWrite> writes;  // the names, offsets and both images; no identities
};

// What a run's journal records, its own staged images among it, which are not copied.
struct RunJournal {
    const std::string& audioName;
    bool readVolumeInResdir;
    const VolumeCheck& newVolume;
    const std::vector<MapImageWrite>& writes;
};

std::vector<std::uint8_t> encodeJournal(const JournalContents& contents);
std::vector<std::uint8_t> encodeJournal(const RunJournal& journal);

// Gives the bytes of a journal of this layout the checksum they end with, so that a reader
// takes them for whole (for tests and fuzzing); too few bytes are left as they are.
void sealJournal(std::vector<std::uint8_t>& journal);

// Nothing when the bytes are not a whole journal of this layout, or name anything a run
// does not write (a path, another file, an image larger than a map buffer).
std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n);

// The size of a journal whose images are of these lengths, each beside the length of its file's
// name: what the disk must hold besides the new volume when the journal is written.
struct JournalImageSize {
    std::size_t nameLength = 0;
    std::size_t imageLength = 0;
};
std::uint64_t journalSize(const std::vector<JournalImageSize>& images);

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
void writeJournal(FileSystem& fs, const ResourceSetPaths& paths, const RunJournal& journal, JournalProgress& progress);

// The journal's bytes, read only when it is a regular file of at most bound bytes, and what the
// host tells of it (its owner); nothing otherwise.
struct JournalFile {
    std::vector<std::uint8_t> bytes;
    FileFacts facts;
};
std::optional<JournalFile> readJournal(FileSystem& fs, const ResourceSetPaths& paths, std::uint64_t bound);

// Whether a journal whose file the host tells as facts may be acted on: it is the running
// user's own, or its owner owns every file of the set it may change (the map files it names
// and the volumes in resdir), as on a file system that tells one owner, the mount's, for every
// file: there content decides. Another user's journal beside this user's files (planted in a
// shared directory) is never acted on.
bool journalOwnerTrusted(FileSystem& fs, const ResourceSetPaths& paths, const JournalContents& journal,
                         const FileFacts& facts);

}  // namespace velmoran
