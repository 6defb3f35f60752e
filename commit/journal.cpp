#include "commit/journal.h"

#include <cstring>

#include "common/bytes.h"
#include "common/failure.h"
#include "commit/map_images.h"
#include "files/move_file.h"
#include "files/resource_set.h"
#include "maps/map_entries.h"
#include "maps/map_passes.h"
#include "maps/map_state.h"

namespace velmoran {

namespace {

constexpr char kJournalMark[8] = {'V', 'M', 'J', 'N', 'L', '0', '0', '2'};
// The mark, the audio volume's name (its length and up to 12 bytes), the backup flag, the
// new volume's check, the image count and the checksum.
constexpr std::uint64_t kFixedPart = sizeof kJournalMark + 4 + kAudioVolumeName.size() + 1 + 16 + 4 + kJournalChecksumSize;
// An image's name length, offset and length.
constexpr std::uint64_t kImageHead = 12;

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    writeLe32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

void appendLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    std::uint8_t bytes[8];
    writeLe64(bytes, value);
    out.insert(out.end(), bytes, bytes + 8);
}

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

class JournalReader {
public:
    JournalReader(const std::uint8_t* bytes, std::size_t n) : bytes_(bytes), n_(n) {}
    bool le32(std::uint32_t& value) {
        const std::uint8_t* start = nullptr;
        if (!take(4, start)) return false;
        value = readLe32(start);
        return true;
    }
    bool le64(std::uint64_t& value) {
        const std::uint8_t* start = nullptr;
        if (!take(8, start)) return false;
        value = readLe64(start);
        return true;
    }
    bool take(std::size_t count, const std::uint8_t*& start) {
        if (n_ - at_ < count) return false;
        start = bytes_ + at_;
        at_ += count;
        return true;
    }
    bool text(std::string& value) {
        std::uint32_t length = 0;
        const std::uint8_t* start = nullptr;
        if (!le32(length) || !take(length, start)) return false;
        value.assign(reinterpret_cast<const char*>(start), length);
        return true;
    }
    bool atEnd() const { return at_ == n_; }

private:
    const std::uint8_t* bytes_;
    std::size_t n_;
    std::size_t at_ = 0;
};

bool isPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The files a run writes map images into: numbered map files and the resource volume.
bool mayHoldImages(const std::string& name) {
    return isPlainName(name) &&
           (equalIgnoringAsciiCase(name, kResourceVolumeName) ||
            (mapNumberFromName(name) && endsWithIgnoringAsciiCase(name, kMapFileSuffix)));
}

std::optional<std::uint64_t> sizeOf(FileSystem& fs, const std::string& path) {
    if (fs.lookUp(path).presence == Presence::Missing) return 0;
    return fs.openReadOnly(path).size();
}

}  // namespace

// Enough to tell a whole journal from a damaged one.
std::uint64_t journalChecksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t hash = 14695981039346656037u;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
    return hash;
}

std::vector<std::uint8_t> encodeJournal(const JournalContents& contents) {
    std::vector<std::uint8_t> out(kJournalMark, kJournalMark + sizeof kJournalMark);
    appendText(out, contents.audioName);
    out.push_back(contents.readVolumeInResdir ? 1 : 0);
    appendLe64(out, contents.newVolume.size);
    appendLe64(out, contents.newVolume.digest);
    appendLe32(out, static_cast<std::uint32_t>(contents.writes.size()));
    for (const MapImageWrite& write : contents.writes) {
        appendText(out, write.fileName);
        appendLe32(out, write.offset);
        appendLe32(out, static_cast<std::uint32_t>(write.original.size()));
        out.insert(out.end(), write.original.begin(), write.original.end());
        out.insert(out.end(), write.relocated.begin(), write.relocated.end());
    }
    appendLe64(out, journalChecksum(out.data(), out.size()));
    return out;
}

