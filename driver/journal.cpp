/*
 * Turns the undo record of a run into bytes and back, and stores it in or fetches it from resdir.
 * The journal is built whole in memory, closed by a checksum over all the bytes before it, and
 * then written and synced. Fetching returns raw bytes; only decoding judges whether they are a
 * whole journal. Encoder and decoder must handle the same fields in the same order, since nothing
 * in the bytes names them.
 */
#include "driver/journal.h"

#include <cstring>

#include "common/bytes.h"
#include "common/failure.h"
#include "common/resource_set.h"

namespace velmoran {

namespace {

// Has no terminating zero, so sizeof gives exactly the eight bytes written and compared.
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

// Reads fields front to back. at_ never passes n_, so n_ - at_ cannot wrap, and an oversized
// length fails the comparison where at_ + count might overflow. A failed read can leave the
// position inside a field, so the caller must give up.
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
    // The start handed out points into the caller's bytes, not into a copy.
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

// With the name RESOURCE.AUD and no writes this gives 48 bytes: 8 of magic, 4 + 12 for the name,
// 16 of identity, 4 for the count and 4 of checksum.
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
    // The length is tested first: memcmp needs eight bytes, and n - 4 below would wrap for n under
    // 4.
    if (n < sizeof kJournalMagic + 4 || std::memcmp(bytes, kJournalMagic, sizeof kJournalMagic) != 0) {
        return std::nullopt;
    }
    if (readLe32(bytes + n - 4) != checksum(bytes, n - 4)) return std::nullopt;
    // The reader stops short of the checksum, so atEnd() holds only if the fields fill the rest
    // exactly.
    JournalReader reader(bytes + sizeof kJournalMagic, n - sizeof kJournalMagic - 4);
    JournalContents contents;
    std::uint32_t count = 0;
    if (!reader.text(contents.audioName) || !reader.le64(contents.newVolume.device) ||
        !reader.le64(contents.newVolume.inode) || !reader.le32(count)) {
        return std::nullopt;
    }
    // Nothing is reserved from the count: one that is too large ends at the first entry that does
    // not fit.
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

void writeJournal(FileSystem& fs, const std::string& resdir, const std::vector<std::uint8_t>& journal) {
    const File file = createAfresh(fs, makePath(resdir, kJournalName));
    // Content is synced before the directory, and a failed step skips those after it.
    const bool written = file.isOpen() && file.write(journal.data(), journal.size()) && file.sync();
    if (!written || !fs.syncDirectory(resdir)) throw Failure(ExitCode::DiskFull);
}

std::optional<std::vector<std::uint8_t>> readJournal(FileSystem& fs, const std::string& resdir) {
    const File file = fs.openReadOnly(makePath(resdir, kJournalName));
    const std::optional<std::uint64_t> size = file.size();
    if (!size) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(*size));
    const std::optional<std::size_t> got = file.read(bytes.data(), bytes.size());
    if (!got) return std::nullopt;
    // A read that came up short must not leave zero bytes at the end.
    bytes.resize(*got);
    return bytes;
}

}  // namespace velmoran
