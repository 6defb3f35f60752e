/*
 * Encodes a run's map images into the journal, decodes one a killed run left, and sizes, writes
 * and reads the file itself. One walk, forEachJournalPiece, defines the byte order for
 * encodeJournal, for writing the draft and for comparing it afterwards, so these cannot drift
 * apart; decodeJournal and the size sums must be changed along with it. writeJournal creates the
 * draft, writes and syncs it, compares it through a fresh open and only then moves it to its final
 * name. On the way back, readJournal limits the size, decodeJournal checks the bytes, and
 * journalOwnerTrusted compares file owners.
 */
#include "commit/journal.h"

#include <algorithm>
#include <cstring>
#include <span>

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

constexpr std::size_t kMarkSize = 8;
// Exactly eight characters with no terminating zero, so marks are compared by memcmp over
// kMarkSize and never as strings.
constexpr char kJournalMark[kMarkSize] = {'V', 'M', 'J', 'N', 'L', '0', '0', '3'};
constexpr char kPreviousJournalMark[kMarkSize] = {'V', 'M', 'J', 'N', 'L', '0', '0', '2'};
constexpr std::size_t kChecksumSize = 16;
constexpr std::size_t kPreviousChecksumSize = 8;
// The mark, the audio volume's name (its length and up to 12 bytes), the backup flag, the
// new volume's check, the image count and the checksum.
constexpr std::uint64_t kFixedPart = kMarkSize + 4 + kAudioVolumeName.size() + 1 + 8 + 16 + 4 + kChecksumSize;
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

// The length goes first and no terminator follows; JournalReader::text relies on this to find
// where the text ends.
void appendText(std::vector<std::uint8_t>& out, const std::string& text) {
    appendLe32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// A cursor over bytes it does not own, which must outlive it and any pointer take hands out. A
// read that would pass the end returns false. A failed text may already have consumed its length,
// so the caller has to give up the whole decode instead of trying another read.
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
        // Compares with what is left instead of adding to at_, so a huge count from the file
        // cannot overflow the sum. With n_ 10 and at_ 4, a count of 7 fails because only 6 bytes
        // remain, and at_ stays at 4.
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
    // Never exceeds n_, which keeps the subtraction in take from wrapping.
    std::size_t at_ = 0;
};

