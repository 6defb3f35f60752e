/*
 * Runs the converter, in this process or as a child with its own limits and user, and works out
 * the bytes its output should hold. A child's output comes back through a pipe, which the parent
 * reads to its end before waiting, so a full pipe cannot block the child for good. An interrupted
 * set comes from repeated in-process runs whose crash point moves one operation further each time.
 */
#include "tests/support/run_helpers.h"

#include "tests/support/faulty_file_system.h"

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmoran::fixtures {

// Each round empties the directory and writes the set afresh, since the crash before it may have
// left it half converted. A run that returns without SimulatedCrash means k has passed its last
// operation, and the runtime_error ends the search.
void writeSetKilledInItsCommit(const TempDir& set, void (*write)(const std::string& directory),
                               const std::string& firstMap) {
    for (long k = 1;; ++k) {
        for (const auto& entry : std::filesystem::directory_iterator(set.path())) std::filesystem::remove(entry.path());
        write(set.path());
        const Bytes originalMap = readFile(set.file(firstMap));
        PosixFileSystem posix;
        FaultyFileSystem faulty(posix);
        faulty.crashAt(k);
        try {
            convertInProcess({set.argument()}, &faulty);
            throw std::runtime_error("no operation of the run found a journal beside rewritten maps");
        } catch (const SimulatedCrash&) {
        }
        // A journal alone does not prove that the rewriting has begun; the changed first map does.
        if (std::filesystem::exists(set.file(kJournalName)) && readFile(set.file(firstMap)) != originalMap) return;
    }
}

std::string binaryForAnyUser(const std::string& binary, const TempDir& tools) {
    namespace stdfs = std::filesystem;
    const std::string copy = tools.file(stdfs::path(binary).filename().string());
    // copy_file throws when the name is taken, so a tools directory takes a given binary once.
    stdfs::copy_file(binary, copy);
    const auto anyone = stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec;
    stdfs::permissions(tools.path(), anyone);
    stdfs::permissions(copy, anyone);
    return copy;
}

// A setup step that fails in the child shows as an exit code: 127 for chdir or exec, 126 for the
// user, 125 for a limit, 124 for the processors. The parent closes its own write end before
// reading, or read would never meet the end of the output.
RunResult runBinaryNamed(const std::string& binary, const std::vector<std::string>& arguments,
                         const ProcessOptions& options) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        if (options.standardErrorToo) ::dup2(pipeEnds[1], STDERR_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(127);
        // The group changes first: once setuid has dropped to an ordinary user, setgid would be
        // refused.
        if (options.userId >= 0 && (::setgid(static_cast<gid_t>(options.userId)) != 0 ||
                                    ::setuid(static_cast<uid_t>(options.userId)) != 0)) {
            ::_exit(126);
        }
        const auto limit = [](int resource, long value) {
            const rlimit both{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
            if (value >= 0 && ::setrlimit(resource, &both) != 0) ::_exit(125);
        };
        // An ignored signal stays ignored across exec, so a write past the limit then fails with
        // EFBIG instead of killing the child.
        limit(RLIMIT_FSIZE, options.fileSizeLimit);
        ::signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
        limit(RLIMIT_NOFILE, options.openFileLimit);
        limit(RLIMIT_AS, options.addressSpaceLimit);
        // A pending alarm survives exec and so times the binary itself.
        if (options.timeoutSeconds > 0) ::alarm(options.timeoutSeconds);
        if (options.processors > 0) {
            cpu_set_t usable, kept;
            CPU_ZERO(&kept);
            if (::sched_getaffinity(0, sizeof usable, &usable) != 0) ::_exit(124);
            // Takes the lowest usable processors: with 2, 3 and 5 usable and two wanted, it keeps
            // 2 and 3.
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < static_cast<int>(options.processors); ++cpu) {
                if (CPU_ISSET(cpu, &usable)) {
                    CPU_SET(cpu, &kept);
                    ++taken;
                }
            }
            if (::sched_setaffinity(0, sizeof kept, &kept) != 0) ::_exit(124);
        }
        // VELMORAN_TEST_RUNNER, such as "valgrind -q --error-exitcode=99", runs the binary under a tool.
        std::vector<std::string> words;
        if (const char* runner = std::getenv("VELMORAN_TEST_RUNNER")) {
            std::istringstream split(runner);
            for (std::string word; split >> word;) words.push_back(word);
        }
        words.push_back(binary);
        // argv points into words and copies, so neither may change from here to exec.
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        const std::string program = words.front();
        std::vector<std::string> copies = arguments;
        for (std::string& argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    RunResult result;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    result.peakResidentKib = usage.ru_maxrss;
    // A child killed by a signal leaves exitCode at 0, so signalNumber has to be looked at too.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signalNumber = WTERMSIG(status);
    return result;
}

Bytes expectedDpcmSamples(const Bytes& codes) {
    static const int kChange[16] = {0, 1, 2, 3, 6, 10, 15, 21, -21, -15, -10, -6, -3, -2, -1, 0};
    Bytes samples;
    int accumulator = 0x80;
    for (std::uint8_t code : codes) {
        for (int nibble : {code >> 4, code & 0x0F}) {
            // Adding 256 keeps the sum positive before the modulo. Code 0x12 gives 0x81 and then
            // 0x83, high nibble first.
            accumulator = (accumulator + kChange[nibble] + 256) % 256;
            samples.push_back(static_cast<std::uint8_t>(accumulator));
        }
    }
    return samples;
}

Bytes expectedSoundResource(std::uint8_t flags, const Bytes& samples, bool decode, std::uint64_t position) {
    const Bytes body = decode ? expectedDpcmSamples(samples) : samples;
    const std::uint64_t end = position + 13 + body.size();
    // The pad is the remainder itself: at position 0 with 6 sample bytes, end is 19, so 19 pad
    // bytes follow and the size field holds 25.
    const std::size_t pad = static_cast<std::size_t>(end % 512);
    Bytes out = soundResource(decode ? static_cast<std::uint8_t>(flags & ~1) : flags, body);
    out[9] = static_cast<std::uint8_t>(body.size() + pad);
    out[10] = static_cast<std::uint8_t>((body.size() + pad) >> 8);
    out[11] = static_cast<std::uint8_t>((body.size() + pad) >> 16);
    out[12] = static_cast<std::uint8_t>((body.size() + pad) >> 24);
    out.insert(out.end(), pad, 0x80);
    return out;
}

}  // namespace velmoran::fixtures
