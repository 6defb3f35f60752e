/*
 * Plays a host's file system in memory, with the quirks of a profile, so that tests can cut the
 * power or fault the medium and look at what is left. files_ holds the names as callers see them
 * and durableEntries_ the names as the disk holds them; creating, renaming, linking or removing
 * edits the first and queues a change that a directory sync applies to the second. File content
 * likewise has a live and a durable copy, which a file sync makes equal. Both tables and the open
 * handles share the stored files, so a change of content shows through all of them. losePower
 * settles the queue and the contents into one state and drops handles and locks. Calls that touch
 * this state take mutex_ at their start, and the helpers beneath them rely on it being held.
 */
#include "tests/support/memory_file_system.h"

#include "host/case_blind_resolver.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <set>

namespace velmoran {

namespace {

// The directory part keeps its final slash, so the two halves joined give the path again: "/a/b"
// becomes "/a/" and "b". A path without a slash has the empty directory.
std::pair<std::string, std::string> splitPath(const std::string& host) {
    const std::size_t slash = host.rfind('/');
    if (slash == std::string::npos) return {"", host};
    return {host.substr(0, slash + 1), host.substr(slash + 1)};
}

// A host path as the host reads it: without "." components, each ".." taking away the
// component before it (there are no links to go through here).
std::string lexicallyNormal(const std::string& path) {
    // Both ends are noted first because splitting loses them. "/a/./b/../c/" is split into a, b
    // and c, the ".." takes b away, and the leading and final slashes are put back to give
    // "/a/c/".
    const bool absolute = !path.empty() && path.front() == '/';
    const bool directory = !path.empty() && path.back() == '/';
    std::vector<std::string> components;
    std::size_t start = 0;
    // The bound includes the size itself, so an empty path or one ending in a slash yields a last
    // empty component, which is skipped below.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // A ".." with nothing before it to take away stays in a relative path ("../a" is
        // unchanged) and is dropped from an absolute one ("/../a" becomes "/a"), since the root
        // has no parent.
        if (component == ".." && !components.empty() && components.back() != "..") {
            components.pop_back();
        } else if (component != ".." || !absolute) {
            components.push_back(component);
        }
    }
    std::string normal = absolute ? "/" : "";
    for (std::size_t i = 0; i < components.size(); ++i) normal += (i == 0 ? "" : "/") + components[i];
    // The root has no components and already is a slash, so it must not get a second one.
    if (directory && !components.empty()) normal += '/';
    return normal;
}

// The stored files' names, as the case-blind resolver asks for them: a directory exists
// while a file lies below it.
template <typename Entries>
class MemoryEntries final : public HostEntries {
public:
    // Refers to the caller's table without copying it, so it is made for one resolution while the
    // mutex is held.
    explicit MemoryEntries(const Entries& files) : files_(files) {}

    std::optional<bool> exists(const std::string& given) override {
        const std::string path = lexicallyNormal(given);
        if (path.empty() || path == "/") return true;
        if (files_.count(path) != 0) return true;
        // The first key after the directory's own name that lies below it, if any does.
        const std::string below = path.back() == '/' ? path : path + "/";
        // Keys are sorted, so if any key starts with the directory's name and a slash, the first
        // key not below that text does. For "/a" the text is "/a/", which "/a/x" matches and "/ab"
        // does not.
        const auto next = files_.lower_bound(below);
        return next != files_.end() && next->first.starts_with(below);
    }

    std::optional<std::vector<std::string>> entries(const std::string& given) override {
        const std::string directory = lexicallyNormal(given);
        const std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
        std::vector<std::string> names;
        for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
            const std::string& key = it->first;
            // An empty prefix matches all keys; absolute ones do not lie in the relative directory
            // being listed.
            if (prefix.empty() && key.starts_with("/")) continue;
            // Takes the one component after the prefix: for "/a/" the key "/a/b/c" gives "b".
            // Where no further slash follows, the count is huge and substr stops at the key's end.
            const std::string name = key.substr(prefix.size(), key.find('/', prefix.size()) - prefix.size());
            // Several files below one subdirectory give the same name, which is listed once.
            if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        return names;
    }

private:
    const Entries& files_;
};

// Writes far past anything a test volume holds are refused, so that a seek
// to a 32-bit offset cannot make a write allocate gigabytes.
constexpr std::uint64_t kLargestFile = std::uint64_t{1} << 28;
// Where a positional call leaves a handle: past any file, which no host does, so that a caller
// counting on the position reads nothing and writes nothing.
constexpr std::uint64_t kUntoldPosition = kLargestFile + 1;

}  // namespace

