#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed programs on a sample set.
set -euo pipefail
build=$1
make_set=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/velmoran bin/velmoran-inspect share/man/man1/velmoran.1.gz share/man/man1/velmoran-inspect.1.gz share/doc/velmoran/copyright share/doc/velmoran/changelog.gz; do
  [ -e "$prefix/$file" ] || { echo "FAIL: $file not installed"; exit 1; }
done
"$make_set" "$prefix/set"
"$prefix/bin/velmoran-inspect" "$prefix/set" | grep -q "3 sound (DPCM), 1 sound (plain), 3 WAVE, 0 invalid"
"$prefix/bin/velmoran" "$prefix/set"
# A converted set is one the converter refuses: the inspector says so and exits with 1.
after=$("$prefix/bin/velmoran-inspect" "$prefix/set" || true)
grep -q "0 sound (DPCM), 7 sound (plain), 0 WAVE, 0 invalid" <<<"$after"
if command -v man >/dev/null; then MANPATH="$prefix/share/man" man -P cat velmoran 2>/dev/null | grep -q "Disk *full"; fi
echo "1 passed, 0 failed"
