#!/usr/bin/env bash
# Builds the converter, writes the bundled sample resource set into sample-out/ and
# converts it, showing the set before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target velmoran make_sample_set >/dev/null
rm -rf sample-out
build-release/tests/make_sample_set sample-out

show() {
  echo "== $1"
  (cd sample-out && for f in *; do printf '  %-14s %8d bytes\n' "$f" "$(stat -c %s "$f")"; done)
}
show "sample set before the conversion"
build-release/velmoran sample-out
echo "velmoran sample-out: exit $?"
show "after"