// The file is set up as already durable, in name and content, so it outlasts a power loss without
// a sync. The path is normalised but not matched against other spellings, and a file already
// stored under that key is replaced.
void MemoryFileSystem::put(const std::string& given, Bytes content) {
    const MutexLock lock(mutex_);
    const std::string path = lexicallyNormal(given);
    // Copied before content is moved from below.
    Bytes durable = content;
    auto file = std::make_shared<StoredFile>();
    file->content = std::move(content);
    file->inode = nextInode_++;
    file->durable = std::move(durable);
    files_[path] = file;
    durableEntries_[path] = file;
}

std::map<std::string, MemoryFileSystem::Bytes> MemoryFileSystem::files() const {
    const MutexLock lock(mutex_);
    std::map<std::string, Bytes> out;
    for (const auto& [path, file] : files_) out[path] = file->content;
    return out;
}

void MemoryFileSystem::giveToAnotherUser(const std::string& path) {
    const MutexLock lock(mutex_);
    // Throws if no file is stored under the path.
    files_.at(lexicallyNormal(path))->owner = kAnotherUser;
}

void MemoryFileSystem::giveTo(const std::string& prefix, std::uint64_t owner) {
    const MutexLock lock(mutex_);
    for (auto& [path, file] : files_) {
        // A plain text comparison with the stored keys: "/a" takes in "/ab/x" too, so a directory
        // needs its final slash.
        if (path.starts_with(prefix)) file->owner = owner;
    }
}

void MemoryFileSystem::reach(StoredFile& file) {
    // Runs before a new handle is counted, so the first open of a closed file gives it a new
    // number, and that number holds while some handle stays open. An identity taken of a closed
    // file cannot be compared with a later one on such a profile.
    if (profile_.identityForgottenWhenClosed && file.handles == 0) file.inode = nextInode_++;
}

const MemoryFileSystem::Bytes& MemoryFileSystem::servedContent(StoredFile& file) {
    if (!file.staleContent) return file.content;
    // The count is tested before it is lowered. With one stale read left, the first read sees 1
    // and gets the old content; the second sees 0, ends the staleness and gets the real content.
    // Without a count, no number of reads ends it.
    if (file.staleReadsLeft && (*file.staleReadsLeft)-- == 0) {
        file.staleContent.reset();
        return file.content;
    }
    return *file.staleContent;
}

void MemoryFileSystem::remount() {
    const MutexLock lock(mutex_);
    ++device_;
    // A file can be met under several names and in both tables; the set gives it one new number
    // for the whole remount.
    std::set<StoredFile*> renumbered;
    const auto renumber = [&](const std::shared_ptr<StoredFile>& file) REQUIRES(mutex_) {
        if (file && renumbered.insert(file.get()).second) file->inode = nextInode_++;
    };
    for (const auto& [path, file] : files_) renumber(file);
    for (const auto& [path, file] : durableEntries_) renumber(file);
    // A file whose removal is still queued, or whose name is not yet durable, can return after a
    // power loss, so the queue is gone through as well.
    for (const EntryChange& change : entryChanges_) renumber(change.file);
}

bool MemoryFileSystem::taken(const std::string& key) const {
    if (files_.count(key) != 0) return true;
    if (!profile_.caseInsensitive) return false;
    const auto [directory, name] = splitPath(key);
    for (auto it = files_.lower_bound(directory); it != files_.end() && it->first.starts_with(directory); ++it) {
        const auto [otherDirectory, otherName] = splitPath(it->first);
        // The walk also passes files in subdirectories, whose keys share the prefix; comparing the
        // directories leaves them out.
        if (otherDirectory == directory && equalIgnoringAsciiCase(otherName, name)) return true;
    }
    return false;
}

// Callers pass true for a name about to be made, to keep the spelling asked for, and false for one
// that should be there already, to reach it under its stored spelling.
std::string MemoryFileSystem::resolve(std::string_view path, bool lastComponentAsGiven) const {
    MemoryEntries<Entries> host(files_);
    // Every directory can be read here.
    return lexicallyNormal(resolveCaseBlind(host, path, lastComponentAsGiven).value_or(std::string()));
}

// Knows files alone. For a directory it returns nothing, which is why callers that accept
// directories go on to isDirectory.
std::optional<std::string> MemoryFileSystem::find(std::string_view path) const {
    std::string key = resolve(path, false);
    if (files_.count(key) == 0) return std::nullopt;
    return key;
}

