#include "maps/map_passes.h"

#include <algorithm>

#include "common/bytes.h"
#include "files/resource_set.h"
#include "maps/map_entries.h"

namespace velmoran {

namespace {

// Stages the image in the map buffer after relocating it, with the bytes it had before.
void relocateAndStage(MapState& maps, Conversion& conversion, std::string_view fileName, const FileId& file,
                      std::uint32_t offset, std::size_t firstEntry, std::uint16_t mapNumber, std::size_t length) {
    MapImageWrite write;
    write.fileName = fileName;
    write.file = file;
    write.offset = offset;
    const auto image = maps.buffer.begin();
    write.original.assign(image, image + static_cast<std::ptrdiff_t>(length));
    relocateMap(maps.buffer, conversion, firstEntry, mapNumber);
    write.relocated.assign(image, image + static_cast<std::ptrdiff_t>(length));
    maps.writeBack.stage(std::move(write));
}

}  // namespace

std::optional<LoadedMapFile> openMapFile(FileSystem& fs, const std::string& resdir, MapState& maps,
                                         std::string_view name, MapAccess access, ExitCode onReadError) {
    const std::string path = makePath(resdir, name);
    File file = access == MapAccess::ReadOnly ? File() : fs.openReadWrite(path);
    if (!file.isOpen() && access != MapAccess::ReadWrite) file = fs.openReadOnly(path);
    if (!file.isOpen()) {
        // Only a file that is not there is passed over: one that cannot be opened would
        // leave its entries pointing into the old volume.
        if (fs.lookUp(path).presence == Presence::Missing) return std::nullopt;
        throw Failure(onReadError, name);
    }

    const std::optional<std::uint64_t> size = file.size();
    const std::optional<FileId> id = file.identity();
    if (size && *size > kMapBufferSize) throw Failure(ExitCode::MapFileTooLarge, name, static_cast<unsigned>(kMapBufferSize));
    const std::optional<std::size_t> got = (size && id) ? file.read(maps.buffer.data(), kMapBufferSize) : std::nullopt;
    if (!got) throw Failure(onReadError, name);

    LoadedMapFile loaded{*got, *id};
    maps.writeBack.overlay(loaded.file, 0, maps.buffer.data(), loaded.bytesRead);
    return loaded;
}

void registerMapNumber(MapState& maps, std::uint16_t mapNumber) { maps.numberRegistry.push_back(mapNumber); }

bool isMapNumberRegistered(const MapState& maps, std::uint16_t mapNumber) {
    return std::find(maps.numberRegistry.begin(), maps.numberRegistry.end(), mapNumber) != maps.numberRegistry.end();
}

LoadedMap loadNumberedMap(FileSystem& fs, const std::string& resdir, MapState& maps, std::string_view name,
                          MapAccess access) {
    // A map that cannot be read whole is refused: passing over it would leave its entries
    // pointing into the old volume.
    const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
    const std::optional<LoadedMapFile> loaded = openMapFile(fs, resdir, maps, name, access, ExitCode::InvalidMapFile);
    if (!mapNumber || !loaded || loaded->bytesRead < kMinMapFileSize || maps.buffer[0] != kMapType) {
        throw Failure(ExitCode::InvalidMapFile, name);
    }
    const std::size_t firstEntry = numberedMapFirstEntry(maps.buffer.data());
    const std::optional<std::size_t> length = mapImageLength(maps.buffer.data(), loaded->bytesRead, firstEntry, *mapNumber);
    if (!length) throw Failure(ExitCode::InvalidMapFile, name);
    return {*mapNumber, firstEntry, *length, loaded->file};
}

std::vector<std::string> listNumberedMapFiles(FileSystem& fs, const std::string& resdir) {
    const std::optional<std::vector<std::string>> names = fs.findFiles(resdir, kMapFileSuffix);
    if (!names) throw Failure(ExitCode::InvalidMapFile, kMapFilePattern);
    return *names;
}

void relocateNumberedMaps(FileSystem& fs, const std::string& resdir, MapState& maps, Conversion& conversion) {
    for (const std::string& name : listNumberedMapFiles(fs, resdir)) {
        const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
        if (!mapNumber) continue;
        registerMapNumber(maps, *mapNumber);
        const LoadedMap map = loadNumberedMap(fs, resdir, maps, name, MapAccess::ReadWrite);
        relocateAndStage(maps, conversion, name, map.file, 0, map.firstEntry, map.mapNumber, map.imageLength);
    }
}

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

// Reads n bytes of the resource volume at offset into the map buffer at position, as a
// write-back already staged there would leave them; the map is refused if they are not all there.
void readEmbeddedMapBytes(const OpenVolume& resourceVolume, MapState& maps, std::uint64_t offset, std::size_t position,
                          std::size_t n) {
    const std::optional<std::size_t> got = resourceVolume.file.read(maps.buffer.data() + position, n);
    if (got != n) throw Failure(ExitCode::InvalidEmbeddedMap);
    maps.writeBack.overlay(resourceVolume.id, offset, maps.buffer.data() + position, n);
}

}  // namespace

