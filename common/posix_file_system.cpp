/*
 * Carries file operations onto POSIX and Linux calls, with plain file descriptors as handles.
 * Operations that take a path first pass it through resolveHostPath, which settles the spelling of
 * each component against what is on disk, and hand the result to the system call. Operations on a
 * handle go straight to the descriptor, with reads and writes repeated until the whole count is
 * done or no more can be.
 */
#include "common/posix_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmoran {

namespace {

// lstat does not follow a link, so a symbolic link whose target is gone still counts as an entry.
bool entryExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The entry of directory whose name equals name without regard to ASCII case;
// the first in byte order when several do.
std::optional<std::string> findIgnoringCase(const std::string& directory, const std::string& name) {
    DIR* listing = ::opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string candidate = entry->d_name;
        // readdir promises no order, so keeping the smallest name makes the choice repeatable: of
        // "Map.aud" and "MAP.AUD" the second wins, since 'A' sorts before 'a'.
        if (equalIgnoringAsciiCase(candidate, name) && (!best || candidate < *best)) best = candidate;
    }
    ::closedir(listing);
    return best;
}

std::string joinHost(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

// Walks the path from the left, because a directory's real spelling must be known before the next
// name can be looked up in it. If "Data/MAP.AUD" exists, "data/map.aud" becomes "Data/MAP.AUD".
std::string resolveHostPath(std::string_view path) {
    const std::string host = hostPath(path);
    std::string resolved = (!host.empty() && host.front() == '/') ? "/" : "";
    bool parentExists = true;
    std::size_t start = 0;
    while (start <= host.size()) {
        std::size_t end = host.find('/', start);
        if (end == std::string::npos) end = host.size();
        const std::string component = host.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        std::string chosen = component;
        // Below a missing component nothing can be matched, so the remaining names keep the
        // spelling given, as does the name of a file about to be created.
        if (parentExists && component != "." && component != "..") {
            const std::string exact = joinHost(resolved, component);
            // An exact match is taken first, even when another entry differs from it only in case.
            if (!entryExists(exact)) {
                if (auto match = findIgnoringCase(resolved, component)) {
                    chosen = *match;
                } else {
                    parentExists = false;
                }
            }
        }
        resolved = joinHost(resolved, chosen);
    }
    // The walk skips empty components and so loses a trailing slash; it is put back here to keep a
    // directory string one.
    if (!host.empty() && host.back() == '/' && (resolved.empty() || resolved.back() != '/')) resolved += '/';
    return resolved;
}

int PosixFileSystem::openReadOnly(std::string_view path) {
    return ::open(resolveHostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
}

int PosixFileSystem::openReadWrite(std::string_view path) {
    return ::open(resolveHostPath(path).c_str(), O_RDWR | O_CLOEXEC);
}

// Empties an existing file, found in whatever letter case, or creates it. O_NOFOLLOW makes the
// open fail when the last component is a symbolic link, so a link's target is not emptied.
int PosixFileSystem::openTruncated(std::string_view path) {
    // The mode is narrowed by the user's umask.
    return ::open(resolveHostPath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
}

long PosixFileSystem::read(int handle, void* buffer, std::size_t n) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < n) {
        const ssize_t got = ::read(handle, bytes + total, n - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            // An error discards the count so far, though part of the buffer may already be filled.
            return -1;
        }
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    return static_cast<long>(total);
}

long PosixFileSystem::write(int handle, const void* buffer, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t total = 0;
    while (total < n) {
        const ssize_t put = ::write(handle, bytes + total, n - total);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Unlike read, an error keeps the count: if the disk fills after 4096 of 8192 bytes,
            // 4096 is returned and the caller sees a short write.
            break;
        }
        if (put == 0) break;
        total += static_cast<std::size_t>(put);
    }
    return static_cast<long>(total);
}

void PosixFileSystem::seek(int handle, std::int64_t offset, SeekOrigin origin) {
    ::lseek(handle, static_cast<off_t>(offset), origin == SeekOrigin::Start ? SEEK_SET : SEEK_CUR);
}

std::int64_t PosixFileSystem::size(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

bool PosixFileSystem::sync(int handle) { return ::fsync(handle) == 0; }

void PosixFileSystem::releaseCache(int handle) { ::posix_fadvise(handle, 0, 0, POSIX_FADV_DONTNEED); }

// To sync_file_range an n of 0 means everything from offset to the end of the file, not nothing.
void PosixFileSystem::startWriteback(int handle, std::uint64_t offset, std::uint64_t n) {
    ::sync_file_range(handle, static_cast<off_t>(offset), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
}

void PosixFileSystem::close(int handle) {
    if (handle >= 0) ::close(handle);
}

std::optional<FileId> PosixFileSystem::identity(int handle) {
    struct stat info {};
    if (::fstat(handle, &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileId> PosixFileSystem::identityAt(std::string_view path) {
    struct stat info {};
    // stat follows links, so a link and its target give the same identity.
    if (::stat(resolveHostPath(path).c_str(), &info) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::string> PosixFileSystem::existingName(std::string_view path) {
    const std::string resolved = resolveHostPath(path);
    // resolveHostPath returns a path even when nothing matches, so existence has to be checked
    // separately.
    if (!entryExists(resolved)) return std::nullopt;
    const std::size_t slash = resolved.rfind('/');
    return slash == std::string::npos ? resolved : resolved.substr(slash + 1);
}

bool PosixFileSystem::remove(std::string_view path) { return ::unlink(resolveHostPath(path).c_str()) == 0; }

bool PosixFileSystem::renameNoReplace(std::string_view from, std::string_view to) {
    // RENAME_NOREPLACE compares names as the file system does; this check also refuses a target
    // that differs only in case.
    if (existingName(to)) return false;
    const std::string source = resolveHostPath(from);
    const std::string target = resolveHostPath(to);
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    // Only these errors lead to the fallback; others, such as EEXIST, are final.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without the no-replace flag: a hard link cannot replace either.
    if (::link(source.c_str(), target.c_str()) != 0) return false;
    // The file has both names until the old one is removed, so a false from here leaves the new
    // name in place.
    return ::unlink(source.c_str()) == 0;
}

bool PosixFileSystem::syncDirectory(std::string_view directory) {
    const std::string resolved = resolveHostPath(directory);
    const int handle = ::open(resolved.empty() ? "." : resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return false;
    const bool synced = ::fsync(handle) == 0;
    ::close(handle);
    return synced;
}

std::vector<std::string> PosixFileSystem::findFiles(std::string_view directory, std::string_view suffix) {
    const std::string resolved = resolveHostPath(directory);
    std::vector<std::string> names;
    DIR* listing = ::opendir(resolved.empty() ? "." : resolved.c_str());
    if (listing == nullptr) return names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.front() == '.' || !endsWithIgnoringAsciiCase(name, suffix)) continue;
        struct stat info {};
        // Following links lets a link to a regular file be listed, while directories with a
        // matching name are left out.
        if (::stat(joinHost(resolved, name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) names.push_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velmoran
