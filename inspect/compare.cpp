/*
 * Converts the kept resource set again in memory and holds the result against a set already
 * converted, so a difference can be told by map, entry and byte. The new audio volume goes to a
 * sink that compares each write with the converted volume instead of storing it; the map files,
 * the index and RESOURCE.000 are then compared with the kept bytes after the relocated map images
 * are laid over them. Planning comes first, because the entry starts, the relocated images and the
 * expected volume size all come from it. Both passes feed one record of differing entries, where
 * the first reason found stands, and the report is formatted from the finished result.
 */
#include "inspect/compare.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <utility>

#include "audio/conversion_plan.h"
#include "audio/planned_conversion.h"
#include "common/failure.h"
#include "common/thread_safety.h"
#include "files/resource_set.h"
#include "maps/entry_list.h"
#include "maps/map_layout.h"
#include "maps/map_state.h"

namespace velmoran {

namespace {

// The size of the comparing buffers and the step of the reading loops: a larger write or file is
// taken in several rounds, so memory stays bounded whatever its length.
constexpr std::size_t kPiece = 1024 * 1024;
// Past so many, the differences of one map are counted, not each told.
constexpr std::size_t kToldPerMap = 20;

// Where the list's entries begin in the new volume the converter makes of the kept set, in
// ascending order, each with its place in the list.
using EntryStarts = std::vector<std::pair<std::uint64_t, std::size_t>>;

// The new volume the converter would write, held against the converted set's as it comes:
// every write is compared with the bytes at its offset there, entry by entry, and the first
// byte that differs in each entry is kept. Each byte of the converted volume is read once.
class ComparingVolume final : public FileSystem {
public:
    // The converted file and the starts are held by reference, so both must outlive this object.
    // The starts must be sorted already, since writeAt searches them by halves.
    ComparingVolume(const File& converted, std::uint64_t convertedSize, const EntryStarts& starts)
        : converted_(converted), convertedSize_(convertedSize), starts_(starts), held_(kPiece) {}

    // The returned file calls back into this object, which must therefore outlive it.
    File open() { return File(*this, kHandle); }
    // The first differing byte of each entry that differs, by the entry's place in the list,
    // as an offset within its converted resource.
    std::map<std::size_t, std::uint64_t> differing() {
        // Returns a copy made under the lock, so the caller's map does not change with a later
        // write.
        const MutexLock lock(mutex_);
        return differing_;
    }

