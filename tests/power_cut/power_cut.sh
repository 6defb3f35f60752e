#!/usr/bin/env bash
# Cuts the power of a guest while the converter runs on a real kernel's file system: Debian's
# cloud kernel (unpacked from its package) boots under qemu with busybox as its only program,
# mounts a raw disk image with its own ext4, xfs, btrfs, vfat or exfat driver and runs a static
# converter on the large sample set; qemu is killed with SIGKILL at a chosen instant, which
# loses everything in the guest's memory as a power cut does. A second boot of the same image
# (the disk as a second device where it is "renumbered") judges the set: the old set, the new
# set, or a set the next run finishes or undoes, which must then be the new set.
#
# power_cut.sh STATIC-CONVERTER MAKE-SET [CUTS]
#   CUTS cuts of each kind on each file system (default 2): at a random instant of the run, in
#   the commit window (around its end), and on vfat 0-3 s after the run exited 0; one cut in the
#   commit window on ext4 and xfs with the disk renumbered at the check. Prints "ok ..." per
#   file system with the outcomes it saw, "FAIL ..." per bad cut, and a closing count.
# Environment: POWER_CUT_WORK (default a fresh temporary directory), POWER_CUT_JOBS (guests at
# once, default the processor count less one).
set -uo pipefail
converter=$(realpath "$1")
make_set=$(realpath "$2")
cuts=${3:-2}
here=$(cd "$(dirname "$0")" && pwd)
jobs=${POWER_CUT_JOBS:-$(($(nproc) > 1 ? $(nproc) - 1 : 1))}
work=${POWER_CUT_WORK:-$(mktemp -d)}
mkdir -p "$work"

# shellcheck source=tests/power_cut/guest.sh
. "$here/guest.sh"

# One cut: cut FS KIND NUMBER. Prints the outcome: old, new, finished, or bad with the reason.
cut() {
  local fs=$1 kind=$2 n=$3 id="$1-$2-$3"
  local image=$work/$id.img log=$work/$id.log
  cp --sparse=always "$work/$fs.img" "$image"
  local run_seconds
  run_seconds=$(cat "$work/$fs.seconds")
  boot "$image" cut "$fs" "$log"
  if ! wait_for "$log" "POWERCUT RUN" 120; then
    kill -9 $pid 2>/dev/null
    echo "$id bad: the guest did not start the run"
    return
  fi
  case $kind in
    random) sleep "$(awk -v s="$RANDOM" -v t="$run_seconds" 'BEGIN{printf "%.3f", 1.2 * t * s / 32767}')" ;;
    # The commit is the run's last part; the run's measured length is only roughly the guest's.
    commit | renumbered)
      sleep "$(awk -v s="$RANDOM" -v t="$run_seconds" 'BEGIN{printf "%.3f", t * (0.6 + 0.8 * s / 32767)}')" ;;
    after)
      wait_for "$log" "POWERCUT EXIT" 300
      sleep "$(awk -v s="$RANDOM" 'BEGIN{printf "%.3f", 3 * s / 32767}')"
      ;;
  esac
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  judge "$id" "$fs" "$image" "$log" "$([ "$kind" = renumbered ] && echo renumbered)"
  rm -f "$image"
}

systems=(ext4 xfs btrfs vfat exfat)
for fs in "${systems[@]}"; do
  prepare "$fs" &
done
wait
for fs in "${systems[@]}"; do
  [ -s "$work/$fs.img" ] && grep -q PREPARED "$work/$fs.prepare.log" 2>/dev/null ||
    { echo "FAIL $fs: the guest could not prepare its disk: $(tr -d '\r' <"$work/$fs.prepare.log" | tail -3)"; continue; }
  # How long a run takes in the guest, so that cuts fall within it.
  cp --sparse=always "$work/$fs.img" "$work/$fs.calibrate.img"
  boot "$work/$fs.calibrate.img" cut "$fs" "$work/$fs.calibrate.log"
  wait_for "$work/$fs.calibrate.log" "POWERCUT RUN" 120
  start=$(date +%s.%N)
  wait_for "$work/$fs.calibrate.log" "POWERCUT EXIT" 300
  end=$(date +%s.%N)
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  awk -v a="$start" -v b="$end" 'BEGIN{printf "%.3f", b - a}' >"$work/$fs.seconds"
  rm -f "$work/$fs.calibrate.img"
done

{
  for fs in "${systems[@]}"; do
    [ -s "$work/$fs.seconds" ] || continue
    for ((n = 1; n <= cuts; n++)); do
      echo "$fs random $n"
      echo "$fs commit $n"
      [ "$fs" = vfat ] && echo "$fs after $n"
    done
    case $fs in ext4 | xfs) echo "$fs renumbered 1" ;; esac
  done
} >"$work/cuts"
export -f cut judge boot wait_for
export work vmlinuz
xargs -P "$jobs" -L 1 bash -c 'cut "$@"' _ <"$work/cuts" >"$work/outcomes"

passed=0
failed=0
for fs in "${systems[@]}"; do
  if [ ! -s "$work/$fs.seconds" ]; then
    failed=$((failed + 1))
    continue
  fi
  grep "^$fs-.* bad" "$work/outcomes" | sed 's/^/FAIL /'
  bad=$(grep -c "^$fs-.* bad" "$work/outcomes")
  summary=$(grep "^$fs-" "$work/outcomes" | grep -v " bad" | awk '{print $2}' | sort | uniq -c |
    awk '{printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2}')
  if [ "$bad" -eq 0 ]; then
    echo "ok $fs: $(grep -c "^$fs-" "$work/outcomes") cuts (a run takes $(cat "$work/$fs.seconds") s): $summary"
    passed=$((passed + 1))
  fi
  failed=$((failed + bad))
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