bool isPlainName(const std::string& name) {
    // A decoded name is later joined to resdir, so separators, a drive colon and the dot names are
    // refused to keep it inside that directory. A zero byte is refused because a C string would
    // end there and name a different file.
    return !name.empty() && name != "." && name != ".." && name.find_first_of("\\/:") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The files a run writes map images into: numbered map files and the resource volume.
bool mayHoldImages(const std::string& name) {
    return isPlainName(name) &&
           (equalIgnoringAsciiCase(name, kResourceVolumeName) ||
            (mapNumberFromName(name) && endsWithIgnoringAsciiCase(name, kMapFileSuffix)));
}

// A missing file counts as 0 bytes and so adds no image bytes to the bound; nothing means the size
// could not be told, which makes journalSizeBound give up.
std::optional<std::uint64_t> sizeOf(FileSystem& fs, const std::string& path) {
    if (fs.lookUp(path).presence == Presence::Missing) return 0;
    return fs.openReadOnly(path).size();
}

// What a journal ends with, so that a damaged one is told from a whole one.
Digest128 journalChecksum(const std::uint8_t* bytes, std::size_t n) { return chunkDigest(bytes, n); }

// The release before's.
std::uint64_t previousJournalChecksum(const std::uint8_t* bytes, std::size_t n) {
    std::uint64_t hash = 14695981039346656037u;
    // The xor must come before the multiplication, and the product is meant to wrap modulo 2 to
    // the 64th. Any change here would make whole journals of the previous layout look damaged.
    for (std::size_t i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 1099511628211u;
    return hash;
}

// Must add up exactly what forEachJournalPiece hands out, the checksum included: readsAsJournal
// rejects a file of any other size.
std::uint64_t journalSizeOf(const RunJournal& journal) {
    std::uint64_t size = kMarkSize + 4 + journal.audioName.size() + 1 + 8 + 16 + 4 + kChecksumSize;
    for (const MapImageWrite& write : journal.writes) {
        size += kImageHead + write.fileName.size() + write.original.size() + write.relocated.size();
    }
    return size;
}

// Hands visit the journal's bytes in order, a piece at a time, its checksum last: the images
// are handed as they are staged, never copied.
template <class Visit>
void forEachJournalPiece(const RunJournal& journal, Visit visit) {
    StreamDigest checksum;
    // Everything passed through piece enters the checksum. The checksum itself goes straight to
    // visit at the end, since it covers only the bytes before it.
    const auto piece = [&](std::span<const std::uint8_t> bytes) {
        checksum.add(bytes);
        visit(bytes);
    };
    std::vector<std::uint8_t> head(kJournalMark, kJournalMark + sizeof kJournalMark);
    appendText(head, journal.audioName);
    head.push_back(journal.readVolumeInResdir ? 1 : 0);
    appendLe64(head, journal.newVolume.size);
    appendLe64(head, journal.newVolume.digest.low);
    appendLe64(head, journal.newVolume.digest.high);
    appendLe32(head, static_cast<std::uint32_t>(journal.writes.size()));
    piece(head);
    for (const MapImageWrite& write : journal.writes) {
        // The buffer is reused for each image's head, so a span given to visit is good only during
        // that call; a visitor that needs the bytes later has to copy them.
        head.clear();
        appendText(head, write.fileName);
        appendLe32(head, write.offset);
        // One length stands for both images, and decodeJournal takes that many bytes twice. The
        // relocated image must therefore be as long as the original.
        appendLe32(head, static_cast<std::uint32_t>(write.original.size()));
        piece(head);
        piece(write.original);
        piece(write.relocated);
    }
    const Digest128 sum = checksum.digest();
    head.clear();
    appendLe64(head, sum.low);
    appendLe64(head, sum.high);
    visit(std::span<const std::uint8_t>(head));
}

}  // namespace

std::vector<std::uint8_t> encodeJournal(const JournalContents& contents) {
    // RunJournal holds references into contents, and the temporary lives until the call returns,
    // so no image is copied here.
    return encodeJournal(RunJournal{contents.audioName, contents.readVolumeInResdir, contents.newVolume, contents.writes});
}

std::vector<std::uint8_t> encodeJournal(const RunJournal& journal) {
    std::vector<std::uint8_t> out;
    out.reserve(journalSizeOf(journal));
    forEachJournalPiece(journal, [&out](std::span<const std::uint8_t> piece) { out.insert(out.end(), piece.begin(), piece.end()); });
    return out;
}

void sealJournal(std::vector<std::uint8_t>& journal) {
    if (journal.size() < kChecksumSize) return;
    // The last 16 bytes are overwritten, not appended to. In a journal of 69 bytes, bytes 0 to 52
    // are digested, the low half goes to 53 and the high half to 61.
    const std::size_t body = journal.size() - kChecksumSize;
    const Digest128 checksum = journalChecksum(journal.data(), body);
    writeLe64(journal.data() + body, checksum.low);
    writeLe64(journal.data() + body + 8, checksum.high);
}

std::optional<JournalContents> decodeJournal(const std::uint8_t* bytes, std::size_t n) {
    if (n < kMarkSize) return std::nullopt;
    // The mark decides three things below: the checksum's length, its algorithm and whether the
    // volume's digest has a high half.
    const bool previous = std::memcmp(bytes, kPreviousJournalMark, kMarkSize) == 0;
    if (!previous && std::memcmp(bytes, kJournalMark, kMarkSize) != 0) return std::nullopt;
    const std::size_t checksumSize = previous ? kPreviousChecksumSize : kChecksumSize;
    // Keeps body at or above kMarkSize. A 20-byte input with the current mark would give a body of
    // 4, and body - kMarkSize would wrap to a huge length for the reader.
    if (n < kMarkSize + checksumSize) return std::nullopt;
    const std::size_t body = n - checksumSize;
    const bool whole = previous ? readLe64(bytes + body) == previousJournalChecksum(bytes, body)
                                : journalChecksum(bytes, body) == Digest128{readLe64(bytes + body), readLe64(bytes + body + 8)};
    if (!whole) return std::nullopt;
    // The reader sees neither the mark nor the checksum, so a wrong length inside the body cannot
    // take checksum bytes for content.
    JournalReader reader(bytes + kMarkSize, body - kMarkSize);
    JournalContents contents;
    const std::uint8_t* flag = nullptr;
    std::uint32_t count = 0;
    VolumeCheck& check = contents.newVolume;
    // The two layouts digest the new volume differently, so the kind has to travel with the digest
    // for a later comparison to use the matching method.
    check.kind = previous ? DigestKind::WeightedWords : DigestKind::Chunked;
    // The order of these reads is the layout. A previous journal has no high half, so that read is
    // skipped and the field keeps its initial value. A flag other than 0 or 1 is refused.
    if (!reader.text(contents.audioName) || !reader.take(1, flag) || *flag > 1 || !reader.le64(check.size) ||
        !reader.le64(check.digest.low) || (!previous && !reader.le64(check.digest.high)) || !reader.le32(count)) {
        return std::nullopt;
    }
    contents.readVolumeInResdir = *flag == 1;
    // The spelling may differ in case but not in length, which is why kFixedPart can count the
    // name by kAudioVolumeName's size.
    if (!isPlainName(contents.audioName) || !equalIgnoringAsciiCase(contents.audioName, kAudioVolumeName)) {
        return std::nullopt;
    }
    // The count comes from the file, so nothing is reserved by it. Each round has to take at least
    // 12 bytes for an image's head, and an inflated count fails as soon as the bytes run out.
    for (std::uint32_t i = 0; i < count; ++i) {
        MapImageWrite write;
        std::uint32_t length = 0;
        const std::uint8_t* original = nullptr;
        const std::uint8_t* relocated = nullptr;
        // The name is judged by mayHoldImages and the length by the map buffer before anything is
        // copied; until then original and relocated only point into the input.
        if (!reader.text(write.fileName) || !reader.le32(write.offset) || !reader.le32(length) ||
            length > kMapBufferSize || !reader.take(length, original) || !reader.take(length, relocated) ||
            !mayHoldImages(write.fileName)) {
            return std::nullopt;
        }
        write.original.assign(original, original + length);
        write.relocated.assign(relocated, relocated + length);
        contents.writes.push_back(std::move(write));
    }
    // Bytes between the last image and the checksum mean the count and the content disagree, so
    // the journal is refused even though its checksum matched.
    if (!reader.atEnd()) return std::nullopt;
    return contents;
}

std::uint64_t journalSize(const std::vector<JournalImageSize>& images) {
    std::uint64_t size = kFixedPart;
    // Each image is stored twice, original and relocated. With a 12-byte audio name the fixed part
    // is 69 bytes, so one image of 100 bytes in a file with a 12-byte name gives 69 + 12 + 12 +
    // 200 = 293.
    for (const JournalImageSize& image : images) size += kImageHead + image.nameLength + 2 * image.imageLength;
    return size;
}

std::optional<std::uint64_t> journalSizeBound(FileSystem& fs, const ResourceSetPaths& paths) {
    const std::optional<std::vector<std::string>> names = fs.findFiles(paths.resdir, kMapFileSuffix);
    const std::optional<std::uint64_t> resourceSize = sizeOf(fs, paths.resourceVolume);
    const std::optional<std::uint64_t> indexSize = sizeOf(fs, paths.inResdir(kResourceIndexName));
    // Without any one of these the sum could come out too low and a genuine journal be refused as
    // too long, so no bound is given at all.
    if (!names || !resourceSize || !indexSize) return std::nullopt;
    std::uint64_t bound = kFixedPart;
    for (const std::string& name : *names) {
        if (!mayHoldImages(name)) continue;
        const std::optional<std::uint64_t> size = sizeOf(fs, paths.inResdir(name));
        if (!size) return std::nullopt;
        // A numbered map file is counted as one image, no longer than the file or the map buffer.
        // A file of 3000 bytes with a 10-byte name adds 12 + 10 + 6000 = 6022, as long as the
        // buffer holds 3000.
        bound += kImageHead + name.size() + 2 * std::min<std::uint64_t>(*size, kMapBufferSize);
    }
    // An index lists at most one embedded map per entry, each at most a map buffer long.
    const std::uint64_t embeddedMaps = std::min<std::uint64_t>(*indexSize, kMapBufferSize) / kIndexEntrySize;
    bound += embeddedMaps *
             (kImageHead + kResourceVolumeName.size() + 2 * std::min<std::uint64_t>(*resourceSize, kMapBufferSize));
    return bound;
}

namespace {

// The journal is written and read back a megabyte at a time: it is as large as every map's
// images twice, which it is never copied whole from.
constexpr std::size_t kJournalPiece = 1024 * 1024;

// Writes the journal from the file's first byte and makes it durable.
bool writeJournalBytes(const File& file, const RunJournal& journal) {
    std::vector<std::uint8_t> gathered;
    gathered.reserve(kJournalPiece);
    std::uint64_t at = 0;
    bool written = true;
    const auto flush = [&] {
        // Once a write has failed, the later ones are skipped, while the walk still runs to its
        // end because a visitor cannot stop it.
        written = written && file.writeAt(at, gathered.data(), gathered.size());
        at += gathered.size();
        gathered.clear();
    };
    forEachJournalPiece(journal, [&](std::span<const std::uint8_t> piece) {
        while (!piece.empty()) {
            // Fills the buffer to exactly one piece before writing. With 1,000,000 bytes gathered,
            // a piece of 100,000 gives 48,576 to complete the megabyte, and the other 51,424 start
            // the next one.
            const std::size_t n = std::min(piece.size(), kJournalPiece - gathered.size());
            gathered.insert(gathered.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
            piece = piece.subspan(n);
            if (gathered.size() == kJournalPiece) flush();
        }
    });
    // The remainder shorter than a megabyte; a journal that ends exactly on the boundary has none.
    if (!gathered.empty()) flush();
    // The sync is tried only when every write succeeded, so true means both written and synced.
    return written && file.sync();
}

// Whether the file holds the journal and nothing more.
bool readsAsJournal(const File& file, const RunJournal& journal) {
    // Bytes past the journal's end would go unnoticed by the comparison below, which stops with
    // the last piece. An unknown size also compares unequal and counts as a mismatch.
    if (file.size() != journalSizeOf(journal)) return false;
    std::vector<std::uint8_t> held(kJournalPiece);
    std::size_t have = 0;
    std::size_t used = 0;
    std::uint64_t at = 0;
    bool same = true;
    forEachJournalPiece(journal, [&](std::span<const std::uint8_t> piece) {
        while (same && !piece.empty()) {
            // Refills only when all held bytes are compared. A read may return fewer bytes than
            // asked, so at moves on by what came; no bytes at all means the file ended early.
            if (used == have) {
                const std::optional<std::size_t> got = file.readAt(at, held.data(), held.size());
                if (!got || *got == 0) {
                    same = false;
                    // Leaves only this call of the visitor. The walk goes on, but with same false
                    // the loop no longer runs for the remaining pieces.
                    return;
                }
                have = *got;
                used = 0;
                at += have;
            }
            // Pieces and reads end at different places, so only the overlap is compared. A 12-byte
            // piece with 5 held bytes left is checked as 5, then 7 after a refill.
            const std::size_t n = std::min(piece.size(), have - used);
            same = std::equal(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n),
                              held.begin() + static_cast<std::ptrdiff_t>(used));
            used += n;
            piece = piece.subspan(n);
        }
    });
    return same;
}

}  // namespace

void writeJournal(FileSystem& fs, const ResourceSetPaths& paths, const RunJournal& journal, JournalProgress& progress) {
    const std::string& draftPath = paths.journalDraft;
    const auto nameTaken = [] {
        return Failure(ExitCode::CannotOpenTemporaryVolume, Wording::JournalDraftNameTaken)
            .because("something the run may not remove has its journal's draft name (a directory, a link, another "
                     "user's file)");
    };
    const auto unwritten = [&draftPath] {
        return Failure(ExitCode::DiskFull).because("the journal could not be written").concerning(draftPath);
    };
    // Held open while it is written and read back, so that a host that numbers a forgotten
    // file anew keeps its number.
    File draft = createAfresh(fs, draftPath);
    // Recorded before anything can throw, so that an undo knows whether the draft is this run's to
    // remove.
    progress.draftMade = draft.isOpen();
    if (!progress.draftMade) {
        // A link or a directory of that name is not the run's to remove.
        if (fs.lookUp(draftPath).presence == Presence::Found) throw nameTaken();
        throw Failure(ExitCode::DiskFull).because(fs.failureReason()).concerning(draftPath);
    }
    // The identity is all that marks the draft as this run's file: draftFile carries no images, so
    // reachFile cannot fall back on comparing content and reports a file with another identity as
    // Elsewhere.
    const std::optional<FileId> draftId = draft.identity();
    if (!draftId) throw Failure(ExitCode::DiskFull).because(fs.failureReason()).concerning(draftPath);
    // The journal is the only copy of what it holds: it takes its name only once it reads back
    // whole through a fresh open, written as the map images are, once and once more where wrong.
    const ImageFile draftFile{std::string(kJournalDraftName), *draftId, {}, {}};
    // Only a mismatch on reading back leads to a second round, which rewrites the same bytes from
    // the start; a second mismatch throws. A failed open, write or sync throws at once.
    for (int attempt = 0;; ++attempt) {
        // Another file has taken the draft's name since it was made.
        const ReachedFile target = reachFile(fs, draftPath, draftFile, Access::Write);
        if (target.reach == Reach::Missing || target.reach == Reach::Elsewhere) throw nameTaken();
        if (target.reach != Reach::Opened || !writeJournalBytes(target.file, journal)) throw unwritten();
        const ReachedFile back = reachFile(fs, draftPath, draftFile, Access::Read);
        if (back.reach == Reach::Missing || back.reach == Reach::Elsewhere) throw nameTaken();
        if (back.reach != Reach::Opened) throw unwritten();
        if (readsAsJournal(back.file, journal)) break;
        if (attempt == 1) throw Failure(ExitCode::WriteNotReadBack, kJournalDraftName);
    }
    // Some hosts move no file that is open.
    draft.close();
    // Set before the move, because the move can succeed and the directory sync after it fail. The
    // journal then stands under its final name although this function throws.
    progress.mayBeInPlace = true;
    // The directory is synced only after a successful move; without that sync the new name might
    // not survive a crash, even though the content is already durable.
    if (moveFile(fs, draftPath, paths.journal) != MoveOutcome::Moved || !fs.syncDirectory(paths.resdir)) {
        throw Failure(ExitCode::DiskFull).because("the journal could not be put in place: " + fs.failureReason())
            .concerning(paths.journal);
    }
}

std::optional<JournalFile> readJournal(FileSystem& fs, const ResourceSetPaths& paths, std::uint64_t bound) {
    const std::string& path = paths.journal;
    if (fs.lookUp(path).symbolicLink) return std::nullopt;
    // Size, facts and bytes all come from this one handle, so they describe the same file even if
    // the name is given to another meanwhile.
    const File file = fs.openReadOnly(path);
    const std::optional<std::uint64_t> size = file.size();
    const std::optional<FileFacts> facts = file.facts();
    // The bound is checked before the buffer is allocated, so an oversized file costs no memory.
    if (!size || !facts || *size > bound) return std::nullopt;
    JournalFile journal{std::vector<std::uint8_t>(static_cast<std::size_t>(*size)), *facts};
    const std::optional<std::size_t> got = file.read(journal.bytes.data(), journal.bytes.size());
    // A short read, as when the file shrinks after its size was taken, gives nothing instead of a
    // buffer with a tail of zeros.
    if (!got || *got != journal.bytes.size()) return std::nullopt;
    return journal;
}

bool journalOwnerTrusted(FileSystem& fs, const ResourceSetPaths& paths, const JournalContents& journal,
                         const FileFacts& facts) {
    if (facts.ownedByUser) return true;
    // The audio volume, the temporary volume and the backup are checked for each journal, and the
    // map files as the journal names them, so the journal must already have passed decodeJournal.
    std::vector<std::string> changed = {paths.inResdir(journal.audioName), paths.temporaryVolume, paths.backup};
    for (const MapImageWrite& write : journal.writes) changed.push_back(paths.inResdir(write.fileName));
    for (const std::string& path : changed) {
        const Presence presence = fs.lookUp(path).presence;
        if (presence == Presence::Missing) continue;
        // A missing file was skipped above, having no owner to compare. One whose presence or
        // facts cannot be told counts as a mismatch, so doubt leads to refusal.
        const std::optional<FileFacts> owned = presence == Presence::Found ? fs.openReadOnly(path).facts() : std::nullopt;
        if (!owned || owned->owner != facts.owner) return false;
    }
    return true;
}

}  // namespace velmoran
