#pragma once

#include <limits>
#include <map>
#include <set>
#include <memory>

#include "common/thread_safety.h"
#include "files/file_system.h"

namespace velmoran {

// What a power loss keeps of the changes that were not yet made durable.
struct PowerLoss {
    enum class Kind {
        LoseAll,  // the disk holds what was last synced
        KeepAll,  // the disk holds everything written
        // Every file's data is kept, and of the directory changes only the newest, as a
        // disk that writes in its own order may leave them.
        NewestEntryOnly,
        Mix,      // each change is kept or lost on its own, as seed decides
    };
    Kind kind = Kind::LoseAll;
    std::uint64_t seed = 0;
};

inline constexpr std::size_t kSectorSize = 512;

// What the host under a resource set offers and promises; the in-memory file system plays
// any of them.
struct HostProfile {
    const char* name = "ext4";
    bool noReplaceRename = true;  // an atomic rename that never replaces
    bool hardLinks = true;
    // One entry per name whatever its letter case (FAT, exFAT, NTFS), so another spelling
    // blocks a new name; otherwise each spelling is an entry of its own.
    bool caseInsensitive = false;
    // A renamed file's new entry holds its data only once the file itself is synced, as
    // Linux's vfat writes the first cluster and size with the file, not the directory; the
    // file's sync writes its entry.
    bool renamedEntryAwaitsFileSync = false;
    // A file's identity follows its directory entry, so a rename gives it a new one (FAT on
    // Windows, whose file index is the entry's place).
    bool renameRenumbers = false;
    // A write through a handle that grows the file is refused right after that handle's
    // write into the file's last cluster of this many bytes (fusefat); 0: never refused.
    std::uint64_t growthRefusedAfterTailWrite = 0;
    // A file's room can be set aside and its size set before it is written (fallocate of the
    // whole size), so that writes may come in any order without the file system filling what
    // lies before them.
    bool reservesSpace = true;
    // A write through a handle that lands before the end of that handle's last write is refused,
    // as fusefat refuses (or garbles) a write into a part of the file it has passed.
    bool writeBehindRefused = false;
    // Every file is told as one owner's, the mount's, whoever made it: NTFS mounted by root for
    // all (ntfs-3g with umask=000), FAT through FUSE with allow_other.
    bool oneOwnerForAll = false;
    // A file no handle holds is numbered anew each time it is reached, as FUSE FAT and exFAT
    // number a file anew once the kernel forgets it, which it may do at any moment.
    bool identityForgottenWhenClosed = false;
};

// The owners the in-memory file system tells: the running user's, another user's, and the
// mount's, which a file system that keeps no owners tells for every file.
inline constexpr std::uint64_t kRunningUser = 1000;
inline constexpr std::uint64_t kAnotherUser = 1001;
inline constexpr std::uint64_t kMountOwner = 0;

// A medium that says it wrote what it did not write as asked, or reads back what it no longer
// holds: each strikes the file at one host path.
struct MediumFault {
    enum class Kind {
        None,
        // A write that lands lower in a sector than the write before it into the same file
        // loses what that write put into the sector, as fusefat writes back its stale copy of
        // the sector.
        GarbleLowerWriteInSector,
        DropWrites,  // writes report success and store nothing
        StaleReads,  // reads give the content the file had when the fault was set
        StaleReadOnce,  // the first read does, and every later one the content
    };
    Kind kind = Kind::None;
    std::string path;
};

// A file system held in memory, for fast in-process runs: regular files by host path, the
// directories those paths name, and names resolved by the same case-blind rule as on the host.
//
// It also keeps what a disk would hold if the power failed, with the weakest promises a
// host makes: a file's data is durable from its last sync on, a directory's entries from
// that directory's last sync on. losePower replaces what is stored with what such a disk
// could hold afterwards.
class MemoryFileSystem final : public FileSystem {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit MemoryFileSystem(HostProfile profile = {}) : profile_(profile) {}

