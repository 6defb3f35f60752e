#include "maps/map_passes.h"

#include <algorithm>

#include "common/bytes.h"
#include "files/resource_set.h"
#include "maps/map_entries.h"

namespace velmoran {

namespace {

struct LoadedMapFile {
    std::size_t bytesRead = 0;
    FileId file;
};

// Loads up to a map buffer's worth of resdir's file name into the map buffer, as a write-back
// already staged for that file would leave it, and closes the file again. Nothing when no
// such file exists. A file larger than the map buffer ends the run; so does one that exists
// but cannot be opened as access asks or read, with onReadError.
std::optional<LoadedMapFile> openMapFile(FileSystem& fs, const std::string& resdir, MapState& maps, MapWalker& walker,
                                         std::string_view name, MapAccess access, ExitCode onReadError) {
    const std::string path = makePath(resdir, name);
    File file = access == MapAccess::ReadOnly ? File() : fs.openReadWrite(path);
    if (!file.isOpen() && access != MapAccess::ReadWrite) file = fs.openReadOnly(path);
    if (!file.isOpen()) {
        // Only a file that is not there is passed over: one that cannot be opened would
        // leave its entries pointing into the old volume.
        const std::string reason = fs.failureReason();
        if (fs.lookUp(path).presence == Presence::Missing) return std::nullopt;
        throw Failure(onReadError, name).because(reason);
    }

    const std::optional<std::uint64_t> size = file.size();
    const std::optional<FileId> id = file.identity();
    if (size && *size > kMapBufferSize) {
        throw Failure(ExitCode::MapFileTooLarge, name, static_cast<unsigned>(kMapBufferSize))
            .because("it holds " + std::to_string(*size) + " bytes, and a map at most 8192");
    }
    const std::optional<std::size_t> got = (size && id) ? file.read(maps.buffer.data(), kMapBufferSize) : std::nullopt;
    if (!got) throw Failure(onReadError, name).because(file.failureReason());

    LoadedMapFile loaded{*got, *id};
    walker.beforeOverlay(loaded.file, name, 0, loaded.bytesRead);
    maps.writeBack.overlay(loaded.file, name, 0, maps.buffer.data(), loaded.bytesRead);
    return loaded;
}

void registerMapNumber(MapState& maps, std::uint16_t mapNumber) { maps.numberRegistry.push_back(mapNumber); }

bool isMapNumberRegistered(const MapState& maps, std::uint16_t mapNumber) {
    return std::find(maps.numberRegistry.begin(), maps.numberRegistry.end(), mapNumber) != maps.numberRegistry.end();
}

// Loads the numbered map file name, which must be a whole map; it ends the run otherwise.
LoadedMap loadNumberedMap(FileSystem& fs, const std::string& resdir, MapState& maps, MapWalker& walker,
                          std::string_view name, MapAccess access) {
    // A map that cannot be read whole is refused: passing over it would leave its entries
    // pointing into the old volume.
    const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
    const std::optional<LoadedMapFile> loaded =
        openMapFile(fs, resdir, maps, walker, name, access, ExitCode::InvalidMapFile);
    if (!mapNumber || !loaded || loaded->bytesRead < kMinMapFileSize || maps.buffer[0] != kMapType) {
        throw Failure(ExitCode::InvalidMapFile, name).because("it is damaged or is not a map file");
    }
    const std::size_t firstEntry = numberedMapFirstEntry(maps.buffer.data());
    const EntryLayout layout = entryLayout(*mapNumber);
    const std::optional<std::size_t> length = mapImageLength(maps.buffer.data(), loaded->bytesRead, firstEntry, layout);
    if (!length) throw Failure(ExitCode::InvalidMapFile, name).because("it is damaged or is not a map file");
    return {*mapNumber, layout, firstEntry, *length, loaded->file};
}

// The names of the files in resdir that may be numbered map files; a listing that fails ends the run.
std::vector<std::string> listNumberedMapFiles(FileSystem& fs, const std::string& resdir) {
    const std::optional<std::vector<std::string>> names = fs.findFiles(resdir, kMapFileSuffix);
    if (!names) throw Failure(ExitCode::InvalidMapFile, kMapFilePattern).because("the directory could not be listed");
    return *names;
}

}  // namespace

std::optional<std::vector<std::uint32_t>> scanResourceIndex(const std::uint8_t* index, std::size_t n) {
    std::vector<std::uint32_t> offsets;
    // A directory without its end mark ends with its last whole entry.
    for (std::size_t position = 0; position + kIndexEntrySize <= n && index[position] != kIndexEnd;
         position += kIndexEntrySize) {
        if (index[position] != kMapType) continue;
        const std::size_t section = readLe16(index + position + kIndexRecordOffsetField);
        if (section + kLocationRecordSize > n) return std::nullopt;
        offsets.push_back(kLocationUnitBytes * readLe24(index + section + kLocationUnitsOffset));
    }
    return offsets;
}

namespace {

// An embedded map the run refuses: the map at offset of RESOURCE.000, and why.
Failure embeddedMapFailure(std::uint64_t offset, const std::string& why) {
    return Failure(ExitCode::InvalidEmbeddedMap)
        .because("the embedded map RESOURCE.MAP lists at byte " + std::to_string(offset) + " " + why);
}

// Reads n bytes of the resource volume at offset into the map buffer at position, as a
// write-back already staged there would leave them; the map is refused if they are not all there.
void readEmbeddedMapBytes(const OpenVolume& resourceVolume, MapState& maps, MapWalker& walker, std::uint64_t offset,
                          std::size_t position, std::size_t n) {
    const std::optional<std::size_t> got = resourceVolume.file.read(maps.buffer.data() + position, n);
    // Its bytes at position of the map's image lie at offset.
    const std::uint64_t map = offset - position;
    if (!got) throw embeddedMapFailure(map, "could not be read (" + resourceVolume.file.failureReason() + ")");
    if (*got != n) throw embeddedMapFailure(map, "runs past the end of RESOURCE.000");
    walker.beforeOverlay(resourceVolume.id, kResourceVolumeName, offset, n);
    maps.writeBack.overlay(resourceVolume.id, kResourceVolumeName, offset, maps.buffer.data() + position, n);
}

// Loads the embedded map at offset of the resource volume, which must be a whole map; it
// ends the run otherwise. Nothing when a numbered map file has taken its number: then only
// its header has been read.
std::optional<LoadedMap> loadEmbeddedMap(const OpenVolume& resourceVolume, MapState& maps, MapWalker& walker,
                                         std::uint32_t offset) {
    if (!resourceVolume.file.seek(offset, SeekOrigin::Start)) throw embeddedMapFailure(offset, "lies past any file's reach");
    readEmbeddedMapBytes(resourceVolume, maps, walker, offset, 0, kEmbeddedMapHeaderSize);
    // The type is checked before the number, also for a map that is passed over.
    if (maps.buffer[0] != kMapType) throw embeddedMapFailure(offset, "is not a map (its type byte is not 0x90)");
    const std::uint16_t mapNumber = embeddedMapNumber(maps.buffer.data());
    if (isMapNumberRegistered(maps, mapNumber)) return std::nullopt;

    const std::size_t dataLength = embeddedMapDataLength(maps.buffer.data());
    if (dataLength > kMapBufferSize - kEmbeddedMapHeaderSize) {
        throw embeddedMapFailure(offset, "says its data is " + std::to_string(dataLength) +
                                             " bytes, more than a map's 8192 bytes can hold");
    }
    readEmbeddedMapBytes(resourceVolume, maps, walker, offset + kEmbeddedMapHeaderSize, kEmbeddedMapHeaderSize, dataLength);
    const EntryLayout layout = entryLayout(mapNumber);
    const std::optional<std::size_t> length =
        mapImageLength(maps.buffer.data(), kEmbeddedMapHeaderSize + dataLength, kEmbeddedMapHeaderSize, layout);
    if (!length) throw embeddedMapFailure(offset, "ends before its terminating entry");
    return LoadedMap{mapNumber, layout, kEmbeddedMapHeaderSize, *length, resourceVolume.id};
}

// The offsets of the embedded maps that the resource index in resdir lists; none without an
// index, or with one shorter than a map file's least size. An index that cannot be opened or
// read, or that lists a map it does not hold, ends the run.
std::vector<std::uint32_t> listEmbeddedMaps(FileSystem& fs, const std::string& resdir, MapState& maps,
                                            MapWalker& walker, MapAccess access) {
    const std::optional<LoadedMapFile> index =
        openMapFile(fs, resdir, maps, walker, kResourceIndexName, access, ExitCode::InvalidEmbeddedMap);
    if (!index || index->bytesRead < kMinMapFileSize) return {};
    const std::optional<std::vector<std::uint32_t>> offsets = scanResourceIndex(maps.buffer.data(), index->bytesRead);
    if (!offsets) {
        throw Failure(ExitCode::InvalidEmbeddedMap)
            .because("it lists a map section whose location record lies past its end")
            .concerning(makePath(resdir, kResourceIndexName));
    }
    return *offsets;
}

}  // namespace

void walkMaps(FileSystem& fs, const std::string& resdir, const OpenVolume* resourceVolume, MapState& maps,
              const WalkOptions& options, MapWalker& walker) {
    std::vector<std::string> names;
    try {
        names = listNumberedMapFiles(fs, resdir);
    } catch (const Failure& failure) {
        walker.refused(failure, {false, {}, std::nullopt});
    }
    for (const std::string& name : names) {
        const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
        if (!mapNumber) continue;
        registerMapNumber(maps, *mapNumber);
        try {
            walker.beforeNumberedMap(name);
            walker.numberedMap(name, loadNumberedMap(fs, resdir, maps, walker, name, options.numberedMaps));
        } catch (const Failure& failure) {
            walker.refused(failure, {false, name, std::nullopt});
        }
    }
    // The whole list is made first: each embedded map is loaded where the index stands.
    std::vector<std::uint32_t> offsets;
    try {
        offsets = listEmbeddedMaps(fs, resdir, maps, walker, options.resourceIndex);
    } catch (const Failure& failure) {
        walker.refused(failure, {true, {}, std::nullopt});
    }
    for (const std::uint32_t offset : offsets) {
        try {
            if (resourceVolume == nullptr) {
                throw Failure(ExitCode::CannotOpenResourceVolume).because("it could not be opened to read its maps");
            }
            walker.embeddedMap(offset, loadEmbeddedMap(*resourceVolume, maps, walker, offset));
        } catch (const Failure& failure) {
            walker.refused(failure, {true, std::string(kResourceVolumeName), offset});
        }
    }
}

}  // namespace velmoran
