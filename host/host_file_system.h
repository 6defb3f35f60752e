#pragma once

// The file system of the host the programs are built for.
#ifdef _WIN32
#include "host/windows_file_system.h"
namespace velmoran {
using HostFileSystem = WindowsFileSystem;
}
#else
#include "host/posix_file_system.h"
namespace velmoran {
using HostFileSystem = PosixFileSystem;
}
#endif