    // Files by host path, without "." and ".." components; a file put is durable.
    void put(const std::string& path, Bytes content);
    std::map<std::string, Bytes> files() const;
    // What room tells: unlimited unless set (writes never run out of room here).
    void setRoom(std::optional<DiskRoom> room);
    // The file at a host path now belongs to another user.
    void giveToAnotherUser(const std::string& path);
    // Every file at a host path that begins so belongs to that owner from now on.
    void giveTo(const std::string& prefix, std::uint64_t owner);
    // The medium is unmounted and mounted again, or comes back as another device: every
    // file keeps its names and content and gets an identity it never had.
    void remount();
    // From now on the medium lies about the file at fault.path, until a fault of kind None is set.
    void setMediumFault(const MediumFault& fault);
    // At the nth open of the file at a host path, counted from now, another user swaps it for
    // a link to the file at victim: the name then leads to that file, and the file it led to
    // lies at aside.
    void swapAtOpen(const std::string& path, long nth, const std::string& victim, const std::string& aside);
    // Every open for writing, creation, removal, rename and link asked of it, done or not, by
    // host path ("write KEY", "create KEY", "remove KEY", "rename FROM TO", "link FROM TO",
    // "directory KEY"), as a build tool's test file system logs them: what a program changed
    // or might have.
    std::vector<std::string> changesAsked() const;

    // The power fails now. Of a file's data written since its last sync, all is lost, all
    // kept, or the sectors before a sector boundary kept and those after it left as they
    // were; its size follows what was kept. Each entry of a directory created, renamed or
    // removed since the directory's last sync is kept or undone on its own. Handles and
    // locks are gone, and what is left is durable.
    void losePower(const PowerLoss& loss);

    File openReadOnly(std::string_view path) override;
    File openReadWrite(std::string_view path) override;
    File createExclusive(std::string_view path) override;
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override;
    bool write(int handle, const void* buffer, std::size_t n) override;
    // Afterwards the handle's position is one no host leaves, so that a caller counting on
    // it fails here rather than on one host of two (one leaves it, the other moves it).
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override;
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override;
    bool seek(int handle, std::int64_t offset, SeekOrigin origin) override;
    std::optional<std::uint64_t> size(int handle) override;
    bool sync(int handle) override;
    void close(int handle) override;
    void releaseCache(int handle, std::uint64_t offset, std::uint64_t n) override;
    void startWriteback(int handle, std::uint64_t offset, std::uint64_t n) override;
    bool reserveSpace(int handle, std::uint64_t size) override;
    bool setSize(int handle, std::uint64_t size) override;
    std::optional<FileFacts> facts(int handle) override;
    std::optional<FileId> identityAt(std::string_view path) override;
    Lookup lookUp(std::string_view path) override;
    bool remove(std::string_view path) override;
    RenameResult renameNoReplace(std::string_view from, std::string_view to) override;
    RenameResult link(std::string_view from, std::string_view to) override;
    bool renameReplacing(std::string_view from, std::string_view to) override;
    bool syncFileAt(std::string_view path) override;
    bool syncDirectory(std::string_view directory) override;
    std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) override;
    bool makeDirectories(std::string_view directory) override;
    DirectoryLock lockDirectory(std::string_view directory) override;
    WriteBlock writeBlockAt(std::string_view path) override;
    bool mayRemove(std::string_view path) override;
    // A removed name goes at once; the handles keep the file.
    bool removesNameWhileOpen() override { return true; }
    std::optional<DiskRoom> room(std::string_view directory) override;

private:
    struct StoredFile {
        Bytes content;
        std::uint64_t inode;
        Bytes durable;  // the content as of the last sync
        std::uint64_t owner = kRunningUser;
        int handles = 0;  // open on it
        // The key a rename gave it, while its entry there awaits the file's sync.
        std::optional<std::string> renamedEntryUnsynced;
        // What a lying medium serves instead of the content, to so many reads more (or to all).
        std::optional<Bytes> staleContent;
        std::optional<int> staleReadsLeft;
        // The last write into it and the bytes it went over, for a medium that garbles.
        std::uint64_t lastWriteOffset = 0;
        Bytes lastWriteOver;
    };
    // A swap of a name for a link, waiting for its open.
    struct Swap {
        std::string key;
        long opensLeft = 0;
        std::string victim;
        std::string aside;
    };
    // A change to a directory's entries not yet made durable.
    struct EntryChange {
        enum class Kind { Create, Remove, Rename };
        Kind kind;
        std::string directory;
        std::string from;  // the key a removal or rename takes away
        std::string to;    // the key a creation or rename makes
        std::shared_ptr<StoredFile> file;
    };
    using Entries = std::map<std::string, std::shared_ptr<StoredFile>>;
    static void apply(Entries& entries, const EntryChange& change);
    struct Open {
        std::shared_ptr<StoredFile> file;
        std::uint64_t position = 0;
        bool writable = false;
        bool lastWriteInTail = false;  // into the last cluster, without growing the file
        std::uint64_t lastWriteEnd = 0;
    };

