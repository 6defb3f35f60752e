// The recovery of a killed run, fed an arbitrary journal over an in-memory resource set: a
// journal is outside input, so whatever it says, the recovery writes no file a run does not
// write, grows none, and either leaves the set as it was or moves only the set's volumes.
#include <cstdlib>
#include <iterator>
#include <sstream>

#include "common/bytes.h"
#include "common/failure.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "driver/run.h"
#include "fuzz/fuzz_input.h"
#include "tests/support/host_profiles.h"
#include "tests/support/memory_file_system.h"

using namespace velmoran;
using velmoran::fuzzing::Bytes;
using velmoran::fuzzing::require;

namespace {

const std::string kResdir = "/res/";
const char* const kSetFiles[] = {"100.MAP", "7.MAP", "RESOURCE.MAP", "RESOURCE.000",
                                 "RESOURCE.AUD", "VELMORAN.AUD", "VELMORAN.BAK"};
const char* const kVolumes[] = {"RESOURCE.AUD", "VELMORAN.AUD", "VELMORAN.BAK"};
const Bytes kUntouchable = {'k', 'e', 'e', 'p'};


// The audio volume goes back under the spelling the journal records for it.
bool isVolume(const std::string& path) {
    if (path.rfind(kResdir, 0) != 0) return false;
    for (const char* name : kVolumes) {
        if (equalIgnoringAsciiCase(path.substr(kResdir.size()), name)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::InputParts parts(data, size);
    const std::uint8_t flags = parts.flags();
    const std::size_t host = fuzzing::journalHostPlace(flags);
    if (host >= std::size(kHostProfiles)) return 0;
    MemoryFileSystem fs(kHostProfiles[host]);
    Bytes journal = parts.part().value_or(Bytes{});
    // Sealed with a good check value, so that what follows it is reached.
    if ((flags & 1) != 0) sealJournal(journal);
    fs.put(kResdir + std::string(kJournalName), journal);
    for (const char* name : kSetFiles) {
        // An empty part stands for a file that is not there.
        const std::optional<Bytes> content = parts.part();
        if (content && !content->empty()) fs.put(kResdir + name, *content);
    }
    fs.put(kResdir + "NOTES.TXT", kUntouchable);
    fs.put("/victim.txt", kUntouchable);
    const std::map<std::string, Bytes> before = fs.files();

    bool refused = false;
    if ((flags & 8) != 0) {
        std::ostringstream out;
        refused = runConverter(fs, {kResdir}, out).exitCode == 13;
    } else {
        try {
            recoverInterruptedRun(fs, ResourceSetPaths({kResdir, ""}));
        } catch (const Failure& failure) {
            require(failure.code() == ExitCode::CannotRecover);
            refused = true;
        }
    }
    const std::map<std::string, Bytes> after = fs.files();
    if (refused) {
        require(after == before);
        return 0;
    }
    if ((flags & 8) != 0) return 0;
    for (const auto& [path, content] : after) {
        const auto was = before.find(path);
        if (isVolume(path)) {
            // A volume is only ever moved: its content is one the set held under a volume's name.
            bool held = false;
            for (const char* name : kVolumes) {
                const auto old = before.find(kResdir + name);
                held = held || (old != before.end() && old->second == content);
            }
            require(held);
        } else {
            require(was != before.end() && was->second.size() == content.size());
            if (path == "/victim.txt" || path == kResdir + "NOTES.TXT") require(content == kUntouchable);
        }
    }
    require(after.count(kResdir + std::string(kJournalName)) == 0);
    require(after.count("/victim.txt") == 1 && after.count(kResdir + "NOTES.TXT") == 1);
    return 0;
}
