#!/usr/bin/env bash
# Builds and runs every test: the suite and the fuzz corpus replays under AddressSanitizer
# and UndefinedBehaviorSanitizer; then an optimised build with library assertions and stack
# protection, which runs them again with the strace sweeps over the binary, and the binary's
# end-to-end tests under valgrind, runs the binary on real file systems (ext4, FAT, exFAT, NTFS),
# cuts the power of a guest running a static build on ext4, xfs, btrfs, vfat and exfat, runs the tests of the writing threads under ThreadSanitizer,
# builds and checks the Debian package, builds with clang, tests the portable decoder lanes,
# runs the unit tests of an arm64 build under qemu-user, and cross-builds the Windows programs
# and tests and runs them under wine.
#
# Builds are quiet but for warnings and errors. Each stage prints one line; a stage's failures
# print their output. The last line counts every test of every stage: "N passed, M failed", with ", K skipped" after it when any were skipped.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure_tools.sh --tests >/dev/null || { echo "could not install the tools"; echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
passed=0
failed=0
skipped=0

# count PASSED FAILED SKIPPED WHAT: adds a stage's tests and prints its line, with the time
# the stage took since the last line.
stage_start=$SECONDS
count() {
  passed=$((passed + $1))
  failed=$((failed + $2))
  skipped=$((skipped + $3))
  echo "$4: $1 passed, $2 failed$([ "$3" -gt 0 ] && echo ", $3 skipped") ($((SECONDS - stage_start)) s)"
  stage_start=$SECONDS
}

# profiles_but NAME...: a test filter's negative patterns for the sweeps on every host profile of
# the in-memory file system's table but those named.
profiles_but() {
  local name patterns=""
  for name in $(sed -n 's/.*{\.name = "\([^"]*\)".*/\1/p' tests/support/host_profiles.h); do
    [[ " $* " == *" $name "* ]] || patterns+=":*On$name*"
  done
  echo "$patterns"
}

# build WHAT DIRECTORY TARGET CMAKE-ARGUMENTS...: configures and builds quietly; the
# compiler's warnings and errors are shown. A failed build counts as one failed test.
build() {
  local what=$1 dir=$2 target=$3
  shift 3
  local log="$logs/build-$what.log"
  if cmake -S . -B "$dir" "$@" >"$log" 2>&1 && cmake --build "$dir" -j "$jobs" --target "$target" >>"$log" 2>&1; then
    grep -E "warning:" "$log" || true
    return 0
  fi
  grep -E "error|warning:|Error" "$log" | head -50
  count 0 1 0 "$what build"
  return 1
}

# Runs ctest in a build directory and counts its tests.
run_ctest() {
  local what=$1 dir=$2
  local log="$logs/ctest-$what.log"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --output-junit "$logs/$what.xml" >"$log" 2>&1
  local total fails skips
  attribute() { grep -o "$1=\"[0-9]*\"" "$logs/$what.xml" 2>/dev/null | head -1 | grep -o '[0-9]*' || echo 0; }
  total=$(attribute tests)
  fails=$(attribute failures)
  skips=$(($(attribute skipped) + $(attribute disabled)))
  if [ ! -s "$logs/$what.xml" ]; then
    cat "$log"
    count 0 1 0 "$what tests"
    return
  fi
  if [ "$fails" -gt 0 ]; then
    grep -v -E "^ *Start +[0-9]+:|^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* (Passed|Skipped)|^Internal ctest|^Test project" "$log" |
      head -400
  fi
  count $((total - fails - skips)) "$fails" "$skips" "$what tests"
}

# run_gtest WHAT SHARDS COMMAND...: runs a GoogleTest binary, in SHARDS processes side by side,
# and counts its tests from their closing lines.
# run_cases NAME LOG COMMAND...: runs a script that prints "ok CASE" or "FAIL CASE" for each of
# its cases, and counts them; a script that fails with no case failed counts as one failure.
run_cases() {
  local name=$1 log="$logs/$2.log" fails
  shift 2
  if "$@" >"$log" 2>&1; then
    count "$(grep -c '^ok ' "$log")" 0 0 "$name"
  else
    cat "$log"
    fails=$(grep -c '^FAIL ' "$log")
    count "$(grep -c '^ok ' "$log")" "$((fails > 0 ? fails : 1))" 0 "$name"
  fi
}

