#include "maps/map_passes.h"

#include <algorithm>

#include "common/bytes.h"
#include "maps/map_entries.h"

namespace velmoran {

namespace {

// Stages the image in the map buffer after relocating it, with the bytes it had before.
void relocateAndStage(RunState& state, MapWriteBack& writeBack, std::string_view fileName, const FileId& file,
                      std::uint32_t offset, std::size_t firstEntry, std::uint16_t mapNumber, std::size_t length) {
    MapImageWrite write;
    write.fileName = fileName;
    write.file = file;
    write.offset = offset;
    write.original.assign(state.mapBuffer.begin(), state.mapBuffer.begin() + static_cast<std::ptrdiff_t>(length));
    relocateMap(state, firstEntry, mapNumber);
    write.relocated.assign(state.mapBuffer.begin(), state.mapBuffer.begin() + static_cast<std::ptrdiff_t>(length));
    writeBack.stage(std::move(write));
}

}  // namespace

std::optional<LoadedMapFile> openMapFile(RunState& state, const MapWriteBack& writeBack, std::string_view name,
                                         MapAccess access, ExitCode onReadError) {
    const std::string path = state.resdir + std::string(name);
    int handle = access == MapAccess::ReadOnly ? kNoHandle : state.fs.openReadWrite(path);
    if (handle == kNoHandle && access != MapAccess::ReadWrite) handle = state.fs.openReadOnly(path);
    if (handle == kNoHandle) {
        // Only a file that is not there is passed over: one that cannot be opened would
        // leave its entries pointing into the old volume.
        if (state.fs.lookUp(path).presence == Presence::Missing) return std::nullopt;
        throw Failure(onReadError, name);
    }

    const std::int64_t size = state.fs.size(handle);
    const std::optional<FileId> file = state.fs.identity(handle);
    if (size > static_cast<std::int64_t>(kMapBufferSize)) {
        state.fs.close(handle);
        throw Failure(ExitCode::MapFileTooLarge, name, static_cast<unsigned>(kMapBufferSize));
    }
    const long got = (size < 0 || !file) ? -1 : state.fs.read(handle, state.mapBuffer.data(), kMapBufferSize);
    state.fs.close(handle);
    if (got < 0) throw Failure(onReadError, name);

    LoadedMapFile loaded{static_cast<std::size_t>(got), *file};
    writeBack.overlay(loaded.file, 0, state.mapBuffer.data(), loaded.bytesRead);
    return loaded;
}

void registerMapNumber(RunState& state, std::uint16_t mapNumber) { state.numberRegistry.push_back(mapNumber); }

bool isMapNumberRegistered(const RunState& state, std::uint16_t mapNumber) {
    return std::find(state.numberRegistry.begin(), state.numberRegistry.end(), mapNumber) !=
           state.numberRegistry.end();
}

LoadedMap loadNumberedMap(RunState& state, const MapWriteBack& writeBack, std::string_view name, MapAccess access) {
    // A map that cannot be read whole is refused: passing over it would leave its entries
    // pointing into the old volume.
    const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
    const std::optional<LoadedMapFile> loaded = openMapFile(state, writeBack, name, access, ExitCode::InvalidMapFile);
    if (!mapNumber || !loaded || loaded->bytesRead < kMinMapFileSize || state.mapBuffer[0] != kMapType) {
        throw Failure(ExitCode::InvalidMapFile, name);
    }
    const std::size_t firstEntry = 2 + std::size_t{state.mapBuffer[1]};
    const std::optional<std::size_t> length =
        mapImageLength(state.mapBuffer.data(), loaded->bytesRead, firstEntry, *mapNumber);
    if (!length) throw Failure(ExitCode::InvalidMapFile, name);
    return {*mapNumber, firstEntry, *length, loaded->file};
}

std::vector<std::string> listNumberedMapFiles(RunState& state) {
    const std::optional<std::vector<std::string>> names = state.fs.findFiles(state.resdir, ".map");
    if (!names) throw Failure(ExitCode::InvalidMapFile, kMapFilePattern);
    return *names;
}

void relocateNumberedMaps(RunState& state, MapWriteBack& writeBack) {
    for (const std::string& name : listNumberedMapFiles(state)) {
        const std::optional<std::uint16_t> mapNumber = mapNumberFromName(name);
        if (!mapNumber) continue;
        registerMapNumber(state, *mapNumber);
        const LoadedMap map = loadNumberedMap(state, writeBack, name, MapAccess::ReadWrite);
        relocateAndStage(state, writeBack, name, map.file, 0, map.firstEntry, map.mapNumber, map.imageLength);
    }
}

std::optional<std::vector<std::uint32_t>> scanResourceIndex(const std::uint8_t* index, std::size_t n) {
    std::vector<std::uint32_t> offsets;
    // A directory without its end mark ends with its last whole entry.
    for (std::size_t position = 0; position + kIndexEntrySize <= n && index[position] != kIndexEnd;
         position += kIndexEntrySize) {
        if (index[position] != kMapType) continue;
        const std::size_t section = readLe16(index + position + 1);
        if (section + kLocationRecordSize > n) return std::nullopt;
        const std::uint8_t* record = index + section;
        // The record counts in units of 2 bytes.
        const std::uint32_t units = record[2] | (record[3] << 8) | (record[4] << 16);
        offsets.push_back(2 * units);
    }
    return offsets;
}

namespace {

// Reads n bytes of the resource volume at offset into the map buffer at position, as a
// write-back already staged there would leave them; the map is refused if they are not all there.
void readEmbeddedMapBytes(RunState& state, const MapWriteBack& writeBack, const FileId& volume, std::uint64_t offset,
                          std::size_t position, std::size_t n) {
    const long got = state.fs.read(state.volumes.resource, state.mapBuffer.data() + position, n);
    if (got != static_cast<long>(n)) throw Failure(ExitCode::InvalidEmbeddedMap);
    writeBack.overlay(volume, offset, state.mapBuffer.data() + position, n);
}

}  // namespace

std::optional<LoadedMap> loadEmbeddedMap(RunState& state, const MapWriteBack& writeBack, std::uint32_t offset) {
    const FileId volume = state.volumes.resourceId;
    if (!state.fs.seek(state.volumes.resource, offset, SeekOrigin::Start)) throw Failure(ExitCode::InvalidEmbeddedMap);
    readEmbeddedMapBytes(state, writeBack, volume, offset, 0, kEmbeddedMapHeaderSize);
    // The type is checked before the number, also for a map that is passed over.
    if (state.mapBuffer[0] != kMapType) throw Failure(ExitCode::InvalidEmbeddedMap);
    const std::uint16_t mapNumber = readLe16(state.mapBuffer.data() + 1);
    if (isMapNumberRegistered(state, mapNumber)) return std::nullopt;

    const std::size_t dataLength = readLe16(state.mapBuffer.data() + 5);
    if (dataLength > kMapBufferSize - kEmbeddedMapHeaderSize) throw Failure(ExitCode::InvalidEmbeddedMap);
    readEmbeddedMapBytes(state, writeBack, volume, offset + kEmbeddedMapHeaderSize, kEmbeddedMapHeaderSize, dataLength);
    const std::optional<std::size_t> length =
        mapImageLength(state.mapBuffer.data(), kEmbeddedMapHeaderSize + dataLength, kEmbeddedMapHeaderSize, mapNumber);
    if (!length) throw Failure(ExitCode::InvalidEmbeddedMap);
    return LoadedMap{mapNumber, kEmbeddedMapHeaderSize, *length, volume};
}

std::vector<std::uint32_t> listEmbeddedMaps(RunState& state, const MapWriteBack& writeBack, MapAccess access) {
    const std::optional<LoadedMapFile> index =
        openMapFile(state, writeBack, kResourceIndexName, access, ExitCode::InvalidEmbeddedMap);
    if (!index || index->bytesRead < kMinMapFileSize) return {};
    const std::optional<std::vector<std::uint32_t>> offsets = scanResourceIndex(state.mapBuffer.data(), index->bytesRead);
    if (!offsets) throw Failure(ExitCode::InvalidEmbeddedMap);
    return *offsets;
}

void relocateEmbeddedMaps(RunState& state, MapWriteBack& writeBack) {
    // The index is never written, so reading it is enough. The whole list is made first:
    // each embedded map is loaded where the index stands.
    for (const std::uint32_t offset : listEmbeddedMaps(state, writeBack, MapAccess::ReadWriteOrRead)) {
        const std::optional<LoadedMap> map = loadEmbeddedMap(state, writeBack, offset);
        if (!map) continue;
        relocateAndStage(state, writeBack, kResourceVolumeName, map->file, offset, map->firstEntry, map->mapNumber,
                         map->imageLength);
    }
}

}  // namespace velmoran