void MemoryFileSystem::setMediumFault(const MediumFault& fault) {
    const MutexLock lock(mutex_);
    // One fault is in force at a time, so old content still served for an earlier fault is dropped
    // first.
    for (auto& [key, file] : files_) {
        file->staleContent.reset();
        file->staleReadsLeft.reset();
    }
    fault_ = fault;
    fault_.path = lexicallyNormal(fault.path);
    const auto it = files_.find(fault_.path);
    const bool stale = fault.kind == MediumFault::Kind::StaleReads || fault.kind == MediumFault::Kind::StaleReadOnce;
    if (stale && it != files_.end()) {
        // The content of this moment is what later reads get, whatever is written after. A stale
        // fault therefore needs the file to be there now, while the write faults look their path
        // up at each write.
        it->second->staleContent = it->second->content;
        if (fault.kind == MediumFault::Kind::StaleReadOnce) it->second->staleReadsLeft = 1;
    }
}

void MemoryFileSystem::swapAtOpen(const std::string& path, long nth, const std::string& victim, const std::string& aside) {
    const MutexLock lock(mutex_);
    swap_ = Swap{lexicallyNormal(path), nth, lexicallyNormal(victim), lexicallyNormal(aside)};
}

// The swap is another user's doing, made durable as it is done.
void MemoryFileSystem::swapIfDue(const std::string& key) {
    // Opens of other files do not count. With nth at 3, the first two opens of the path bring the
    // count to 2 and 1 and return; the third brings it to 0 and swaps.
    if (!swap_ || swap_->key != key || --swap_->opensLeft > 0) return;
    // Both tables are changed so that the swap outlasts a power loss. Afterwards the path leads to
    // the victim's file, which keeps its own name too, and the original file stands under the
    // aside name.
    for (Entries* entries : {&files_, &durableEntries_}) {
        // A file made since the last sync of its directory has no durable entry to swap.
        const auto swapped = entries->find(key);
        const auto victim = entries->find(swap_->victim);
        if (swapped == entries->end() || victim == entries->end()) continue;
        (*entries)[swap_->aside] = swapped->second;
        (*entries)[key] = victim->second;
    }
    swap_.reset();
}

void MemoryFileSystem::storeWrite(StoredFile& file, std::uint64_t offset, const void* buffer, std::size_t n) {
    Bytes& content = file.content;
    // The struck file is told by its number and not by the name it was opened under, so writes
    // through another hard link are struck as well.
    const bool struck = fault_.kind != MediumFault::Kind::None && file.inode == [this]() REQUIRES(mutex_) {
        const auto it = files_.find(fault_.path);
        return it == files_.end() ? 0 : it->second->inode;
    }();
    // The caller is still told that the write succeeded, and the file does not grow.
    if (struck && fault_.kind == MediumFault::Kind::DropWrites) return;
    // Strikes a write that lies lower in the same sector than the write before it: after a write
    // at 40, one at 8 puts back the bytes that stood at 40 and then stores its own.
    if (struck && fault_.kind == MediumFault::Kind::GarbleLowerWriteInSector && offset < file.lastWriteOffset &&
        offset / kSectorSize == file.lastWriteOffset / kSectorSize) {
        // The sector is written back as it stood before the last write.
        const std::uint64_t sectorEnd = (offset / kSectorSize + 1) * kSectorSize;
        // An earlier write that ran on into the next sector loses just its part in this one.
        const std::uint64_t end = std::min<std::uint64_t>(file.lastWriteOffset + file.lastWriteOver.size(), sectorEnd);
        for (std::uint64_t at = file.lastWriteOffset; at < end && at < content.size(); ++at) {
            content[at] = file.lastWriteOver[at - file.lastWriteOffset];
        }
    }
    // A write past the end fills the gap before it with zeros.
    if (offset + n > content.size()) content.resize(static_cast<std::size_t>(offset + n));
    file.lastWriteOffset = offset;
    // Has to come after the resize and before the copy: it keeps what the write covers, with bytes
    // the file has just gained counted as zeros, for the garbling fault to put back.
    file.lastWriteOver.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                              content.begin() + static_cast<std::ptrdiff_t>(offset + n));
    // An empty write may come with a null buffer, which memcpy does not allow.
    if (n > 0) std::memcpy(content.data() + offset, buffer, n);
}

