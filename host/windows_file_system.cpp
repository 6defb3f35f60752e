#include "host/windows_file_system.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <optional>
#include <system_error>

namespace velmoran {

namespace {

// A handle of the host fits an int: only its low 32 bits are significant, and the invalid
// handle is kNoHandle.
int toInt(HANDLE handle) { return static_cast<int>(reinterpret_cast<std::intptr_t>(handle)); }
HANDLE toHandle(int handle) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(handle)); }

// The host's own lack of memory is the run's.
void throwIfOutOfMemory() {
    const DWORD error = ::GetLastError();
    if (error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY) throw std::bad_alloc();
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

File openRegular(FileSystem& fs, std::string_view path, DWORD access, DWORD disposition, DWORD flags) {
    const std::wstring host = windowsPath(path);
    if (host.empty()) return {};
    const HANDLE handle =
        ::CreateFileW(host.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL | flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throwIfOutOfMemory();
        return {};
    }
    // A device, a pipe or a console is refused.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return {};
    }
    return File(fs, toInt(handle));
}

FileId idOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return FileId{info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The identity of what a host path names, directories too, through any link.
std::optional<FileId> identityOfHostPath(const std::wstring& host) {
    const HANDLE handle =
        ::CreateFileW(host.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(handle, &info);
    ::CloseHandle(handle);
    if (!known) return std::nullopt;
    return idOf(info);
}

bool isNotThere(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
}

}  // namespace

std::wstring wideFromUtf8(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    return narrow;
}

std::wstring windowsPath(std::string_view path) {
    std::wstring wide = wideFromUtf8(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (wide.empty()) wide = L".\\";
    if (wide.rfind(L"\\\\?\\", 0) == 0) return wide;
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return {};
    std::wstring full(needed, L'\0');
    const DWORD length = ::GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return {};
    full.resize(length);
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// With the long-path prefix the host takes paths of up to 32767 UTF-16 units.
std::size_t hostPathLimit() { return 32767; }

bool hostPathMayHold(char c) { return c != '"'; }

File WindowsFileSystem::openReadOnly(std::string_view path) {
    return openRegular(*this, path, GENERIC_READ, OPEN_EXISTING, 0);
}

File WindowsFileSystem::openReadWrite(std::string_view path) {
    return openRegular(*this, path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
}

File WindowsFileSystem::createExclusive(std::string_view path) {
    // A new file only: any entry of the name, a link among them, makes it fail.
    return openRegular(*this, path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT);
}

namespace {

// The largest count one call of the host moves.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;

// An OVERLAPPED telling a read or write where it begins, or none for one at the file's position.
OVERLAPPED* placeAt(const std::optional<std::uint64_t>& offset, std::size_t done, OVERLAPPED& place) {
    if (!offset) return nullptr;
    place = OVERLAPPED{};
    place.Offset = static_cast<DWORD>(*offset + done);
    place.OffsetHigh = static_cast<DWORD>((*offset + done) >> 32);
    return &place;
}

std::optional<std::size_t> readAll(HANDLE file, unsigned char* bytes, std::size_t n,
                                   const std::optional<std::uint64_t>& offset) {
    std::size_t total = 0;
    while (total < n) {
        const auto wanted = static_cast<DWORD>(std::min(n - total, kLargestCall));
        DWORD got = 0;
        OVERLAPPED place;
        if (!::ReadFile(file, bytes + total, wanted, &got, placeAt(offset, total, place))) {
            // Told its place, a read at or past the end fails rather than give nothing.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            return std::nullopt;
        }
        if (got == 0) break;
        total += got;
    }
    return total;
}

bool writeAll(HANDLE file, const unsigned char* bytes, std::size_t n, const std::optional<std::uint64_t>& offset) {
    std::size_t total = 0;
    while (total < n) {
        const auto wanted = static_cast<DWORD>(std::min(n - total, kLargestCall));
        DWORD put = 0;
        OVERLAPPED place;
        if (!::WriteFile(file, bytes + total, wanted, &put, placeAt(offset, total, place)) || put == 0) return false;
        total += put;
    }
    return true;
}

}  // namespace

std::optional<std::size_t> WindowsFileSystem::read(int handle, void* buffer, std::size_t n) {
    return readAll(toHandle(handle), static_cast<unsigned char*>(buffer), n, std::nullopt);
}

bool WindowsFileSystem::write(int handle, const void* buffer, std::size_t n) {
    return writeAll(toHandle(handle), static_cast<const unsigned char*>(buffer), n, std::nullopt);
}

std::optional<std::size_t> WindowsFileSystem::readAt(int handle, std::uint64_t offset, void* buffer, std::size_t n) {
    return readAll(toHandle(handle), static_cast<unsigned char*>(buffer), n, offset);
}

bool WindowsFileSystem::writeAt(int handle, std::uint64_t offset, const void* buffer, std::size_t n) {
    return writeAll(toHandle(handle), static_cast<const unsigned char*>(buffer), n, offset);
}

bool WindowsFileSystem::seek(int handle, std::int64_t offset, SeekOrigin origin) {
    LARGE_INTEGER distance{};
    distance.QuadPart = offset;
    return ::SetFilePointerEx(toHandle(handle), distance, nullptr, origin == SeekOrigin::Start ? FILE_BEGIN : FILE_CURRENT);
}

std::optional<std::uint64_t> WindowsFileSystem::size(int handle) {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(toHandle(handle), &size)) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool WindowsFileSystem::sync(int handle) { return ::FlushFileBuffers(toHandle(handle)); }

void WindowsFileSystem::close(int handle) {
    if (handle != kNoHandle) ::CloseHandle(toHandle(handle));
}

// The host writes behind and lets cached pages go on its own.
void WindowsFileSystem::releaseCache(int, std::uint64_t, std::uint64_t) {}
void WindowsFileSystem::startWriteback(int, std::uint64_t, std::uint64_t) {}

// Not offered: NTFS sets aside clusters for a file's allocation size, but still fills with
// zeros what lies between its valid data and a write, so writes are best made in order.
bool WindowsFileSystem::reserveSpace(int, std::uint64_t) { return false; }

bool WindowsFileSystem::setSize(int handle, std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(toHandle(handle), FileEndOfFileInfo, &end, sizeof end);
}

// Ownership is not what decides who may write a file here: every file is told as the user's.
std::optional<FileFacts> WindowsFileSystem::facts(int handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(toHandle(handle), &info)) return std::nullopt;
    return FileFacts{idOf(info), info.nNumberOfLinks, 0, true};
}

std::optional<FileId> WindowsFileSystem::identityAt(std::string_view path) {
    const std::wstring host = windowsPath(path);
    if (host.empty()) return std::nullopt;
    return identityOfHostPath(host);
}

Lookup WindowsFileSystem::lookUp(std::string_view path) {
    const std::wstring host = windowsPath(path);
    if (host.empty()) return {Presence::Unknown, {}, false};
    // No entry's name holds a wildcard, which the search below would take as one.
    const std::size_t lastSeparator = host.find_last_of(L'\\');
    if (host.find_first_of(L"*?", lastSeparator == std::wstring::npos ? 0 : lastSeparator) != std::wstring::npos) {
        return {Presence::Missing, {}, false};
    }
    // One search gives the entry's spelling and its attributes.
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(host.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return {isNotThere(::GetLastError()) ? Presence::Missing : Presence::Unknown, {}, false};
    }
    ::FindClose(search);
    return {Presence::Found, utf8FromWide(found.cFileName), (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
}

bool WindowsFileSystem::remove(std::string_view path) {
    const std::wstring host = windowsPath(path);
    return !host.empty() && ::DeleteFileW(host.c_str());
}

RenameResult WindowsFileSystem::renameNoReplace(std::string_view from, std::string_view to) {
    const std::wstring source = windowsPath(from);
    const std::wstring target = windowsPath(to);
    if (source.empty() || target.empty()) return RenameResult::Failed;
    // Without MOVEFILE_REPLACE_EXISTING an entry of the new name, in any case, makes it
    // fail; written through, the rename is on the disk when the call returns.
    return ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ? RenameResult::Done
                                                                                : RenameResult::Failed;
}

// The no-replace rename is offered on every Windows file system.
RenameResult WindowsFileSystem::link(std::string_view, std::string_view) { return RenameResult::NotOffered; }

bool WindowsFileSystem::renameReplacing(std::string_view from, std::string_view to) {
    const std::wstring source = windowsPath(from);
    const std::wstring target = windowsPath(to);
    return !source.empty() && !target.empty() &&
           ::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

bool WindowsFileSystem::syncFileAt(std::string_view path) {
    const File file = openRegular(*this, path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, 0);
    if (file.isOpen()) return file.sync();
    // A write-protected file cannot be flushed; its rename was written through already.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
}

// The host has no call that makes a directory's entries durable; none is needed. A new
// file's entry goes to the disk with the file when it is flushed, a rename is written
// through, and the file system's own log keeps changes to a directory in the order they
// were made, so a later one (the journal's removal) never outlives an earlier one (the
// backup's). What remains to check is that the directory is there.
bool WindowsFileSystem::syncDirectory(std::string_view directory) {
    const std::wstring host = windowsPath(directory);
    if (host.empty()) return false;
    const DWORD attributes = ::GetFileAttributesW(host.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::optional<std::vector<std::string>> WindowsFileSystem::findFiles(std::string_view directory,
                                                                     std::string_view suffix) {
    std::wstring pattern = windowsPath(directory);
    if (pattern.empty()) return std::nullopt;
    if (pattern.back() != L'\\') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        throwIfOutOfMemory();
        // A directory with no entry at all, as a drive's root may be.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
        return std::nullopt;
    }
    std::vector<std::string> names;
    bool complete = false;
    for (;;) {
        const std::string name = utf8FromWide(found.cFileName);
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && isListedName(name, suffix)) {
            names.push_back(name);
        }
        if (!::FindNextFileW(search, &found)) {
            complete = ::GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    ::FindClose(search);
    if (!complete) return std::nullopt;
    sortListedNames(names);
    return names;
}

namespace {

bool isDirectoryAt(const std::wstring& host) {
    const DWORD attributes = ::GetFileAttributesW(host.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Where the components that may be made begin in a long-path host path: after the drive's
// root (\\?\C:\) or after a share's (\\?\UNC\server\share\).
std::size_t rootLength(const std::wstring& host) {
    const std::wstring unc = L"\\\\?\\UNC\\";
    if (host.rfind(unc, 0) != 0) return std::min<std::size_t>(host.size(), 7);
    const std::size_t server = host.find(L'\\', unc.size());
    const std::size_t share = server == std::wstring::npos ? server : host.find(L'\\', server + 1);
    return share == std::wstring::npos ? host.size() : share + 1;
}

}  // namespace

bool WindowsFileSystem::makeDirectories(std::string_view directory) {
    const std::wstring given = windowsPath(directory);
    std::wstring host = given;
    while (host.size() > 1 && host.back() == L'\\') host.pop_back();
    if (host.empty()) return false;
    // std::filesystem refuses the long-path prefix every host path carries: each directory
    // missing below the root is made in turn, the topmost first.
    const std::size_t root = rootLength(host);
    std::vector<std::wstring> missing;
    for (std::wstring at = host; at.size() > root && !isDirectoryAt(at); at = at.substr(0, at.find_last_of(L'\\'))) {
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!::CreateDirectoryW(it->c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return isDirectoryAt(given);
}

// A directory cannot be locked on this host: the run holds a mutex named for the
// directory's identity instead, which the host lets go when the process ends.
DirectoryLock WindowsFileSystem::lockDirectory(std::string_view directory) {
    const std::wstring host = windowsPath(directory);
    const std::optional<FileId> id = host.empty() ? std::nullopt : identityOfHostPath(host);
    if (!id) return {LockState::Unavailable, File()};
    const std::wstring name = L"velmoran-" + std::to_wstring(id->device) + L"-" + std::to_wstring(id->inode);
    for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
        const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, (space + name).c_str());
        if (mutex == nullptr) continue;
        if (::GetLastError() == ERROR_ALREADY_EXISTS) {
            ::CloseHandle(mutex);
            return {LockState::Busy, File()};
        }
        return {LockState::Held, File(*this, toInt(mutex))};
    }
    return {LockState::Unavailable, File()};
}

// The host's rights are judged by its own checks at the open; short of opening, what can be
// told is whether the file is marked read-only.
WriteBlock WindowsFileSystem::writeBlockAt(std::string_view path) {
    const std::wstring host = windowsPath(path);
    if (host.empty()) return WriteBlock::Unknown;
    const DWORD attributes = ::GetFileAttributesW(host.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return WriteBlock::Missing;
        return error == ERROR_ACCESS_DENIED ? WriteBlock::NoPermission : WriteBlock::Unknown;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return WriteBlock::ReadOnlyFile;
    }
    return WriteBlock::None;
}

// A file marked read-only cannot be deleted.
bool WindowsFileSystem::mayRemove(std::string_view path) { return writeBlockAt(path) == WriteBlock::None; }

// NTFS and FAT count no files apart: a new one takes room like any other.
std::optional<DiskRoom> WindowsFileSystem::room(std::string_view directory) {
    const std::wstring host = windowsPath(directory);
    ULARGE_INTEGER available{};
    if (host.empty() || !::GetDiskFreeSpaceExW(host.c_str(), &available, nullptr, nullptr)) return std::nullopt;
    return DiskRoom{available.QuadPart, std::nullopt};
}

std::string WindowsFileSystem::failureReason() {
    const DWORD error = ::GetLastError();
    if (error == ERROR_SUCCESS) return {};
    char text[512];
    DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                    sizeof text, nullptr);
    // The host's sentence ends in a period and a line break, which the caller's line supplies.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) --length;
    return length > 0 ? std::string(text, length) : "error " + std::to_string(error);
}

}  // namespace velmoran
