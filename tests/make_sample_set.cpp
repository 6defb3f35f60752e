// Writes the bundled sample resource set into a directory, with --large one whose new
// volume spans several write buffers, with --spans one whose new volume is synced on the way,
// with --shared-sector one whose embedded maps lie in one sector of RESOURCE.000.
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/fixture_builder.h"

int main(int argc, char** argv) {
    const std::string option = argc == 3 ? argv[2] : "";
    if (argc < 2 || argc > 3 ||
        (argc == 3 && option != "--large" && option != "--spans" && option != "--shared-sector")) {
        std::cerr << "usage: make_sample_set DIRECTORY [--large | --spans | --shared-sector]\n";
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    if (option == "--large") {
        velmoran::fixtures::writeLargeSet(argv[1]);
    } else if (option == "--spans") {
        velmoran::fixtures::writeSpanningSet(argv[1]);
    } else if (option == "--shared-sector") {
        velmoran::fixtures::writeSetWithMapsInOneSector(argv[1]);
    } else {
        velmoran::fixtures::writeSampleSet(argv[1]);
    }
    return 0;
}
