/*
 * Reads the command line, then does one of three jobs: compares the set with a kept copy, extracts
 * its resources, or inspects it and prints the text or JSON report. Parsing finishes before any of
 * the set is opened, and fills the directories and options that the chosen job is handed.
 * Comparing is tested first and extracting second, so --compare wins where both are given, and
 * --json matters only to the inspection. A command-line error ends with 2, an unfavourable result
 * or a lack of memory with 1.
 */
#include <algorithm>
#include <iostream>
#include <new>
#include <optional>
#include <string>

#include "common/failure.h"
#include "common/version.h"
#include "files/resource_set.h"
#include "host/host_file_system.h"
#include "host/host_process.h"
#include "host/processors.h"
#include "commit/resource_set_paths.h"
#include "inspect/compare.h"
#include "inspect/extract.h"
#include "inspect/inspect.h"

namespace {

constexpr const char* kUsage =
    "usage: velmoran-inspect [resdir [auddir]] [-8] [--json]\n"
    "       velmoran-inspect --extract DIR [--rate HZ] [-8] [resdir [auddir]]\n"
    "       velmoran-inspect --compare KEPT [-8] [resdir [auddir]]\n"
    "       velmoran-inspect -h | --help | -V | --version\n"
    "  Lists the audio maps of a resource set and what each entry points at, opening nothing for writing,\n"
    "  and tells how the converter would end on it (with -8, as velmoran -8 would).\n"
    "  --extract writes every resource an entry points at as a WAVE file in DIR, for listening.\n"
    "  --compare checks a converted set, entry by entry, against KEPT, the copy kept before the run.\n";

// Ready-made text, so that the handlers for std::bad_alloc need not build a string when memory has
// just run out.
constexpr const char* kNotEnoughMemory =
    "velmoran-inspect: not enough memory to read the set, so how the converter would end cannot be told.\n";

}  // namespace

// A command-line error: the argument at fault named in one line, then the usage.
int refuse(const std::string& why) {
    // Goes to the error stream, so that a script reading standard output does not take the usage
    // for a report.
    std::cerr << "velmoran-inspect: " << why << "\n" << kUsage;
    return 2;
}

int main(int argc, char** argv) {
    velmoran::DirectoryArguments directories;
    bool json = false;
    bool extract = false;
    // Kept apart from the option in extraction because the comparison tells "-8 given" from
    // "nothing said", not true from false.
    bool eightBitGiven = false;
    std::optional<std::string> kept;
    velmoran::ExtractOptions extraction;
    try {
        const std::vector<std::string> arguments = velmoran::programArguments(argc, argv);
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            const std::string& argument = arguments[i];
            if (argument == "--json") {
                json = true;
            } else if (argument == "--compare") {
                // Checked before ++i, which would otherwise step past the last argument.
                if (i + 1 == arguments.size()) return refuse(argument + " needs a value after it");
                kept = arguments[++i];
            } else if (argument == "--extract" || argument == "--rate") {
                if (i + 1 == arguments.size()) return refuse(argument + " needs a value after it");
                // The value is taken as it stands, even with a leading dash: "--extract --json"
                // names a directory "--json" and asks for no JSON.
                const std::string& value = arguments[++i];
                if (argument == "--extract") {
                    extract = true;
                    extraction.directory = value;
                } else if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) {
                    return refuse("--rate takes a rate in Hz, a whole number, not '" + value + "'");
                } else {
                    // Nine digits at most give 999999999, which fits 32 bits, so neither
                    // std::stoul nor the cast can overflow. The digits-only test also keeps out
                    // signs and spaces, which std::stoul would accept. A 0 passes and stands for
                    // kDefaultRate.
                    extraction.rate = static_cast<std::uint32_t>(std::stoul(value));
                }
            } else if (velmoran::isEightBitOption(argument)) {
                extraction.eightBit = true;
                eightBitGiven = true;
            } else if (argument == "--help" || argument == "-h") {
                // Answers at once: a wrong argument before it has already been refused, one after
                // it is not looked at.
                std::cout << kUsage;
                return 0;
            } else if (argument == "--version" || argument == "-V") {
                std::cout << "velmoran-inspect " << velmoran::kVersion << '\n';
                return 0;
            } else if (!argument.empty() && argument.front() == '-') {
                // Must come after every known option. A lone "-" ends here too, while an empty
                // argument goes on to be taken as a directory.
                return refuse("unknown option '" + argument + "'");
            } else {
                try {
                    directories.take(argument);
                } catch (const velmoran::Failure&) {
                    return refuse("'" + argument + "' cannot name a directory on this host");
                }
            }
        }
    } catch (const std::bad_alloc&) {
        std::cerr << kNotEnoughMemory;
        return 1;
    }
    velmoran::HostFileSystem fs;
    const std::string& resdir = directories.directories().resdir;
    const std::string& auddir = directories.directories().auddir;
    // Filled inside the try block but printed after it, so that memory running out during
    // formatting leaves no half-written report on standard output.
    std::string report;
    bool convertible = false;
    try {
        if (kept) {
            velmoran::DirectoryArguments keptDirectories;
            try {
                keptDirectories.take(*kept);
            } catch (const velmoran::Failure&) {
                return refuse("'" + *kept + "' cannot name a directory on this host");
            }
            // The kept copy goes first, the converted set second. Without -8 the sample size is
            // passed as unstated rather than as 16-bit. The processor count is capped at four: 2
            // usable ones give 2, 16 give 4.
            const velmoran::Comparison comparison = velmoran::compareWithKept(
                fs, velmoran::ResourceSetPaths(keptDirectories.directories()),
                velmoran::ResourceSetPaths(directories.directories()),
                eightBitGiven ? std::optional<bool>(true) : std::nullopt,
                std::min<std::size_t>(4, velmoran::usableProcessors()), velmoran::StopSignal());
            std::cout << velmoran::formatComparison(comparison);
            velmoran::holdOwnConsole(comparison.same() ? "Nothing was lost." : "See the lines above for what differs.");
            return comparison.same() ? 0 : 1;
        }
        if (extract) {
            const int status = velmoran::extractResources(fs, resdir, auddir, extraction, std::cout, std::cerr);
            velmoran::holdOwnConsole(status == 0 ? "Extracted." : "Not every file was extracted.");
            return status;
        }
        const velmoran::Inspection inspection = velmoran::inspectResourceSet(fs, resdir, auddir, velmoran::shownPath, extraction.eightBit);
        report = json ? velmoran::formatInspectionJson(inspection, velmoran::shownPath)
                      : velmoran::formatInspection(inspection, velmoran::shownPath);
        // Copied out because the inspection itself ends with this block.
        convertible = inspection.convertible();
    } catch (const std::bad_alloc&) {
        std::cerr << kNotEnoughMemory;
        velmoran::holdOwnConsole("Not enough memory to read the set.");
        return 1;
    }
    std::cout << report;
    velmoran::holdOwnConsole(convertible ? "The converter can convert this set."
                                         : "See the lines above for what the converter would meet.");
    // Also 1 where the ending cannot be foretold, not just where a failure is foreseen.
    return convertible ? 0 : 1;
}
