#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks its fields and file list.
set -euo pipefail
build=$1
rm -rf "$build/package"
cpack --config "$build/CPackConfig.cmake" -B "$build/package" >/dev/null
deb=$(ls "$build"/package/*.deb)
for field in Package Version Maintainer Description Section; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "FAIL: no $field in $deb"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || { echo "FAIL: section"; exit 1; }
files=$(dpkg-deb -c "$deb")
for file in ./usr/bin/velmoran ./usr/bin/velmoran-inspect ./usr/share/man/man1/velmoran.1 ./usr/share/man/man1/velmoran-inspect.1; do
  grep -q " $file\$" <<<"$files" || { echo "FAIL: $file not in $deb"; exit 1; }
done
echo "package $(basename "$deb"): fields and files present"
