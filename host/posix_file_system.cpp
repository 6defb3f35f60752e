#include "host/posix_file_system.h"

#include "files/resource_set.h"
#include "host/case_blind_resolver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <linux/magic.h>
#include <new>
#include <system_error>
#include <thread>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace velmoran {

namespace {

// What the last failing call of this thread on a file met: an errno, or kNotRegular.
constexpr int kNotRegular = -1;
thread_local int lastFailure = 0;

// Notes errno (ENOENT where the call left none) as the thread's last failure.
void noteFailure() { lastFailure = errno != 0 ? errno : ENOENT; }

// Opens a directory listing; the host's own lack of memory is the run's.
DIR* openListing(const char* directory) {
    DIR* listing = ::opendir(directory);
    if (listing == nullptr && errno == ENOMEM) throw std::bad_alloc();
    return listing;
}

// Every name in a directory; nothing when it cannot be opened (openError then tells why)
// or read to the end.
std::optional<std::vector<std::string>> listDirectory(const std::string& directory, int& openError) {
    openError = 0;
    DIR* listing = openListing(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) {
        openError = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool complete = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    if (!complete) return std::nullopt;
    return names;
}

// The host's entries, as the case-blind resolver asks for them.
class PosixEntries final : public HostEntries {
public:
    std::optional<bool> exists(const std::string& path) override {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) return true;
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::nullopt;
    }

    std::optional<std::vector<std::string>> entries(const std::string& directory) override {
        int openError = 0;
        std::optional<std::vector<std::string>> names = listDirectory(directory, openError);
        // What is not a directory holds no entries.
        if (!names && (openError == ENOENT || openError == ENOTDIR)) return std::vector<std::string>{};
        return names;
    }
};

std::optional<std::string> resolve(std::string_view path, bool lastComponentAsGiven) {
    PosixEntries host;
    return resolveCaseBlind(host, path, lastComponentAsGiven);
}

std::optional<std::string> resolveHostPath(std::string_view path) { return resolve(path, false); }

// Opens a regular file without waiting on it; anything else is refused.
int openRegular(const std::optional<std::string>& path, int flags, mode_t mode = 0) {
    if (!path) {
        noteFailure();
        return kNoHandle;
    }
    const int handle = ::open(path->c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (handle < 0 && errno == ENOMEM) throw std::bad_alloc();
    if (handle < 0) {
        noteFailure();
        return kNoHandle;
    }
    struct stat info {};
    if (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(handle);
        lastFailure = kNotRegular;
        return kNoHandle;
    }
    ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL) & ~O_NONBLOCK);
    return handle;
}