    // Splits the write into pieces no longer than the held buffer, then each piece into stretches
    // that belong to one entry. A write may thus cover several entries, or only part of one, and
    // each difference still goes to the right entry.
    bool writeAt(int, std::uint64_t offset, const void* buffer, std::size_t n) override {
        const MutexLock lock(mutex_);
        const auto* made = static_cast<const std::uint8_t*>(buffer);
        // Writes may arrive in a different order than their offsets, so the end is the furthest
        // one reached, not the last one written.
        end_ = std::max(end_, offset + n);
        for (std::size_t done = 0; done < n;) {
            const std::size_t piece = std::min(n - done, held_.size());
            const std::uint64_t at = offset + done;
            // The first test also keeps the subtraction from wrapping: with a converted volume of
            // 100 bytes, a piece at 90 has 10 readable bytes and a piece at 120 has none.
            const std::size_t readable =
                at >= convertedSize_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(piece, convertedSize_ - at));
            const std::optional<std::size_t> got = readable == 0 ? 0 : converted_.readAt(at, held_.data(), readable);
            // A failed read counts as no bytes and a short one as those it gave; what is lacking
            // is treated below as differing.
            const std::size_t have = got.value_or(0);
            for (std::size_t i = 0; i < piece;) {
                // The entry this byte belongs to, and where the next one begins.
                auto next = std::upper_bound(starts_.begin(), starts_.end(), std::make_pair(at + i, SIZE_MAX));
                // Pairing the position with SIZE_MAX puts an entry that begins exactly there
                // before the search result. With starts 0 and 100, position 100 finds the end of
                // the list, and the one before it is the entry at 100, not the one at 0. The last
                // entry has no successor and is taken to run on without limit.
                const std::uint64_t entryEnd = next == starts_.end() ? UINT64_MAX : next->first;
                // At least 1, because the next start lies above this position; the loop therefore
                // moves forward each round.
                const std::size_t stretch = static_cast<std::size_t>(std::min<std::uint64_t>(piece - i, entryEnd - (at + i)));
                // Bytes before the first entry's start belong to no entry and are passed over.
                if (next != starts_.begin()) {
                    const auto& [entryStart, entry] = *std::prev(next);
                    // Once an entry has a recorded difference, its further bytes are not compared,
                    // so the recorded offset is not overwritten.
                    if (differing_.count(entry) == 0) {
                        // Bytes past the converted volume's end differ, whatever they are.
                        const std::size_t held = std::clamp(have, i, i + stretch);
                        // Only bytes really read are compared. Where the read ended before this
                        // stretch the range is empty and the result is i itself, so the stretch's
                        // first byte is the differing one.
                        const std::size_t same = static_cast<std::size_t>(
                            std::mismatch(held_.begin() + static_cast<std::ptrdiff_t>(i),
                                          held_.begin() + static_cast<std::ptrdiff_t>(held), made + done + i)
                                .first - held_.begin());
                        // Reaching the stretch's end means all of it matched. Otherwise the place
                        // in the piece becomes an offset in the resource: a piece at 1000 that
                        // differs at index 24, in an entry that starts at 900, gives 124.
                        if (same < i + stretch) differing_[entry] = at + same - entryStart;
                    }
                }
                i += stretch;
            }
            done += piece;
        }
        // A difference is not a write error: reporting success lets the conversion run on, so the
        // entries after it are compared too.
        return true;
    }

