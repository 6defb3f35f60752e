#include "commit/map_images.h"

#include <algorithm>

#include "files/resource_set.h"

namespace velmoran {

std::vector<ImageFile> imageFilesOf(const std::vector<MapImageWrite>& writes) {
    std::vector<ImageFile> files;
    for (const MapImageWrite& write : writes) {
        const auto same = [&write](const ImageFile& file) { return file.id == write.file; };
        auto it = std::find_if(files.begin(), files.end(), same);
        if (it == files.end()) it = files.insert(files.end(), ImageFile{write.fileName, write.file, {}, {}});
        it->images.push_back(&write);
    }
    for (ImageFile& file : files) file.spans = mergeImages(file.images);
    return files;
}

std::span<const std::uint8_t> bytesOf(const ImageSpan& span, ImageSide side) {
    return side == ImageSide::Original ? span.original : span.relocated;
}

namespace {

// Whether the open file at path is the one expected, known by its identity or, where that did
// not last, by its content.
std::optional<bool> isExpectedFile(FileSystem& fs, const std::string& path, const File& file, const ImageFile& expected) {
    const std::optional<FileFacts> facts = file.facts();
    if (!facts) return std::nullopt;
    if (facts->id == expected.id) return true;
    if (facts->names != 1 || expected.images.empty() || fs.lookUp(path).symbolicLink) return false;
    for (const ImageSpan& span : expected.spans) {
        std::vector<std::uint8_t> held(span.relocated.size());
        if (file.readAt(span.offset, held.data(), held.size()) != held.size() ||
            !holdsImageBytes(expected.images, span.offset, held.data(), held.size())) {
            return false;
        }
    }
    return true;
}

}  // namespace

ReachedFile reachFile(FileSystem& fs, const std::string& path, const ImageFile& expected, Access access) {
    File file = access == Access::Write ? fs.openReadWrite(path) : fs.openReadOnly(path);
    if (!file.isOpen()) {
        if (fs.lookUp(path).presence == Presence::Missing) return {Reach::Missing, {}};
        // The file read is still there but cannot be opened so (or, with no descriptor left, at
        // all); anything else at the name is not it.
        if (fs.identityAt(path) == std::optional<FileId>(expected.id)) return {Reach::Failed, {}};
        const File looked = fs.openReadOnly(path);
        return {!looked.isOpen() || isExpectedFile(fs, path, looked, expected) != false ? Reach::Failed : Reach::Elsewhere,
                {}};
    }
    const std::optional<bool> expectedFile = isExpectedFile(fs, path, file, expected);
    if (!expectedFile) return {Reach::Failed, {}};
    if (!*expectedFile) return {Reach::Elsewhere, {}};
    return {Reach::Opened, std::move(file)};
}

namespace {

// Files written and not yet synced are held open, a few at a time, so that each is synced on
// the handle that wrote it and the disk flushes its cache once for many.
constexpr std::size_t kFilesSyncedTogether = 64;

using SpanLists = std::vector<std::vector<std::size_t>>;

class SyncBatch {
public:
    explicit SyncBatch(FileSystem& fs) : fs_(fs) {}

    void add(File file) { files_.push_back(std::move(file)); }
    bool full() const { return files_.size() >= kFilesSyncedTogether; }
    bool empty() const { return files_.empty(); }

