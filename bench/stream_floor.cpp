// The tightest durable write of a given number of bytes, with no source to read: 1 MiB
// writes, the disk set to work and the file synced on a thread of its own every 16 MiB, one
// fsync at the end, as the converter writes. With "allocated", the file's room is set aside
// first, as the converter does where the host offers it: the tighter floor.
// Usage: stream_floor FILE BYTES [allocated]
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Syncs the file whenever asked, one sync at a time, until told to stop.
class Syncer {
public:
    explicit Syncer(int handle) : handle_(handle), thread_([this] { run(); }) {}
    // Stops once the sync under way, if any, has returned; false when one failed.
    bool stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
        return !failed_;
    }
    void ask() {
        {
            const std::lock_guard lock(mutex_);
            asked_ = true;
        }
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || asked_; });
            if (stopping_) return;
            asked_ = false;
            lock.unlock();
            const bool synced = ::fsync(handle_) == 0;
            lock.lock();
            failed_ = failed_ || !synced;
        }
    }

    int handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false;
    bool stopping_ = false;
    bool failed_ = false;
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    const bool allocated = argc == 4 && std::string_view(argv[3]) == "allocated";
    if (argc != 3 && !allocated) {
        std::fprintf(stderr, "usage: stream_floor FILE BYTES [allocated]\n");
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
    if (allocated && ::fallocate(handle, 0, 0, total) != 0) return 1;
    Syncer syncer(handle);
    long long written = 0;
    long long asked = 0;
    bool failed = false;
    while (written < total && !failed) {
        const long long n = std::min(written == 0 ? kWrite - kFirstShort : kWrite, total - written);
        failed = ::write(handle, buffer.data(), static_cast<size_t>(n)) != n;
        written += n;
        if (written - asked >= kWritebackSpan) {
            ::sync_file_range(handle, asked, written - asked, SYNC_FILE_RANGE_WRITE);
            asked = written;
            syncer.ask();
        }
    }
    if (!syncer.stop() || failed || ::fsync(handle) != 0) return 1;
    return ::close(handle) == 0 ? 0 : 1;
}
