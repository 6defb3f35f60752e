#!/usr/bin/env bash
# Builds and runs every test: the suite and the fuzz corpus replays under AddressSanitizer
# and UndefinedBehaviorSanitizer; then an optimised build with library assertions and stack
# protection, which runs them again with the strace sweeps over the binary, and the binary's
# end-to-end tests under valgrind, runs the tests of the writing threads under ThreadSanitizer,
# and builds and checks the Debian package.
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
# The threads that write the new volume, under ThreadSanitizer: the buffers' own tests, the
# conversions whose new volume spans several buffers, and the failure and crash sweeps.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target velmoran_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/velmoran_tests \
  --gtest_filter='WriteBehind*:ReadAhead*:WaveConversion.*:Layouts/Sweep.*:BadInput*'
bash scripts/check_package.sh build-harden
