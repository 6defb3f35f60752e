/*
 * Stores and loads unsigned integers least significant byte first, whatever the host's byte order.
 * The bytes need no alignment, and no length is checked, so the caller must provide the full
 * width.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace velmoran {

inline std::uint16_t readLe16(const std::uint8_t* bytes) {
    // The bytes are promoted to int before the shift, so 0x34, 0x12 gives 0x1234.
    return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

inline std::uint32_t readLe24(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16);
}

inline std::uint32_t readLe32(const std::uint8_t* bytes) {
    // Without the casts, a top byte of 0x80 or more would be shifted into the sign bit of an int.
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

inline std::uint64_t readLe64(const std::uint8_t* bytes) {
    // One load where the host is little-endian: the volume's digest reads every word so.
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t value;
        // Copied rather than read through a cast pointer, which would break alignment and aliasing
        // rules.
        std::memcpy(&value, bytes, sizeof value);
        return value;
    } else {
        return static_cast<std::uint64_t>(readLe32(bytes)) | (static_cast<std::uint64_t>(readLe32(bytes + 4)) << 32);
    }
}

inline void writeLe16(std::uint8_t* bytes, std::uint16_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void writeLe32(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void writeLe64(std::uint8_t* bytes, std::uint64_t value) {
    // The cast keeps the low half; the high half follows at bytes 4 to 7.
    writeLe32(bytes, static_cast<std::uint32_t>(value));
    writeLe32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace velmoran
