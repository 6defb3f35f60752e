// Writes the bundled sample resource set into a directory, with --large one whose new
// volume spans several write buffers, with --spans one whose new volume is synced on the way,
// with --shared-sector one whose embedded maps lie in one sector of RESOURCE.000, with
// --plain COUNT SIZE one of COUNT plain sound resources of SIZE sample bytes each in one map.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/fixture_builder.h"

namespace {

using namespace velmoran::fixtures;

void writePlainSet(const std::string& directory, std::size_t count, std::size_t size) {
    VolumeBuilder volume;
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes samples(size);
        for (std::size_t j = 0; j < size; ++j) samples[j] = static_cast<std::uint8_t>(0x80 + ((i + j) % 64) - 32);
        offsets.push_back(volume.add(soundResource(0x00, samples)));
    }
    writeFile(directory + "/RESOURCE.AUD", volume.bytes());
    writeFile(directory + "/100.MAP", numberedMap(100, offsets));
    writeFile(directory + "/RESOURCE.000", Bytes(64, 0x3C));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string option = argc >= 3 ? argv[2] : "";
    const bool plain = option == "--plain" && argc == 5;
    if (argc < 2 || (argc > 3 && !plain) ||
        (argc == 3 && option != "--large" && option != "--spans" && option != "--shared-sector")) {
        std::cerr << "usage: make_sample_set DIRECTORY [--large | --spans | --shared-sector | --plain COUNT SIZE]\n";
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    if (plain) {
        writePlainSet(argv[1], std::strtoul(argv[3], nullptr, 10), std::strtoul(argv[4], nullptr, 10));
    } else if (option == "--large") {
        writeLargeSet(argv[1]);
    } else if (option == "--spans") {
        writeSpanningSet(argv[1]);
    } else if (option == "--shared-sector") {
        writeSetWithMapsInOneSector(argv[1]);
    } else {
        writeSampleSet(argv[1]);
    }
    return 0;
}
