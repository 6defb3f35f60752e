/*
 * Counts the file operations of a run on their way to the inner file system, and makes a chosen
 * one fail or stop the run. A counted override first asks next(), which takes the mutex, counts
 * and decides, and lets the mutex go before the inner call is made. Syncs go through nextSync(),
 * which also logs what they covered, using the paths kept by opened() and the changes kept by
 * noteEntryChange(). Files are handed out bound to this object, so that their later calls are
 * counted too.
 */
#include "tests/support/faulty_file_system.h"

#include <algorithm>

namespace velmoran {

long FaultyFileSystem::count(Operation kind) const {
    const MutexLock lock(mutex_);
    return counts_[static_cast<std::size_t>(kind)];
}

long FaultyFileSystem::total() const {
    const MutexLock lock(mutex_);
    return total_;
}

bool FaultyFileSystem::injected() const {
    const MutexLock lock(mutex_);
    return injected_;
}

// A crash outranks a failure set for the same operation. The numbers count from 1, so a crashAt_
// or failAt_ left at 0 matches nothing.
bool FaultyFileSystem::next(Operation kind) {
    const MutexLock lock(mutex_);
    if (crashed_) throw SimulatedCrash{};
    ++total_;
    const long nth = ++counts_[static_cast<std::size_t>(kind)];
    if (total_ == crashAt_) {
        injected_ = true;
        crashed_ = true;
        // These go straight to inner_, since this class's own close() does nothing once crashed_
        // is set.
        for (int handle : open_) inner_.close(handle);
        open_.clear();
        throw SimulatedCrash{};
    }
    // With failAt_ 3, only the third operation of the kind fails; with failOn_ set as well, the
    // fourth and later ones do too.
    if (kind == failKind_ && (nth == failAt_ || (failOn_ && nth > failAt_))) {
        if (!injected_) {
            // The failing operation is already counted, so a failing sync is taken off again: the
            // third sync failing gives 2, a write failing after three syncs gives 3. Only the
            // first failure is recorded, so that those following it under failFrom() do not move
            // the mark.
            syncsBeforeFailure_ = counts_[static_cast<std::size_t>(Operation::Sync)] - (kind == Operation::Sync);
            operationsBeforeFailure_ = total_ - 1;
        }
        injected_ = true;
        return true;
    }
    return false;
}

// Another thread may crash the run after next() has let this open through. Such a handle was not
// in open_ when the others were closed, so it stays with inner and the crash is thrown here.
File FaultyFileSystem::opened(File inner, std::string_view path) {
    const MutexLock lock(mutex_);
    if (crashed_ && inner.isOpen()) throw SimulatedCrash{};
    if (!inner.isOpen()) return {};
    const int handle = inner.release();
    open_.insert(handle);
    openPaths_[handle] = path;
    return File(*this, handle);
}

// Stays 0 until a failure is injected; a crash does not set it.
long FaultyFileSystem::syncsBeforeFailure() const {
    const MutexLock lock(mutex_);
    return syncsBeforeFailure_;
}

long FaultyFileSystem::operationsBeforeFailure() const {
    const MutexLock lock(mutex_);
    return operationsBeforeFailure_;
}

std::vector<std::string> FaultyFileSystem::syncs() const {
    const MutexLock lock(mutex_);
    return syncs_;
}

File FaultyFileSystem::openReadOnly(std::string_view path) {
    return next(Operation::Open) ? File() : opened(inner_.openReadOnly(path), path);
}

File FaultyFileSystem::openReadWrite(std::string_view path) {
    return next(Operation::Open) ? File() : opened(inner_.openReadWrite(path), path);
}

File FaultyFileSystem::createExclusive(std::string_view path) {
    if (next(Operation::Open)) return File();
    noteEntryChange("create " + std::string(path));
    return opened(inner_.createExclusive(path), path);
}

std::optional<std::size_t> FaultyFileSystem::read(int handle, void* buffer, std::size_t n) {
    if (next(Operation::Read)) return std::nullopt;
    return inner_.read(handle, buffer, n);
}

bool FaultyFileSystem::write(int handle, const void* buffer, std::size_t n) {
    if (next(Operation::Write)) {
        // A full disk takes what fits and refuses the rest.
        if (n > 0) inner_.write(handle, buffer, n - 1);
        return false;
    }
    return inner_.write(handle, buffer, n);
}

std::optional<std::size_t> FaultyFileSystem::readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) {
    if (next(Operation::Read)) return std::nullopt;
    return inner_.readAt(handle, offset, buffer, n);
}

// A failing write of 512 bytes stores 511 through inner_, which does not count as a second
// operation. The test for n > 0 keeps n - 1 from wrapping round to a huge size.
bool FaultyFileSystem::writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) {
    if (next(Operation::Write)) {
        if (n > 0) inner_.writeAt(handle, offset, buffer, n - 1);
        return false;
    }
    return inner_.writeAt(handle, offset, buffer, n);
}

bool FaultyFileSystem::seek(int handle, std::int64_t offset, SeekOrigin origin) {
    return !next(Operation::Seek) && inner_.seek(handle, offset, origin);
}

std::optional<std::uint64_t> FaultyFileSystem::size(int handle) {
    if (next(Operation::Query)) return std::nullopt;
    return inner_.size(handle);
}

