#!/usr/bin/env bash
# Builds the Debian package from a build directory, twice, and checks that both builds give
# the same bytes, that its fields and files are there, and that lintian finds no error and no
# warning.
set -euo pipefail
build=$1
cd "$(dirname "$0")/.."
command -v lintian >/dev/null || bash scripts/ensure_tools.sh --tests >/dev/null

# Time stamps in the package come from the last commit, so that a build is reproducible.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
for copy in first second; do
  rm -rf "$build/package-$copy"
  cpack --config "$build/CPackConfig.cmake" -B "$build/package-$copy" >"$build/cpack-$copy.log" 2>&1 ||
    { cat "$build/cpack-$copy.log"; exit 1; }
done
deb=$(ls "$build"/package-first/*.deb)
cmp -s "$deb" "$build/package-second/$(basename "$deb")" || { echo "FAIL: two builds of $deb differ"; exit 1; }

for field in Package Version Maintainer Description Section; do
  [ -n "$(dpkg-deb -f "$deb" "$field")" ] || { echo "FAIL: no $field in $deb"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Section)" = utils ] || { echo "FAIL: section"; exit 1; }
version=$(sed -n 's/^project(velmoran VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "FAIL: package version is not $version"; exit 1; }
files=$(dpkg-deb -c "$deb")
for file in ./usr/bin/velmoran ./usr/bin/velmoran-inspect ./usr/share/man/man1/velmoran.1.gz \
  ./usr/share/man/man1/velmoran-inspect.1.gz ./usr/share/doc/velmoran/copyright ./usr/share/doc/velmoran/changelog.gz; do
  grep -q " $file\$" <<<"$files" || { echo "FAIL: $file not in $deb"; exit 1; }
done

lintian --fail-on error,warning "$deb" 2>&1 | grep -v "running with root privileges" || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 || { echo "FAIL: lintian reports errors or warnings"; exit 1; }
echo "package $(basename "$deb"): reproducible, fields and files present, lintian clean"