    // From here on, calls that would read data, seek, or reach a file by name answer with a
    // failure or an empty result, while those that only settle or size the written file succeed
    // without doing anything. No call here changes a file on disk.
    std::optional<std::size_t> read(int, void*, std::size_t) override { return std::nullopt; }
    bool write(int, const void*, std::size_t) override { return false; }
    std::optional<std::size_t> readAt(int, std::uint64_t, void*, std::size_t) override { return std::nullopt; }
    bool seek(int, std::int64_t, SeekOrigin) override { return false; }
    // The end of the furthest write so far, not the size of the converted volume held against it.
    std::optional<std::uint64_t> size(int) override {
        const MutexLock lock(mutex_);
        return end_;
    }
    bool sync(int) override { return true; }
    void close(int) override {}
    void releaseCache(int, std::uint64_t, std::uint64_t) override {}
    void startWriteback(int, std::uint64_t, std::uint64_t) override {}
    // Accepted without moving end_, which follows the writes alone.
    bool reserveSpace(int, std::uint64_t) override { return true; }
    bool setSize(int, std::uint64_t) override { return true; }
    std::optional<FileFacts> facts(int) override { return std::nullopt; }
    File openReadOnly(std::string_view) override { return {}; }
    File openReadWrite(std::string_view) override { return {}; }
    File createExclusive(std::string_view) override { return {}; }
    std::optional<FileId> identityAt(std::string_view) override { return std::nullopt; }
    Lookup lookUp(std::string_view) override { return {}; }
    bool remove(std::string_view) override { return false; }
    RenameResult renameNoReplace(std::string_view, std::string_view) override { return RenameResult::Failed; }
    RenameResult link(std::string_view, std::string_view) override { return RenameResult::Failed; }
    bool renameReplacing(std::string_view, std::string_view) override { return false; }
    bool syncFileAt(std::string_view) override { return false; }
    bool syncDirectory(std::string_view) override { return false; }
    std::optional<std::vector<std::string>> findFiles(std::string_view, std::string_view) override { return std::nullopt; }
    bool makeDirectories(std::string_view) override { return false; }
    DirectoryLock lockDirectory(std::string_view) override { return {}; }
    WriteBlock writeBlockAt(std::string_view) override { return WriteBlock::Unknown; }
    bool mayRemove(std::string_view) override { return false; }
    std::optional<DiskRoom> room(std::string_view) override { return std::nullopt; }
    bool removesNameWhileOpen() override { return false; }

private:
    // No override looks at the handle, so one fixed value serves.
    static constexpr int kHandle = 1;
    Mutex mutex_;
    const File& converted_;
    std::uint64_t convertedSize_;
    const EntryStarts& starts_;
    // The workers write one at a time here: the comparing is little beside their decoding.
    std::vector<std::uint8_t> held_ GUARDED_BY(mutex_);
    // Ordered by place in the list, whatever the order in which the workers met the differences.
    std::map<std::size_t, std::uint64_t> differing_ GUARDED_BY(mutex_);
    std::uint64_t end_ GUARDED_BY(mutex_) = 0;
};

// Where an entry lies: its map and its number in it.
struct EntryPlace {
    std::size_t map = 0;
    // Counted from 0, and printed so in the report.
    std::size_t entry = 0;
};

// Finds the first map that begins after the listed place and steps back one. With maps beginning
// at 0, 5 and 9, place 6 gives map 1, entry 1. The maps must be in ascending order with the first
// beginning at or before the place, or the step back would wrap. A map without entries shares its
// beginning with the next one and is passed over.
EntryPlace placeOf(const EntryList& list, std::size_t listed) {
    const auto after = std::upper_bound(list.maps.begin(), list.maps.end(), listed,
                                        [](std::size_t value, const ListedMap& map) { return value < map.firstListed; });
    const std::size_t map = static_cast<std::size_t>(after - list.maps.begin()) - 1;
    return {map, listed - list.maps[map].firstListed};
}

// The map's image is an index into the write-back's images, so both arguments must come from the
// same listing.
std::string mapName(const ListedMap& map, const MapWriteBack& writeBack) {
    const MapImageWrite& image = writeBack.writes()[map.image];
    // The resource volume can hold more than one map, so its file name alone would not tell them
    // apart; the offset does.
    if (equalIgnoringAsciiCase(image.fileName, kResourceVolumeName)) {
        return image.fileName + " at " + std::to_string(image.offset);
    }
    return image.fileName;
}

// The kept set as the converter reads it: its list, the plan of its new volume, the images.
struct KeptPlan {
    // The three parts belong to one planning pass and refer to each other by index. compareVolume
    // fills them, and after it returns they describe the attempt whose outcome it gave.
    MapState maps;
    EntryList list;
    ConversionPlan plan;
};

// What the converter makes of the kept set, held against the converted one: the differing
// entries' first differing bytes, and the size it makes.
struct VolumeOutcome {
    std::map<std::size_t, std::uint64_t> differing;
    // The size the plan gives, not the furthest byte written to the sink.
    std::uint64_t size = 0;
};

// Lists and places the kept set's entries, then runs the conversion into a comparing sink. It
// makes at most two attempts, and a Failure thrown on the way passes through to the caller.
VolumeOutcome compareVolume(FileSystem& fs, const ResourceSetPaths& kept, const File& keptAudio,
                            const OpenVolume& keptResource, const File& converted, std::uint64_t convertedSize,
                            bool eightBit, std::size_t workers, const StopSignal& stop, KeptPlan& planned) {
    // A WAVE file whose blocks name an unusable predictor converts smaller than its headers
    // tell: the plan is made again with the sizes measured, as the converter does.
    for (int attempt = 0;; ++attempt) {
        // The second attempt must not add to the first one's listing. The plan is not cleared
        // here, because it carries the measured sizes merged in at the end of the first attempt.
        planned.maps = MapState{};
        planned.list = EntryList{};
        ConversionPlanner planner(keptAudio, eightBit, stop, planned.plan);
        PlacingEach<ConversionPlanner> placer(planner);
        // The kept copy is only read.
        listEntries({fs, kept.resdir, keptResource, {MapAccess::ReadOnly, MapAccess::ReadOnly}}, planned.maps, planned.list,
                    placer);
        // The order matters: the outputs have to be placed before the images are relocated and
        // before the starts are gathered from them.
        placer.place(planned.list);
        relocateImages(planned.list, planned.maps.writeBack);
        EntryStarts starts;
        starts.reserve(planned.list.outputs.size());
        for (std::size_t i = 0; i < planned.list.outputs.size(); ++i) starts.emplace_back(planned.list.outputs[i], i);
        // Sorting by start is what the sink's search needs; the second member keeps each entry's
        // place in the list, which the sorting would otherwise lose.
        std::sort(starts.begin(), starts.end());
        // A new sink for each attempt, so differences found against sizes that proved wrong are
        // dropped with the old one. It is declared before the file opened on it and so outlives
        // that file.
        ComparingVolume sink(converted, convertedSize, starts);
        const File made = sink.open();
        ConversionSettings settings{eightBit, stop, nullptr};
        const PlacedResources placed{planned.list.inputs, planned.list.outputs, planned.plan.size};
        PlannedConversion conversion = convertPlan(planned.plan, placed, keptAudio, made, workers, settings);
        // With nothing measured the planned sizes held and the outcome stands. The second
        // attempt's outcome is returned in either case, which keeps the loop from going on.
        if (conversion.measured.empty() || attempt == 1) return {sink.differing(), planned.plan.size};
        planned.plan.measured.merge(conversion.measured);
    }
}

// Compares the kept file with the converted one a piece at a time, the relocated images laid
// over the kept bytes; each differing byte is an entry's offset, or a byte of its own.
void compareFile(FileSystem& fs, const std::string& name, const ResourceSetPaths& kept, const ResourceSetPaths& converted,
                 const KeptPlan& planned, std::map<std::size_t, std::string>& entryDifferences,
                 std::vector<std::string>& byteDifferences) {
    const File keptFile = fs.openReadOnly(kept.inResdir(name));
    const File convertedFile = fs.openReadOnly(converted.inResdir(name));
    // A name in neither set is no difference: the index and RESOURCE.000 are asked for whether
    // they exist or not.
    if (!keptFile.isOpen()) {
        if (convertedFile.isOpen()) byteDifferences.push_back(name + ": in the converted set, not in the kept one");
        return;
    }
    if (!convertedFile.isOpen()) {
        byteDifferences.push_back(name + ": not in the converted set");
        return;
    }
    const std::optional<std::uint64_t> keptSize = keptFile.size();
    const std::optional<std::uint64_t> convertedSize = convertedFile.size();
    const std::optional<FileFacts> keptFacts = keptFile.facts();
    if (!keptSize || !convertedSize || !keptFacts) {
        byteDifferences.push_back(name + ": cannot be read");
        return;
    }
    // Different sizes do not end the comparison: the length both files share is still compared
    // below, and the rest is told by this line alone.
    if (*keptSize != *convertedSize) {
        byteDifferences.push_back(name + ": " + std::to_string(*convertedSize) + " bytes, the kept one " +
                                  std::to_string(*keptSize));
    }
    // Where each entry's offset lies in this file.
    std::map<std::uint64_t, std::size_t> offsetFields;
    const std::vector<MapImageWrite>& writes = planned.maps.writeBack.writes();
    for (const ListedMap& map : planned.list.maps) {
        const MapImageWrite& image = writes[map.image];
        if (!equalIgnoringAsciiCase(image.fileName, name)) continue;
        for (std::size_t k = 0; k < map.entries; ++k) {
            // The file position of the entry's offset field. An image at 1000 with its first entry
            // at 40, entries of 11 bytes and the field at 7 puts entry 2's field at 1000 + 40 + 22
            // + 7 = 1069.
            offsetFields[image.offset + map.firstEntry + k * map.layout.size + map.layout.offsetField] = map.firstListed + k;
        }
    }
    std::vector<std::uint8_t> expected(kPiece), actual(kPiece);
    const std::uint64_t size = std::min(*keptSize, *convertedSize);
    std::size_t told = 0;
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (keptFile.readAt(at, expected.data(), n) != n || convertedFile.readAt(at, actual.data(), n) != n) {
            byteDifferences.push_back(name + ": cannot be read");
            return;
        }
        // Only the expected side gets the relocated images. Without them the offsets the
        // conversion is meant to change would be told as differences.
        planned.maps.writeBack.overlay(keptFacts->id, name, at, expected.data(), n);
        const auto end = expected.begin() + static_cast<std::ptrdiff_t>(n);
        // Each search resumes one byte past the last difference, so every differing byte of the
        // piece is visited once.
        for (auto differs = std::mismatch(expected.begin(), end, actual.begin()); differs.first != end;
             differs = std::mismatch(differs.first + 1, end, differs.second + 1)) {
            const std::size_t i = static_cast<std::size_t>(differs.first - expected.begin());
            const std::uint64_t position = at + i;
            auto field = offsetFields.upper_bound(position);
            // The nearest field that begins at or before the position holds it if it lies within
            // the field's 4 bytes: a field at 1069 covers 1069 to 1072, and 1073 is a byte of its
            // own.
            if (field != offsetFields.begin() && position < std::prev(field)->first + 4) {
                const std::size_t entry = std::prev(field)->second;
                // emplace leaves an earlier reason in place, so an entry whose audio already
                // differs keeps that text, and several differing bytes of one offset make one
                // difference.
                entryDifferences.emplace(entry, "its offset is not where the converter puts its audio");
                continue;
            }
            // Counting goes on past the limit so that the rest can be summed up at the end: 25
            // differing bytes give 20 lines and one that says 5 more differ.
            if (told++ < kToldPerMap) {
                std::ostringstream line;
                // Widened to int so that the stream prints a number and not a character.
                line << name << ": byte " << position << " is " << int{actual[i]} << ", the converter makes "
                     << int{expected[i]} << " of the kept set";
                byteDifferences.push_back(line.str());
            }
        }
    }
    if (told > kToldPerMap) byteDifferences.push_back(name + ": " + std::to_string(told - kToldPerMap) + " bytes more differ");
}

