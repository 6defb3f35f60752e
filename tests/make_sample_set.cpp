// Writes the bundled sample resource set into a directory.
#include <filesystem>
#include <iostream>

#include "tests/fixture_builder.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_sample_set DIRECTORY\n";
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    velmoran::fixtures::writeSampleSet(argv[1]);
    return 0;
}
