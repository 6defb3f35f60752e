#!/usr/bin/env bash
# Builds and runs every test: the suite and the fuzz corpus replays under AddressSanitizer
# and UndefinedBehaviorSanitizer; then an optimised build with library assertions and stack
# protection, which runs them again with the strace sweeps over the binary, and the binary's
# end-to-end tests under valgrind, and builds and checks the Debian package.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh --tests

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=ON
run_suite build-harden -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_HARDEN=ON
VELMORAN_TEST_RUNNER="valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite" \
  build-harden/tests/velmoran_tests --gtest_filter='EndToEnd*:WaveConversion.MatchesAStandardDecoder*'
bash scripts/check_package.sh build-harden
