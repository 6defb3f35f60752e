#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>

#include "tests/support/fixture_builder.h"
#include "tests/support/run_helpers.h"
#include "tests/support/faulty_file_system.h"

namespace velmoran {
namespace {

using namespace fixtures;
namespace stdfs = std::filesystem;

// The sample set with its audio volume in resdir, or in a separate auddir; converted with the
// processors the tests may use, or with one (in order, the room set aside ahead).
struct Layout {
    const char* what;
    bool separateAudio;
    bool oneProcessor = false;
};

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.what; }

class Sweep : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        prepare(reference);
        originalResdir = snapshot(reference.resdir.path());
        originalAuddir = snapshot(reference.auddir.path());
        ASSERT_EQ(convertInProcess(reference.arguments(), nullptr, processors()).exitCode, 0);
        convertedResdir = snapshot(reference.resdir.path());
        convertedAuddir = snapshot(reference.auddir.path());
    }

    struct Set {
        TempDir resdir;
        TempDir auddir;
        bool separate = false;
        std::vector<std::string> arguments() const {
            if (separate) return {resdir.argument(), auddir.argument()};
            return {resdir.argument()};
        }
    };

    void prepare(Set& set) const {
        set.separate = GetParam().separateAudio;
        writeSampleSet(set.resdir.path());
        if (set.separate) stdfs::rename(set.resdir.file(kAudioVolumeName), set.auddir.file(kAudioVolumeName));
    }

    bool unchanged(const Set& set) const {
        return snapshot(set.resdir.path()) == originalResdir && snapshot(set.auddir.path()) == originalAuddir;
    }
    bool converted(const Set& set) const {
        return snapshot(set.resdir.path()) == convertedResdir && snapshot(set.auddir.path()) == convertedAuddir;
    }

    // The processors the sweep's runs are told they may use.
    std::size_t processors() const { return GetParam().oneProcessor ? 1 : kMostWorkers; }
    Set reference;
    std::map<std::string, Bytes> originalResdir, originalAuddir, convertedResdir, convertedAuddir;
};

// Every operation of a run fails in turn: the run must end with the failure's code and
// every file as it was, or, where the failure is harmless to the result, succeed with the
// converted files. Where the disk goes bad for good, the undo itself may be cut short: it
// then leaves its journal, and the next run on a sound disk finishes the job.
TEST_P(Sweep, EachFailingOperationLeavesTheFilesAsTheyWere) {
    const std::set<int> anyCode = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15};
    struct Kind {
        Operation operation;
        bool fromThenOn;  // that operation and every later one of its kind fail
        std::set<int> codes;
    };
    const Kind kinds[] = {
        {Operation::Write, false, {2}},
        {Operation::Write, true, {2}},
        {Operation::Sync, false, {0, 2, 13}},
        {Operation::Remove, false, {0, 3, 12, 13}},
        {Operation::Rename, false, {2, 3, 4}},
        // A failed read ahead of what the run needs is read again for just the bytes it needs.
        {Operation::Read, false, {0, 5, 6, 7}},
        // Nothing written is believed once reads fail for good: the run ends saying so.
        {Operation::Read, true, {5, 6, 7, 15}},
        // A failed seek while the maps are read for where the resources begin costs only
        // reads: the passes read those maps again.
        {Operation::Seek, false, {0, 2, 5, 7}},
        {Operation::Open, false, anyCode},
        {Operation::Query, false, anyCode},
    };
    for (const auto& [kind, fromThenOn, codes] : kinds) {
        long reached = 0;
        for (long k = 1;; ++k) {
            Set set;
            prepare(set);
            PosixFileSystem posix;
            FaultyFileSystem faulty(posix);
            if (fromThenOn) {
                faulty.failFrom(kind, k);
            } else {
                faulty.failAt(kind, k);
            }
            const RunResult result = convertInProcess(set.arguments(), &faulty, processors());
            const std::string what = "operation " + std::to_string(static_cast<int>(kind)) + " #" + std::to_string(k);
            if (!faulty.injected()) {
                EXPECT_EQ(result.exitCode, 0);
                break;
            }
            reached = k;
            EXPECT_TRUE(codes.count(result.exitCode)) << what << " gave " << result.exitCode;
            const bool journalLeft = stdfs::exists(set.resdir.file(kJournalName));
            if (result.exitCode == 0) {
                // Only what follows the new volume's taking its place may fail harmlessly:
                // a journal left behind is removed by the next run, which sees that the
                // work is done.
                if (journalLeft) {
                    EXPECT_EQ(convertInProcess(set.arguments(), nullptr, processors()).exitCode, 0);
                }
                EXPECT_TRUE(converted(set)) << what;
            } else if (result.exitCode == 13) {
                // The new volume is in place, but its journal may outlive the run: the run says
                // so, and the next run finishes the job.
                EXPECT_TRUE(journalLeft) << what;
                EXPECT_EQ(result.output, formatMessage(ExitCode::CannotRecover, {}, 0, Wording::ConvertedJournalLeft))
                    << what;
                const RunResult next = convertInProcess(set.arguments(), nullptr, processors());
                EXPECT_EQ(next.exitCode, 0) << what << ": " << next.output;
                EXPECT_TRUE(converted(set)) << what;
            } else if (journalLeft && fromThenOn) {
                const RunResult next = convertInProcess(set.arguments(), nullptr, processors());
                EXPECT_EQ(next.exitCode, 0) << what << ": " << next.output;
                EXPECT_TRUE(converted(set)) << what;
            } else {
                EXPECT_FALSE(journalLeft) << what;
                EXPECT_TRUE(unchanged(set)) << what << ": " << result.output;
            }
        }
        EXPECT_GT(reached, 0) << "operation " << static_cast<int>(kind) << " never happened";
    }
}

