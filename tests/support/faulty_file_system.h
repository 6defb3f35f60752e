#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/thread_safety.h"
#include "tests/support/forwarding_file_system.h"

namespace velmoran {

// Thrown by FaultyFileSystem to stop a run dead, as a killed process would stop.
struct SimulatedCrash {};

enum class Operation { Open, Read, Write, Seek, Sync, Remove, Rename, Query, Count };

// Wraps another file system and fails, or crashes at, a chosen operation of a run, so that
// tests can reach every failure of the host. The inspector's own queries pass through.
class FaultyFileSystem final : public ForwardingFileSystem {
public:
    explicit FaultyFileSystem(FileSystem& inner) : ForwardingFileSystem(inner) {}

    // The k-th operation of this kind (counting from 1) fails: an open gives no handle
    // (a lock is not to be had), a read an error, a write stores one byte less than
    // asked, a seek, sync, delete or rename reports failure, a query (size, identity,
    // lookup, listing) cannot be answered.
    void failAt(Operation kind, long k) {
        const MutexLock lock(mutex_);
        failKind_ = kind;
        failAt_ = k;
        failOn_ = false;
    }
    // The k-th operation of this kind and every later one fail, as on a disk gone bad.
    void failFrom(Operation kind, long k) {
        failAt(kind, k);
        const MutexLock lock(mutex_);
        failOn_ = true;
    }
    // The k-th operation of any kind throws SimulatedCrash before it is done; the
    // handles still open are released as the host would release them, and every later
    // operation throws too, as nothing more is done by a process that is gone.
    void crashAt(long k) {
        const MutexLock lock(mutex_);
        crashAt_ = k;
    }
    // The k-th sync (of a file, a path or a directory) reports success and does nothing, so
    // that a test can show what each sync is needed for.
    void skipSyncAt(long k) {
        const MutexLock lock(mutex_);
        skipSyncAt_ = k;
    }
    // What each sync so far made durable, in order: "file PATH" (the path as the file was
    // opened or the call named it) with how many times it came before; "directory PATH after"
    // the last change of an entry before it.
    std::vector<std::string> syncs() const;
    // How many syncs came before the operation that failed, so that a test tells the syncs of
    // the undo that followed it.
    long syncsBeforeFailure() const;
    // How many operations came before the one that failed.
    long operationsBeforeFailure() const;

    long count(Operation kind) const;
    long total() const;
    bool injected() const;

    File openReadOnly(std::string_view path) override;
    File openReadWrite(std::string_view path) override;
    File createExclusive(std::string_view path) override;
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override;
    bool write(int handle, const void* buffer, std::size_t n) override;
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
    // Each handle's sync is counted as one, so that each can fail or be skipped.
    bool syncFiles(const std::vector<int>& handles) override { return FileSystem::syncFiles(handles); }
    bool syncDirectory(std::string_view directory) override;
    std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) override;
    bool makeDirectories(std::string_view directory) override;
    DirectoryLock lockDirectory(std::string_view directory) override;

private:
    // Counts the operation; true when it is the one to fail.
    bool next(Operation kind);
    // Counts a sync; true when it is to fail. skip is set when it is to do nothing instead.
    bool nextSync(const std::string& what, bool& skip);
    void noteEntryChange(const std::string& change);
    // Takes over a file the inner file system opened at path, so that its calls come through here.
    File opened(File inner, std::string_view path);

    // Operations come from the run and from the thread that writes the new volume.
    mutable Mutex mutex_;
    std::array<long, static_cast<std::size_t>(Operation::Count)> counts_ GUARDED_BY(mutex_) = {};
    long total_ GUARDED_BY(mutex_) = 0;
    Operation failKind_ GUARDED_BY(mutex_) = Operation::Count;
    long failAt_ GUARDED_BY(mutex_) = 0;
    bool failOn_ GUARDED_BY(mutex_) = false;
    long crashAt_ GUARDED_BY(mutex_) = 0;
    long skipSyncAt_ GUARDED_BY(mutex_) = 0;
    bool injected_ GUARDED_BY(mutex_) = false;
    long syncsBeforeFailure_ GUARDED_BY(mutex_) = 0;
    long operationsBeforeFailure_ GUARDED_BY(mutex_) = 0;
    bool crashed_ GUARDED_BY(mutex_) = false;
    std::set<int> open_ GUARDED_BY(mutex_);
    std::map<int, std::string> openPaths_ GUARDED_BY(mutex_);
    std::vector<std::string> syncs_ GUARDED_BY(mutex_);
    std::string lastEntryChange_ GUARDED_BY(mutex_);
};

}  // namespace velmoran
