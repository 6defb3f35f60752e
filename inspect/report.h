#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "inspect/inspect.h"

namespace velmoran {

// What the text and the JSON report share.

struct Totals {
    std::map<ResourceKind, std::size_t> byKind;
    std::size_t entries = 0;
    double seconds = 0;
};
Totals totalsOf(const Inspection& inspection);

// A set whose every entry is already a plain sound resource, with no killed run to finish.
bool alreadyConverted(const Inspection& inspection);
extern const char* const kAlreadyConvertedNote;

}  // namespace velmoran