// Whether two files hold the same bytes; read a piece at a time.
bool sameBytes(FileSystem& fs, const std::string& one, const std::string& other) {
    const File a = fs.openReadOnly(one);
    const File b = fs.openReadOnly(other);
    const std::optional<std::uint64_t> size = a.size();
    // Equal sizes are required first, so the loop can go by one of them. A size that cannot be had
    // makes the files not the same, and two empty files are the same.
    if (!size || b.size() != size) return false;
    std::vector<std::uint8_t> x(kPiece), y(kPiece);
    for (std::uint64_t at = 0; at < *size; at += kPiece) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, *size - at));
        if (a.readAt(at, x.data(), n) != n || b.readAt(at, y.data(), n) != n) return false;
        if (!std::equal(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n), y.begin())) return false;
    }
    return true;
}

// The files of a set besides its audio volume: the numbered map files, the index and RESOURCE.000.
std::vector<std::string> setFiles(FileSystem& fs, const std::string& resdir) {
    // A search that fails is taken as one that found no map files; the two fixed names below are
    // still compared.
    std::vector<std::string> names = fs.findFiles(resdir, kMapFileSuffix).value_or(std::vector<std::string>{});
    const auto present = [&](std::string_view name) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return equalIgnoringAsciiCase(n, name); });
    };
    // The search may already have returned the index, perhaps in another letter case; adding it
    // again would compare it and tell its differences twice.
    if (!present(kResourceIndexName)) names.emplace_back(kResourceIndexName);
    names.emplace_back(kResourceVolumeName);
    return names;
}