std::vector<std::string> MemoryFileSystem::changesAsked() const {
    const MutexLock lock(mutex_);
    // Requests are noted before their outcome is known, so refused ones are in the list. An open
    // for writing is noted once, and the writes that follow it are not.
    return changesAsked_;
}

int MemoryFileSystem::open(std::string_view path, bool writable, bool create) {
    const MutexLock lock(mutex_);
    if (create) {
        changesAsked_.push_back("create " + resolve(path, true));
    } else if (writable) {
        changesAsked_.push_back("write " + resolve(path, false));
    }
    std::optional<std::string> key = find(path);
    // Comes before the file is looked up, so that this very open gets the swapped file.
    if (key) swapIfDue(*key);
    if (create) {
        key = resolve(path, true);
        // On a host blind to case, another spelling of the name also stands in the way.
        if (taken(*key)) return kNoHandle;
        auto file = std::make_shared<StoredFile>();
        file->inode = nextInode_++;
        // Parent directories are not asked for: once the key is stored, the directories above it
        // exist.
        files_[*key] = file;
        // The new name stays out of the durable table until its directory is synced, even if the
        // file's content is synced earlier.
        entryChanges_.push_back({EntryChange::Kind::Create, splitPath(*key).first, {}, *key, file});
    }
    if (!key) return kNoHandle;
    const std::shared_ptr<StoredFile>& file = files_.at(*key);
    reach(*file);
    ++file->handles;
    const int handle = nextHandle_++;
    // The handle shares ownership of the file, so a file removed or replaced while open can still
    // be read and written through it.
    open_[handle] = Open{file, 0, writable};
    return handle;
}

File MemoryFileSystem::openReadOnly(std::string_view path) { return File(*this, open(path, false, false)); }
File MemoryFileSystem::openReadWrite(std::string_view path) { return File(*this, open(path, true, false)); }
File MemoryFileSystem::createExclusive(std::string_view path) { return File(*this, open(path, true, true)); }

std::optional<std::size_t> MemoryFileSystem::read(int handle, void* buffer, std::size_t n) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    // At or past the end this gives 0 bytes, which differs from the empty result for an unknown
    // handle.
    const std::size_t count = readFrom(it->second, it->second.position, buffer, n);
    it->second.position += count;
    return count;
}

bool MemoryFileSystem::write(int handle, const void* buffer, std::size_t n) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    // A refused write leaves the position where it was.
    if (it == open_.end() || !writeTo(it->second, it->second.position, buffer, n)) return false;
    it->second.position += n;
    return true;
}

std::size_t MemoryFileSystem::readFrom(const Open& o, std::uint64_t position, void* buffer, std::size_t n) {
    const Bytes& content = servedContent(*o.file);
    if (position >= content.size()) return 0;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, content.size() - position));
    if (count > 0) std::memcpy(buffer, content.data() + position, count);
    return count;
}

bool MemoryFileSystem::writeTo(Open& o, std::uint64_t position, const void* buffer, std::size_t n) {
    // The position that readAt and writeAt leave behind lies one past the largest file, so a plain
    // write after them is refused here, even an empty one.
    if (!o.writable || position + n > kLargestFile) return false;
    const Bytes& content = o.file->content;
    const std::uint64_t cluster = profile_.growthRefusedAfterTailWrite;
    const bool grows = position + n > content.size();
    // The state is kept per handle and a refused write does not change it, so trying again fails
    // too. A write that ends before the last cluster clears it, as does a newly opened handle.
    if (grows && o.lastWriteInTail) return false;
    // After a write of bytes 0 to 99, one at 50 is refused and one at 100 or later goes through.
    if (profile_.writeBehindRefused && position < o.lastWriteEnd) return false;
    o.lastWriteEnd = position + n;
    // Finds where the last cluster begins. With clusters of 4096 and a size of 10000, 9999 / 4096
    // * 4096 is 8192, so a write within the file that ends past 8192 bars growth. A non-empty
    // write that does not grow the file implies a size above 0, so the subtraction cannot wrap.
    o.lastWriteInTail = cluster != 0 && !grows && n > 0 && position + n > (content.size() - 1) / cluster * cluster;
    storeWrite(*o.file, position, buffer, n);
    return true;
}

// Told their offset, reads and writes leave the position where no host would: a caller that
// relied on it after them would read or write at the file's end.
std::optional<std::size_t> MemoryFileSystem::readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    it->second.position = kUntoldPosition;
    return readFrom(it->second, offset, buffer, n);
}

