#!/usr/bin/env bash
# Installs, on a Debian machine, the tools the build and the tests use that are missing
# (as root; another user is asked for sudo, and only when something is missing).
set -euo pipefail
needed=()
command -v cmake >/dev/null || needed+=(cmake)
command -v g++ >/dev/null || needed+=(g++)
[ -e /usr/include/gtest/gtest.h ] || needed+=(libgtest-dev)
[ -e /usr/include/xxhash.h ] || needed+=(libxxhash-dev)
if [ "${1:-}" = --tests ]; then
  command -v strace >/dev/null || needed+=(strace)
  command -v valgrind >/dev/null || needed+=(valgrind)
  command -v groff >/dev/null || needed+=(groff)
  command -v dpkg-shlibdeps >/dev/null || needed+=(dpkg-dev)
  command -v lintian >/dev/null || needed+=(lintian)
  # The attack tests run Debian's own python3 as another user.
  [ -x /usr/bin/python3 ] || needed+=(python3)
  command -v sox >/dev/null || needed+=(sox)
  command -v clang++ >/dev/null || needed+=(clang)
  command -v aarch64-linux-gnu-g++ >/dev/null || needed+=(g++-aarch64-linux-gnu)
  [ -e /usr/aarch64-linux-gnu/include/stdio.h ] || needed+=(libc6-dev-arm64-cross)
  command -v qemu-aarch64 >/dev/null || needed+=(qemu-user)
  [ -e /usr/src/googletest/CMakeLists.txt ] || needed+=(googletest)
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || needed+=(g++-mingw-w64-x86-64-posix)
  command -v wine >/dev/null || needed+=(wine)
  [ -e /usr/lib/wine/wine64 ] || needed+=(wine64)
  # The file systems a user's set may lie on, for the real-media stage.
  command -v fusefat >/dev/null || needed+=(fusefat)
  command -v mount.exfat-fuse >/dev/null || needed+=(exfat-fuse)
  command -v ntfs-3g >/dev/null || needed+=(ntfs-3g)
  command -v mkfs.fat >/dev/null || needed+=(dosfstools)
  command -v mkfs.exfat >/dev/null || needed+=(exfatprogs)
  # The tests' own medium that lies is a FUSE file system.
  command -v pkg-config >/dev/null || needed+=(pkg-config)
  [ -e /usr/include/fuse3/fuse.h ] || needed+=(libfuse3-dev)
fi
if [ ${#needed[@]} -gt 0 ]; then
  # Installing takes root: as another user through sudo, where there is one.
  as_root=()
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null ||
      { echo "These packages are missing and installing them needs root: ${needed[*]}" >&2; exit 1; }
    echo "Installing ${needed[*]} needs root: asking sudo." >&2
    as_root=(sudo)
  fi
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}"
fi