// Compares for one sample form. What prevents a comparison is put in keptRefused and returned
// early, with the maps and differences left empty.
Comparison compareAs(FileSystem& fs, const ResourceSetPaths& kept, const ResourceSetPaths& converted, bool eightBit,
                     std::size_t workers, const StopSignal& stop) {
    Comparison comparison;
    comparison.eightBit = eightBit;
    const File keptAudio = fs.openReadOnly(kept.audioVolume);
    // The converter puts the new volume in resdir, wherever the old one was read from.
    const std::string convertedVolume = converted.inResdir(kAudioVolumeName);
    const File convertedAudio = fs.openReadOnly(convertedVolume);
    const std::optional<std::uint64_t> convertedSize = convertedAudio.size();
    OpenVolume keptResource{fs.openReadOnly(kept.resourceVolume), {}};
    // Where the identity cannot be had, the id stays as it was first made.
    if (const std::optional<FileId> id = keptResource.file.identity()) keptResource.id = *id;
    if (!keptAudio.isOpen()) {
        comparison.keptRefused = kept.audioVolume + " cannot be read";
        return comparison;
    }
    if (!convertedSize) {
        comparison.keptRefused = convertedVolume + " cannot be read";
        return comparison;
    }
    KeptPlan planned;
    VolumeOutcome volume;
    try {
        volume = compareVolume(fs, kept, keptAudio, keptResource, convertedAudio, *convertedSize, eightBit, workers, stop,
                               planned);
    } catch (const Failure& failure) {
        // The ending is cut because the text is set inside quotes in a longer sentence, to which
        // the report adds its own full stop and line end.
        std::string why = failure.what();
        while (!why.empty() && (why.back() == '\n' || why.back() == '.')) why.pop_back();
        comparison.keptRefused = "the converter cannot convert the kept set (\"" + why + "\")";
        return comparison;
    }
    // Known only once the plan has been made, so this is asked after the volume comparison and not
    // before it.
    if (planned.plan.met.alreadyConverted()) {
        comparison.keptRefused = "the kept set is a converted one: the converter would refuse it (14)";
        return comparison;
    }
    std::map<std::size_t, std::string> entryDifferences;
    for (const auto& [entry, at] : volume.differing) {
        // Adding the entry's start turns the offset back into a position in the volume. With a
        // start of 5000 and a volume of 5200 bytes, a first difference at 200 is the first missing
        // byte, while one at 199 is a byte that is there and differs.
        const bool pastTheEnd = planned.list.outputs[entry] + at >= *convertedSize;
        entryDifferences.emplace(entry, pastTheEnd ? "its audio is cut short: the converted volume ends at byte " +
                                                         std::to_string(*convertedSize)
                                                   : "its audio differs from byte " + std::to_string(at) +
                                                         " of its converted resource");
    }
    std::vector<std::string> byteDifferences;
    // The sink sees only what the conversion writes, so bytes the converted volume holds beyond
    // that show up through the size alone.
    if (volume.size != *convertedSize) {
        byteDifferences.push_back(std::string(kAudioVolumeName) + ": " + std::to_string(*convertedSize) +
                                  " bytes, the converter makes " + std::to_string(volume.size) + " of the kept set");
    }
    // Runs after the audio differences are recorded, so for an entry with both kinds the audio
    // reason is the one told.
    for (const std::string& name : setFiles(fs, kept.resdir)) {
        compareFile(fs, name, kept, converted, planned, entryDifferences, byteDifferences);
    }
    // One line a map; a line for each entry that differs, in the list's order.
    std::vector<std::size_t> differingPerMap(planned.list.maps.size(), 0);
    for (const auto& [entry, what] : entryDifferences) {
        const EntryPlace place = placeOf(planned.list, entry);
        ++differingPerMap[place.map];
        comparison.differences.push_back(mapName(planned.list.maps[place.map], planned.maps.writeBack) + ", entry " +
                                         std::to_string(place.entry) + ": " + what);
    }
    // Maps without differences are listed too, with a count of 0.
    for (std::size_t m = 0; m < planned.list.maps.size(); ++m) {
        comparison.maps.push_back({mapName(planned.list.maps[m], planned.maps.writeBack), planned.list.maps[m].entries,
                                   differingPerMap[m]});
    }
    comparison.entries = planned.list.inputs.size();
    comparison.differingEntries = entryDifferences.size();
    // The entries' lines come first, one for each differing entry, and the others after them.
    // formatComparison relies on this one-to-one count when it subtracts.
    comparison.differences.insert(comparison.differences.end(), byteDifferences.begin(), byteDifferences.end());
    return comparison;
}

}  // namespace

