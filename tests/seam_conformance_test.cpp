#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#ifdef _WIN32
#include "host/windows_file_system.h"
#else
#include <sys/stat.h>
#endif

#include "host/host_file_system.h"
#include "tests/support/faulty_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/host_profiles.h"
#include "tests/support/memory_file_system.h"

namespace velmoran {
namespace {

using fixtures::Bytes;

// What a file system under the seam offers, as its calls must then tell.
struct Offers {
    bool caseInsensitive = false;  // another spelling of a name is that name
    bool hardLinks = true;
    bool noReplaceRename = true;
    bool reservesSpace = true;
    bool specialFiles = false;  // the test can make symbolic links and FIFOs there
    // A write may land before the end of the last one through its handle.
    bool writesBehind = true;
    // A file keeps its identity once no handle holds it.
    bool identitiesLast = true;
    // Every file is told as one owner's, not the user's who made it.
    bool oneOwnerForAll = false;
    // A failed call's reason is told in the host's words.
    bool tellsReasons = false;
};

// A directory of some file system under the seam, and how the test puts entries into it from
// outside the seam.
class Place {
public:
    virtual ~Place() = default;
    virtual FileSystem& fs() = 0;
    virtual void putFile(const std::string& name, const Bytes& content) = 0;
    virtual void putDirectory(const std::string& name) = 0;
    virtual void putSymbolicLink(const std::string&, const std::string&) {}
    virtual void putFifo(const std::string&) {}

    std::string path(const std::string& name) const { return directory + name; }