bool MemoryFileSystem::writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return false;
    it->second.position = kUntoldPosition;
    return writeTo(it->second, offset, buffer, n);
}

bool MemoryFileSystem::seek(int handle, std::int64_t offset, SeekOrigin origin) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return false;
    const std::int64_t base = origin == SeekOrigin::Start ? 0 : static_cast<std::int64_t>(it->second.position);
    // A target before the start is refused and the position kept; one past the end is accepted.
    if (base + offset < 0) return false;
    it->second.position = static_cast<std::uint64_t>(base + offset);
    return true;
}

std::optional<std::uint64_t> MemoryFileSystem::size(int handle) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    // The size of the live content, even while reads are being served an older copy of another
    // length.
    return it->second.file->content.size();
}

bool MemoryFileSystem::sync(int handle) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return false;
    // Makes the content durable but not the name, which waits for its directory's sync unless a
    // rename is waiting for this file's sync.
    it->second.file->durable = it->second.file->content;
    syncRenamedEntry(it->second.file);
    return true;
}

void MemoryFileSystem::syncRenamedEntry(const std::shared_ptr<StoredFile>& file) {
    if (!file->renamedEntryUnsynced) return;
    // The file's entry as it now stands is written: its creation and renames, in order.
    std::vector<EntryChange> pending;
    for (EntryChange& change : entryChanges_) {
        // Changes of other files and removals stay queued in their order.
        if (change.file == file && change.kind != EntryChange::Kind::Remove) {
            apply(durableEntries_, change);
        } else {
            pending.push_back(std::move(change));
        }
    }
    entryChanges_ = std::move(pending);
    file->renamedEntryUnsynced.reset();
}

void MemoryFileSystem::close(int handle) {
    const MutexLock lock(mutex_);
    if (const auto it = open_.find(handle); it != open_.end()) {
        --it->second.file->handles;
        open_.erase(it);
    }
    // A lock's handle is in this table and not among the open files, so both are looked in. An
    // unknown handle changes nothing, so a File closed after a power loss does no harm to the
    // counts.
    locks_.erase(handle);
}

void MemoryFileSystem::releaseCache(int, std::uint64_t, std::uint64_t) {}

// Makes nothing durable: a caller that relies on this in place of a sync loses its data in
// losePower.
void MemoryFileSystem::startWriteback(int, std::uint64_t, std::uint64_t) {}

bool MemoryFileSystem::reserveSpace(int handle, std::uint64_t size) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (!profile_.reservesSpace || it == open_.end() || !it->second.writable || size > kLargestFile) return false;
    Bytes& content = it->second.file->content;
    // The file grows at once, with zeros, and a smaller size does not shrink it. The bytes do not
    // pass through writeTo, so neither medium faults nor its refusals apply.
    if (content.size() < size) content.resize(static_cast<std::size_t>(size));
    return true;
}

bool MemoryFileSystem::setSize(int handle, std::uint64_t size) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end() || !it->second.writable || size > kLargestFile) return false;
    // Cuts or extends with zeros the live content alone; the durable copy keeps its old length
    // until a sync.
    it->second.file->content.resize(static_cast<std::size_t>(size));
    return true;
}

std::optional<FileFacts> MemoryFileSystem::facts(int handle) {
    const MutexLock lock(mutex_);
    const auto it = open_.find(handle);
    if (it == open_.end()) return std::nullopt;
    const StoredFile& file = *it->second.file;
    // Counts the live names that lead to this same file: 2 after a link, 0 once it is removed
    // while open.
    const auto names = static_cast<std::uint64_t>(std::count_if(
        files_.begin(), files_.end(), [&file](const auto& entry) { return entry.second.get() == &file; }));
    // Where the mount owns all files, an owner set by giveTo does not show.
    const std::uint64_t owner = profile_.oneOwnerForAll ? kMountOwner : file.owner;
    return FileFacts{*identityOf(file), names, owner, owner == kRunningUser};
}

std::optional<FileId> MemoryFileSystem::identityAt(std::string_view path) {
    const MutexLock lock(mutex_);
    if (const std::optional<std::string> key = find(path)) {
        StoredFile& file = *files_.at(*key);
        reach(file);
        return identityOf(file);
    }
    // No file has this name, so it is tried as a directory. The trailing slashes go because
    // isDirectory adds its own.
    std::string directory = resolve(path, false);
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    if (!isDirectory(directory)) return std::nullopt;
    // A directory's identity is its path's.
    return FileId{device_, kDirectoryInodes | std::hash<std::string>{}(directory)};
}

