/*
 * Runs the Windows file system layer against real temporary directories, checking name matching,
 * renames, exclusive creation, directory locks, read-only files and long paths. Each test makes
 * its own TempDir and WindowsFileSystem, so no state passes between tests. Paths go through one
 * helper that gives them a drive letter and a closing backslash, and file names are then appended
 * directly. One test goes further up and compares what the inspector predicts with what a full
 * converter run returns on the same directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <windows.h>

#include "common/failure.h"
#include "driver/run.h"
#include "files/resource_set.h"
#include "host/host_process.h"
#include "host/windows_file_system.h"
#include "inspect/inspect.h"
#include "tests/support/fixture_builder.h"

namespace velmoran {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// A directory as the converter is given it on this host: backslashes and a drive letter.
std::string converterDirectory(const TempDir& dir) {
    // The closing backslash is part of the contract with the tests: they join names by plain
    // concatenation, so without it "dir" and "x.map" would become "dirx.map".
    return utf8FromWide(std::filesystem::absolute(std::filesystem::path(dir.path())).wstring()) + "\\";
}

TEST(WindowsFileSystem, NamesMatchWithoutRegardToCaseAndKeepTheirSpelling) {
    TempDir dir;
    fixtures::writeFile(dir.file("Resource.Aud"), {1, 2, 3});
    fixtures::writeFile(dir.file("100.map"), {4});
    fixtures::writeFile(dir.file("7.MAP"), {5});
    fixtures::writeFile(dir.file("notes.txt"), {6});
    // A directory whose name ends in the wanted extension, so that a search going by name alone
    // would wrongly list it.
    std::filesystem::create_directory(dir.file("sub.map"));
    WindowsFileSystem fs;
    const std::string resdir = converterDirectory(dir);
    ASSERT_EQ(resdir[1], ':') << "a drive letter leads the path";
    const Lookup found = fs.lookUp(resdir + std::string(kAudioVolumeName));
    EXPECT_EQ(found.presence, Presence::Found);
    // The name comes back as the disk spells it, not as the caller asked for it.
    EXPECT_EQ(found.name, "Resource.Aud");
    EXPECT_EQ(fs.lookUp(resdir + std::string(kResourceVolumeName)).presence, Presence::Missing);
    EXPECT_EQ(fs.lookUp(resdir + "missing\\RESOURCE.000").presence, Presence::Missing);
    // Resource.Aud would match this pattern, so a lookup that let Windows expand it would report
    // Found.
    EXPECT_EQ(fs.lookUp(resdir + "*.AUD").presence, Presence::Missing) << "a wildcard names nothing";
    const File file = fs.openReadOnly(resdir + "resource.aud");
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.size(), 3u);
    // The identity read from the open handle equals the one read by path, though the two spellings
    // differ.
    EXPECT_EQ(file.identity(), fs.identityAt(resdir + std::string(kAudioVolumeName)));
    // Forward slashes as well, and only regular files, in the byte order of their names.
    std::string forward = resdir;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    // Byte order puts '1' before '7', so 100.map comes first although 7 is the smaller number. The
    // extension matches in either case.
    EXPECT_EQ(fs.findFiles(forward, ".map"), (std::vector<std::string>{"100.map", "7.MAP"}));
    EXPECT_FALSE(fs.findFiles(resdir + "missing\\", ".map").has_value()) << "a missing directory is a failure";
}

TEST(WindowsFileSystem, RenamesNeverReplaceAndCreationNeverReusesAName) {
    TempDir dir;
    fixtures::writeFile(dir.file(kAudioVolumeName), {1});
    fixtures::writeFile(dir.file("velmoran.aud"), {2});
    WindowsFileSystem fs;
    const std::string resdir = converterDirectory(dir);
    // The target exists under another case, which is enough to refuse the rename.
    EXPECT_EQ(fs.renameNoReplace(resdir + std::string(kTemporaryVolumeName), resdir + "resource.aud"), RenameResult::Failed);
    EXPECT_FALSE(fs.createExclusive(resdir + std::string(kTemporaryVolumeName)).isOpen());
    // The content is still 1, not the 2 of the would-be replacement.
    EXPECT_EQ(fixtures::readFile(dir.file(kAudioVolumeName)), (Bytes{1}));
    {
        // The inner block ends this handle's life before the rename below, since Windows can
        // refuse to rename a file that is still open.
        const File created = fs.createExclusive(resdir + std::string(kJournalName));
        ASSERT_TRUE(created.isOpen());
        EXPECT_TRUE(created.write("journal", 7));
        EXPECT_TRUE(created.sync());
        EXPECT_TRUE(fs.syncDirectory(resdir));
    }
    EXPECT_EQ(fs.renameNoReplace(resdir + std::string(kJournalName), resdir + std::string(kBackupName)), RenameResult::Done);
    EXPECT_EQ(fs.lookUp(resdir + std::string(kBackupName)).name, "VELMORAN.BAK");
    EXPECT_TRUE(fs.remove(resdir + "velmoran.bak"));
    EXPECT_EQ(fs.lookUp(resdir + std::string(kBackupName)).presence, Presence::Missing);
}

TEST(WindowsFileSystem, OneRunAtATimeHoldsADirectory) {
    TempDir dir;
    WindowsFileSystem fs;
    const std::string resdir = converterDirectory(dir);
    DirectoryLock first = fs.lockDirectory(resdir);
    ASSERT_EQ(first.state, LockState::Held);
    // Another spelling of the same directory is the same directory.
    std::string other = resdir;
    std::transform(other.begin(), other.end(), other.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(fs.lockDirectory(other).state, LockState::Busy);
    // The lock lives as long as its handle; closing it lets the next attempt succeed.
    first.handle.close();
    EXPECT_EQ(fs.lockDirectory(resdir).state, LockState::Held);
}

// A volume copied from a CD keeps its read-only mark, which forbids its removal once the new
// volume is in place: the inspector foretells the converter's ending, and shows the path as
// it is written here.
TEST(WindowsFileSystem, AReadOnlyAudioVolumeIsForetoldAsTheCommitMeetsIt) {
    TempDir dir;
    fixtures::writeSampleSet(dir.path());
    const std::string resdir = converterDirectory(dir);
    const std::wstring audio = wideFromUtf8(resdir + std::string(kAudioVolumeName));
    ASSERT_TRUE(::SetFileAttributesW(audio.c_str(), FILE_ATTRIBUTE_READONLY));
    WindowsFileSystem fs;
    // Inspection has to come before the run, which works on the same directory and could change
    // what there is to predict.
    const Inspection inspection = inspectResourceSet(fs, resdir, "", shownPath);
    std::ostringstream out;
    const RunOutcome outcome = runConverter(fs, {resdir}, out);
    EXPECT_EQ(inspection.verdict.exitCode, outcome.exitCode) << out.str();
    // Pins the code itself, as two equal but wrong codes would pass the comparison above.
    EXPECT_EQ(inspection.verdict.exitCode, 3);
    EXPECT_NE(inspection.verdict.advice.find("attrib -r"), std::string::npos) << inspection.verdict.advice;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(formatInspection(inspection, shownPath).rfind("resdir " + resdir + ", audio volume " + resdir + std::string(kAudioVolumeName), 0), 0u);
    ::SetFileAttributesW(audio.c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFileSystem, DirectoryArgumentsTakeTheHostsLongPaths) {
    // 1003 characters pass here, well over the old limit, while the 40003 below exceed the roughly
    // 32767 that Windows allows even for long paths.
    EXPECT_NO_THROW(storeDirectoryArgument("C:\\" + std::string(1000, 'a')));
    EXPECT_THROW(storeDirectoryArgument("C:\\" + std::string(40000, 'a')), Failure);
    TempDir dir;
    WindowsFileSystem fs;
    // Deeper than the old limit of 260 characters.
    std::string deep = converterDirectory(dir);
    // Twelve levels of 31 characters add 372, so the path passes 260 whatever the temporary
    // directory's length, while each single name stays short enough.
    for (int level = 0; level < 12; ++level) deep += std::string(30, static_cast<char>('a' + level)) + "\\";
    ASSERT_TRUE(fs.makeDirectories(deep));
    const File created = fs.createExclusive(deep + std::string(kAudioVolumeName));
    ASSERT_TRUE(created.isOpen());
    EXPECT_TRUE(created.write("x", 1));
    EXPECT_EQ(fs.lookUp(deep + "resource.aud").presence, Presence::Found);
}

}  // namespace
}  // namespace velmoran
