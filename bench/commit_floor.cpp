// The commit's disk work, which no design can avoid and none can overlap with making the new
// volume, since it begins once the new volume is durable: a journal holding both images of the
// maps written, synced and given its name; every map file rewritten in place and all synced
// together; the old volume moved aside and the new one into its place; the old one removed and
// then the journal, the directory synced between the steps, as the converter does. The map files
// are the set's *.MAP files and RESOURCE.000, each rewritten whole with its own bytes.
// Usage: commit_floor DIRECTORY NEW_VOLUME_NAME
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool syncPath(const std::string& path) {
    const int handle = ::open(path.c_str(), O_RDONLY);
    if (handle < 0) return false;
    const bool synced = ::fsync(handle) == 0;
    return ::close(handle) == 0 && synced;
}

bool endsWithIgnoringCase(const std::string& name, const char* suffix) {
    const std::string tail(suffix);
    return name.size() >= tail.size() && ::strcasecmp(name.c_str() + name.size() - tail.size(), suffix) == 0;
}

std::vector<std::string> mapFiles(const std::string& directory) {
    std::vector<std::string> paths;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return paths;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (endsWithIgnoringCase(name, ".MAP") || ::strcasecmp(name.c_str(), "RESOURCE.000") == 0) {
            paths.push_back(directory + "/" + name);
        }
    }
    ::closedir(listing);
    return paths;
}

// Rewrites a file with its own bytes and starts its writeback.
bool rewrite(const std::string& path) {
    const int handle = ::open(path.c_str(), O_RDWR);
    if (handle < 0) return false;
    struct stat info {};
    bool rewritten = ::fstat(handle, &info) == 0;
    std::vector<char> bytes(rewritten ? static_cast<std::size_t>(info.st_size) : 0);
    const auto n = static_cast<ssize_t>(bytes.size());
    rewritten = rewritten && ::pread(handle, bytes.data(), bytes.size(), 0) == n &&
                ::pwrite(handle, bytes.data(), bytes.size(), 0) == n;
    ::sync_file_range(handle, 0, n, SYNC_FILE_RANGE_WRITE);
    return ::close(handle) == 0 && rewritten;
}

bool syncTogether(const std::vector<std::string>& paths) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> synced{true};
    const auto syncTheRest = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) {
            if (!syncPath(paths[i])) synced = false;
        }
    };
    {
        std::vector<std::jthread> syncing;
        while (syncing.size() + 1 < 8 && syncing.size() + 1 < paths.size()) syncing.emplace_back(syncTheRest);
        syncTheRest();
    }
    return synced;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: commit_floor DIRECTORY NEW_VOLUME_NAME\n");
        return 2;
    }
    const std::string directory = argv[1];
    const std::string newVolume = directory + "/" + argv[2];
    const std::string volume = directory + "/RESOURCE.AUD";
    const std::string backup = directory + "/VELMORAN.BAK";
    const std::string draft = directory + "/VELMORAN.TMP";
    const std::string journal = directory + "/VELMORAN.JNL";
    const auto syncDirectory = [&] { return syncPath(directory); };

    const std::vector<std::string> maps = mapFiles(directory);
    long mapBytes = 0;
    for (const std::string& path : maps) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return 1;
        mapBytes += static_cast<long>(info.st_size);
    }
    const std::vector<char> journalBytes(static_cast<std::size_t>(2 * mapBytes), 0x4a);
    const int handle = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (handle < 0 || ::write(handle, journalBytes.data(), journalBytes.size()) != static_cast<long>(journalBytes.size()) ||
        ::fsync(handle) != 0 || ::close(handle) != 0) {
        return 1;
    }
    if (!syncDirectory() || ::rename(draft.c_str(), journal.c_str()) != 0 || !syncDirectory()) return 1;

    for (const std::string& path : maps) {
        if (!rewrite(path)) return 1;
    }
    if (!syncTogether(maps)) return 1;

    if (::rename(volume.c_str(), backup.c_str()) != 0 || !syncDirectory()) return 1;
    if (::rename(newVolume.c_str(), volume.c_str()) != 0 || !syncPath(volume) || !syncDirectory()) return 1;
    if (::unlink(backup.c_str()) != 0 || !syncDirectory()) return 1;
    if (::unlink(journal.c_str()) != 0 || !syncDirectory()) return 1;
    return 0;
}
