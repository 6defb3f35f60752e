/*
 * Implements the FileSystem interface for a POSIX host, declaring no fields of its own, so what a
 * caller carries from one call to the next is an int handle or a path. The opening calls give a
 * File, the handle calls work on what is already open, and the path calls name their entry afresh
 * each time. Failure comes back as false, an empty optional or a result value.
 */
#pragma once

#include "files/file_system.h"

namespace velmoran {

// The host's file system, its names resolved by the case-blind resolver. Only regular
// files are opened.
class PosixFileSystem final : public FileSystem {
public:
    File openReadOnly(std::string_view path) override;
    File openReadWrite(std::string_view path) override;
    File createExclusive(std::string_view path) override;
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override;
    bool write(int handle, const void* buffer, std::size_t n) override;
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override;
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override;
    // The offset is signed, unlike that of readAt, so that a move from the current position can go
    // backwards.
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
    bool syncFiles(const std::vector<int>& handles) override;
    // On POSIX, flushing a file need not make its name durable: after a create or rename, the
    // directory needs its own flush.
    bool syncDirectory(std::string_view directory) override;
    // An empty list means nothing matched; an empty optional means the listing failed.
    std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) override;
    bool makeDirectories(std::string_view directory) override;
    DirectoryLock lockDirectory(std::string_view directory) override;
    WriteBlock writeBlockAt(std::string_view path) override;
    bool mayRemove(std::string_view path) override;
    std::optional<DiskRoom> room(std::string_view directory) override;
    std::string failureReason() override;
    // POSIX unlink drops the name at once, while open handles still reach the data until the last
    // one closes.
    bool removesNameWhileOpen() override { return true; }
};

}  // namespace velmoran