std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n) {
    if (n < sizeof kJournalMark + kJournalChecksumSize || std::memcmp(bytes, kJournalMark, sizeof kJournalMark) != 0) {
        return std::nullopt;
    }
    if (readLe64(bytes + n - kJournalChecksumSize) != journalChecksum(bytes, n - kJournalChecksumSize)) return std::nullopt;
    JournalReader reader(bytes + sizeof kJournalMark, n - sizeof kJournalMark - kJournalChecksumSize);
    JournalContents contents;
    const std::uint8_t* flag = nullptr;
    std::uint32_t count = 0;
    if (!reader.text(contents.audioName) || !reader.take(1, flag) || *flag > 1 ||
        !reader.le64(contents.newVolume.size) || !reader.le64(contents.newVolume.digest) || !reader.le32(count)) {
        return std::nullopt;
    }
    contents.readVolumeInResdir = *flag == 1;
    if (!isPlainName(contents.audioName) || !equalIgnoringAsciiCase(contents.audioName, kAudioVolumeName)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        MapImageWrite write;
        std::uint32_t length = 0;
        const std::uint8_t* original = nullptr;
        const std::uint8_t* relocated = nullptr;
        if (!reader.text(write.fileName) || !reader.le32(write.offset) || !reader.le32(length) ||
            length > kMapBufferSize || !reader.take(length, original) || !reader.take(length, relocated) ||
            !mayHoldImages(write.fileName)) {
            return std::nullopt;
        }
        write.original.assign(original, original + length);
        write.relocated.assign(relocated, relocated + length);
        contents.writes.push_back(std::move(write));
    }
    if (!reader.atEnd()) return std::nullopt;
    return contents;
}

std::optional<std::uint64_t> journalSizeBound(FileSystem& fs, const ResourceSetPaths& paths) {
    const std::optional<std::vector<std::string>> names = fs.findFiles(paths.resdir, kMapFileSuffix);
    const std::optional<std::uint64_t> resourceSize = sizeOf(fs, paths.resourceVolume);
    const std::optional<std::uint64_t> indexSize = sizeOf(fs, paths.inResdir(kResourceIndexName));
    if (!names || !resourceSize || !indexSize) return std::nullopt;
    std::uint64_t bound = kFixedPart;
    for (const std::string& name : *names) {
        if (!mayHoldImages(name)) continue;
        const std::optional<std::uint64_t> size = sizeOf(fs, paths.inResdir(name));
        if (!size) return std::nullopt;
        bound += kImageHead + name.size() + 2 * std::min<std::uint64_t>(*size, kMapBufferSize);
    }
    // An index lists at most one embedded map per entry, each at most a map buffer long.
    const std::uint64_t embeddedMaps = std::min<std::uint64_t>(*indexSize, kMapBufferSize) / kIndexEntrySize;
    bound += embeddedMaps *
             (kImageHead + kResourceVolumeName.size() + 2 * std::min<std::uint64_t>(*resourceSize, kMapBufferSize));
    return bound;
}

void writeJournal(FileSystem& fs, const ResourceSetPaths& paths, const std::vector<std::uint8_t>& journal,
                  JournalProgress& progress) {
    const std::string& draftPath = paths.journalDraft;
    std::optional<FileId> draftId;
    {
        const File draft = createAfresh(fs, draftPath);
        progress.draftMade = draft.isOpen();
        if (!progress.draftMade) {
            // A link or a directory of that name is not the run's to remove.
            if (fs.lookUp(draftPath).presence == Presence::Found) {
                throw Failure(ExitCode::CannotOpenTemporaryVolume, Wording::JournalDraftNameTaken);
            }
            throw Failure(ExitCode::DiskFull);
        }
        draftId = draft.identity();
        if (!draftId) throw Failure(ExitCode::DiskFull);
    }
    // The journal is the only copy of what it holds: it takes its name only once it reads back
    // whole, written as the map images are, one span from its first byte.
    const std::vector<ImageFile> draft = {{std::string(kJournalDraftName), *draftId, {}, {{0, {}, journal}}}};
    std::vector<bool> touched;
    const ImagesOutcome written = putImages(fs, paths.resdir, draft, ImageSide::Relocated, false, touched);
    if (written.kind == ImagesOutcome::Kind::ReadBackWrong) throw Failure(ExitCode::WriteNotReadBack, kJournalDraftName);
    if (written.kind != ImagesOutcome::Kind::Done) throw Failure(ExitCode::DiskFull);
    progress.mayBeInPlace = true;
    if (moveFile(fs, draftPath, paths.journal) != MoveOutcome::Moved || !fs.syncDirectory(paths.resdir)) {
        throw Failure(ExitCode::DiskFull);
    }
}

std::optional<std::vector<std::uint8_t>> readJournal(FileSystem& fs, const ResourceSetPaths& paths, std::uint64_t bound) {
    const std::string& path = paths.journal;
    if (fs.lookUp(path).symbolicLink) return std::nullopt;
    const File file = fs.openReadOnly(path);
    const std::optional<std::uint64_t> size = file.size();
    // Another user's journal (planted in a shared directory) is never trusted.
    if (!size || *size > bound || file.ownedByUser() != std::optional<bool>(true)) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    const std::optional<std::size_t> got = file.read(bytes.data(), bytes.size());
    if (!got || *got != bytes.size()) return std::nullopt;
    return bytes;
}

}  // namespace velmoran