bool MemoryFileSystem::isDirectory(const std::string& key) const {
    // A directory is there when it was made or holds a file.
    const std::string prefix = key + "/";
    const auto below = files_.lower_bound(prefix);
    const bool holdsFile = below != files_.end() && below->first.rfind(prefix, 0) == 0;
    return holdsFile || madeDirectories_.count(key) != 0;
}

Lookup MemoryFileSystem::lookUp(std::string_view path) {
    const MutexLock lock(mutex_);
    const std::optional<std::string> key = find(path);
    // The path of a directory is reported missing too, since find knows files alone.
    if (!key) return {Presence::Missing, {}, false};
    // Gives the stored spelling of the name, which on a host blind to case may differ from the one
    // asked for.
    return {Presence::Found, splitPath(*key).second, false};
}

bool MemoryFileSystem::remove(std::string_view path) {
    const MutexLock lock(mutex_);
    changesAsked_.push_back("remove " + resolve(path, false));
    const std::optional<std::string> key = find(path);
    if (!key) return false;
    // Recorded before the erase, while the file can still be looked up. The change carries the
    // file so that applying it later takes away this file's entry and not that of a newer file of
    // the same name.
    entryChanges_.push_back({EntryChange::Kind::Remove, splitPath(*key).first, *key, {}, files_.at(*key)});
    files_.erase(*key);
    return true;
}

void MemoryFileSystem::renameEntry(const std::string& source, const std::string& target) {
    // Holds the file while it has no name: its old entry is erased before the new one is set, an
    // order that also lets a file be renamed to its own name.
    std::shared_ptr<StoredFile> file = files_.at(source);
    // One record covers both names, so a power loss keeps or loses the rename as a whole. It is
    // settled with the source's directory.
    entryChanges_.push_back({EntryChange::Kind::Rename, splitPath(source).first, source, target, file});
    if (profile_.renamedEntryAwaitsFileSync) file->renamedEntryUnsynced = target;
    if (profile_.renameRenumbers) file->inode = nextInode_++;
    files_.erase(source);
    files_[target] = std::move(file);
}

RenameResult MemoryFileSystem::renameNoReplace(std::string_view from, std::string_view to) {
    const MutexLock lock(mutex_);
    changesAsked_.push_back("rename " + resolve(from, false) + " " + resolve(to, true));
    // Told before the source is looked for, so this result says nothing about whether the file
    // exists.
    if (!profile_.noReplaceRename) return RenameResult::NotOffered;
    const std::optional<std::string> source = find(from);
    const std::string target = resolve(to, true);
    // On a host blind to case the source itself counts as holding the target when the two differ
    // in case alone, so such a rename fails here; renameReplacing allows it.
    if (!source || taken(target)) return RenameResult::Failed;
    renameEntry(*source, target);
    return RenameResult::Done;
}

RenameResult MemoryFileSystem::link(std::string_view from, std::string_view to) {
    const MutexLock lock(mutex_);
    changesAsked_.push_back("link " + resolve(from, false) + " " + resolve(to, true));
    if (!profile_.hardLinks) return RenameResult::NotOffered;
    const std::optional<std::string> source = find(from);
    const std::string target = resolve(to, true);
    if (!source || taken(target)) return RenameResult::Failed;
    const std::shared_ptr<StoredFile>& file = files_.at(*source);
    entryChanges_.push_back({EntryChange::Kind::Create, splitPath(target).first, {}, target, file});
    // Both names now lead to one stored file, so a write or file sync through either holds for
    // both. The new name itself still waits for its directory's sync.
    files_[target] = file;
    return RenameResult::Done;
}

bool MemoryFileSystem::renameReplacing(std::string_view from, std::string_view to) {
    const MutexLock lock(mutex_);
    changesAsked_.push_back("rename " + resolve(from, false) + " " + resolve(to, true));
    const std::optional<std::string> source = find(from);
    if (!source) return false;
    const std::string target = resolve(to, true);
    const auto [directory, name] = splitPath(target);
    // What the new name replaces: its own entry, or on a host blind to case any spelling of it.
    std::vector<std::string> replaced;
    // Names are gathered first and erased afterwards, since erasing while walking the table would
    // break the loop. The source is left out, so that changing just the case of a name does not
    // remove the file.
    for (const auto& [key, file] : files_) {
        const auto [keyDirectory, keyName] = splitPath(key);
        if (key != *source && keyDirectory == directory &&
            (key == target || (profile_.caseInsensitive && equalIgnoringAsciiCase(keyName, name)))) {
            replaced.push_back(key);
        }
    }
    for (const std::string& key : replaced) {
        // The removal is a record of its own ahead of the rename, so a mixed power loss can keep
        // one of the two without the other.
        entryChanges_.push_back({EntryChange::Kind::Remove, directory, key, {}, files_.at(key)});
        files_.erase(key);
    }
    renameEntry(*source, target);
    return true;
}

