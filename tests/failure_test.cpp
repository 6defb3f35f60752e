/*
 * Checks the full text a Failure gives from what(), final newline included: the code selects the
 * sentence, and a name or limit passed along is set into it.
 */
#include <gtest/gtest.h>

#include "common/failure.h"

namespace velmoran {
namespace {

TEST(FailureMessages, FillNameAndLimitIntoTheirPlaces) {
    // The expected side is a std::string so that the characters are compared; two C strings would
    // be compared by address.
    EXPECT_EQ(Failure(ExitCode::MapFileTooLarge, "100.MAP", 8192).what(),
              std::string("Map file '100.MAP' execeeds 8192 bytes.\n"));
    EXPECT_EQ(Failure(ExitCode::InvalidMapFile, "7A.MAP").what(), std::string("Invalid map file: '7A.MAP'.\n"));
    EXPECT_EQ(Failure(ExitCode::DiskFull).what(), std::string("Disk full.\n"));
    EXPECT_EQ(Failure(ExitCode::WriteNotReadBack, "RESOURCE.000").what(),
              std::string("What was written to RESOURCE.000 did not read back the same: copy the set to a sound disk "
                          "and run the converter there.\n"));
    // A code met in another situation keeps its usual words, and says the other in its own.
    EXPECT_EQ(Failure(ExitCode::CannotOpenTemporaryVolume).what(), std::string("Can not open temporary file VELMORAN.AUD.\n"));
    // Neither call passes a name, so the wording alone turns VELMORAN.AUD into VELMORAN.TMP.
    EXPECT_EQ(Failure(ExitCode::CannotOpenTemporaryVolume, Wording::JournalDraftNameTaken).what(),
              std::string("Can not open temporary file VELMORAN.TMP.\n"));
}

}  // namespace
}  // namespace velmoran
