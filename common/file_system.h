#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// Identity of a file on the host, independent of the name it was reached by.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

enum class SeekOrigin { Start, Current };

inline constexpr int kNoHandle = -1;

// What a lookup of a name found. Only a name that does not exist is Missing: a directory
// that cannot be read on the way is Unknown, and a caller must treat that as a failure.
enum class Presence { Found, Missing, Unknown };

struct Lookup {
    Presence presence = Presence::Missing;
    std::string name;           // the spelling of the entry found
    bool symbolicLink = false;  // the entry found is itself a symbolic link
};

// The run's hold on a directory, so that no second run works there at the same time.
enum class LockState { Held, Busy, Unavailable };

struct DirectoryLock {
    LockState state = LockState::Unavailable;
    int handle = kNoHandle;  // while held: closing it lets the directory go
};

// Everything the converter does to files. Paths are given in the converter's own form
// (a directory string followed by a file name: backslash separators, an optional drive
// prefix, names matched without regard to case); an implementation carries that form
// onto its host.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Each open returns a handle, or kNoHandle when the file cannot be opened. Only
    // regular files are opened, and an open never waits (a FIFO is refused, not waited on).
    virtual int openReadOnly(std::string_view path) = 0;
    virtual int openReadWrite(std::string_view path) = 0;
    // Creates a new empty file for reading and writing under exactly the last component's
    // spelling; fails when an entry of that spelling exists, and never goes through a
    // symbolic link.
    virtual int createExclusive(std::string_view path) = 0;

    // Reads up to n bytes; fewer only at the end of the file; -1 on a read error.
    virtual long read(int handle, void* buffer, std::size_t n) = 0;
    // Returns the count written; anything short of n is a failure.
    virtual long write(int handle, const void* buffer, std::size_t n) = 0;
    // False when the position could not be set; the position is then unknown.
    virtual bool seek(int handle, std::int64_t offset, SeekOrigin origin) = 0;
    // -1 when the size cannot be had.
    virtual std::int64_t size(int handle) = 0;
    // Makes the file's content durable; false on failure.
    virtual bool sync(int handle) = 0;
    virtual void close(int handle) = 0;
    // Lets the host drop the file's cached content; only a hint, which may be ignored.
    virtual void releaseCache(int handle) = 0;
    // Asks the host to start putting n written bytes from offset on the disk without
    // waiting for them; only a hint: sync still decides what is durable.
    virtual void startWriteback(int handle, std::uint64_t offset, std::uint64_t n) = 0;
    virtual std::optional<FileId> identity(int handle) = 0;

    // Identity of the file a path names, if it exists.
    virtual std::optional<FileId> identityAt(std::string_view path) = 0;
    // The existing entry that the last component of path names (its spelling may differ
    // in letter case).
    virtual Lookup lookUp(std::string_view path) = 0;
    virtual bool remove(std::string_view path) = 0;
    // Renames within one directory; fails when an entry of the new name exists, in any case.
    virtual bool renameNoReplace(std::string_view from, std::string_view to) = 0;
    // Makes the entries of a directory (given as a directory string) durable.
    virtual bool syncDirectory(std::string_view directory) = 0;
    // Names of the visible regular files in a directory (given as a directory string)
    // whose names end in suffix without regard to case, in ascending byte order; nothing
    // when the directory, or an entry of it that matches, cannot be read.
    virtual std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) = 0;
    // Takes the directory (given as a directory string) for this process alone, without
    // waiting: Busy when another holder has it.
    virtual DirectoryLock lockDirectory(std::string_view directory) = 0;
    // Whether this process may write the file a path names, or, for a directory string,
    // create and remove entries in that directory, as the host judges its rights; nothing is
    // opened for writing.
    virtual bool mayWrite(std::string_view path) = 0;
};

// The host form of a path: a leading drive prefix is dropped and backslashes become slashes.
std::string hostPath(std::string_view path);

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);
bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix);

}  // namespace velmoran