bool MemoryFileSystem::syncFileAt(std::string_view path) {
    const MutexLock lock(mutex_);
    const std::optional<std::string> key = find(path);
    if (!key) return false;
    const std::shared_ptr<StoredFile>& file = files_.at(*key);
    file->durable = file->content;
    syncRenamedEntry(file);
    return true;
}

bool MemoryFileSystem::syncDirectory(std::string_view directory) {
    const MutexLock lock(mutex_);
    const std::string host = resolve(directory, false);
    std::string key = host;
    while (!key.empty() && key.back() == '/') key.pop_back();
    // A directory that is not there cannot be opened to be synced, as on a host.
    if (!key.empty() && !isDirectory(key)) return false;
    std::vector<EntryChange> pending;
    for (EntryChange& change : entryChanges_) {
        // Compared with the final slash, as splitPath leaves it. Changes in directories below this
        // one stay queued.
        if (change.directory == host) {
            apply(durableEntries_, change);
        } else {
            pending.push_back(std::move(change));
        }
    }
    entryChanges_ = std::move(pending);
    return true;
}

void MemoryFileSystem::apply(Entries& entries, const EntryChange& change) {
    const auto takeAway = [&entries, &change] {
        const auto it = entries.find(change.from);
        // Changes can be applied out of order, so the name may already belong to another file. If
        // a file renamed onto "a" was settled by its own sync, the queued removal of the old "a"
        // finds the new file there and leaves it.
        if (it != entries.end() && it->second == change.file) entries.erase(it);
    };
    switch (change.kind) {
        case EntryChange::Kind::Create: entries[change.to] = change.file; break;
        case EntryChange::Kind::Remove: takeAway(); break;
        case EntryChange::Kind::Rename:
            takeAway();
            // Set even where the old name was not in the table: a file whose creation was lost but
            // whose rename was kept stands under its new name.
            entries[change.to] = change.file;
            break;
    }
}

namespace {

// What a disk holds of a file's data after a power loss that kept the sectors before cut
// of what was written, and left those after it as they were last synced.
MemoryFileSystem::Bytes cutAt(const MemoryFileSystem::Bytes& written, const MemoryFileSystem::Bytes& durable,
                              std::size_t cut) {
    // With 1000 bytes written, 700 durable and a cut at 512, the result is the first 512 written
    // bytes and the durable bytes from 512 to 700. With 300 durable bytes it is just the 512.
    MemoryFileSystem::Bytes kept(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(std::min(cut, written.size())));
    if (durable.size() > kept.size()) kept.insert(kept.end(), durable.begin() + static_cast<std::ptrdiff_t>(kept.size()), durable.end());
    return kept;
}

}  // namespace

