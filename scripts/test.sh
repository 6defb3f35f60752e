#!/usr/bin/env bash
# Builds and runs every test: the suite under AddressSanitizer and UndefinedBehaviorSanitizer,
# then a plain optimised build, which also runs the strace sweeps over the binary.
set -euo pipefail
cd "$(dirname "$0")/.."

needed=()
command -v cmake >/dev/null || needed+=(cmake)
command -v g++ >/dev/null || needed+=(g++)
command -v strace >/dev/null || needed+=(strace)
[ -e /usr/include/gtest/gtest.h ] || needed+=(libgtest-dev)
if [ ${#needed[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${needed[@]}"
fi

jobs=$(nproc)
run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

run_suite build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=ON
run_suite build-release -DCMAKE_BUILD_TYPE=Release
