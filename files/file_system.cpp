/*
 * Compares, orders and rewrites names byte by byte; only ASCII letters fold case, so the locale
 * has no say.
 */
#include "files/file_system.h"

#include <algorithm>

namespace velmoran {

namespace {
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

std::string hostPath(std::string_view path) {
    // C:\MAPS\A.MAP becomes /MAPS/A.MAP, while C:MAPS, with no backslash after the colon, becomes
    // the relative MAPS.
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':') path.remove_prefix(2);
    std::string host(path);
    for (char& c : host) {
        if (c == '\\') c = '/';
    }
    return host;
}

bool isListedName(std::string_view name, std::string_view suffix) {
    return !name.empty() && name.front() != '.' && endsWithIgnoringAsciiCase(name, suffix);
}

// std::string compares its chars as unsigned, so bytes from 0x80 up sort after ASCII.
void sortListedNames(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (asciiLower(a[i]) != asciiLower(b[i])) return false;
    }
    return true;
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap on a shorter text.
    return text.size() >= suffix.size() && equalIgnoringAsciiCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace velmoran
