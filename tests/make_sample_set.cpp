// Writes the bundled sample resource set into a directory, or with --large one whose new
// volume spans several write buffers.
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/fixture_builder.h"

int main(int argc, char** argv) {
    const bool large = argc == 3 && std::string(argv[2]) == "--large";
    if (argc != 2 && !large) {
        std::cerr << "usage: make_sample_set DIRECTORY [--large]\n";
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    if (large) {
        velmoran::fixtures::writeLargeSet(argv[1]);
    } else {
        velmoran::fixtures::writeSampleSet(argv[1]);
    }
    return 0;
}
