#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "common/file_system.h"

namespace velmoran {

// A file system held in memory, for fast in-process runs: flat directories of regular
// files, names matched without regard to ASCII case as on the host.
class MemoryFileSystem final : public FileSystem {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Files by host path (directory part spelled exactly, as hostPath gives it).
    void put(const std::string& path, Bytes content);
    std::map<std::string, Bytes> files() const;

    int openReadOnly(std::string_view path) override;
    int openReadWrite(std::string_view path) override;
    int createExclusive(std::string_view path) override;
    long read(int handle, void* buffer, std::size_t n) override;
    long write(int handle, const void* buffer, std::size_t n) override;
    bool seek(int handle, std::int64_t offset, SeekOrigin origin) override;
    std::int64_t size(int handle) override;
    bool sync(int handle) override;
    void close(int handle) override;
    void releaseCache(int handle) override;
    void startWriteback(int handle, std::uint64_t offset, std::uint64_t n) override;
    std::optional<FileId> identity(int handle) override;
    std::optional<FileId> identityAt(std::string_view path) override;
    Lookup lookUp(std::string_view path) override;
    bool remove(std::string_view path) override;
    bool renameNoReplace(std::string_view from, std::string_view to) override;
    bool syncDirectory(std::string_view directory) override;
    std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) override;
    DirectoryLock lockDirectory(std::string_view directory) override;

private:
    struct File {
        Bytes content;
        std::uint64_t inode;
    };
    struct Open {
        std::shared_ptr<File> file;
        std::uint64_t position = 0;
        bool writable = false;
    };

    // The key of the existing file a path names, matching its name without regard to case.
    std::optional<std::string> find(std::string_view path) const;
    int open(std::string_view path, bool writable, bool create);

    // The new volume is written by a thread of its own while the run reads other files.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<File>> files_;
    std::map<int, Open> open_;
    std::map<int, std::string> locks_;  // by handle: the directory held
    int nextHandle_ = 3;
    std::uint64_t nextInode_ = 1;
};

}  // namespace velmoran