// The run is stopped dead before each of its operations in turn, as a killed process
// would be: what is left is the new set, or a set that the next run turns into the same
// files as an uninterrupted run leaves. That holds too when the user then tidies up the
// temporary volume the killed run left, or something else takes its name, or copies the
// whole set elsewhere (where every file has another identity) and runs there.
TEST_P(Sweep, ARunKilledAtAnyOperationIsCompletedByTheNextRun) {
    enum class Tidying { None, TemporaryRemoved, TemporaryReplaced, CopiedElsewhere };
    long total = 0;
    for (const Tidying tidying :
         {Tidying::None, Tidying::TemporaryRemoved, Tidying::TemporaryReplaced, Tidying::CopiedElsewhere}) {
        for (long k = 1;; ++k) {
            Set set;
            prepare(set);
            PosixFileSystem posix;
            FaultyFileSystem faulty(posix);
            faulty.crashAt(k);
            bool crashed = false;
            try {
                convertInProcess(set.arguments(), &faulty, processors());
            } catch (const SimulatedCrash&) {
                crashed = true;
            }
            if (!crashed) {
                total = faulty.total();
                break;
            }
            // Killed once the work was done: the new set is there and nothing is left to finish.
            if (converted(set)) continue;
            const std::string temporary = set.resdir.file(kTemporaryVolumeName);
            if (tidying != Tidying::None && stdfs::exists(temporary)) {
                stdfs::remove(temporary);
                if (tidying == Tidying::TemporaryReplaced) writeFile(temporary, {1, 2, 3});
            }
            Set copy;
            copy.separate = set.separate;
            const bool copied = tidying == Tidying::CopiedElsewhere;
            if (copied) {
                const auto options = stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing;
                stdfs::copy(set.resdir.path(), copy.resdir.path(), options);
                stdfs::copy(set.auddir.path(), copy.auddir.path(), options);
            }
            const Set& next = copied ? copy : set;
            const RunResult result = convertInProcess(next.arguments(), nullptr, processors());
            const std::string what = "killed before operation " + std::to_string(k) + ", tidying " +
                                     std::to_string(static_cast<int>(tidying));
            EXPECT_EQ(result.exitCode, 0) << what << ": " << result.output;
            EXPECT_TRUE(converted(next)) << what;
        }
    }
    EXPECT_GT(total, 30);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Sweep,
                         ::testing::Values(Layout{"one directory", false}, Layout{"separate audio directory", true},
                                           Layout{"one directory, one processor", false, true}),
                         [](const auto& info) {
                             if (info.param.oneProcessor) return "OneDirectoryOneProcessor";
                             return info.param.separateAudio ? "SeparateAudio" : "OneDirectory";
                         });

}  // namespace
}  // namespace velmoran
