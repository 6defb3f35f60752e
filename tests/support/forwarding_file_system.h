/*
 * Passes file-system calls on to another FileSystem, so that a derived class overrides just the
 * calls it wants to change or watch. Handle numbers are the inner file system's own and go through
 * unchanged. The three open calls do more than pass on: the File they return is bound to this
 * object, so its later reads, writes and close arrive at the overrides here first and then go
 * inward.
 */
#pragma once

#include "files/file_system.h"

namespace velmoran {

// Hands every call to another file system: the base of a twin that changes only some calls
// (it overrides those), so that the seam can grow without every twin growing with it. The
// files it opens make their calls through it, so that a twin sees those too.
class ForwardingFileSystem : public FileSystem {
public:
    // The inner file system is held by reference and not owned, so it has to outlive this object
    // and the files opened through it.
    explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

    File openReadOnly(std::string_view path) override { return adopt(inner_.openReadOnly(path)); }
    File openReadWrite(std::string_view path) override { return adopt(inner_.openReadWrite(path)); }
    File createExclusive(std::string_view path) override { return adopt(inner_.createExclusive(path)); }
    // The calls that use the handle's position and those told an offset are forwarded separately,
    // so a twin that counts or fails reads has to override both read and readAt; the same holds
    // for write and writeAt.
    std::optional<std::size_t> read(int handle, void* buffer, std::size_t n) override {
        return inner_.read(handle, buffer, n);
    }
    bool write(int handle, const void* buffer, std::size_t n) override { return inner_.write(handle, buffer, n); }
    std::optional<std::size_t> readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) override {
        return inner_.readAt(handle, offset, buffer, n);
    }
    bool writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) override {
        return inner_.writeAt(handle, offset, buffer, n);
    }
    bool seek(int handle, std::int64_t offset, SeekOrigin origin) override { return inner_.seek(handle, offset, origin); }
    std::optional<std::uint64_t> size(int handle) override { return inner_.size(handle); }
    bool sync(int handle) override { return inner_.sync(handle); }
    void close(int handle) override { inner_.close(handle); }
    void releaseCache(int handle, std::uint64_t offset, std::uint64_t n) override {
        inner_.releaseCache(handle, offset, n);
    }
    void startWriteback(int handle, std::uint64_t offset, std::uint64_t n) override {
        inner_.startWriteback(handle, offset, n);
    }
    bool reserveSpace(int handle, std::uint64_t size) override { return inner_.reserveSpace(handle, size); }
    bool setSize(int handle, std::uint64_t size) override { return inner_.setSize(handle, size); }
    std::optional<FileFacts> facts(int handle) override { return inner_.facts(handle); }
    std::optional<FileId> identityAt(std::string_view path) override { return inner_.identityAt(path); }
    Lookup lookUp(std::string_view path) override { return inner_.lookUp(path); }
    bool remove(std::string_view path) override { return inner_.remove(path); }
    RenameResult renameNoReplace(std::string_view from, std::string_view to) override {
        return inner_.renameNoReplace(from, to);
    }
    RenameResult link(std::string_view from, std::string_view to) override { return inner_.link(from, to); }
    bool renameReplacing(std::string_view from, std::string_view to) override { return inner_.renameReplacing(from, to); }
    bool syncFileAt(std::string_view path) override { return inner_.syncFileAt(path); }
    // The batch goes inward whole. A twin that overrides sync alone does not see these handles,
    // and has to override this call as well.
    bool syncFiles(const std::vector<int>& handles) override { return inner_.syncFiles(handles); }
    bool syncDirectory(std::string_view directory) override { return inner_.syncDirectory(directory); }
    std::optional<std::vector<std::string>> findFiles(std::string_view directory, std::string_view suffix) override {
        return inner_.findFiles(directory, suffix);
    }
    bool makeDirectories(std::string_view directory) override { return inner_.makeDirectories(directory); }
    // The lock comes back as the inner file system made it, without adopt, unlike the files of the
    // open calls.
    DirectoryLock lockDirectory(std::string_view directory) override { return inner_.lockDirectory(directory); }
    WriteBlock writeBlockAt(std::string_view path) override { return inner_.writeBlockAt(path); }
    bool mayRemove(std::string_view path) override { return inner_.mayRemove(path); }
    std::optional<DiskRoom> room(std::string_view directory) override { return inner_.room(directory); }
    // A twin that refuses a call by itself has not asked the inner file system, so the reason told
    // here is still the inner one's unless the twin overrides this too.
    std::string failureReason() override { return inner_.failureReason(); }
    bool removesNameWhileOpen() override { return inner_.removesNameWhileOpen(); }

protected:
    // A file the inner file system opened, its calls made through this one.
    File adopt(File inner) { return inner.isOpen() ? File(*this, inner.release()) : File(); }

    FileSystem& inner_;
};

}  // namespace velmoran
