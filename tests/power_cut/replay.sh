#!/usr/bin/env bash
# Crash states replayed from a log of a run's writes: a guest converts the large sample set on a
# disk attached through qemu's blklogwrites driver, which records every write and flush it
# makes, and stays up a few seconds after the run exits, while the kernel writes back what is
# left. From the log, crash states are built: the disk as it was, with every write up to a
# flush kept and every later one dropped, or with a random half of the writes before the next
# flush kept too. A second boot of each state judges the set, as after a power cut: the old
# set, the new set, or a set the next run finishes or undoes, which must then be the new set.
#
# replay.sh STATIC-CONVERTER MAKE-SET [STATES [FILE-SYSTEM...]]
#   STATES crash states per file system (default 24), taken at flushes spread over the log,
#   half of them with the half-kept writes; file systems ext4 vfat exfat by default. Prints
#   "ok ..." per file system with the outcomes, "FAIL ..." per bad state, and a closing count.
# Environment: POWER_CUT_WORK, POWER_CUT_JOBS, as for power_cut.sh.
set -uo pipefail
converter=$(realpath "$1")
make_set=$(realpath "$2")
states=${3:-24}
shift $(($# < 3 ? $# : 3))
systems=("$@")
[ ${#systems[@]} -gt 0 ] || systems=(ext4 vfat exfat)
here=$(cd "$(dirname "$0")" && pwd)
jobs=${POWER_CUT_JOBS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
work=${POWER_CUT_WORK:-$(mktemp -d)}
mkdir -p "$work"
# shellcheck source=tests/power_cut/guest.sh
. "$here/guest.sh"

# state FS INDEX FLUSH-ENTRY HALF: builds one crash state and judges it.
state() {
  local fs=$1 n=$2 entry=$3 half=$4 id="$1-replay-$2"
  local image=$work/$id.img
  cp --sparse=always "$work/$fs.img" "$image"
  python3 "$here/replay_log.py" build "$work/$fs.writes" "$image" "$entry" "$half" "$n"
  judge "$id" "$fs" "$image" ""
  rm -f "$image"
}

for fs in "${systems[@]}"; do
  prepare "$fs" &
done
wait
: >"$work/states"
for fs in "${systems[@]}"; do
  grep -q PREPARED "$work/$fs.prepare.log" 2>/dev/null ||
    { echo "FAIL $fs: the guest could not prepare its disk"; continue; }
  # The run, recorded; the guest is left up 8 s after it exits, past the kernel's writeback
  # interval, so that the log holds what a cut after the exit could lose.
  cp --sparse=always "$work/$fs.img" "$work/$fs.recorded.img"
  boot "logged:$work/$fs.recorded.img:$work/$fs.writes" cut "$fs" "$work/$fs.record.log"
  wait_for "$work/$fs.record.log" "POWERCUT EXIT" 600
  sleep 8
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  rm -f "$work/$fs.recorded.img"
  mapfile -t flushes < <(python3 "$here/replay_log.py" flushes "$work/$fs.writes")
  [ ${#flushes[@]} -gt 0 ] || { echo "FAIL $fs: the log holds no flush"; continue; }
  echo "$fs: ${#flushes[@]} flushes in the log" >&2
  for ((n = 0; n < states; n++)); do
    echo "$fs $n ${flushes[$((n * ${#flushes[@]} / states))]} $((n % 2))" >>"$work/states"
  done
done
export -f state judge boot wait_for
export work vmlinuz here
xargs -P "$jobs" -L 1 bash -c 'state "$@"' _ <"$work/states" >"$work/outcomes"

passed=0
failed=0
for fs in "${systems[@]}"; do
  total=$(grep -c "^$fs-" "$work/outcomes")
  [ "$total" -gt 0 ] || { failed=$((failed + 1)); continue; }
  grep "^$fs-.* bad" "$work/outcomes" | sed 's/^/FAIL /'
  bad=$(grep -c "^$fs-.* bad" "$work/outcomes")
  summary=$(grep "^$fs-" "$work/outcomes" | grep -v " bad" | awk '{print $2}' | sort | uniq -c |
    awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  [ "$bad" -eq 0 ] && { echo "ok $fs: $total replayed crash states: $summary"; passed=$((passed + 1)); }
  failed=$((failed + bad))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
