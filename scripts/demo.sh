#!/usr/bin/env bash
# Builds the converter, writes the bundled sample resource set into sample-out/, and shows
# the set with velmoran-inspect before and after converting it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/ensure_tools.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)" --target velmoran velmoran-inspect make_sample_set >/dev/null
rm -rf sample-out
build-release/tests/make_sample_set sample-out

echo "== before: velmoran-inspect sample-out"
build-release/velmoran-inspect sample-out || true
echo
status=0
build-release/velmoran sample-out || status=$?
echo "== velmoran sample-out: exit code $status"
echo
echo "== after: velmoran-inspect sample-out"
build-release/velmoran-inspect sample-out || true
