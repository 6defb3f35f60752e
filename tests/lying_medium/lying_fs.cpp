// A FUSE file system that passes every call through to a directory and, when told, lies as a
// failing medium does: it garbles a write that lands lower in a 512-byte sector than the
// write before it into the same open file (as fusefat writes back its stale copy of the
// sector), drops the writes into one file while saying they were made, or serves one file's
// reads (or only its first read) from a copy taken at mount time, of the backing directory or of
// another directory laid out as it is (the set as it was before a run, say).
//
//   lying_fs BACKING MOUNTPOINT [--garble | --drop NAME | --stale NAME | --stale-once NAME]
//            [--copies DIRECTORY] [FUSE OPTIONS...]
//
// NAME is a file name within any directory, matched without regard to case.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint64_t kSector = 512;

enum class Lie { None, Garble, Drop, Stale, StaleOnce };

struct LastWrite {
    off_t offset = -1;
    std::vector<char> over;  // what the write went over
};

struct State {
    int backing = -1;
    int copiesFrom = -1;  // where the stale copies are taken from
    Lie lie = Lie::None;
    std::string name;
    std::mutex mutex;
    std::map<std::uint64_t, LastWrite> lastWrites;        // by open file
    std::map<std::string, std::vector<char>> staleCopies;  // by path, taken at mount
};

State state;

// A path of the mount as the backing directory's relative path.
std::string relative(const char* path) {
    const std::string inner = path[0] == '/' ? path + 1 : path;
    return inner.empty() ? "." : inner;
}

bool struck(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return state.lie != Lie::None && strcasecmp(slash ? slash + 1 : path, state.name.c_str()) == 0;
}

int result(int value) { return value < 0 ? -errno : value; }

int lyingGetattr(const char* path, struct stat* info, fuse_file_info* file) {
    if (file != nullptr) return result(::fstat(static_cast<int>(file->fh), info));
    return result(::fstatat(state.backing, relative(path).c_str(), info, AT_SYMLINK_NOFOLLOW));
}

