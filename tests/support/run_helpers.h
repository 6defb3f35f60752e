#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "driver/run.h"
#include "host/posix_file_system.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/memory_file_system.h"

namespace velmoran::fixtures {

struct RunResult {
    int exitCode = 0;
    int signalNumber = 0;
    std::string output;
    long peakResidentKib = 0;  // of a child process: the most memory it held at once
};

// Puts the set write writes (the sample set unless given) into fs under /r/.
inline void putSampleSet(MemoryFileSystem& fs, void (*write)(const std::string& directory) = writeSampleSet) {
    TempDir set;
    write(set.path());
    for (const auto& [name, content] : snapshot(set.path())) fs.put("/r/" + name, content);
}

// Runs the converter in this process over the host's file system, or over fs when given, as on
// a machine of so many processors.
inline RunResult convertInProcess(const std::vector<std::string>& arguments, FileSystem* fs = nullptr,
                                  std::size_t processors = kMostWorkers) {
    PosixFileSystem posix;
    std::ostringstream out;
    const RunOutcome outcome = runConverter(fs != nullptr ? *fs : posix, arguments, out, {.processors = processors});
    return {outcome.exitCode, outcome.signalNumber, out.str()};
}

struct ProcessOptions {
    std::string workingDirectory;  // empty: this process's
    long fileSizeLimit = -1;       // RLIMIT_FSIZE of the child, in bytes
    // The child starts with SIGXFSZ ignored, as a tool such as valgrind needs; false shows
    // that the converter ignores it itself.
    bool ignoreFileSizeSignal = true;
    int userId = -1;               // the user the child runs as (its group too), where one is given
    long openFileLimit = -1;       // RLIMIT_NOFILE of the child
    long addressSpaceLimit = -1;   // RLIMIT_AS of the child, in bytes
    unsigned timeoutSeconds = 0;   // the child is killed by SIGALRM after this long, where given
    bool standardErrorToo = false;  // the output holds what the child writes on standard error too
    unsigned processors = 0;        // where given, the child may use only this many of this process's processors
};

// Runs a binary of the project as a child process.
RunResult runBinaryNamed(const std::string& binary, const std::vector<std::string>& arguments,
                         const ProcessOptions& options);

// Sanitizers reserve far more address space than any limit a test sets, and their
// runtimes cannot work with a handful of file descriptors.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The user the tests run a binary as where the rights of another user matter.
inline constexpr int kNobody = 65534;

// A copy of a binary of the project in tools that any user may run, since another user may
// not reach the build tree; its path.
std::string binaryForAnyUser(const std::string& binary, const TempDir& tools);

// Runs the converter binary as a child process.
inline RunResult runBinary(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    return runBinaryNamed(VELMORAN_BINARY, arguments, options);
}

// Writes a set into a new directory as a run killed in its commit leaves it: its journal in
// place and its first map already rewritten.
void writeSetKilledInItsCommit(const TempDir& set, void (*write)(const std::string& directory),
                               const std::string& firstMap);
inline void writeSampleSetKilledInItsCommit(const TempDir& set) { writeSetKilledInItsCommit(set, writeSampleSet, "100.MAP"); }

// The usage text of a command-line error.
inline const std::string kUsageText =
    "Invalid command-line syntax.\n"
    "VELMORAN [resdir [auddir]] [-8].\n"
    "  resdir = directory for RESOURCE.000, RESOURCE.MAP, *.MAP and\n"
    "           temp file VELMORAN.AUD; default is current directory.\n"
    "  auddir = directory for RESOURCE.AUD; default is resdir directory.\n"
    "  -8     = convert 16-bit samples to 8-bit samples after decompressing.\n";

// Reference forms written from the file formats, independent of the converter's code.
Bytes expectedDpcmSamples(const Bytes& codes);
// A converted sound resource as it stands at position in the new volume.
Bytes expectedSoundResource(std::uint8_t flags, const Bytes& samples, bool decode, std::uint64_t position);

}  // namespace velmoran::fixtures