FileId idOf(const struct stat& info) {
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

std::size_t hostPathLimit() { return PATH_MAX; }

bool hostPathMayHold(char) { return true; }

File PosixFileSystem::openReadOnly(std::string_view path) {
    return File(*this, openRegular(resolveHostPath(path), O_RDONLY));
}

File PosixFileSystem::openReadWrite(std::string_view path) {
    return File(*this, openRegular(resolveHostPath(path), O_RDWR));
}

File PosixFileSystem::createExclusive(std::string_view path) {
    // The mode is narrowed by the user's umask.
    return File(*this, openRegular(resolve(path, true), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
}

namespace {

// Calls transfer(done), a read or write of the host from byte done of n on, until all n are
// done or the host moves none; an interrupted call is made again. Nothing when the host failed.
template <typename Transfer>
std::optional<std::size_t> transferAll(std::size_t n, Transfer transfer) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t moved = transfer(done);
        if (moved < 0) {
            if (errno == EINTR) continue;
            noteFailure();
            return std::nullopt;
        }
        if (moved == 0) break;
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

// Whether n bytes from offset lie where the host's signed offsets reach.
bool withinOffsets(std::uint64_t offset, std::size_t n) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= kLargest && n <= kLargest - offset;
}

}  // namespace

std::optional<std::size_t> PosixFileSystem::read(int handle, void* buffer, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    return transferAll(n, [&](std::size_t done) { return ::read(handle, bytes + done, n - done); });
}

bool PosixFileSystem::write(int handle, const void* buffer, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return transferAll(n, [&](std::size_t done) { return ::write(handle, bytes + done, n - done); }) == n;
}

std::optional<std::size_t> PosixFileSystem::readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) {
    if (!withinOffsets(offset, n)) return std::nullopt;
    auto* bytes = static_cast<unsigned char*>(buffer);
    return transferAll(n, [&](std::size_t done) {
        return ::pread(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
    });
}

bool PosixFileSystem::writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) {
    if (!withinOffsets(offset, n)) return false;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    return transferAll(n, [&](std::size_t done) {
        return ::pwrite(handle, bytes + done, n - done, static_cast<off_t>(offset + done));
    }) == n;
}

bool PosixFileSystem::seek(int handle, std::int64_t offset, SeekOrigin origin) {
    return ::lseek(handle, static_cast<off_t>(offset), origin == SeekOrigin::Start ? SEEK_SET : SEEK_CUR) >= 0;
}

std::optional<std::uint64_t> PosixFileSystem::size(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool PosixFileSystem::sync(int handle) {
    if (::fsync(handle) == 0) return true;
    noteFailure();
    return false;
}

void PosixFileSystem::releaseCache(int handle, std::uint64_t offset, std::uint64_t n) {
    ::posix_fadvise(handle, static_cast<off_t>(offset), static_cast<off_t>(n), POSIX_FADV_DONTNEED);
}

void PosixFileSystem::startWriteback(int handle, std::uint64_t offset, std::uint64_t n) {
    ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

// The file's size goes to size with its room: a write past the end would have the file system
// fill what lies between. The kernel's FAT driver takes such a fallocate for a truncate that
// extends the file, and writes zeros up to the new end: the whole file written once more, which
// made a conversion there take twice as long as one written in order. It sets no room aside.
bool PosixFileSystem::reserveSpace(int handle, std::uint64_t size) {
    if (size == 0) return true;
    struct statfs facts {};
    if (::fstatfs(handle, &facts) != 0 || facts.f_type == MSDOS_SUPER_MAGIC) return false;
    return ::fallocate(handle, 0, 0, static_cast<off_t>(size)) == 0;
}

bool PosixFileSystem::setSize(int handle, std::uint64_t size) {
    if (::ftruncate(handle, static_cast<off_t>(size)) == 0) return true;
    noteFailure();
    return false;
}

void PosixFileSystem::close(int handle) {
    if (handle >= 0) ::close(handle);
}

std::optional<FileFacts> PosixFileSystem::facts(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0) return std::nullopt;
    return FileFacts{idOf(info), static_cast<std::uint64_t>(info.st_nlink), info.st_uid, info.st_uid == ::geteuid()};
}

std::optional<FileId> PosixFileSystem::identityAt(std::string_view path) {
    const std::optional<std::string> resolved = resolveHostPath(path);
    struct stat info {};
    if (!resolved || ::stat(resolved->c_str(), &info) != 0) return std::nullopt;
    return idOf(info);
}

Lookup PosixFileSystem::lookUp(std::string_view path) {
    const std::optional<std::string> resolved = resolveHostPath(path);
    if (!resolved) return {Presence::Unknown, {}, false};
    struct stat info {};
    if (::lstat(resolved->c_str(), &info) != 0) {
        return {errno == ENOENT || errno == ENOTDIR ? Presence::Missing : Presence::Unknown, {}, false};
    }
    const std::size_t slash = resolved->rfind('/');
    return {Presence::Found, slash == std::string::npos ? *resolved : resolved->substr(slash + 1), S_ISLNK(info.st_mode)};
}

bool PosixFileSystem::remove(std::string_view path) {
    const std::optional<std::string> resolved = resolveHostPath(path);
    if (resolved && ::unlink(resolved->c_str()) == 0) return true;
    noteFailure();
    return false;
}

namespace {

// A rename's two paths on the host: the source as found, the target exactly as spelled.
bool hostRenamePaths(std::string_view from, std::string_view to, std::string& source, std::string& target) {
    const std::optional<std::string> resolvedSource = resolveHostPath(from);
    const std::optional<std::string> resolvedTarget = resolve(to, true);
    if (!resolvedSource || !resolvedTarget) {
        noteFailure();
        return false;
    }
    source = *resolvedSource;
    target = *resolvedTarget;
    return true;
}

// FUSE file systems answer EINVAL or ENOSYS for the flag they lack, and EPERM or ENOTSUP
// for hard links they cannot make.
bool notOffered(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

RenameResult PosixFileSystem::renameNoReplace(std::string_view from, std::string_view to) {
    std::string source;
    std::string target;
    if (!hostRenamePaths(from, to, source, target)) return RenameResult::Failed;
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return RenameResult::Done;
    }
    noteFailure();
    return notOffered(errno) ? RenameResult::NotOffered : RenameResult::Failed;
}

RenameResult PosixFileSystem::link(std::string_view from, std::string_view to) {
    std::string source;
    std::string target;
    if (!hostRenamePaths(from, to, source, target)) return RenameResult::Failed;
    if (::link(source.c_str(), target.c_str()) == 0) return RenameResult::Done;
    noteFailure();
    return notOffered(errno) || errno == EPERM ? RenameResult::NotOffered : RenameResult::Failed;
}

bool PosixFileSystem::renameReplacing(std::string_view from, std::string_view to) {
    std::string source;
    std::string target;
    if (!hostRenamePaths(from, to, source, target)) return false;
    if (::rename(source.c_str(), target.c_str()) == 0) return true;
    noteFailure();
    return false;
}

bool PosixFileSystem::syncFileAt(std::string_view path) {
    const std::optional<std::string> resolved = resolveHostPath(path);
    if (!resolved) return false;
    // A descriptor open for reading is enough for fsync, so a write-protected file is synced too.
    const int handle = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (handle < 0) return false;
    const bool synced = ::fsync(handle) == 0;
    ::close(handle);
    return synced;
}

namespace {

// Whether one sync of the whole file system makes the files durable at less cost than a sync of
// each: many files, all on one local file system whose sync of itself writes every dirty file
// and reports what failed since the files were opened (FUSE's may do nothing at all).
bool syncsWholeFileSystemBetter(const std::vector<int>& handles) {
    constexpr std::size_t kFewestFiles = 16;
    if (handles.size() < kFewestFiles) return false;
    struct statfs facts {};
    if (::fstatfs(handles.front(), &facts) != 0) return false;
    if (facts.f_type != EXT4_SUPER_MAGIC && facts.f_type != XFS_SUPER_MAGIC && facts.f_type != BTRFS_SUPER_MAGIC) {
        return false;
    }
    struct stat first {};
    if (::fstat(handles.front(), &first) != 0) return false;
    return std::all_of(handles.begin(), handles.end(), [&first](int handle) {
        struct stat info {};
        return ::fstat(handle, &info) == 0 && info.st_dev == first.st_dev;
    });
}

}  // namespace

bool PosixFileSystem::syncFiles(const std::vector<int>& handles) {
    // 10,000 map files synced one by one took 0.34-0.61 s on 8 threads, the file system once 0.04-0.07 s.
    if (syncsWholeFileSystemBetter(handles)) {
        if (::syncfs(handles.front()) == 0) return true;
        noteFailure();
        return false;
    }
    // Syncs issued together wait for one flush of the disk's cache, not one each.
    constexpr std::size_t kMostSyncing = 8;
    std::vector<char> synced(handles.size(), 0);
    std::atomic<std::size_t> next{0};
    const auto syncTheRest = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < handles.size();) synced[i] = ::fsync(handles[i]) == 0;
    };
    {
        std::vector<std::jthread> syncing;
        try {
            while (syncing.size() + 1 < std::min(kMostSyncing, handles.size())) syncing.emplace_back(syncTheRest);
        } catch (const std::system_error&) {
            // Fewer threads only take longer.
        }
        syncTheRest();
    }
    return std::all_of(synced.begin(), synced.end(), [](char one) { return one != 0; });
}

namespace {

int openDirectory(std::string_view directory) {
    const std::optional<std::string> resolved = resolveHostPath(directory);
    if (!resolved) return kNoHandle;
    const int handle = ::open(resolved->empty() ? "." : resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return handle < 0 ? kNoHandle : handle;
}

}  // namespace

bool PosixFileSystem::syncDirectory(std::string_view directory) {
    const int handle = openDirectory(directory);
    if (handle == kNoHandle) {
        noteFailure();
        return false;
    }
    const bool synced = ::fsync(handle) == 0;
    if (!synced) noteFailure();
    ::close(handle);
    return synced;
}

std::optional<std::vector<std::string>> PosixFileSystem::findFiles(std::string_view directory,
                                                                   std::string_view suffix) {
    const std::optional<std::string> resolved = resolveHostPath(directory);
    if (!resolved) return std::nullopt;
    int openError = 0;
    const std::optional<std::vector<std::string>> listed = listDirectory(*resolved, openError);
    if (!listed) return std::nullopt;
    std::vector<std::string> names;
    for (const std::string& name : *listed) {
        if (!isListedName(name, suffix)) continue;
        struct stat info {};
        if (::stat(joinHostPath(*resolved, name).c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) names.push_back(name);
        } else if (errno != ENOENT) {
            // A link that leads nowhere names nothing; any other error hides what it names.
            return std::nullopt;
        }
    }
    sortListedNames(names);
    return names;
}

bool PosixFileSystem::makeDirectories(std::string_view directory) {
    const std::optional<std::string> resolved = resolveHostPath(directory);
    if (!resolved) return false;
    std::error_code error;
    std::filesystem::create_directories(*resolved, error);
    return std::filesystem::is_directory(resolved->empty() ? "." : *resolved, error);
}

DirectoryLock PosixFileSystem::lockDirectory(std::string_view directory) {
    const int handle = openDirectory(directory);
    if (handle == kNoHandle) return {};
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return {LockState::Held, File(*this, handle)};
    const bool busy = errno == EWOULDBLOCK;
    ::close(handle);
    return {busy ? LockState::Busy : LockState::Unavailable, File()};
}

WriteBlock PosixFileSystem::writeBlockAt(std::string_view path) {
    const std::optional<std::string> resolved = resolveHostPath(path);
    if (!resolved) return WriteBlock::Unknown;
    const char* host = resolved->empty() ? "." : resolved->c_str();
    const bool directory = resolved->empty() || resolved->back() == '/';
    if (::faccessat(AT_FDCWD, host, directory ? W_OK | X_OK : W_OK, AT_EACCESS) == 0) return WriteBlock::None;
    switch (errno) {
        case ENOENT:
        case ENOTDIR: return WriteBlock::Missing;
        case EROFS: return WriteBlock::ReadOnlyFileSystem;
        case EACCES:
        case EPERM: return WriteBlock::NoPermission;
        default: return WriteBlock::Unknown;
    }
}

bool PosixFileSystem::mayRemove(std::string_view path) {
    // Removing an entry is a change to its directory.
    const std::string directory = directoryOf(path);
    return velmoran::mayWrite(*this, directory.empty() ? std::string_view(".\\") : std::string_view(directory));
}

namespace {

// What ext4 keeps back from every user, the superuser too (so that delayed allocation always
// finds room), which its free blocks count: told only in sysfs, under the disk's name. Nothing
// kept on other file systems.
std::uint64_t keptFromEveryone(const char* directory) {
    struct stat info {};
    if (::stat(directory, &info) != 0) return 0;
    char device[64];
    std::snprintf(device, sizeof device, "/sys/dev/block/%u:%u", major(info.st_dev), minor(info.st_dev));
    std::error_code error;
    const std::filesystem::path disk = std::filesystem::read_symlink(device, error);
    if (error) return 0;
    std::FILE* kept = std::fopen(("/sys/fs/ext4/" + disk.filename().string() + "/reserved_clusters").c_str(), "r");
    if (kept == nullptr) return 0;
    unsigned long long clusters = 0;
    const bool read = std::fscanf(kept, "%llu", &clusters) == 1;
    std::fclose(kept);
    return read ? clusters : 0;
}

}  // namespace

std::optional<DiskRoom> PosixFileSystem::room(std::string_view directory) {
    const std::optional<std::string> resolved = resolveHostPath(directory);
    const char* host = !resolved || resolved->empty() ? "." : resolved->c_str();
    struct statvfs info {};
    if (!resolved || ::statvfs(host, &info) != 0) return std::nullopt;
    // A file system that reports no blocks at all (fusefat) does not tell its free space.
    if (info.f_blocks == 0) return std::nullopt;
    DiskRoom room;
    // The blocks kept back for the superuser are this process's too when it is one.
    if (::geteuid() == 0) {
        const std::uint64_t kept = keptFromEveryone(host);
        room.bytes = (info.f_bfree > kept ? info.f_bfree - kept : 0) * info.f_frsize;
    } else {
        room.bytes = info.f_bavail * info.f_frsize;
    }
    // A file system that counts no files (FAT) tells none.
    if (info.f_files != 0) room.files = ::geteuid() == 0 ? info.f_ffree : info.f_favail;
    return room;
}

std::string PosixFileSystem::failureReason() {
    if (lastFailure == kNotRegular) return "it is not a regular file";
    return lastFailure == 0 ? std::string() : std::error_code(lastFailure, std::generic_category()).message();
}

}  // namespace velmoran
