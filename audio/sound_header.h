#pragma once

#include <cstddef>
#include <cstdint>

namespace velmoran {

// The sound header that begins every sound resource, little-endian:
//
//   offset  size  field
//   0       1     type: 0x8D
//   1       1     kept as it is; 0x0C in the form built for a WAVE file
//   2       4     magic: "QOX" and a zero byte
//   6       2     kept as it is; the sample rate in the form built for a WAVE file
//   8       1     flags: bit 0 set when the samples are DPCM codes; in the form built for
//                 a WAVE file 0x0C for 16-bit samples, 0x00 for 8-bit ones
//   9       4     size: the sample bytes that follow (in the new volume, with the pad)
//   13      1     only in the form built for a WAVE file: 0x00; its samples begin at 14
// The zero level of unsigned 8-bit samples: silence, where DPCM decoding starts, the middle
// that 16-bit samples are reduced around.
inline constexpr std::uint8_t kZeroLevel = 0x80;

inline constexpr std::size_t kSoundHeaderSize = 13;
inline constexpr std::size_t kWaveHeaderSize = 14;
inline constexpr std::uint8_t kSoundResourceType = 0x8D;
inline constexpr std::size_t kSoundMarkOffset = 1;
inline constexpr std::uint8_t kWaveHeaderMark = 0x0C;
inline constexpr std::size_t kSoundMagicOffset = 2;
inline constexpr std::size_t kSoundRateOffset = 6;
inline constexpr std::size_t kSoundFlagsOffset = 8;
inline constexpr std::uint8_t kDpcmFlag = 0x01;
inline constexpr std::uint8_t kFlags16Bit = 0x0C;
inline constexpr std::uint8_t kFlags8Bit = 0x00;
inline constexpr std::size_t kSoundSizeOffset = 9;

// True when the 13 bytes begin a sound resource: its type and its magic.
inline bool isSoundHeader(const std::uint8_t* header) {
    return header[0] == kSoundResourceType && header[kSoundMagicOffset] == 'Q' && header[kSoundMagicOffset + 1] == 'O' &&
           header[kSoundMagicOffset + 2] == 'X' && header[kSoundMagicOffset + 3] == 0;
}

// Where the samples of a sound resource lie when it is read back for listening. The
// conversion itself copies the size bytes after the 13-byte header of every sound resource;
// a resource that carries every fixed byte of the form built for a WAVE file (mark 0x0C,
// flags 0x0C or 0x00, byte 13 zero) is read as that form: its size counts the samples
// from byte 14, 16-bit ones when its flags say so. Byte 1 alone decides nothing.
struct SoundSamplesLayout {
    std::size_t first = kSoundHeaderSize;  // offset of the first sample byte
    bool dpcm = false;
    bool sixteenBit = false;
};

// header holds the resource's first n bytes, at least the 13 of the sound header.
inline SoundSamplesLayout soundSamplesLayout(const std::uint8_t* header, std::size_t n) {
    const std::uint8_t flags = header[kSoundFlagsOffset];
    const bool waveForm = n >= kWaveHeaderSize && header[kSoundMarkOffset] == kWaveHeaderMark &&
                          (flags == kFlags16Bit || flags == kFlags8Bit) && header[kSoundHeaderSize] == 0;
    if (waveForm) return {kWaveHeaderSize, false, flags == kFlags16Bit};
    return {kSoundHeaderSize, (flags & kDpcmFlag) != 0, false};
}

}  // namespace velmoran