    // Syncs and closes the files; their cached content is let go, so that the read back
    // that follows reads what the medium holds where the host allows.
    bool flush() {
        std::vector<int> handles;
        for (const File& file : files_) handles.push_back(file.handle());
        const bool synced = handles.empty() || fs_.syncFiles(handles);
        for (const File& file : files_) file.releaseCache();
        files_.clear();
        return synced;
    }

private:
    FileSystem& fs_;
    std::vector<File> files_;
};

ImagesOutcome stopped(ImagesOutcome::Kind kind, const ImageFile& file) { return {kind, file.name}; }

// What a file that cannot be reached tells: passed over (nothing), or where the writing stops.
std::optional<ImagesOutcome> unreached(Reach reach, const ImageFile& file, MissingFile missing) {
    switch (reach) {
        case Reach::Opened: return std::nullopt;
        case Reach::Missing:
            if (missing == MissingFile::PassesOver) return std::nullopt;
            return stopped(ImagesOutcome::Kind::Elsewhere, file);
        case Reach::Elsewhere: return stopped(ImagesOutcome::Kind::Elsewhere, file);
        case Reach::Failed: break;
    }
    return stopped(ImagesOutcome::Kind::Unwritten, file);
}

ImagesOutcome writeSpans(FileSystem& fs, const std::string& resdir, const std::vector<ImageFile>& files,
                         ImageSide side, MissingFile missing, SpanLists& spans, std::vector<bool>& touched) {
    SyncBatch batch(fs);
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (spans[i].empty()) continue;
        const ImageFile& file = files[i];
        const std::string path = makePath(resdir, file.name);
        ReachedFile reached = reachFile(fs, path, file, Access::Write);
        // The files held for the sync may have taken the last descriptors.
        if (reached.reach == Reach::Failed && !batch.empty()) {
            if (!batch.flush()) return stopped(ImagesOutcome::Kind::Unwritten, file);
            reached = reachFile(fs, path, file, Access::Write);
        }
        if (reached.reach != Reach::Opened) {
            if (const std::optional<ImagesOutcome> stop = unreached(reached.reach, file, missing)) return *stop;
            spans[i].clear();
            continue;
        }
        touched[i] = true;
        for (const std::size_t s : spans[i]) {
            const ImageSpan& span = file.spans[s];
            const std::span<const std::uint8_t> bytes = bytesOf(span, side);
            if (!reached.file.writeAt(span.offset, bytes.data(), bytes.size())) {
                return stopped(ImagesOutcome::Kind::Unwritten, file);
            }
            reached.file.startWriteback(span.offset, bytes.size());
        }
        batch.add(std::move(reached.file));
        if (batch.full() && !batch.flush()) return stopped(ImagesOutcome::Kind::Unwritten, file);
    }
    if (!batch.flush()) return {ImagesOutcome::Kind::Unwritten, {}};
    return {};
}

// Whether the file holds expected at offset, read a piece at a time: a journal's span is as
// large as every map's images twice.
bool readsAs(const File& file, std::uint64_t offset, std::span<const std::uint8_t> expected) {
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<std::uint8_t> actual(std::min(kPiece, expected.size()));
    for (std::size_t at = 0; at < expected.size(); at += kPiece) {
        const std::size_t n = std::min(kPiece, expected.size() - at);
        if (file.readAt(offset + at, actual.data(), n) != n || !std::equal(actual.begin(), actual.begin() + n, expected.begin() + at)) {
            return false;
        }
    }
    return true;
}

// Leaves in spans, of those just written, the ones that read back otherwise than written.
ImagesOutcome readBack(FileSystem& fs, const std::string& resdir, const std::vector<ImageFile>& files, ImageSide side,
                       MissingFile missing, SpanLists& spans) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (spans[i].empty()) continue;
        const ImageFile& file = files[i];
        const ReachedFile reached = reachFile(fs, makePath(resdir, file.name), file, Access::Read);
        if (reached.reach != Reach::Opened) {
            if (const std::optional<ImagesOutcome> stop = unreached(reached.reach, file, missing)) return *stop;
            spans[i].clear();
            continue;
        }
        std::vector<std::size_t> wrong;
        for (const std::size_t s : spans[i]) {
            const ImageSpan& span = file.spans[s];
            if (!readsAs(reached.file, span.offset, bytesOf(span, side))) wrong.push_back(s);
        }
        spans[i] = std::move(wrong);
    }
    return {};
}

}  // namespace

ImagesOutcome putImages(FileSystem& fs, const std::string& resdir, const std::vector<ImageFile>& files, ImageSide side,
                        MissingFile missing, std::vector<bool>& touched) {
    touched.resize(files.size(), false);
    SpanLists spans(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::size_t s = 0; s < files[i].spans.size(); ++s) spans[i].push_back(s);
    }
    // Written once, and once more where it read back wrong.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ImagesOutcome outcome = writeSpans(fs, resdir, files, side, missing, spans, touched);
        if (outcome.kind == ImagesOutcome::Kind::Done) outcome = readBack(fs, resdir, files, side, missing, spans);
        if (outcome.kind != ImagesOutcome::Kind::Done) return outcome;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!spans[i].empty()) return stopped(ImagesOutcome::Kind::ReadBackWrong, files[i]);
    }
    return {};
}

}  // namespace velmoran
