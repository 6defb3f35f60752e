/*
 * A Failure's text is built from its exit code, with a file name and a limit filled in where
 * given, and ends with a line break.
 */
#include <gtest/gtest.h>

#include "common/failure.h"

namespace velmoran {
namespace {

TEST(FailureMessages, FillNameAndLimitIntoTheirPlaces) {
    EXPECT_EQ(Failure(ExitCode::MapFileTooLarge, "100.MAP", 8192).what(),
              std::string("Map file '100.MAP' execeeds 8192 bytes.\n"));
    EXPECT_EQ(Failure(ExitCode::InvalidMapFile, "7A.MAP").what(), std::string("Invalid map file: '7A.MAP'.\n"));
    EXPECT_EQ(Failure(ExitCode::DiskFull).what(), std::string("Disk full.\n"));
}

}  // namespace
}  // namespace velmoran