// Looks first for a set that was not converted, which costs only reading and spares the whole
// conversion. Where the sample form is not given, up to two full conversions are made, one for
// each form.
Comparison compareWithKept(FileSystem& fs, const ResourceSetPaths& kept, const ResourceSetPaths& converted,
                           std::optional<bool> eightBit, std::size_t workers, const StopSignal& stop) {
    // A set never converted holds the kept copy's bytes, its audio volume among them.
    bool untouched = sameBytes(fs, kept.audioVolume, converted.inResdir(kAudioVolumeName));
    for (const std::string& name : setFiles(fs, kept.resdir)) {
        // Once one file differs, the remaining ones are no longer read.
        untouched = untouched && sameBytes(fs, kept.inResdir(name), converted.inResdir(name));
    }
    if (untouched) {
        Comparison comparison;
        comparison.notConverted = true;
        return comparison;
    }
    // With the form given no choice is made, and eightBitDetected stays false.
    if (eightBit) return compareAs(fs, kept, converted, *eightBit, workers, stop);
    // Not told: the form the converted set matches, 16-bit samples first.
    Comparison sixteen = compareAs(fs, kept, converted, false, workers, stop);
    // A full match needs no second conversion; this return too leaves eightBitDetected false.
    if (sixteen.same()) return sixteen;
    Comparison eight = compareAs(fs, kept, converted, true, workers, stop);
    // 8-bit is chosen on a full match, or when it was not refused and has strictly fewer differing
    // entries: 3 against 40 picks it, 5 against 5 stays with 16-bit. A refused 16-bit comparison
    // counts 0 differing entries, so only a full 8-bit match replaces it.
    Comparison& best = eight.same() || (!eight.keptRefused && eight.differingEntries < sixteen.differingEntries) ? eight : sixteen;
    // Set on whichever was chosen, 16-bit included: it says that the form was picked by comparing,
    // while eightBit says which form it is.
    best.eightBitDetected = true;
    // best is a reference to a local, so without the move the whole result would be copied.
    return std::move(best);
}

