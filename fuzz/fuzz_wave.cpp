// One resource, walked as RIFF chunks and converted, in a whole run over memory.
#include <cstdlib>
#include <sstream>

#include "audio/sound_header.h"
#include "common/bytes.h"
#include "driver/run.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/memory_file_system.h"

using namespace velmoran;

// The first input byte holds the options, its lowest bit choosing -8, and the rest becomes the
// audio volume as it stands. Empty input has no option byte to read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool eightBit = (data[0] & 1) != 0;
    MemoryFileSystem fs;
    fs.put(makePath("/r/", kAudioVolumeName), fuzzing::Bytes(data + 1, data + size));
    // One map entry at offset 0: 0x90, no header bytes, the entry, the terminating entry.
    fs.put("/r/1.MAP", {0x90, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    fs.put(makePath("/r/", kResourceVolumeName), {0});
    const auto before = fs.files();
    std::ostringstream out;
    const RunOutcome outcome = runConverter(fs, eightBit ? std::vector<std::string>{"/r/", "-8"} : std::vector<std::string>{"/r/"}, out);
    if (outcome.exitCode != 0) {
        // A run that fails may end only with 2 or 7, and must leave the files byte for byte as
        // they were before it.
        if (outcome.exitCode != 2 && outcome.exitCode != 7) std::abort();
        if (fs.files() != before) std::abort();
        return 0;
    }
    const fuzzing::Bytes volume = fs.files().at(makePath("/r/", kAudioVolumeName));
    if (volume.size() < kSoundHeaderSize || !isSoundHeader(volume.data())) std::abort();
    const std::uint64_t sizeField = readLe32(volume.data() + kSoundSizeOffset);
    // The WAVE form has 14 bytes besides what the size field counts: a field of 100 means a volume
    // of 114 bytes.
    const bool wave = volume.size() == 14 + sizeField && volume[13] == 0 && volume[1] == 0x0C &&
                      volume[8] == (eightBit ? 0x00 : 0x0C);
    if (!wave && volume.size() != kSoundHeaderSize + sizeField) std::abort();
    // A 16-bit sample takes two bytes, so an odd size would end in half a sample.
    if (wave && !eightBit && sizeField % 2 != 0) std::abort();
    return 0;
}
