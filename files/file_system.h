#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmoran {

// Identity of a file on the host, independent of the name it was reached by.
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

// What the host tells of an open file.
struct FileFacts {
    FileId id;
    std::uint64_t names = 1;  // how many names (hard links) lead to it
    // The user the host says it belongs to: on a file system that keeps no owners (NTFS or FAT
    // mounted for all, Windows) the same for every file, whoever made it.
    std::uint64_t owner = 0;
    bool ownedByUser = true;  // that user is the one this process runs as
};

enum class SeekOrigin { Start, Current };

inline constexpr int kNoHandle = -1;

// What a lookup of a name found. Only a name that does not exist is Missing: a directory
// that cannot be read on the way is Unknown, and a caller must treat that as a failure.
enum class Presence { Found, Missing, Unknown };

// What a host call that not every file system offers did.
enum class RenameResult { Done, Failed, NotOffered };

struct Lookup {
    Presence presence = Presence::Missing;
    std::string name;           // the spelling of the entry found
    bool symbolicLink = false;  // the entry found is itself a symbolic link
};

class FileSystem;

// An open file, closed when it goes. One that is not open stands for an open that failed.
class File {
public:
    File() = default;
    // Takes over a handle that fs opened.
    File(FileSystem& fs, int handle) : fs_(handle == kNoHandle ? nullptr : &fs), handle_(handle) {}
    File(File&& other) noexcept : fs_(std::exchange(other.fs_, nullptr)), handle_(std::exchange(other.handle_, kNoHandle)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            close();
            fs_ = std::exchange(other.fs_, nullptr);
            handle_ = std::exchange(other.handle_, kNoHandle);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    bool isOpen() const { return fs_ != nullptr; }
    void close();
    // Gives the handle up without closing it, for a file system that wraps another.
    int release() {
        fs_ = nullptr;
        return std::exchange(handle_, kNoHandle);
    }
    int handle() const { return handle_; }

    // The calls of FileSystem on this file.
    std::optional<std::size_t> read(void* buffer, std::size_t n) const;
    bool write(const void* buffer, std::size_t n) const;
    std::optional<std::size_t> readAt(std::uint64_t offset, void* buffer, std::size_t n) const;
    bool writeAt(std::uint64_t offset, const void* buffer, std::size_t n) const;
    bool seek(std::int64_t offset, SeekOrigin origin) const;
    std::optional<std::uint64_t> size() const;
    bool sync() const;
    std::optional<FileFacts> facts() const;
    std::optional<FileId> identity() const;
    // All of its cached content, or n bytes of it from offset on.
    void releaseCache(std::uint64_t offset = 0, std::uint64_t n = 0) const;
    void startWriteback(std::uint64_t offset, std::uint64_t n) const;
    bool reserveSpace(std::uint64_t size) const;
    bool setSize(std::uint64_t size) const;
    std::string failureReason() const;

private:
    FileSystem* fs_ = nullptr;
    int handle_ = kNoHandle;
};

// An open file and the identity it had when opened.
struct OpenVolume {
    File file;
    FileId id;
};

// Why a file or a directory cannot be written, in the host's terms, for advice to a user.
enum class WriteBlock {
    None,                // it can be written, as far as the host tells short of trying
    Missing,             // no such file or directory
    NoPermission,        // the user's rights do not allow it
    ReadOnlyFile,        // the file is marked read-only (a copy from a CD keeps the mark)
    ReadOnlyFileSystem,  // the file system is mounted read-only, or was remounted so after damage
    Unknown,
};

// What this process may still put on a file system.
struct DiskRoom {
    std::uint64_t bytes = 0;
    // New files it may make; nothing where the host does not count them.
    std::optional<std::uint64_t> files;
};

// The run's hold on a directory, so that no second run works there at the same time.
enum class LockState { Held, Busy, Unavailable };

struct DirectoryLock {
    LockState state = LockState::Unavailable;
    File handle;  // while held: closing it lets the directory go
};

// Everything the converter does to files. Paths are given in the converter's own form
// (a directory string followed by a file name: backslash separators, an optional drive
// prefix, names matched without regard to case); an implementation carries that form
// onto its host.
//
// One convention for failures: a call that yields something returns it in an optional,
// or a File that is not open, and nothing when it failed; a call that only acts returns
// whether it worked; hints return nothing.
//
// Threads: every implementation takes calls from several threads at once. The calls on an
// open file (readAt, writeAt, size, sync, startWriteback, releaseCache, close), on one handle
// or on several, may come from any thread while the run's thread makes any other call: the
// workers and the writing threads read and write the volumes at their offsets, a syncing
// thread syncs the new volume, and the commit's thread lets the old volume's cache go and
// closes it. The calls on paths, and read, write and seek, which move a file's position, come
// from the run's thread alone. failureReason tells of the calling thread's own last failure.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // Only regular files are opened, and an open never waits (a FIFO is refused, not waited on).
    virtual File openReadOnly(std::string_view path) = 0;
    virtual File openReadWrite(std::string_view path) = 0;
    // Creates a new empty file for reading and writing under exactly the last component's
    // spelling; fails when an entry of that spelling exists, and never goes through a
    // symbolic link.
    virtual File createExclusive(std::string_view path) = 0;

