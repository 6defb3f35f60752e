#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran {

// What the case-blind resolver asks of a host: exact names only, one entry or one
// directory at a time.
class HostEntries {
public:
    virtual ~HostEntries() = default;
    // Whether an entry of exactly this host path exists; nothing when that cannot be told.
    virtual std::optional<bool> exists(const std::string& hostPath) = 0;
    // The names in a host directory ("" is the current one); none for what does not
    // exist or is not a directory; nothing when the directory cannot be read to the end.
    virtual std::optional<std::vector<std::string>> entries(const std::string& hostDirectory) = 0;
};

// The host path that a converter path names. Each component (but the last, where
// lastComponentAsGiven) is spelled as the entry of exactly its spelling when there is one,
// else as the entry that matches it without regard to ASCII case (the first in byte
// order), else as given; "." and ".." stay as they are. A directory string keeps its
// trailing separator. Nothing when a directory on the way cannot be read, so that a name's
// absence cannot be told.
std::optional<std::string> resolveCaseBlind(HostEntries& host, std::string_view path, bool lastComponentAsGiven);

// A host directory and a name in it, with one separator between.
std::string joinHostPath(const std::string& directory, const std::string& name);

}  // namespace velmoran