int lyingReadlink(const char* path, char* buffer, size_t size) {
    const ssize_t n = ::readlinkat(state.backing, relative(path).c_str(), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = '\0';
    return 0;
}

int lyingReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    const int fd = ::openat(state.backing, relative(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) {
        ::close(fd);
        return -errno;
    }
    while (const dirent* entry = ::readdir(listing)) fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    ::closedir(listing);
    return 0;
}

int lyingMkdir(const char* path, mode_t mode) { return result(::mkdirat(state.backing, relative(path).c_str(), mode)); }
int lyingUnlink(const char* path) { return result(::unlinkat(state.backing, relative(path).c_str(), 0)); }
int lyingRmdir(const char* path) { return result(::unlinkat(state.backing, relative(path).c_str(), AT_REMOVEDIR)); }
int lyingSymlink(const char* target, const char* path) {
    return result(::symlinkat(target, state.backing, relative(path).c_str()));
}
int lyingRename(const char* from, const char* to, unsigned int flags) {
    return result(::renameat2(state.backing, relative(from).c_str(), state.backing, relative(to).c_str(), flags));
}
int lyingLink(const char* from, const char* to) {
    return result(::linkat(state.backing, relative(from).c_str(), state.backing, relative(to).c_str(), 0));
}
int lyingChmod(const char* path, mode_t mode, fuse_file_info*) {
    return result(::fchmodat(state.backing, relative(path).c_str(), mode, 0));
}
int lyingChown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
    return result(::fchownat(state.backing, relative(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW));
}
int lyingTruncate(const char* path, off_t size, fuse_file_info* file) {
    if (file != nullptr) return result(::ftruncate(static_cast<int>(file->fh), size));
    const int fd = ::openat(state.backing, relative(path).c_str(), O_WRONLY);
    if (fd < 0) return -errno;
    const int done = result(::ftruncate(fd, size));
    ::close(fd);
    return done;
}
int lyingUtimens(const char* path, const timespec times[2], fuse_file_info*) {
    return result(::utimensat(state.backing, relative(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

// Every read and write reaches the file system, none a cache of the kernel's: a read back
// then shows what the medium holds.
int opened(int fd, fuse_file_info* file) {
    if (fd < 0) return -errno;
    file->fh = static_cast<std::uint64_t>(fd);
    file->direct_io = 1;
    return 0;
}

int lyingOpen(const char* path, fuse_file_info* file) {
    return opened(::openat(state.backing, relative(path).c_str(), file->flags & ~O_NOFOLLOW), file);
}
int lyingCreate(const char* path, mode_t mode, fuse_file_info* file) {
    return opened(::openat(state.backing, relative(path).c_str(), file->flags, mode), file);
}

int lyingRead(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    if (struck(path) && (state.lie == Lie::Stale || state.lie == Lie::StaleOnce)) {
        const std::lock_guard lock(state.mutex);
        const auto copy = state.staleCopies.find(relative(path));
        if (copy != state.staleCopies.end()) {
            const std::vector<char>& bytes = copy->second;
            std::size_t n = 0;
            if (static_cast<std::size_t>(offset) < bytes.size()) {
                n = std::min(size, bytes.size() - static_cast<std::size_t>(offset));
                std::memcpy(buffer, bytes.data() + offset, n);
            }
            if (state.lie == Lie::StaleOnce) state.staleCopies.erase(copy);
            return static_cast<int>(n);
        }
    }
    return result(static_cast<int>(::pread(static_cast<int>(file->fh), buffer, size, offset)));
}

int lyingWrite(const char* path, const char* buffer, size_t size, off_t offset, fuse_file_info* file) {
    if (struck(path) && state.lie == Lie::Drop) return static_cast<int>(size);
    const int fd = static_cast<int>(file->fh);
    if (state.lie == Lie::Garble) {
        const std::lock_guard lock(state.mutex);
        LastWrite& last = state.lastWrites[file->fh];
        if (last.offset >= 0 && offset < last.offset &&
            static_cast<std::uint64_t>(offset) / kSector == static_cast<std::uint64_t>(last.offset) / kSector) {
            // The sector goes back as it stood before the last write.
            const off_t sectorEnd = static_cast<off_t>((static_cast<std::uint64_t>(offset) / kSector + 1) * kSector);
            const off_t end = std::min<off_t>(last.offset + static_cast<off_t>(last.over.size()), sectorEnd);
            if (end > last.offset && ::pwrite(fd, last.over.data(), static_cast<size_t>(end - last.offset), last.offset) < 0) {
                return -errno;
            }
        }
        last.offset = offset;
        last.over.assign(size, '\0');
        const ssize_t got = ::pread(fd, last.over.data(), size, offset);
        last.over.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return result(static_cast<int>(::pwrite(fd, buffer, size, offset)));
}

int lyingStatfs(const char* path, struct statvfs* info) {
    const int fd = ::openat(state.backing, relative(path).c_str(), O_RDONLY);
    if (fd < 0) return -errno;
    const int done = result(::fstatvfs(fd, info));
    ::close(fd);
    return done;
}

int lyingRelease(const char*, fuse_file_info* file) {
    {
        const std::lock_guard lock(state.mutex);
        state.lastWrites.erase(file->fh);
    }
    ::close(static_cast<int>(file->fh));
    return 0;
}

int lyingFsync(const char*, int dataOnly, fuse_file_info* file) {
    const int fd = static_cast<int>(file->fh);
    return result(dataOnly ? ::fdatasync(fd) : ::fsync(fd));
}

int lyingOpendir(const char*, fuse_file_info*) { return 0; }
int lyingFsyncdir(const char* path, int, fuse_file_info*) {
    const int fd = ::openat(state.backing, relative(path).c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    const int done = result(::fsync(fd));
    ::close(fd);
    return done;
}

void* lyingInit(fuse_conn_info*, fuse_config* config) {
    // Names and attributes are asked for each time: a rename shows at once.
    config->use_ino = 1;
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    return nullptr;
}

// Copies, for stale reads, every file of the struck name below the directory they come from.
void takeStaleCopies(const std::string& directory) {
    const int fd = ::openat(state.copiesFrom, directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    DIR* listing = ::fdopendir(fd);
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = directory == "." ? name : directory + "/" + name;
        struct stat info {};
        if (::fstatat(state.copiesFrom, path.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            takeStaleCopies(path);
        } else if (S_ISREG(info.st_mode) && strcasecmp(name.c_str(), state.name.c_str()) == 0) {
            std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
            const int file = ::openat(state.copiesFrom, path.c_str(), O_RDONLY);
            if (file >= 0 && ::pread(file, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
                state.staleCopies[path] = std::move(bytes);
            }
            if (file >= 0) ::close(file);
        }
    }
    ::closedir(listing);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: lying_fs BACKING MOUNTPOINT [--garble | --drop NAME | --stale NAME | --stale-once NAME] "
                     "[--copies DIRECTORY] [FUSE OPTIONS...]\n");
        return 2;
    }
    state.backing = ::open(argv[1], O_RDONLY | O_DIRECTORY);
    if (state.backing < 0) {
        std::perror(argv[1]);
        return 1;
    }
    state.copiesFrom = state.backing;
    std::vector<char*> fuseArguments = {argv[0], argv[2]};
    for (int i = 3; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--garble") {
            state.lie = Lie::Garble;
        } else if ((argument == "--drop" || argument == "--stale" || argument == "--stale-once") && i + 1 < argc) {
            state.lie = argument == "--drop" ? Lie::Drop : argument == "--stale" ? Lie::Stale : Lie::StaleOnce;
            state.name = argv[++i];
        } else if (argument == "--copies" && i + 1 < argc) {
            state.copiesFrom = ::open(argv[++i], O_RDONLY | O_DIRECTORY);
            if (state.copiesFrom < 0) {
                std::perror(argv[i]);
                return 1;
            }
        } else {
            fuseArguments.push_back(argv[i]);
        }
    }
    if (state.lie == Lie::Stale || state.lie == Lie::StaleOnce) takeStaleCopies(".");
    fuse_operations operations{};
    operations.getattr = lyingGetattr;
    operations.readlink = lyingReadlink;
    operations.mkdir = lyingMkdir;
    operations.unlink = lyingUnlink;
    operations.rmdir = lyingRmdir;
    operations.symlink = lyingSymlink;
    operations.rename = lyingRename;
    operations.link = lyingLink;
    operations.chmod = lyingChmod;
    operations.chown = lyingChown;
    operations.truncate = lyingTruncate;
    operations.open = lyingOpen;
    operations.read = lyingRead;
    operations.write = lyingWrite;
    operations.statfs = lyingStatfs;
    operations.release = lyingRelease;
    operations.fsync = lyingFsync;
    operations.opendir = lyingOpendir;
    operations.readdir = lyingReaddir;
    operations.fsyncdir = lyingFsyncdir;
    operations.init = lyingInit;
    operations.create = lyingCreate;
    operations.utimens = lyingUtimens;
    // One thread: the garbling follows the order the writes came in.
    fuseArguments.push_back(const_cast<char*>("-s"));
    return fuse_main(static_cast<int>(fuseArguments.size()), fuseArguments.data(), &operations, nullptr);
}
