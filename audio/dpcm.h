#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/sound_header.h"

namespace velmoran {

// Starting value of the DPCM accumulator for every sound resource: the zero level.
inline constexpr std::uint8_t kDpcmStart = kZeroLevel;

// Change of the accumulator for each 4-bit code, modulo 256: codes 0..7 add
// {0, 1, 2, 3, 6, 10, 15, 21}; codes 8..15 subtract the same steps in reverse order,
// so 8 subtracts 21 and 15 subtracts nothing.
inline constexpr std::array<std::uint8_t, 16> kDpcmChange = [] {
    constexpr std::int16_t steps[8] = {0, 1, 2, 3, 6, 10, 15, 21};
    std::array<std::uint8_t, 16> change{};
    for (int code = 0; code < 16; ++code) {
        const int amount = code < 8 ? steps[code] : -steps[15 - code];
        change[static_cast<std::size_t>(code)] = static_cast<std::uint8_t>(amount & 0xFF);
    }
    return change;
}();

// Decodes n DPCM bytes into 2n unsigned 8-bit samples, high nibble first; returns the
// accumulator to carry into the next piece of the same resource.
inline std::uint8_t decodeDpcm(const std::uint8_t* codes, std::size_t n, std::uint8_t* samples,
                               std::uint8_t accumulator) {
    for (std::size_t i = 0; i < n; ++i) {
        accumulator = static_cast<std::uint8_t>(accumulator + kDpcmChange[codes[i] >> 4]);
        samples[2 * i] = accumulator;
        accumulator = static_cast<std::uint8_t>(accumulator + kDpcmChange[codes[i] & 0x0F]);
        samples[2 * i + 1] = accumulator;
    }
    return accumulator;
}

}  // namespace velmoran