    std::string directory;  // in the converter's form, ending in a separator
    Offers offers;
};

// The host's own file system, in a fresh directory.
class HostPlace final : public Place {
public:
    HostPlace() {
#ifdef _WIN32
        directory = utf8FromWide(std::filesystem::absolute(std::filesystem::path(dir_.path())).wstring()) + "\\";
        // Windows matches names without regard to case; the host uses no hard links (its
        // no-replace move suffices) and sets no room aside.
        offers = {.caseInsensitive = true, .hardLinks = false, .reservesSpace = false, .tellsReasons = true};
#else
        directory = dir_.path() + "/";
        offers = {.specialFiles = true, .tellsReasons = true};
#endif
    }
    FileSystem& fs() override { return fs_; }
    void putFile(const std::string& name, const Bytes& content) override { fixtures::writeFile(dir_.file(name), content); }
    void putDirectory(const std::string& name) override { std::filesystem::create_directory(dir_.file(name)); }
#ifndef _WIN32
    void putSymbolicLink(const std::string& name, const std::string& target) override {
        std::filesystem::create_symlink(dir_.file(target), dir_.file(name));
    }
    void putFifo(const std::string& name) override { ASSERT_EQ(::mkfifo(dir_.file(name).c_str(), 0600), 0); }
#endif

private:
    fixtures::TempDir dir_;
    HostFileSystem fs_;
};

// The in-memory twin, playing one host.
class MemoryPlace final : public Place {
public:
    explicit MemoryPlace(const HostProfile& profile) : fs_(profile) {
        directory = "/r/";
        offers = {.caseInsensitive = profile.caseInsensitive,
                  .hardLinks = profile.hardLinks,
                  .noReplaceRename = profile.noReplaceRename,
                  .reservesSpace = profile.reservesSpace,
                  .writesBehind = !profile.writeBehindRefused,
                  .identitiesLast = !profile.identityForgottenWhenClosed,
                  .oneOwnerForAll = profile.oneOwnerForAll};
        fs_.makeDirectories(directory);
    }
    FileSystem& fs() override { return fs_; }
    void putFile(const std::string& name, const Bytes& content) override { fs_.put(path(name), content); }
    void putDirectory(const std::string& name) override { fs_.makeDirectories(path(name) + "/"); }

private:
    MemoryFileSystem fs_;
};

// The fault twin with no fault set, over the in-memory twin: every call reaches the twin.
class FaultlessPlace final : public Place {
public:
    FaultlessPlace() : inner_(kHostProfiles[0]), fs_(inner_.fs()) {
        directory = inner_.directory;
        offers = inner_.offers;
    }
    FileSystem& fs() override { return fs_; }
    void putFile(const std::string& name, const Bytes& content) override { inner_.putFile(name, content); }
    void putDirectory(const std::string& name) override { inner_.putDirectory(name); }

private:
    MemoryPlace inner_;
    FaultyFileSystem fs_;
};

struct Host {
    std::string name;
    std::function<std::unique_ptr<Place>()> make;
};

void PrintTo(const Host& host, std::ostream* out) { *out << host.name; }

std::vector<Host> hosts() {
    std::vector<Host> all = {{"host", [] { return std::make_unique<HostPlace>(); }}};
    for (const HostProfile& profile : kHostProfiles) {
        all.push_back({std::string("memory_") + profile.name, [profile] { return std::make_unique<MemoryPlace>(profile); }});
    }
    all.push_back({"faultless_memory", [] { return std::make_unique<FaultlessPlace>(); }});
    return all;
}

Bytes contentAt(FileSystem& fs, const std::string& path) {
    const File file = fs.openReadOnly(path);
    const std::optional<std::uint64_t> size = file.size();
    if (!size) return {0xEE};
    Bytes bytes(static_cast<std::size_t>(*size));
    if (file.readAt(0, bytes.data(), bytes.size()) != bytes.size()) return {0xEE};
    return bytes;
}

class Seam : public ::testing::TestWithParam<Host> {
protected:
    void SetUp() override { place = GetParam().make(); }
    FileSystem& fs() { return place->fs(); }
    std::string at(const std::string& name) const { return place->path(name); }
    std::unique_ptr<Place> place;
};

// Only visible regular files whose names end in the suffix, in any case, in the byte order of
// their names; a directory that is not there is a failure, not an empty listing.
TEST_P(Seam, ListsVisibleRegularFilesInByteOrder) {
    for (const char* name : {"b.map", "A.MAP", "10.map", ".hidden.map", "notes.txt"}) place->putFile(name, {1});
    place->putDirectory("sub.map");
    EXPECT_EQ(fs().findFiles(place->directory, ".MAP"), (std::vector<std::string>{"10.map", "A.MAP", "b.map"}));
    EXPECT_FALSE(fs().findFiles(at("missing/"), ".map").has_value());
}

// A name is found in any case, under the spelling it has; what is not there is missing.
TEST_P(Seam, TellsWhatIsThereByAnySpelling) {
    place->putFile("A.MAP", {1});
    place->putFile("b.map", {2});
    const Lookup found = fs().lookUp(at("a.map"));
    EXPECT_EQ(found.presence, Presence::Found);
    EXPECT_EQ(found.name, "A.MAP");
    EXPECT_FALSE(found.symbolicLink);
    EXPECT_EQ(fs().lookUp(at("none.map")).presence, Presence::Missing);
    EXPECT_EQ(fs().lookUp(at("missing/none.map")).presence, Presence::Missing);
    {
        // Held open, a file keeps its identity on every host.
        const File held = fs().openReadOnly(at("A.MAP"));
        ASSERT_TRUE(fs().identityAt(at("a.map")).has_value());
        EXPECT_EQ(fs().identityAt(at("a.map")), held.identity());
        EXPECT_EQ(fs().identityAt(at("a.map")), fs().identityAt(at("A.MAP")));
        EXPECT_NE(fs().identityAt(at("a.map")), fs().identityAt(at("b.map")));
    }
    if (place->offers.identitiesLast) {
        EXPECT_EQ(fs().identityAt(at("a.map")), fs().identityAt(at("A.MAP")));
    }
    EXPECT_EQ(contentAt(fs(), at("B.MAP")), (Bytes{2}));
}

// What the host tells of a file: how many names lead to it, and whose it is: the user's who
// made it, or, where the file system keeps no owners, one owner's for all.
TEST_P(Seam, TellsAFilesNamesAndOwner) {
    const File made = fs().createExclusive(at("MADE"));
    place->putFile("PUT", {1});
    const std::optional<FileFacts> facts = made.facts();
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->names, 1u);
    EXPECT_EQ(facts->ownedByUser, !place->offers.oneOwnerForAll);
    EXPECT_EQ(fs().openReadOnly(at("PUT")).facts()->owner, facts->owner);
    if (place->offers.hardLinks) {
        ASSERT_EQ(fs().link(at("MADE"), at("LINKED")), RenameResult::Done);
        EXPECT_EQ(made.facts()->names, 2u);
    }
}

// A creation takes exactly the spelling given and never reuses a name; on a host that tells
// names apart by case, another spelling is another name.
TEST_P(Seam, CreatesOnlyWhatIsNotThere) {
    place->putFile("A.MAP", {1});
    EXPECT_FALSE(fs().createExclusive(at("A.MAP")).isOpen());
    EXPECT_EQ(fs().createExclusive(at("a.map")).isOpen(), !place->offers.caseInsensitive);
    EXPECT_TRUE(fs().createExclusive(at("New.Map")).isOpen());
    EXPECT_EQ(fs().lookUp(at("NEW.MAP")).name, "New.Map");
    EXPECT_EQ(contentAt(fs(), at("A.MAP")), (Bytes{1}));
}

// Reads and writes told where they go: a read from the end on gives nothing rather than
// fail, a write past the end grows the file, a file opened to read is not written, and a seek
// is what places a plain read.
TEST_P(Seam, ReadsAndWritesWhereTheyAreTold) {
    Bytes content(100);
    std::iota(content.begin(), content.end(), std::uint8_t{0});
    {
        const File file = fs().createExclusive(at("FILE"));
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(file.write(content.data(), content.size()));
        const std::uint8_t patch[] = {0xA1, 0xA2, 0xA3, 0xA4};
        ASSERT_TRUE(file.writeAt(120, patch, sizeof patch));
        if (place->offers.writesBehind) {
            ASSERT_TRUE(file.writeAt(10, patch, sizeof patch));
        } else {
            // Refused behind where the handle's writes have come; another handle takes it.
            EXPECT_FALSE(file.writeAt(10, patch, sizeof patch));
            ASSERT_TRUE(fs().openReadWrite(at("FILE")).writeAt(10, patch, sizeof patch));
        }
        std::copy(std::begin(patch), std::end(patch), content.begin() + 10);
        content.resize(120, 0);
        content.insert(content.end(), std::begin(patch), std::end(patch));
    }
    const File file = fs().openReadOnly(at("FILE"));
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.size(), content.size());
    const std::uint8_t none[1] = {};
    EXPECT_FALSE(file.writeAt(0, none, 1));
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

// Each rename primitive does what it promises or says the file system does not offer it; a
// plain rename is offered everywhere and replaces.
TEST_P(Seam, RenamesAsOfferedOrSayNotOffered) {
    const Offers& offers = place->offers;
    place->putFile("FROM", {1});
    place->putFile("TAKEN", {2});
    EXPECT_EQ(fs().renameNoReplace(at("FROM"), at("TAKEN")),
              offers.noReplaceRename ? RenameResult::Failed : RenameResult::NotOffered);
    EXPECT_EQ(contentAt(fs(), at("TAKEN")), (Bytes{2}));
    EXPECT_EQ(fs().renameNoReplace(at("FROM"), at("MOVED")),
              offers.noReplaceRename ? RenameResult::Done : RenameResult::NotOffered);
    const std::string moved = offers.noReplaceRename ? "MOVED" : "FROM";
    EXPECT_EQ(contentAt(fs(), at(moved)), (Bytes{1}));

    EXPECT_EQ(fs().link(at(moved), at("TAKEN")), offers.hardLinks ? RenameResult::Failed : RenameResult::NotOffered);
    EXPECT_EQ(fs().link(at(moved), at("SECOND")), offers.hardLinks ? RenameResult::Done : RenameResult::NotOffered);
    if (offers.hardLinks) {
        EXPECT_EQ(fs().identityAt(at("SECOND")), fs().identityAt(at(moved)));
    }

    EXPECT_TRUE(fs().renameReplacing(at(moved), at("TAKEN")));
    EXPECT_EQ(contentAt(fs(), at("TAKEN")), (Bytes{1}));
    EXPECT_EQ(fs().lookUp(at(moved)).presence, Presence::Missing);
}

// Only regular files open: a directory, a link and a FIFO do not, and a FIFO's open does not
// wait for a writer.
TEST_P(Seam, OpensOnlyRegularFiles) {
    place->putDirectory("DIR");
    EXPECT_FALSE(fs().openReadOnly(at("DIR")).isOpen());
    EXPECT_FALSE(fs().openReadWrite(at("DIR")).isOpen());
    if (!place->offers.specialFiles) return;
    place->putFile("TARGET", {1});
    place->putSymbolicLink("LINK", "TARGET");
    place->putFifo("PIPE");
    EXPECT_TRUE(fs().lookUp(at("LINK")).symbolicLink);
    EXPECT_FALSE(fs().createExclusive(at("LINK")).isOpen());
    EXPECT_FALSE(fs().openReadOnly(at("PIPE")).isOpen());
    EXPECT_FALSE(fs().openReadWrite(at("PIPE")).isOpen());
    // A link is listed as the file it leads to.
    EXPECT_EQ(fs().findFiles(place->directory, ""), (std::vector<std::string>{"LINK", "TARGET"}));
}

// A file's room is set aside, reading as zeros, only where the host offers it; a file is cut
// to its size everywhere.
TEST_P(Seam, SetsRoomAsideWhereOfferedAndCutsToSize) {
    const File file = fs().createExclusive(at("FILE"));
    ASSERT_TRUE(file.isOpen());
    const std::uint8_t byte = 7;
    ASSERT_TRUE(file.writeAt(0, &byte, 1));
    EXPECT_EQ(file.reserveSpace(4096), place->offers.reservesSpace);
    if (place->offers.reservesSpace) {
        EXPECT_EQ(file.size(), 4096u);
        Bytes tail(10, 0xEE);
        EXPECT_EQ(file.readAt(4086, tail.data(), tail.size()), tail.size());
        EXPECT_EQ(tail, Bytes(10, 0));
    }
    EXPECT_TRUE(file.setSize(1));
    EXPECT_EQ(file.size(), 1u);
    EXPECT_EQ(contentAt(fs(), at("FILE")), (Bytes{7}));
}

// Syncs of a file, of files together, of a path and of a directory succeed on what is there and
// fail on what is not; the hints change no byte.
TEST_P(Seam, SyncsWhatIsThereAndHintsChangeNothing) {
    const Bytes content = {1, 2, 3, 4, 5};
    const File file = fs().createExclusive(at("FILE"));
    const File other = fs().createExclusive(at("OTHER"));
    ASSERT_TRUE(file.write(content.data(), content.size()));
    file.startWriteback(0, content.size());
    file.releaseCache();
    file.releaseCache(1, 2);
    EXPECT_TRUE(file.sync());
    EXPECT_TRUE(fs().syncFiles({file.handle(), other.handle()}));
    EXPECT_TRUE(fs().syncFiles({}));
    // Many files at once, which a host may sync as one.
    std::vector<File> many;
    std::vector<int> handles;
    for (int i = 0; i < 40; ++i) {
        many.push_back(fs().createExclusive(at("MANY" + std::to_string(i))));
        ASSERT_TRUE(many.back().write(content.data(), content.size()));
        handles.push_back(many.back().handle());
    }
    EXPECT_TRUE(fs().syncFiles(handles));
    EXPECT_TRUE(fs().syncFileAt(at("FILE")));
    EXPECT_FALSE(fs().syncFileAt(at("MISSING")));
    EXPECT_TRUE(fs().syncDirectory(place->directory));
    EXPECT_FALSE(fs().syncDirectory(at("NO-SUCH-DIRECTORY") + "/"));
    EXPECT_EQ(contentAt(fs(), at("FILE")), content);
    EXPECT_FALSE(File().sync());
}

// A file is one identity for all its handles and paths, another file another; where identities
// last, a file reopened is the same file. A removed name is gone, and removing it again fails.
TEST_P(Seam, TellsIdentitiesAndRemoves) {
    place->putFile("ONE", {1});
    place->putFile("TWO", {2});
    const File one = fs().openReadOnly(at("ONE"));
    const std::optional<FileId> identity = one.identity();
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(fs().openReadWrite(at("ONE")).identity(), identity);
    EXPECT_EQ(fs().identityAt(at("ONE")), identity);
    EXPECT_NE(fs().identityAt(at("TWO")), identity);
    EXPECT_FALSE(fs().identityAt(at("MISSING")).has_value());
    const std::optional<FileId> two = fs().identityAt(at("TWO"));
    if (place->offers.identitiesLast) {
        EXPECT_EQ(fs().openReadOnly(at("TWO")).identity(), two);
    }
    EXPECT_TRUE(fs().remove(at("TWO")));
    EXPECT_EQ(fs().lookUp(at("TWO")).presence, Presence::Missing);
    EXPECT_FALSE(fs().remove(at("TWO")));
    EXPECT_FALSE(fs().openReadOnly(at("TWO")).isOpen());
}

// Where a removed name goes at once while a handle holds its file, the handle keeps the file.
TEST_P(Seam, RemovesTheNameOfAnOpenFileAtOnceWhereItSaysSo) {
    place->putFile("HELD", {1, 2, 3});
    const File held = fs().openReadOnly(at("HELD"));
    if (!fs().removesNameWhileOpen()) return;
    ASSERT_TRUE(fs().remove(at("HELD")));
    EXPECT_EQ(fs().lookUp(at("HELD")).presence, Presence::Missing);
    EXPECT_TRUE(fs().createExclusive(at("HELD")).isOpen());
    Bytes bytes(3);
    EXPECT_EQ(held.readAt(0, bytes.data(), bytes.size()), 3u);
    EXPECT_EQ(bytes, (Bytes{1, 2, 3}));
}

// A directory is held by one holder at a time, and free again once its holder lets go.
TEST_P(Seam, LocksADirectoryForOneHolder) {
    DirectoryLock first = fs().lockDirectory(place->directory);
    ASSERT_EQ(first.state, LockState::Held);
    EXPECT_EQ(fs().lockDirectory(place->directory).state, LockState::Busy);
    first.handle.close();
    EXPECT_EQ(fs().lockDirectory(place->directory).state, LockState::Held);
}

// What stops a write, whether a file may go, the room left, and why a call failed.
TEST_P(Seam, TellsWhatMayBeDoneTheRoomAndWhyACallFailed) {
    place->putFile("FILE", {1});
    EXPECT_EQ(fs().writeBlockAt(at("FILE")), WriteBlock::None);
    EXPECT_EQ(fs().writeBlockAt(place->directory), WriteBlock::None);
    EXPECT_EQ(fs().writeBlockAt(at("MISSING")), WriteBlock::Missing);
    EXPECT_TRUE(fs().mayRemove(at("FILE")));
    const std::optional<DiskRoom> room = fs().room(place->directory);
    if (room) {
        EXPECT_GT(room->bytes, 0u);
    }
    EXPECT_FALSE(fs().openReadOnly(at("MISSING")).isOpen());
    const std::string reason = fs().failureReason();
    if (place->offers.tellsReasons) {
        EXPECT_FALSE(reason.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryHost, Seam, ::testing::ValuesIn(hosts()),
                         [](const ::testing::TestParamInfo<Host>& info) { return info.param.name; });

}  // namespace
}  // namespace velmoran