std::optional<LoadedMap> loadEmbeddedMap(const OpenVolume& resourceVolume, MapState& maps, std::uint32_t offset) {
    if (!resourceVolume.file.seek(offset, SeekOrigin::Start)) throw Failure(ExitCode::InvalidEmbeddedMap);
    readEmbeddedMapBytes(resourceVolume, maps, offset, 0, kEmbeddedMapHeaderSize);
    // The type is checked before the number, also for a map that is passed over.
    if (maps.buffer[0] != kMapType) throw Failure(ExitCode::InvalidEmbeddedMap);
    const std::uint16_t mapNumber = embeddedMapNumber(maps.buffer.data());
    if (isMapNumberRegistered(maps, mapNumber)) return std::nullopt;

    const std::size_t dataLength = embeddedMapDataLength(maps.buffer.data());
    if (dataLength > kMapBufferSize - kEmbeddedMapHeaderSize) throw Failure(ExitCode::InvalidEmbeddedMap);
    readEmbeddedMapBytes(resourceVolume, maps, offset + kEmbeddedMapHeaderSize, kEmbeddedMapHeaderSize, dataLength);
    const std::optional<std::size_t> length =
        mapImageLength(maps.buffer.data(), kEmbeddedMapHeaderSize + dataLength, kEmbeddedMapHeaderSize, mapNumber);
    if (!length) throw Failure(ExitCode::InvalidEmbeddedMap);
    return LoadedMap{mapNumber, kEmbeddedMapHeaderSize, *length, resourceVolume.id};
}

std::vector<std::uint32_t> listEmbeddedMaps(FileSystem& fs, const std::string& resdir, MapState& maps,
                                            MapAccess access) {
    const std::optional<LoadedMapFile> index =
        openMapFile(fs, resdir, maps, kResourceIndexName, access, ExitCode::InvalidEmbeddedMap);
    if (!index || index->bytesRead < kMinMapFileSize) return {};
    const std::optional<std::vector<std::uint32_t>> offsets = scanResourceIndex(maps.buffer.data(), index->bytesRead);
    if (!offsets) throw Failure(ExitCode::InvalidEmbeddedMap);
    return *offsets;
}

void relocateEmbeddedMaps(FileSystem& fs, const std::string& resdir, const OpenVolume& resourceVolume, MapState& maps,
                          Conversion& conversion) {
    // The index is never written, so reading it is enough. The whole list is made first:
    // each embedded map is loaded where the index stands.
    for (const std::uint32_t offset : listEmbeddedMaps(fs, resdir, maps, MapAccess::ReadWriteOrRead)) {
        const std::optional<LoadedMap> map = loadEmbeddedMap(resourceVolume, maps, offset);
        if (!map) continue;
        relocateAndStage(maps, conversion, kResourceVolumeName, map->file, offset, map->firstEntry, map->mapNumber,
                         map->imageLength);
    }
}

namespace {

constexpr std::size_t kMostResourceStarts = std::size_t{1} << 18;

// What read gives, or nothing when it fails: its pass refuses it in its place.
template <typename Read>
auto orNothing(Read read) -> decltype(read()) {
    try {
        return read();
    } catch (const Failure&) {
        return {};
    }
}

// The offset of every entry before the terminating one of the map that load brings into the
// map buffer, if it brings one; a map it cannot load adds none, left to its pass.
template <typename Load>
void addEntryOffsets(const MapState& maps, Load load, std::vector<std::uint32_t>& starts) {
    const std::optional<LoadedMap> map = orNothing(load);
    if (!map) return;
    const EntryLayout layout = entryLayout(map->mapNumber);
    for (std::size_t entry = map->firstEntry;
         entry + layout.size < map->imageLength && starts.size() < kMostResourceStarts; entry += layout.size) {
        starts.push_back(readLe32(maps.buffer.data() + entry + layout.offsetField));
    }
}

}  // namespace

std::vector<std::uint32_t> listResourceStarts(FileSystem& fs, const std::string& resdir,
                                              const OpenVolume& resourceVolume, MapState& maps) {
    std::vector<std::uint32_t> starts;
    for (const std::string& name : orNothing([&] { return listNumberedMapFiles(fs, resdir); })) {
        if (!mapNumberFromName(name)) continue;
        addEntryOffsets(
            maps, [&] { return std::optional(loadNumberedMap(fs, resdir, maps, name, MapAccess::ReadOnly)); }, starts);
    }
    // With no number registered yet, every embedded map is read: one the second pass will pass
    // over adds offsets that are resources' starts all the same.
    for (const std::uint32_t offset :
         orNothing([&] { return listEmbeddedMaps(fs, resdir, maps, MapAccess::ReadOnly); })) {
        addEntryOffsets(maps, [&] { return loadEmbeddedMap(resourceVolume, maps, offset); }, starts);
    }
    return starts;
}

}  // namespace velmoran
