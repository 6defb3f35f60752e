// The tightest durable write of a given number of bytes, with no source to read: 1 MiB
// writes, the disk set to work every 16 MiB, one fsync at the end, as the converter writes.
// Usage: stream_floor FILE BYTES
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: stream_floor FILE BYTES\n");
        return 2;
    }
    const long long total = std::atoll(argv[2]);
    constexpr long long kWrite = 1024 * 1024;
    constexpr long long kWritebackSpan = 16 * 1024 * 1024;
    // The converter's writes begin where its resources end, never on a folio's boundary; so do
    // these, after a first write a header's length short. On the development machine aligned
    // 1 MiB writes were given large page-cache folios from memory the virtual machine's host
    // had taken back, and paid three times the processor time in the kernel's copy.
    constexpr long long kFirstShort = 14;
    const std::vector<char> buffer(kWrite, 0x55);
    const int handle = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (handle < 0) return 1;
    long long written = 0;
    long long asked = 0;
    while (written < total) {
        const long long n = std::min(written == 0 ? kWrite - kFirstShort : kWrite, total - written);
        if (::write(handle, buffer.data(), static_cast<size_t>(n)) != n) return 1;
        written += n;
        if (written - asked >= kWritebackSpan) {
            ::sync_file_range(handle, asked, written - asked, SYNC_FILE_RANGE_WRITE);
            asked = written;
        }
    }
    if (::fsync(handle) != 0) return 1;
    return ::close(handle) == 0 ? 0 : 1;
}
