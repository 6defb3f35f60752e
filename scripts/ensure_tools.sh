#!/usr/bin/env bash
# Installs, on a Debian machine, the tools the build and the tests use that are missing, all
# at once and before any stage needs them (as root; another user is asked for sudo, and only
# when something is missing). Where another program holds the package manager (unattended
# upgrades after a boot, another install), it waits its turn, for up to ten minutes, as
# Debian's own tools do. With --tests also the tests' tools, the power-cut stage's among them,
# and Debian's cloud kernel package, unpacked for the power-cut guests under build-tools/.
set -euo pipefail
cd "$(dirname "$0")/.."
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
  command -v mkfs.xfs >/dev/null || needed+=(xfsprogs)
  command -v mkfs.btrfs >/dev/null || needed+=(btrfs-progs)
  # The tests' own medium that lies is a FUSE file system.
  command -v pkg-config >/dev/null || needed+=(pkg-config)
  [ -e /usr/include/fuse3/fuse.h ] || needed+=(libfuse3-dev)
  # The power-cut stage's guests.
  command -v qemu-system-x86_64 >/dev/null || needed+=(qemu-system-x86)
  { [ -x /bin/busybox ] && /bin/busybox --list | grep -qx depmod; } || needed+=(busybox-static)
  command -v cpio >/dev/null || needed+=(cpio)
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

# apt_get ARGUMENTS...: the package manager, taken in turn: while another program holds its
# lock, the call is made again, for up to ten minutes.
apt_get() {
  local log waited=0
  log=$(mktemp)
  while :; do
    if "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@" >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to acquire|is another process using it' "$log" || [ "$waited" -ge 600 ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    [ "$waited" -eq 0 ] && echo "The package manager is busy: waiting for it." >&2
    sleep 5
    waited=$((waited + 5))
  done
}

if [ ${#needed[@]} -gt 0 ]; then
  # Installing takes root: as another user through sudo, where there is one.
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null ||
      { echo "These packages are missing and installing them needs root: ${needed[*]}" >&2; exit 1; }
    echo "Installing ${needed[*]} needs root: asking sudo." >&2
  fi
  apt_get update -qq
  apt_get install -y -qq "${needed[@]}"
fi

# The power-cut guests boot Debian's cloud kernel, unpacked from its package.
if [ "${1:-}" = --tests ] && ! ls build-tools/kernel/x/boot/vmlinuz-* >/dev/null 2>&1; then
  package=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null | awk '/Depends: linux-image/{print $2; exit}')
  if [ -z "$package" ]; then
    apt_get update -qq
    package=$(apt-cache depends linux-image-cloud-amd64 | awk '/Depends: linux-image/{print $2; exit}')
  fi
  rm -rf build-tools/kernel
  mkdir -p build-tools/kernel
  (cd build-tools/kernel && apt-get download "$package" >/dev/null 2>&1 && dpkg-deb -x ./*.deb x) ||
    { echo "could not unpack the kernel package $package" >&2; exit 1; }
fi