// The two outcomes without a comparison are answered first, because their map list and totals are
// empty.
std::string formatComparison(const Comparison& comparison) {
    std::ostringstream out;
    if (comparison.notConverted) {
        out << "The set holds the kept copy's bytes, every file: it was not converted.\n";
        return out.str();
    }
    if (comparison.keptRefused) {
        out << "Nothing compared: " << *comparison.keptRefused << ".\n";
        return out.str();
    }
    for (const MapComparison& map : comparison.maps) {
        out << map.name << ": " << map.entries << (map.entries == 1 ? " entry, " : " entries, ");
        if (map.differing == 0) {
            out << (map.entries == 1 ? "the same audio\n" : "every one the same audio\n");
        } else {
            out << map.differing << " not the same\n";
        }
    }
    for (const std::string& difference : comparison.differences) out << difference << '\n';
    const std::string form = comparison.eightBit ? "8-bit samples (-8)" : "16-bit samples";
    out << "Compared " << comparison.maps.size() << (comparison.maps.size() == 1 ? " map, " : " maps, ")
        << comparison.entries << (comparison.entries == 1 ? " entry" : " entries") << " against the kept set converted to "
        << form << (comparison.eightBitDetected ? " (the form the converted set matches best)" : "") << ": ";
    if (comparison.same()) {
        out << "every entry holds its audio and nothing else differs.\n";
    } else {
        // The second number counts the remaining lines, not bytes: 7 lines with 4 differing
        // entries leave 3, and a line that sums up further bytes counts as one.
        out << comparison.differingEntries << (comparison.differingEntries == 1 ? " entry differs" : " entries differ")
            << ", " << comparison.differences.size() - comparison.differingEntries << " other differences.\n";
    }
    return out.str();
}

}  // namespace velmoran
