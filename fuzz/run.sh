#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for the given number of seconds (default 600), all three at once, each with
# several worker processes. The campaign's corpus grows in build-fuzz/corpus/, seeded from
# fuzz/corpus/; findings land in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
workers=${2:-4}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev
fi

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORAN_FUZZ=ON -DVELMORAN_SANITIZE=ON -DVELMORAN_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target fuzz_run fuzz_wave fuzz_adpcm fuzz_journal >/dev/null

mkdir -p build-fuzz/findings
for target in fuzz_run fuzz_wave fuzz_adpcm fuzz_journal; do
  mkdir -p "build-fuzz/corpus/$target"
  (cd build-fuzz/findings &&
    ../fuzz/$target -fork="$workers" -max_total_time="$seconds" -max_len=70000 -timeout=10 \
      -print_final_stats=1 "../corpus/$target" "../../fuzz/corpus/$target" >"../$target.log" 2>&1) &
done
wait
for target in fuzz_run fuzz_wave fuzz_adpcm fuzz_journal; do
  echo "== $target"
  grep -E '^#[0-9]+.*(DONE|cov)' "build-fuzz/$target.log" | tail -1 || true
  grep -E 'stat::number_of_executed_units|ERROR|crash-|leak-|timeout-' "build-fuzz/$target.log" | tail -3 || true
done
ls build-fuzz/findings
