#include <gtest/gtest.h>

#include <filesystem>

#include "host/posix_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// The same tree on the host and in memory: what every path resolves to must agree, since
// the in-memory runs and the fuzz targets stand in for runs on the host.
TEST(CaseBlindNames, TheInMemoryFileSystemResolvesAsTheHostDoes) {
    const std::vector<std::string> tree = {"Game/Sound/RESOURCE.AUD", "Game/Sound/resource.aud", "Game/100.map",
                                           "Game/RESOURCE.000", "Other/x.MAP"};
    TempDir dir;
    MemoryFileSystem memory;
    for (const std::string& name : tree) {
        std::filesystem::create_directories(std::filesystem::path(dir.file(name)).parent_path());
        fixtures::writeFile(dir.file(name), {1});
        memory.put(dir.file(name), {1});
    }
    PosixFileSystem host;
    struct Case {
        const char* path;  // below the temporary directory, in the converter's form
        Presence presence;
        const char* name;  // the spelling found
    };
    const Case cases[] = {
        {"\\Game\\Sound\\RESOURCE.AUD", Presence::Found, "RESOURCE.AUD"},  // exact spelling first
        {"\\Game\\Sound\\resource.aud", Presence::Found, "resource.aud"},
        {"\\game\\SOUND\\Resource.Aud", Presence::Found, "RESOURCE.AUD"},  // the first in byte order
        {"\\GAME\\100.MAP", Presence::Found, "100.map"},
        {"/game/./resource.000", Presence::Found, "RESOURCE.000"},
        {"\\game\\..\\OTHER\\X.map", Presence::Found, "x.MAP"},
        {"\\Game\\Missing\\RESOURCE.AUD", Presence::Missing, ""},
        {"\\Game\\200.MAP", Presence::Missing, ""},
    };
    for (const Case& c : cases) {
        const std::string path = dir.path() + c.path;
        const Lookup onHost = host.lookUp(path);
        const Lookup inMemory = memory.lookUp(path);
        EXPECT_EQ(onHost.presence, c.presence) << c.path;
        EXPECT_EQ(inMemory.presence, c.presence) << c.path;
        if (c.presence != Presence::Found) continue;
        EXPECT_EQ(onHost.name, c.name) << c.path;
        EXPECT_EQ(inMemory.name, c.name) << c.path;
        EXPECT_EQ(host.identityAt(path).has_value(), memory.identityAt(path).has_value()) << c.path;
    }
    const std::optional<std::vector<std::string>> listedOnHost = host.findFiles(dir.path() + "\\GAME\\", ".MAP");
    const std::optional<std::vector<std::string>> listedInMemory = memory.findFiles(dir.path() + "\\GAME\\", ".MAP");
    EXPECT_EQ(listedOnHost, (std::vector<std::string>{"100.map"}));
    EXPECT_EQ(listedInMemory, listedOnHost);
}

}  // namespace
}  // namespace velmoran
