#!/usr/bin/env bash
# Sweeps real failures and kills over a run of the converter binary: strace makes the
# N-th call of one system call fail with ENOSPC, or kills the process at it, for every N
# the run reaches. A failed run must leave every file as it was; a killed one must be
# completed by the next run into exactly what an uninterrupted run leaves.
set -euo pipefail
converter=$1
make_set=$2
export ASAN_OPTIONS=detect_leaks=0  # the leak checker cannot run under ptrace

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
same() { diff -r "$1" "$2" >/dev/null; }
fresh() { rm -rf "$work/run"; cp -a "$work/original" "$work/run"; }

checks=0
# The sample set, and one whose new volume spans several write buffers, so that the calls of
# the threads that write it are failed and killed at too.
for size in "" --large; do
  rm -rf "$work/original" "$work/expected"
  "$make_set" "$work/original" $size
  cp -a "$work/original" "$work/expected"
  "$converter" "$work/expected/" >/dev/null
  for call in pwrite64 fsync renameat2 unlink; do
    fresh
    strace -f -qq -o "$work/trace" -e trace="$call" "$converter" "$work/run/" >/dev/null
    count=$(grep -c "$call(" "$work/trace" || true)
    [ "$count" -gt 0 ] || fail "the run makes no $call call"
    for ((n = 1; n <= count; n++)); do
      fresh
      code=0
      strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:error=ENOSPC:when=$n" \
        "$converter" "$work/run/" >"$work/out" || code=$?
      if [ "$code" -eq 0 ]; then
        same "$work/expected" "$work/run" || fail "$call #$n failed, the run succeeded, files differ"
      elif [ "$code" -eq 13 ]; then
        # The new volume is in place but its journal could not be removed: the run says so, and
        # the next run finishes.
        grep -qx "Converted, but VELMORAN.JNL could not be removed: run the converter again to finish." "$work/out" ||
          fail "$call #$n failed with 13 and said: $(cat "$work/out")"
        "$converter" "$work/run/" >"$work/out" || fail "run after $call #$n failed with 13: exit $?"
        same "$work/expected" "$work/run" || fail "$call #$n failed with 13, the next run left other files"
      else
        same "$work/original" "$work/run" || fail "$call #$n failed with exit $code and files changed"
      fi
      fresh
      (strace -f -qq -o /dev/null -e trace="$call" -e inject="$call:signal=SIGKILL:when=$n" \
        "$converter" "$work/run/" || true) >/dev/null 2>&1
      if ! same "$work/expected" "$work/run"; then
        "$converter" "$work/run/" >"$work/out" || fail "run after a kill at $call #$n: exit $? $(cat "$work/out")"
        same "$work/expected" "$work/run" || fail "run after a kill at $call #$n left other files"
      fi
      checks=$((checks + 2))
    done
    echo "${size:-sample set} $call: $count calls swept"
  done
done
echo "$checks passed, 0 failed"