bool FaultyFileSystem::nextSync(const std::string& what, bool& skip) {
    // Must come before the lock below, because next() takes the same mutex itself. A sync that
    // fails is still logged.
    const bool fail = next(Operation::Sync);
    const MutexLock lock(mutex_);
    skip = counts_[static_cast<std::size_t>(Operation::Sync)] == skipSyncAt_;
    if (what.starts_with("directory")) {
        syncs_.push_back(what + " after " + lastEntryChange_);
    } else {
        // The first sync of "file a" is logged as "file a #1", the next as "file a #2". Matching
        // up to " #" keeps "file ab #1" from being counted as one of them.
        const auto earlier = std::count_if(syncs_.begin(), syncs_.end(),
                                           [&what](const std::string& sync) { return sync.starts_with(what + " #"); });
        syncs_.push_back(what + " #" + std::to_string(earlier + 1));
    }
    return fail;
}

void FaultyFileSystem::noteEntryChange(const std::string& change) {
    const MutexLock lock(mutex_);
    lastEntryChange_ = change;
}

// The path is copied in a block of its own, so that the mutex is free again when nextSync() needs
// it.
bool FaultyFileSystem::sync(int handle) {
    std::string path;
    {
        const MutexLock lock(mutex_);
        const auto it = openPaths_.find(handle);
        if (it != openPaths_.end()) path = it->second;
    }
    bool skip = false;
    // A failing sync returns false and a skipped one true, both without reaching inner_.
    return !nextSync("file " + path, skip) && (skip || inner_.sync(handle));
}

// Not counted, so closing a file does not shift the numbers given to failAt() or crashAt(). After
// a crash it returns instead of throwing, which lets files be closed while SimulatedCrash unwinds
// the stack.
void FaultyFileSystem::close(int handle) {
    const MutexLock lock(mutex_);
    // Handles were released when the process was stopped.
    if (crashed_) return;
    open_.erase(handle);
    openPaths_.erase(handle);
    inner_.close(handle);
}

// Hints cannot fail and are not counted among the operations; a process that is gone
// gives none.
void FaultyFileSystem::releaseCache(int handle, std::uint64_t offset, std::uint64_t n) {
    const MutexLock lock(mutex_);
    if (!crashed_) inner_.releaseCache(handle, offset, n);
}

void FaultyFileSystem::startWriteback(int handle, std::uint64_t offset, std::uint64_t n) {
    const MutexLock lock(mutex_);
    if (!crashed_) inner_.startWriteback(handle, offset, n);
}

bool FaultyFileSystem::reserveSpace(int handle, std::uint64_t size) {
    const MutexLock lock(mutex_);
    return !crashed_ && inner_.reserveSpace(handle, size);
}

// Counted among the writes, so the k-th write may be a change of size.
bool FaultyFileSystem::setSize(int handle, std::uint64_t size) {
    if (next(Operation::Write)) return false;
    return inner_.setSize(handle, size);
}

std::optional<FileFacts> FaultyFileSystem::facts(int handle) {
    if (next(Operation::Query)) return std::nullopt;
    return inner_.facts(handle);
}

std::optional<FileId> FaultyFileSystem::identityAt(std::string_view path) {
    if (next(Operation::Query)) return std::nullopt;
    return inner_.identityAt(path);
}

Lookup FaultyFileSystem::lookUp(std::string_view path) {
    if (next(Operation::Query)) return {Presence::Unknown, {}, false};
    return inner_.lookUp(path);
}

bool FaultyFileSystem::remove(std::string_view path) {
    if (next(Operation::Remove)) return false;
    noteEntryChange("remove " + std::string(path));
    return inner_.remove(path);
}

RenameResult FaultyFileSystem::renameNoReplace(std::string_view from, std::string_view to) {
    if (next(Operation::Rename)) return RenameResult::Failed;
    noteEntryChange("move to " + std::string(to));
    return inner_.renameNoReplace(from, to);
}

// Counted and logged just as a rename is, so a test sees the same "move to" text whichever way the
// file got its new name.
RenameResult FaultyFileSystem::link(std::string_view from, std::string_view to) {
    if (next(Operation::Rename)) return RenameResult::Failed;
    noteEntryChange("move to " + std::string(to));
    return inner_.link(from, to);
}

bool FaultyFileSystem::renameReplacing(std::string_view from, std::string_view to) {
    if (next(Operation::Rename)) return false;
    noteEntryChange("move to " + std::string(to));
    return inner_.renameReplacing(from, to);
}

bool FaultyFileSystem::syncFileAt(std::string_view path) {
    bool skip = false;
    return !nextSync("file " + std::string(path), skip) && (skip || inner_.syncFileAt(path));
}

// nextSync() tells a directory by the first word of this text, so the two must change together.
bool FaultyFileSystem::syncDirectory(std::string_view directory) {
    bool skip = false;
    return !nextSync("directory " + std::string(directory), skip) && (skip || inner_.syncDirectory(directory));
}

std::optional<std::vector<std::string>> FaultyFileSystem::findFiles(std::string_view directory,
                                                                    std::string_view suffix) {
    if (next(Operation::Query)) return std::nullopt;
    return inner_.findFiles(directory, suffix);
}

bool FaultyFileSystem::makeDirectories(std::string_view directory) {
    return !next(Operation::Query) && inner_.makeDirectories(directory);
}

DirectoryLock FaultyFileSystem::lockDirectory(std::string_view directory) {
    if (next(Operation::Open)) return {};
    // Only a held lock has its handle taken over. It then sits in open_ with the files, so a crash
    // gives up the lock as well.
    DirectoryLock lock = inner_.lockDirectory(directory);
    if (lock.state == LockState::Held) lock.handle = opened(std::move(lock.handle), directory);
    return lock;
}

}  // namespace velmoran
