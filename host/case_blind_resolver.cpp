/*
 * Finds how the host spells a converter path by walking its components and growing a resolved
 * prefix with each choice. The exact spelling is asked for first, and a directory is listed only
 * when that is absent. After a component without a match, the rest is copied unasked. A question
 * the host cannot answer ends the walk without a result.
 */
#include "host/case_blind_resolver.h"

#include "files/file_system.h"

namespace velmoran {

std::string joinHostPath(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::optional<std::string> resolveCaseBlind(HostEntries& host, std::string_view path, bool lastComponentAsGiven) {
    const std::string given = hostPath(path);
    std::string resolved = (!given.empty() && given.front() == '/') ? "/" : "";
    // Below a directory that does not exist nothing is looked up.
    bool parentExists = true;
    std::size_t start = 0;
    while (start <= given.size()) {
        std::size_t end = given.find('/', start);
        if (end == std::string::npos) end = given.size();
        const std::string component = given.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        // Trailing separators do not count: in "a/b//" the last component is b.
        const bool last = given.find_first_not_of('/', end) == std::string::npos;
        std::string chosen = component;
        if (parentExists && component != "." && component != ".." && !(last && lastComponentAsGiven)) {
            const std::optional<bool> exact = host.exists(joinHostPath(resolved, component));
            if (!exact) return std::nullopt;
            if (!*exact) {
                const std::optional<std::vector<std::string>> names = host.entries(resolved);
                if (!names) return std::nullopt;
                std::optional<std::string> match;
                for (const std::string& name : *names) {
                    // Taking the smallest name makes the choice independent of listing order: for
                    // "data", DATA wins over Data.
                    if (equalIgnoringAsciiCase(name, component) && (!match || name < *match)) match = name;
                }
                if (match) {
                    chosen = *match;
                } else {
                    parentExists = false;
                }
            }
        }
        resolved = joinHostPath(resolved, chosen);
    }
    // The walk drops empty components, so the trailing separator is put back here, except where
    // the result already ends in one, as for "/".
    if (!given.empty() && given.back() == '/' && (resolved.empty() || resolved.back() != '/')) resolved += '/';
    return resolved;
}

}  // namespace velmoran
