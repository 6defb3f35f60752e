#include <gtest/gtest.h>

#include <numeric>

#include "host/host_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using fixtures::Bytes;

// Reads and writes told where they go, on the host's own file system and on the twin that
// stands for every host in the other tests: a read from the end on gives nothing rather
// than fail, a write past the end grows the file, and a seek is what places a plain read.
void checkPositionalCalls(FileSystem& fs, const std::string& path) {
    Bytes content(100);
    std::iota(content.begin(), content.end(), std::uint8_t{0});
    {
        const File file = fs.createExclusive(path);
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(file.write(content.data(), content.size()));
        const std::uint8_t patch[] = {0xA1, 0xA2, 0xA3, 0xA4};
        ASSERT_TRUE(file.writeAt(10, patch, sizeof patch));
        ASSERT_TRUE(file.writeAt(120, patch, sizeof patch));
        std::copy(std::begin(patch), std::end(patch), content.begin() + 10);
        content.resize(120, 0);
        content.insert(content.end(), std::begin(patch), std::end(patch));
    }
    const File file = fs.openReadOnly(path);
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.size(), content.size());
    const std::uint8_t none[1] = {};
    EXPECT_FALSE(file.writeAt(0, none, 1)) << "a file opened to read is not written";

    struct Case {
        std::uint64_t offset;
        std::size_t asked;
        std::size_t got;
    };
    for (const Case c : {Case{8, 8, 8}, Case{0, 124, 124}, Case{118, 10, 6}, Case{124, 10, 0}, Case{1000, 10, 0}}) {
        Bytes bytes(c.asked, 0xEE);
        ASSERT_EQ(file.readAt(c.offset, bytes.data(), c.asked), c.got) << "at " << c.offset;
        const auto from = content.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, content.size()));
        EXPECT_TRUE(std::equal(from, from + static_cast<std::ptrdiff_t>(c.got), bytes.begin())) << "at " << c.offset;
    }
    Bytes start(4);
    ASSERT_TRUE(file.seek(0, SeekOrigin::Start));
    ASSERT_EQ(file.read(start.data(), start.size()), 4u);
    EXPECT_EQ(start, Bytes(content.begin(), content.begin() + 4));
}

TEST(PositionalCalls, GoWhereTheyAreToldOnTheHostAndTheTwin) {
    {
        SCOPED_TRACE("the host's file system");
        fixtures::TempDir dir;
        HostFileSystem host;
        checkPositionalCalls(host, dir.file("FILE"));
    }
    {
        SCOPED_TRACE("the in-memory twin");
        MemoryFileSystem memory;
        memory.put("/r/KEEP", {});
        checkPositionalCalls(memory, "/r/FILE");
    }
}

}  // namespace
}  // namespace velmoran