    // A read or write at position, with the lock held.
    std::size_t readFrom(const Open& o, std::uint64_t position, void* buffer, std::size_t n) REQUIRES(mutex_);
    bool writeTo(Open& o, std::uint64_t position, const void* buffer, std::size_t n) REQUIRES(mutex_);
    // The key a path names, resolved by the case-blind resolver as on the host.
    std::string resolve(std::string_view path, bool lastComponentAsGiven) const REQUIRES(mutex_);
    // The key of the existing file a path names.
    std::optional<std::string> find(std::string_view path) const REQUIRES(mutex_);
    int open(std::string_view path, bool writable, bool create) EXCLUDES(mutex_);
    void swapIfDue(const std::string& key) REQUIRES(mutex_);
    // Stores a write as the medium does; false where it refuses it.
    void storeWrite(StoredFile& file, std::uint64_t offset, const void* buffer, std::size_t n) REQUIRES(mutex_);
    // A sync of a renamed file writes its new entry, as vfat writes the entry with the file.
    void syncRenamedEntry(const std::shared_ptr<StoredFile>& file) REQUIRES(mutex_);
    // Whether a directory is at key (a host path without a trailing separator).
    bool isDirectory(const std::string& key) const REQUIRES(mutex_);
    // Whether a new entry at key would meet an existing one, as the host compares names.
    bool taken(const std::string& key) const REQUIRES(mutex_);
    // Gives file the new key, as a rename does; replaces nothing.
    void renameEntry(const std::string& source, const std::string& target) REQUIRES(mutex_);
    std::optional<FileId> identityOf(const StoredFile& file) const REQUIRES(mutex_) { return FileId{device_, file.inode}; }
    // Reaching a file no handle holds, on a host that numbers a forgotten file anew.
    void reach(StoredFile& file) REQUIRES(mutex_);
    // What a read is served, as the medium lies or not.
    const Bytes& servedContent(StoredFile& file) REQUIRES(mutex_);

    // Directories have identities apart from every file's.
    static constexpr std::uint64_t kDirectoryInodes = std::uint64_t{1} << 63;

    // The new volume is written by a thread of its own while the run reads other files.
    mutable Mutex mutex_;
    Entries files_ GUARDED_BY(mutex_);
    std::set<std::string> madeDirectories_ GUARDED_BY(mutex_);
    std::optional<DiskRoom> room_ GUARDED_BY(mutex_) = DiskRoom{std::numeric_limits<std::uint64_t>::max(), std::nullopt};
    Entries durableEntries_ GUARDED_BY(mutex_);
    std::vector<EntryChange> entryChanges_ GUARDED_BY(mutex_);  // in the order they were made
    std::map<int, Open> open_ GUARDED_BY(mutex_);
    std::map<int, std::string> locks_ GUARDED_BY(mutex_);  // by handle: the directory held
    int nextHandle_ GUARDED_BY(mutex_) = 3;
    std::uint64_t nextInode_ GUARDED_BY(mutex_) = 1;
    std::uint64_t device_ GUARDED_BY(mutex_) = 1;
    HostProfile profile_ GUARDED_BY(mutex_);
    MediumFault fault_ GUARDED_BY(mutex_);
    std::optional<Swap> swap_ GUARDED_BY(mutex_);
    std::vector<std::string> changesAsked_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