    // The calls on an open file, made through File, which holds the handle. A read gives
    // up to n bytes, fewer only at the end of the file; a write succeeds only when it
    // stored all n; a failed seek leaves the position unknown.
    virtual std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) = 0;
    virtual bool write(int handle, const void* buffer, std::size_t n) = 0;
    // As read and write, at offset rather than at the file's position, which they leave
    // untold: one call of the host where a seek and a read or write would be two.
    virtual std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) = 0;
    virtual bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) = 0;
    virtual bool seek(int handle, std::int64_t offset, SeekOrigin origin) = 0;
    virtual std::optional<std::uint64_t> size(int handle) = 0;
    // Makes the file's content durable.
    virtual bool sync(int handle) = 0;
    virtual void close(int handle) = 0;
    // Lets the host drop the file's cached content, n bytes of it from offset on (0: to its
    // end); only a hint, which may be ignored.
    virtual void releaseCache(int handle, std::uint64_t offset, std::uint64_t n) = 0;
    // Asks the host to start putting n written bytes from offset on the disk without
    // waiting for them; only a hint: sync still decides what is durable.
    virtual void startWriteback(int handle, std::uint64_t offset, std::uint64_t n) = 0;
    // Asks the host to set aside the disk space of a file that will hold size bytes, and makes
    // it that long, its room reading as zeros until written, so that its writes may come in any
    // order and need not find room as they come. False where the host does not offer it or
    // could not: the file then grows as it is written, best in order. Either way a write still
    // says whether it fit.
    virtual bool reserveSpace(int handle, std::uint64_t size) = 0;
    // Cuts the file, or extends it with zeros, to size bytes.
    virtual bool setSize(int handle, std::uint64_t size) = 0;
    virtual std::optional<FileFacts> facts(int handle) = 0;

    // Identity of the file a path names, if it exists.
    virtual std::optional<FileId> identityAt(std::string_view path) = 0;
    // The existing entry that the last component of path names (its spelling may differ
    // in letter case).
    virtual Lookup lookUp(std::string_view path) = 0;
    virtual bool remove(std::string_view path) = 0;
    // The host's rename primitives, within one directory, each giving the file exactly the
    // last component's spelling of to. Callers move files with moveFile, which chooses among
    // them. renameNoReplace is atomic and fails when an entry of that name exists;
    // NotOffered where the file system has no such call.
    virtual RenameResult renameNoReplace(std::string_view from, std::string_view to) = 0;
    // Gives the file a second name, failing when an entry of it exists; NotOffered where
    // the file system has no hard links.
    virtual RenameResult link(std::string_view from, std::string_view to) = 0;
    // A plain rename, which replaces what is at to; every host offers it.
    virtual bool renameReplacing(std::string_view from, std::string_view to) = 0;
    // Makes the file a path names durable, with what its directory entry holds of it: a
    // FAT file system writes a renamed file's first cluster and size into its new entry
    // only with the file itself.
    virtual bool syncFileAt(std::string_view path) = 0;
    // Makes the content of each open file durable, as sync does, on the handles that wrote it;
    // false when any sync fails. A host may sync them together, so that the disk flushes its
    // cache once for many.
    virtual bool syncFiles(const std::vector<int>& handles) {
        return std::all_of(handles.begin(), handles.end(), [this](int handle) { return sync(handle); });
    }
    // Makes the entries of a directory (given as a directory string) durable.
    virtual bool syncDirectory(std::string_view directory) = 0;
    // Names of the visible regular files in a directory (given as a directory string)
    // whose names end in suffix without regard to case, in ascending byte order (a symbolic
    // link counts as the file it leads to); nothing when the directory is not there, or it or
    // an entry of it that matches cannot be read.
    virtual std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) = 0;
    // Creates a directory (given as a directory string) and those above it that are missing;
    // true when it exists afterwards.
    virtual bool makeDirectories(std::string_view directory) = 0;
    // Takes the directory (given as a directory string) for this process alone, without
    // waiting: Busy when another holder has it.
    virtual DirectoryLock lockDirectory(std::string_view directory) = 0;
    // What stops this process writing the file a path names, or, for a directory string,
    // creating and removing entries in that directory, as the host judges its rights;
    // nothing is opened for writing.
    virtual WriteBlock writeBlockAt(std::string_view path) = 0;
    // Whether this process may remove the file a path names: on some hosts a read-only mark
    // forbids it, on others only the directory's rights count.
    virtual bool mayRemove(std::string_view path) = 0;
    // Whether remove takes the name of a file a handle holds away at once, the file's room
    // freed only when its last handle closes. Elsewhere (Windows keeps such a name, pending,
    // until then) a file is closed before it is removed.
    virtual bool removesNameWhileOpen() = 0;
    // The room this process may still take on the file system of a directory (given as a
    // directory string): what the file system keeps back for the superuser counts only where
    // this process is one, what it keeps from everyone never. Nothing when the host does not tell.
    virtual std::optional<DiskRoom> room(std::string_view directory) = 0;
    // Why the last call of this thread that failed on a file (an open, a read, a write, a sync, a
    // rename) did, in the host's own words, for a person to read; empty where the host does not
    // tell. Asked right after that call, before any other.
    virtual std::string failureReason() { return {}; }
};

