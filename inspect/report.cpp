/*
 * Sums up an inspection for both report formats by walking every entry of every map.
 */
#include "inspect/report.h"

namespace velmoran {

Totals totalsOf(const Inspection& inspection) {
    Totals totals;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            // A kind not yet seen starts at 0. Entries are counted, not resources: an offset
            // listed in two maps counts twice.
            ++totals.byKind[entry.kind];
            ++totals.entries;
            totals.seconds += entry.seconds;
        }
    }
    return totals;
}

bool alreadyConverted(const Inspection& inspection) {
    if (!inspection.journal.empty()) return false;
    std::size_t entries = 0;
    for (const MapReport& map : inspection.maps) {
        for (const ResourceReport& entry : map.entries) {
            if (entry.kind != ResourceKind::PlainSound) return false;
            ++entries;
        }
    }
    // With no entries nothing contradicts the test above, so an empty set must be turned down
    // here.
    return entries > 0;
}

const char* const kAlreadyConvertedNote =
    "Every resource already holds plain samples: the set looks converted. Converting it again appends up to 511 "
    "bytes of the zero level (0x80) to every resource, which in a 16-bit one is a loud click: do not run the converter on it again.";

}  // namespace velmoran