void MemoryFileSystem::losePower(const PowerLoss& loss) {
    const MutexLock lock(mutex_);
    // The same seed and the same history give the same loss, so a failing case can be run again.
    std::mt19937_64 random(loss.seed);
    const auto kept = [&](std::size_t change) REQUIRES(mutex_) {
        switch (loss.kind) {
            case PowerLoss::Kind::LoseAll: return false;
            case PowerLoss::Kind::KeepAll: return true;
            case PowerLoss::Kind::NewestEntryOnly: return change + 1 == entryChanges_.size();
            case PowerLoss::Kind::Mix: break;
        }
        return (random() & 1) != 0;
    };
    // Starts from the names on disk, not the live ones, and applies the queued changes that
    // survive in the order they were made.
    Entries entries = durableEntries_;
    for (std::size_t change = 0; change < entryChanges_.size(); ++change) {
        if (kept(change)) apply(entries, entryChanges_[change]);
    }
    for (auto& [path, file] : entries) {
        // A renamed entry whose file was not synced since holds no data.
        if (file->renamedEntryUnsynced == path) {
            // Both copies are emptied, so the file ends up empty under any kind of loss. If the
            // rename itself was lost, the path is the old name and the data stays.
            file->content.clear();
            file->durable.clear();
        }
        file->renamedEntryUnsynced.reset();
        // A file with two names comes by twice; its copies were made equal the first time, so its
        // content is decided once.
        if (file->content == file->durable) continue;
        Bytes& written = file->content;
        // The kinds not named here, KeepAll and NewestEntryOnly, leave the written content as it
        // is.
        if (loss.kind == PowerLoss::Kind::LoseAll) {
            written = file->durable;
        } else if (loss.kind == PowerLoss::Kind::Mix) {
            // Rounded up, so that a part sector at the end counts as one.
            const std::size_t sectors = (std::max(written.size(), file->durable.size()) + kSectorSize - 1) / kSectorSize;
            switch (random() % 3) {
                case 0: written = file->durable; break;
                case 1: break;
                // The draw runs from 0 to the number of sectors inclusive, so the cut may fall
                // before the first sector or after the last.
                default: written = cutAt(written, file->durable, kSectorSize * (random() % (sectors + 1))); break;
            }
        }
        // What is left is now what the disk holds, so a second power loss with nothing done in
        // between changes no content.
        file->durable = written;
    }
    files_ = entries;
    durableEntries_ = std::move(entries);
    entryChanges_.clear();
    // The open counts are lowered as close would do, because reach depends on them. Handle numbers
    // are not used again, so calls on a handle from before the loss fail.
    for (auto& [handle, open] : open_) --open.file->handles;
    open_.clear();
    locks_.clear();
}

std::optional<std::vector<std::string>> MemoryFileSystem::findFiles(std::string_view directory,
                                                                    std::string_view suffix) {
    const MutexLock lock(mutex_);
    const std::string host = resolve(directory, false);
    // A directory that is not there cannot be listed, as on a host.
    std::string directoryKey = host;
    while (!directoryKey.empty() && directoryKey.back() == '/') directoryKey.pop_back();
    // A missing directory gives no result at all, unlike one that is there and holds no matching
    // file, which gives an empty list.
    if (!directoryKey.empty() && !isDirectory(directoryKey)) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& [key, file] : files_) {
        const auto [keyDirectory, keyName] = splitPath(key);
        // Files in subdirectories have a longer directory part and are left out.
        if (keyDirectory == host && isListedName(keyName, suffix)) {
            names.push_back(keyName);
        }
    }
    sortListedNames(names);
    return names;
}

// A directory made here is there from then on, as one is while a file lies below it.
bool MemoryFileSystem::makeDirectories(std::string_view directory) {
    const MutexLock lock(mutex_);
    changesAsked_.push_back("directory " + resolve(directory, true));
    std::string key = resolve(directory, true);
    while (!key.empty() && key.back() == '/') key.pop_back();
    // Not queued like a file's name: losePower leaves this set alone, so a made directory outlasts
    // a power loss without a sync.
    madeDirectories_.insert(key);
    return true;
}

DirectoryLock MemoryFileSystem::lockDirectory(std::string_view directory) {
    const MutexLock lock(mutex_);
    const std::string host = resolve(directory, false);
    for (const auto& [handle, held] : locks_) {
        // Locks are told apart by resolved path, and a second request is refused even from the
        // caller that holds the first.
        if (held == host) return {LockState::Busy, File()};
    }
    const int handle = nextHandle_++;
    // The handle is not among the open files, so reads and writes through it fail. Closing it, or
    // a power loss, gives the lock up.
    locks_[handle] = host;
    return {LockState::Held, File(*this, handle)};
}

// Everything that is there may be written here.
WriteBlock MemoryFileSystem::writeBlockAt(std::string_view path) {
    const MutexLock lock(mutex_);
    if (find(path)) return WriteBlock::None;
    std::string key = resolve(path, false);
    while (!key.empty() && key.back() == '/') key.pop_back();
    // A file that is not there is reported missing even if its directory exists.
    return key.empty() || isDirectory(key) ? WriteBlock::None : WriteBlock::Missing;
}
bool MemoryFileSystem::mayRemove(std::string_view) { return true; }
std::optional<DiskRoom> MemoryFileSystem::room(std::string_view) {
    const MutexLock lock(mutex_);
    // The same figure for any directory, as setRoom last left it; writes do not lower it.
    return room_;
}
void MemoryFileSystem::setRoom(std::optional<DiskRoom> room) {
    const MutexLock lock(mutex_);
    room_ = room;
}

}  // namespace velmoran