inline void File::close() {
    if (fs_ != nullptr) fs_->close(handle_);
    fs_ = nullptr;
    handle_ = kNoHandle;
}

// Calls on a file that is not open fail, as on a handle the host does not know.
inline std::optional<std::size_t> File::read(void* buffer, std::size_t n) const {
    return fs_ ? fs_->read(handle_, buffer, n) : std::nullopt;
}
inline bool File::write(const void* buffer, std::size_t n) const { return fs_ && fs_->write(handle_, buffer, n); }
inline std::optional<std::size_t> File::readAt(std::uint64_t offset, void* buffer, std::size_t n) const {
    return fs_ ? fs_->readAt(handle_, offset, buffer, n) : std::nullopt;
}
inline bool File::writeAt(std::uint64_t offset, const void* buffer, std::size_t n) const {
    return fs_ && fs_->writeAt(handle_, offset, buffer, n);
}
inline bool File::seek(std::int64_t offset, SeekOrigin origin) const { return fs_ && fs_->seek(handle_, offset, origin); }
inline std::optional<std::uint64_t> File::size() const { return fs_ ? fs_->size(handle_) : std::nullopt; }
inline bool File::sync() const { return fs_ && fs_->sync(handle_); }
inline std::optional<FileFacts> File::facts() const { return fs_ ? fs_->facts(handle_) : std::nullopt; }
inline std::optional<FileId> File::identity() const {
    const std::optional<FileFacts> facts = File::facts();
    return facts ? std::optional<FileId>(facts->id) : std::nullopt;
}
inline void File::releaseCache(std::uint64_t offset, std::uint64_t n) const {
    if (fs_) fs_->releaseCache(handle_, offset, n);
}
inline void File::startWriteback(std::uint64_t offset, std::uint64_t n) const {
    if (fs_) fs_->startWriteback(handle_, offset, n);
}
inline bool File::reserveSpace(std::uint64_t size) const { return fs_ && fs_->reserveSpace(handle_, size); }
inline bool File::setSize(std::uint64_t size) const { return fs_ && fs_->setSize(handle_, size); }
inline std::string File::failureReason() const { return fs_ ? fs_->failureReason() : std::string(); }

// Whether nothing stops this process writing the file or directory a path names.
inline bool mayWrite(FileSystem& fs, std::string_view path) { return fs.writeBlockAt(path) == WriteBlock::None; }

// Whether findFiles lists a directory entry of this name for suffix, on every host: a
// visible name (not beginning with '.') ending in suffix without regard to case.
bool isListedName(std::string_view name, std::string_view suffix);
// Puts the names findFiles lists in the one order every host gives them: that of their
// UTF-8 bytes.
void sortListedNames(std::vector<std::string>& names);

// The longest path the host file system takes.
std::size_t hostPathLimit();
// Whether the host's paths may hold the character: a Windows path never holds a double quote,
// which a trailing backslash before the closing quote ("D:\My Game\") leaves in an argument.
bool hostPathMayHold(char c);

// The POSIX form of a path: a leading drive prefix is dropped and backslashes become slashes.
std::string hostPath(std::string_view path);

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b);
bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix);

}  // namespace velmoran