run_gtest() {
  local what=$1 shards=$2
  shift 2
  local ok=0 bad=0 skips=0 shard pid pids=()
  # Each shard leaves its exit code in a file: bash forgets a shard that has ended once the host
  # hands its pid to a later process (pids wrap at 32768 here), and waiting on it then fails.
  for ((shard = 0; shard < shards; shard++)); do
    (
      GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard "$@" --gtest_brief=1 >"$logs/gtest-$what-$shard.log" 2>&1
      echo $? >"$logs/gtest-$what-$shard.code"
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ((shard = 0; shard < shards; shard++)); do
    local log="$logs/gtest-$what-$shard.log" code n
    code=$(cat "$logs/gtest-$what-$shard.code" 2>/dev/null || echo 1)
    n=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\..*/\1/p' "$log" | tail -1)
    ok=$((ok + ${n:-0}))
    n=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\?[.,].*/\1/p' "$log" | tail -1)
    skips=$((skips + ${n:-0}))
    n=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\?, listed below:.*/\1/p' "$log" | tail -1)
    n=${n:-0}
    if [ "$code" -ne 0 ] && [ "$n" -eq 0 ]; then n=1; fi
    if [ "$n" -gt 0 ]; then head -400 "$log"; fi
    bad=$((bad + n))
  done
  count "$ok" "$bad" "$skips" "$what"
}

if build sanitize build-sanitize all -DCMAKE_BUILD_TYPE=Debug -DVELMORAN_SANITIZE=ON; then
  run_ctest sanitize build-sanitize
fi
if build harden build-harden all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_HARDEN=ON; then
  run_ctest harden build-harden
  VELMORAN_TEST_RUNNER="valgrind -q --vgdb=no --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite" \
    run_gtest valgrind "$jobs" build-harden/tests/velmoran_tests --gtest_filter='EndToEnd*:WaveConversion.MatchesAStandardDecoder*'
  # The real file systems a set may lie on, each mounted anew (and elsewhere) between runs.
  bash tests/real_media_test.sh build-harden/velmoran build-harden/tests/make_sample_set >"$logs/media.log" 2>&1
  media_code=$?
  grep -E '^(FAIL|skip)' "$logs/media.log" || true
  media_skipped=$(grep -c '^skip' "$logs/media.log")
  media_failed=$(grep -c '^FAIL' "$logs/media.log")
  if [ "$media_code" -ne 0 ] && [ "$media_failed" -eq 0 ]; then
    cat "$logs/media.log"
    media_failed=1
  fi
  count "$(grep -c '^ok ' "$logs/media.log")" "$media_failed" "$media_skipped" "real media"
  # A medium that lies, the tests' own FUSE file system, under runs, undos and recoveries.
  if [ -x build-harden/tests/lying_fs ]; then
    bash tests/lying_medium_test.sh build-harden/velmoran build-harden/tests/make_sample_set \
      build-harden/tests/lying_fs >"$logs/lying.log" 2>&1
    lying_code=$?
    grep -E '^(FAIL|skip)' "$logs/lying.log" || true
    lying_failed=$(grep -c '^FAIL' "$logs/lying.log")
    if [ "$lying_code" -ne 0 ] && [ "$lying_failed" -eq 0 ]; then
      cat "$logs/lying.log"
      lying_failed=1
    fi
    count "$(grep -c '^ok ' "$logs/lying.log")" "$lying_failed" "$(grep -c '^skip' "$logs/lying.log")" "lying medium"
  else
    count 0 1 0 "lying medium (no lying_fs was built)"
  fi
  # The README's install commands as written, in a fresh clone, as a user who is not root.
  bash tests/readme_commands_test.sh . build-harden/tests/make_sample_set >"$logs/readme.log" 2>&1
  readme_failed=$(grep -c '^FAIL' "$logs/readme.log")
  if [ "$readme_failed" -gt 0 ] || ! tail -1 "$logs/readme.log" | grep -q ' passed, 0 failed'; then
    cat "$logs/readme.log"
    [ "$readme_failed" -gt 0 ] || readme_failed=1
  fi
  count "$(grep -c '^ok ' "$logs/readme.log")" "$readme_failed" 0 "README commands"
  if bash scripts/check_package.sh build-harden >"$logs/package.log" 2>&1; then
    count 1 0 0 "package check"
  else
    cat "$logs/package.log"
    count 0 1 0 "package check"
  fi
fi
# Power cuts under real kernels: a static converter in a qemu guest on ext4, xfs, btrfs, vfat
# and exfat, the guest killed at random instants of a run, in its commit window and after it.
if [ -x build-harden/tests/make_sample_set ] &&
  build static build-static velmoran -DCMAKE_BUILD_TYPE=Release -DVELMORAN_TESTS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static; then
  POWER_CUT_WORK="$PWD/build-static/power-cut" bash tests/power_cut/power_cut.sh build-static/velmoran \
    build-harden/tests/make_sample_set >"$logs/power-cut.log" 2>&1
  cut_code=$?
  grep -E '^(ok|FAIL)' "$logs/power-cut.log" | sed 's/^ok /  /' | grep -v '^FAIL' || true
  cut_failed=$(grep -c '^FAIL' "$logs/power-cut.log")
  if [ "$cut_code" -ne 0 ] && [ "$cut_failed" -eq 0 ]; then
    tail -20 "$logs/power-cut.log"
    cut_failed=1
  else
    grep '^FAIL' "$logs/power-cut.log" || true
  fi
  count "$(grep -c '^ok ' "$logs/power-cut.log")" "$cut_failed" 0 "power cuts"
fi

# The threads that write the new volume, under ThreadSanitizer: the buffers' own tests, the
# conversions whose new volume spans several buffers, and the failure and crash sweeps; and
# those that sync the maps' files together.
if build tsan build-tsan velmoran_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-fsanitize=thread \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread; then
  TSAN_OPTIONS=halt_on_error=1 run_gtest threadsanitizer 1 build-tsan/tests/velmoran_tests \
    --gtest_filter='WriteBehind*:ReadAhead*:WaveConversion.*:ConversionPlan.*:Compare.*:Layouts/Sweep.*:BadInput*:HostFileSystem.*'
fi

# Every decoder path and another compiler: clang builds everything without a warning; the
# portable lanes, built here in place of the AVX2 ones, pass the differential decoder test
# and the real-audio conversion test; and the unit tests pass on arm64 under qemu-user.
decoder_tests='AdpcmBlock*:WaveConversion.MatchesAStandardDecoder*'
if CXX=clang++ build clang build-clang all -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_gtest clang 1 build-clang/tests/velmoran_tests --gtest_filter="$decoder_tests"
fi
if build portable-lanes build-portable velmoran_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORAN_PORTABLE_LANES=ON; then
  run_gtest portable-lanes 1 build-portable/tests/velmoran_tests --gtest_filter="$decoder_tests"
fi
if build arm64 build-arm64 velmoran_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake; then
  # The host's limits and signals are those of qemu there: those tests run here only; so do
  # the sweeps over the other hosts' file systems, which test no processor of their own.
  emulator="qemu-aarch64 -L /usr/aarch64-linux-gnu"
  VELMORAN_TEST_RUNNER=$emulator run_gtest arm64 "$jobs" $emulator build-arm64/tests/velmoran_tests \
    --gtest_filter="-HostFaults*:Interruption*:RunConsole.AtATerminal*:SyncMutants*$(profiles_but ext4)"
fi

# Windows: the README's Windows block run as written (the Release programs and the zip users
# get), the unit tests cross-built beside it with MinGW-w64, both run under wine (headless,
# with one wineserver kept for the stage); the programs' end-to-end runs compared with the
# Linux build's; and the zip.
windows_block=true
while read -r command; do
  if ! bash -c "$command" >>"$logs/windows-block.log" 2>&1; then
    grep -E "error|warning:|Error" "$logs/windows-block.log" | head -50
    windows_block=false
    break
  fi
done < <(bash tests/readme_block.sh README.md "### Windows")
if $windows_block; then count 1 0 0 "README's Windows block"; else count 0 1 0 "README's Windows block"; fi
if $windows_block && build windows build-windows-tests all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/x86_64-w64-mingw32.cmake; then
  export WINEPREFIX="$PWD/build-windows/wine" WINEDEBUG=-all
  unset DISPLAY
  wineboot -i >/dev/null 2>&1
  wineserver -p
  # The in-memory sweeps on the hosts Windows itself is: NTFS and FAT.
  run_gtest windows "$jobs" wine build-windows-tests/tests/velmoran_windows_tests.exe \
    --gtest_filter="-SyncMutants*$(profiles_but ext4 windowsfat)"
  run_cases "windows end-to-end" windows-e2e bash tests/windows_end_to_end.sh build-harden/velmoran \
    build-harden/tests/make_sample_set build-harden/make_bench_set build-windows/velmoran.exe \
    build-windows/velmoran-inspect.exe build-harden/tests/lying_fs
  if python3 -c 'import sys, zipfile
archive = zipfile.ZipFile(sys.argv[1])
names = {n.split("/", 1)[-1]: n for n in archive.namelist()}
guide = archive.read(names.get("READ-ME-FIRST.txt", names.get("LICENSE")))
# The guide shows in Notepad: every line ends in CR LF.
sys.exit(sorted(names) != ["LICENSE", "READ-ME-FIRST.txt", "README.md", "velmoran-inspect.exe", "velmoran.exe"]
         or guide.count(b"\n") != guide.count(b"\r\n") or b"\\\"" not in guide)' build-windows/velmoran-*-windows-x86_64.zip; then
    count 1 0 0 "windows zip"
  else
    echo "the README's Windows block made no zip of the programs, the guide, the README and the licence"
    count 0 1 0 "windows zip"
  fi
  # The guide's every command, run as written from the zip unpacked as it says.
  run_cases "windows guide" windows-guide bash tests/windows_guide_test.sh \
    build-windows/velmoran-*-windows-x86_64.zip build-harden/tests/make_sample_set
  wineserver -k
fi

echo "$passed passed, $failed failed$([ "$skipped" -gt 0 ] && echo ", $skipped skipped")"
[ "$failed" -eq 0 ]
