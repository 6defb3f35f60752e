#pragma once

#include <string>
#include <vector>

#include "files/file_system.h"
#include "maps/map_write_back.h"

namespace velmoran {

// One file that map images go into: reached by a name, but known by the identity it had when
// it was read, so that no image is ever written into another file that the name has come to
// lead to (a map swapped for a link to someone's private file, say).
struct ImageFile {
    std::string name;  // within resdir
    FileId id;
    std::vector<const MapImageWrite*> images;  // in the order staged
    std::vector<ImageSpan> spans;
};

// The files that images go into, by the identity each write records, in the order they were
// first staged: two names of one file are one file.
std::vector<ImageFile> imageFilesOf(const std::vector<MapImageWrite>& writes);

enum class ImageSide { Original, Relocated };

std::span<const std::uint8_t> bytesOf(const ImageSpan& span, ImageSide side);

// What putting images into their files came to; where it stopped, at which file.
struct ImagesOutcome {
    enum class Kind {
        Done,
        Elsewhere,      // the name no longer leads to the file that was read; nothing went into that
        Unwritten,      // an open, a write or a sync fell short
        ReadBackWrong,  // the file reads back otherwise than written, even once written again
    };
    Kind kind = Kind::Done;
    std::string fileName;
};

// How a file is reached by its name: open, or why not.
enum class Reach { Opened, Missing, Elsewhere, Failed };
struct ReachedFile {
    Reach reach = Reach::Failed;
    File file;
};

enum class Access { Read, Write };

// Opens the file that a path names, for reading or for writing, only where it is the file
// given: the one with its identity, or, where identities do not last (FUSE FAT and exFAT number
// a file anew once the kernel forgets it), a regular file that no other name leads to and that
// holds, where the file's images lie, what they found or put there. A name that leads
// elsewhere (a link to another file), or nowhere, opens nothing.
ReachedFile reachFile(FileSystem& fs, const std::string& path, const ImageFile& expected, Access access);

// What to make of an image file whose name no longer exists.
enum class MissingFile {
    Fails,
    PassesOver,  // nothing of it is left to put back
};

// Puts one side of every file's spans into it, a write per span in ascending order (a medium
// may garble a write that lands lower in a sector than the one before it), through a handle
// on the file reached, and makes the files durable on those handles. Then nothing is believed
// written until it is read back through a fresh open, the host told to let the files' cached
// content go: what reads back wrong is written once more and read back again. touched marks
// each file opened for writing, what an undo must put back.
ImagesOutcome putImages(FileSystem& fs, const std::string& resdir, const std::vector<ImageFile>& files, ImageSide side,
                        MissingFile missing, std::vector<bool>& touched);

}  // namespace velmoran
