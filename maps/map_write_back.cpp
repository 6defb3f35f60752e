#include "maps/map_write_back.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/failure.h"

namespace velmoran {

void MapWriteBack::overlay(const FileId& file, std::uint64_t offset, std::uint8_t* bytes, std::size_t n) const {
    for (const MapImageWrite& write : writes_) {
        if (!(write.file == file)) continue;
        const std::uint64_t begin = std::max<std::uint64_t>(offset, write.offset);
        const std::uint64_t end = std::min<std::uint64_t>(offset + n, write.offset + write.relocated.size());
        if (begin >= end) continue;
        std::memcpy(bytes + (begin - offset), write.relocated.data() + (begin - write.offset), end - begin);
    }
}

namespace {

bool writeImage(FileSystem& fs, int handle, std::uint32_t offset, const std::vector<std::uint8_t>& image) {
    return fs.seek(handle, offset, SeekOrigin::Start) &&
           fs.write(handle, image.data(), image.size()) == static_cast<long>(image.size());
}

// Applies one image of each write to its file, keeping a file open across consecutive
// writes to it. False at the first write, open or sync that fails; where skipMissing, a
// file that no longer exists is passed over, as there is nothing of it to put back.
template <typename Iterator, typename Image>
bool applyImages(FileSystem& fs, const std::string& resdir, Iterator first, Iterator last, Image image,
                 bool skipMissing) {
    int handle = kNoHandle;
    const std::string* openName = nullptr;
    bool ok = true;
    for (Iterator it = first; it != last && ok; ++it) {
        if (openName == nullptr || *openName != it->fileName) {
            if (handle != kNoHandle) {
                ok = fs.sync(handle);
                fs.close(handle);
                handle = kNoHandle;
                if (!ok) break;
            }
            const std::string path = resdir + it->fileName;
            handle = fs.openReadWrite(path);
            openName = &it->fileName;
            if (handle == kNoHandle) {
                if (skipMissing && fs.lookUp(path).presence == Presence::Missing) continue;
                return false;
            }
        }
        if (handle == kNoHandle) continue;
        ok = writeImage(fs, handle, it->offset, image(*it));
    }
    if (handle != kNoHandle) {
        ok = fs.sync(handle) && ok;
        fs.close(handle);
    }
    return ok;
}

constexpr char kJournalMagic[8] = {'V', 'M', 'J', 'N', 'L', '0', '0', '1'};

// FNV-1a: enough to tell a whole journal from one cut short.
std::uint32_t checksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

void appendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    std::uint8_t bytes[4];
    writeLe32(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

void appendLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
    appendLe32(out, static_cast<std::uint32_t>(value));
    appendLe32(out, static_cast<std::uint32_t>(value >> 32));
}

void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

class JournalReader {
public:
    JournalReader(const std::uint8_t* bytes, std::size_t n) : bytes_(bytes), n_(n) {}
    bool le32(std::uint32_t& value) {
        if (n_ - at_ < 4) return false;
        value = readLe32(bytes_ + at_);
        at_ += 4;
        return true;
    }
    bool le64(std::uint64_t& value) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (!le32(low) || !le32(high)) return false;
        value = low | (static_cast<std::uint64_t>(high) << 32);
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

}  // namespace

void writeRelocatedImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes) {
    if (!applyImages(fs, resdir, writes.begin(), writes.end(),
                     [](const MapImageWrite& write) -> const std::vector<std::uint8_t>& { return write.relocated; },
                     false)) {
        throw Failure(ExitCode::DiskFull);
    }
}

bool restoreOriginalImages(FileSystem& fs, const std::string& resdir, const std::vector<MapImageWrite>& writes) {
    return applyImages(fs, resdir, writes.rbegin(), writes.rend(),
                       [](const MapImageWrite& write) -> const std::vector<std::uint8_t>& { return write.original; },
                       true);
}

std::vector<std::uint8_t> encodeJournal(const std::string& audioName, const FileId& newVolume,
                                        const std::vector<MapImageWrite>& writes) {
    std::vector<std::uint8_t> out(kJournalMagic, kJournalMagic + sizeof kJournalMagic);
    appendText(out, audioName);
    appendLe64(out, newVolume.device);
    appendLe64(out, newVolume.inode);
    appendLe32(out, static_cast<std::uint32_t>(writes.size()));
    for (const MapImageWrite& write : writes) {
        appendText(out, write.fileName);
        appendLe32(out, write.offset);
        appendLe32(out, static_cast<std::uint32_t>(write.original.size()));
        out.insert(out.end(), write.original.begin(), write.original.end());
    }
    appendLe32(out, checksum(out.data(), out.size()));
    return out;
}

std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n) {
    if (n < sizeof kJournalMagic + 4 || std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) != 0) {
        return std::nullopt;
    }
    if (readLe32(bytes + n - 4) != checksum(bytes, n - 4)) return std::nullopt;
    JournalReader reader(bytes + sizeof kJournalMagic, n - sizeof kJournalMagic - 4);
    JournalContents contents;
    std::uint32_t count = 0;
    if (!reader.text(contents.audioName) || !reader.le64(contents.newVolume.device) ||
        !reader.le64(contents.newVolume.inode) || !reader.le32(count)) {
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        MapImageWrite write;
        std::uint32_t length = 0;
        const std::uint8_t* image = nullptr;
        if (!reader.text(write.fileName) || !reader.le32(write.offset) || !reader.le32(length) ||
            !reader.take(length, image)) {
            return std::nullopt;
        }
        write.original.assign(image, image + length);
        contents.writes.push_back(std::move(write));
    }
    if (!reader.atEnd()) return std::nullopt;
    return contents;
}

}  // namespace velmoran
