#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bytes.h"

namespace velmoran {

// The map formats, little-endian. A map image is a header and then entries up to and with a
// terminating entry, whose first byte is 0xFF.
//
// A numbered map file (100.MAP): its map number comes from the file name.
//   offset  size  field
//   0       1     type: 0x90
//   1       1     N, the count of header bytes that follow
//   2       N     kept as they are
//   2+N           the entries
//
// An embedded map, in RESOURCE.000 at an offset the resource index gives:
//   offset  size  field
//   0       1     type: 0x90
//   1       2     map number
//   3       2     kept as they are
//   5       2     L, the length of the map data after this header
//   7       2     kept as they are
//   9       L     the entries, then whatever follows them
//
// A map entry, by map number: 65535 has 6-byte entries with the resource's 32-bit offset in
// the audio volume at byte 2; every other number 10-byte entries with it at byte 4. The
// other bytes are kept as they are.
//
// The resource index RESOURCE.MAP: a directory of 3-byte entries up to one whose type is
// 0xFF (or the directory's end), each a section type and the 16-bit offset in the index of
// that section's location record; a record of a map section (type 0x90) holds at byte 2 a
// 24-bit count of 2-byte units, the embedded map's offset in RESOURCE.000.
inline constexpr std::uint8_t kMapType = 0x90;
inline constexpr std::uint8_t kTerminatingEntryMark = 0xFF;
// A numbered map file or an index shorter than this is not one.
inline constexpr std::size_t kMinMapFileSize = 8;

inline constexpr std::size_t kMapHeaderCountOffset = 1;
inline constexpr std::size_t kMapHeaderFixedSize = 2;
// Where the entries of a numbered map file begin.
inline std::size_t numberedMapFirstEntry(const std::uint8_t* image) {
    return kMapHeaderFixedSize + std::size_t{image[kMapHeaderCountOffset]};
}

inline constexpr std::size_t kEmbeddedMapHeaderSize = 9;
inline constexpr std::size_t kEmbeddedMapNumberOffset = 1;
inline constexpr std::size_t kEmbeddedMapDataLengthOffset = 5;
inline std::uint16_t embeddedMapNumber(const std::uint8_t* header) { return readLe16(header + kEmbeddedMapNumberOffset); }
inline std::uint16_t embeddedMapDataLength(const std::uint8_t* header) {
    return readLe16(header + kEmbeddedMapDataLengthOffset);
}

// This map number selects the 6-byte entry layout; every other number the 10-byte one.
inline constexpr std::uint16_t kShortLayoutMapNumber = 65535;
struct EntryLayout {
    std::size_t size;
    std::size_t offsetField;  // where the entry's 32-bit resource offset lies
};
inline constexpr EntryLayout entryLayout(std::uint16_t mapNumber) {
    return mapNumber == kShortLayoutMapNumber ? EntryLayout{6, 2} : EntryLayout{10, 4};
}

inline constexpr std::size_t kIndexEntrySize = 3;
inline constexpr std::size_t kIndexRecordOffsetField = 1;
inline constexpr std::uint8_t kIndexEnd = 0xFF;
inline constexpr std::size_t kLocationRecordSize = 5;
inline constexpr std::size_t kLocationUnitsOffset = 2;
// The record counts in units of 2 bytes.
inline constexpr std::uint32_t kLocationUnitBytes = 2;

// The map files of a resource set.
inline constexpr std::string_view kResourceIndexName = "RESOURCE.MAP";
// Numbered map files are the files of resdir whose names end so, in any case.
inline constexpr std::string_view kMapFileSuffix = ".map";
// How the numbered map files are named in a message when resdir cannot be listed.
inline constexpr std::string_view kMapFilePattern = "*.MAP";

}  // namespace velmoran
