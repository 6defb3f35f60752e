/*
 * Turns a finished Inspection into the plain text a person reads: a heading, a block for each map,
 * totals, notes, the disk space and how the converter would end. formatInspection writes these
 * parts in that fixed order into one string stream and returns it whole. It hands each entry to
 * describe, which words it by kind, with kindName naming the sounds.
 */
#include <cstdio>
#include <sstream>

#include "inspect/inspect.h"
#include "inspect/report.h"
#include "inspect/verdict.h"

namespace velmoran {

namespace {

// One takes the singular and the rest, zero included, the plural: "1 entry", "0 entries".
std::string entryCount(std::size_t n) { return std::to_string(n) + (n == 1 ? " entry" : " entries"); }

const char* kindName(ResourceKind kind) {
    switch (kind) {
        case ResourceKind::DpcmSound: return "sound, DPCM";
        case ResourceKind::PlainSound: return "sound, plain";
        case ResourceKind::Wave: return "WAVE";
        case ResourceKind::Invalid: break;
    }
    return "invalid";
}

// The numbers go through a fixed buffer that is copied into the returned string, so the text
// outlives the call. The casts make the 64-bit sample count match %llu whatever type the platform
// uses for it.
std::string describe(const ResourceReport& entry) {
    char text[256];
    switch (entry.kind) {
        case ResourceKind::DpcmSound:
        case ResourceKind::PlainSound:
            std::snprintf(text, sizeof text, "%s%s, %u bytes, %llu samples, rate field %u", kindName(entry.kind),
                          entry.sixteenBit ? " 16-bit" : "", entry.bytes, static_cast<unsigned long long>(entry.samples),
                          entry.rate);
            return text;
        case ResourceKind::Wave:
            std::snprintf(text, sizeof text, "WAVE, format %u, %u ch, %u Hz, block align %u, %llu samples, %.3f s",
                          entry.formatTag, entry.channels, entry.rate, entry.blockAlign,
                          static_cast<unsigned long long>(entry.samples), entry.seconds);
            return text;
        case ResourceKind::Invalid: break;
    }
    return "error: " + entry.problem;
}

}  // namespace

std::string formatInspection(const Inspection& inspection, const ShowPath& shown) {
    std::ostringstream out;
    out << "resdir " << shown(inspection.resdir) << ", audio volume " << shown(inspection.audioVolume);
    // A negative size marks a volume that could not be opened. Zero is a real size and is printed.
    if (inspection.audioVolumeSize >= 0) {
        out << " (" << inspection.audioVolumeSize << " bytes)\n";
    } else {
        out << " (cannot be opened)\n";
    }
    for (const MapReport& map : inspection.maps) {
        out << '\n';
        // The map's line is left open here: the error, the passed-over note or the entry count
        // below ends it.
        if (map.embedded) {
            out << map.file << " at " << map.offset << ": embedded map " << map.number;
        } else {
            out << map.file << ": numbered map " << map.number;
        }
        // The error is looked at first, so a map that has one is not also shown as passed over,
        // and its entries are not listed.
        if (!map.problem.empty()) {
            out << ": error: " << map.problem << '\n';
            continue;
        }
        if (map.passedOver) {
            out << ", passed over: a numbered map file has its number\n";
            continue;
        }
        out << ", " << map.entrySize << "-byte entries, " << entryCount(map.entries.size()) << "\n";
        char line[320];
        std::snprintf(line, sizeof line, "  %5s  %10s  %s\n", "ENTRY", "OFFSET", "RESOURCE");
        out << line;
        for (std::size_t i = 0; i < map.entries.size(); ++i) {
            std::snprintf(line, sizeof line, "  %5zu  %10u  %s\n", i, map.entries[i].offset, describe(map.entries[i]).c_str());
            out << line;
            // The warning starts below the RESOURCE column, which begins after 2 + 5 + 2 + 10 + 2
            // = 21 characters.
            if (!map.entries[i].warning.empty()) out << "                     warning: " << map.entries[i].warning << '\n';
        }
    }
    Totals totals = totalsOf(inspection);
    char line[320];
    std::snprintf(line, sizeof line, "\n%s: %zu sound (DPCM), %zu sound (plain), %zu WAVE, %zu invalid; %.3f s of audio\n",
                  entryCount(totals.entries).c_str(), totals.byKind[ResourceKind::DpcmSound],
                  totals.byKind[ResourceKind::PlainSound], totals.byKind[ResourceKind::Wave],
                  totals.byKind[ResourceKind::Invalid], totals.seconds);
    out << line;
    if (!inspection.problem.empty()) out << "error: " << inspection.problem << '\n';
    if (alreadyConverted(inspection)) out << "note: " << kAlreadyConvertedNote << '\n';
    if (!inspection.journal.empty()) out << "note: " << inspection.journal << '\n';
    // Space matters only where a new volume would be written and the old one could be opened.
    if (!inspection.convertsNothing && inspection.audioVolumeSize >= 0) {
        // The need is rounded up and the room down: 1,000,001 bytes show as 1.1 MB when needed but
        // as 1.0 MB when free.
        out << "The new volume takes " << inspection.newVolumeSize << " bytes (" << megabytes(inspection.newVolumeSize)
            << ") beside the old one until the run ends; ";
        if (inspection.freeSpace) {
            out << megabytesDown(*inspection.freeSpace) << " are free there";
            if (inspection.leftoverBytes > 0) {
                out << ", and the run first removes a leftover VELMORAN.AUD of " << megabytesDown(inspection.leftoverBytes);
            }
            out << ".\n";
        } else {
            out << "the free space there cannot be told.\n";
        }
    }
    const Verdict& verdict = inspection.verdict;
    // The order of the tests decides which ending is told: an exit code outranks an unknown
    // ending, and the last sentence is reached only with neither, for a run that converts
    // something.
    if (verdict.exitCode != 0) {
        out << "The converter would end with exit code " << verdict.exitCode << ": " << verdict.message << '\n';
    } else if (!verdict.unknown.empty()) {
        out << "How the converter would end cannot be told: " << verdict.unknown << ".\n";
    } else if (inspection.convertsNothing) {
        out << "The converter would end with exit code 0, converting nothing.\n";
    } else {
        out << "Every entry points at a resource the converter can convert.\n";
    }
    // Advice stands apart from the branches above, so it is printed after whichever ending was
    // told.
    if (!verdict.advice.empty()) out << "What to do: " << verdict.advice << '\n';
    return out.str();
}

}  // namespace velmoran
