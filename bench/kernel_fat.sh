#!/usr/bin/env bash
# Times two static converters on the kernel's own vfat and exFAT drivers, which the power-cut
# scripts' qemu guest has and this host's kernel may not, on a 16 MB benchmark set: each guest
# converts a fresh copy of the set with each converter in turn, ROUNDS times, with one and with
# two processors. The times are the guest's clock under qemu's emulation, to 10 ms: they compare
# the two converters, not the guest with the host. Each converter's new volume must be the same.
# Usage: bench/kernel_fat.sh STATIC-CONVERTER STATIC-BASELINE [ROUNDS]
# Environment: KERNEL_FAT_WORK (default a fresh temporary directory).
set -uo pipefail
converter=$(realpath "$1")
before_converter=$(realpath "$2")
guest_rounds=${3:-3}
cd "$(dirname "$0")/.." || exit 1
here=$PWD/tests/power_cut
work=${KERNEL_FAT_WORK:-$(mktemp -d)}
mkdir -p "$work"
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target make_bench_set >/dev/null
# The guest's scripts make their set with MAKE-SET DIRECTORY --large; here it is a benchmark set.
make_set=$work/make_set
# shellcheck disable=SC2016  # the wrapper expands its own $1
printf '#!/bin/sh\nexec "%s" "$1" "%s" 16\n' "$PWD/build-bench/make_bench_set" "$work/peers" >"$make_set"
chmod +x "$make_set"
# shellcheck source=tests/power_cut/guest.sh
. "$here/guest.sh"
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
for fs in vfat exfat; do
  if ! prepare "$fs"; then
    echo "FAIL $fs: the guest could not prepare its disk"
    continue
  fi
  for guest_processors in 1 2; do
    log=$work/$fs-$guest_processors.log
    boot "$work/$fs.img" time "$fs" "$log"
    wait "$pid"
    times=$(tr -d '\r' <"$log" | sed -n 's/.*POWERCUT TIME //p' | awk '{printf "%s %s %.2f %s\n", $1, $2, $4 - $3, $5}')
    if [ -z "$times" ] || grep -qv ' 0 ' <<<"$times" || [ "$(awk '{print $4}' <<<"$times" | sort -u | wc -l)" != 1 ]; then
      echo "FAIL $fs, $guest_processors processor(s): a run failed or the volumes differ:"
      echo "$times"
      continue
    fi
    printf '%s, %s processor(s): this %.2f s, before %.2f s (%s)\n' "$fs" "$guest_processors" \
      "$(awk '$1 == "/velmoran" {print $3}' <<<"$times" | median)" \
      "$(awk '$1 == "/velmoran-before" {print $3}' <<<"$times" | median)" \
      "$(awk '{printf "%s %s; ", $1, $3}' <<<"$times")"
  done
done
