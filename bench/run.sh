#!/usr/bin/env bash
# Measures the converter against the floor of the disk and against sox and ffmpeg on the
# same Microsoft ADPCM bytes, at two set sizes. Usage: bench/run.sh [REPETITIONS] [WORKDIR]
# WORKDIR (default build-bench/work) must lie on the file system to be measured.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
work=${2:-build-bench/work}

missing=()
for tool in sox ffmpeg bc /usr/bin/time; do command -v "$tool" >/dev/null || missing+=("$(basename "$tool")"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" libbenchmark-dev
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target velmoran make_bench_set adpcm_bench >/dev/null
mkdir -p "$work"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
seconds() { # runs a command and prints its wall-clock seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
for size in 64 512; do
  set_dir="$work/set-$size"
  peers="$work/peers-$size"
  rm -rf "$set_dir" "$peers"
  info=$(build-bench/make_bench_set "$set_dir" "$peers" "$size")
  adpcm_samples=$(awk '{print $(NF-2)}' <<<"$info")
  # On a virtual machine the state a large write leaves behind (page cache, memory the host
  # took back) changes how fast the next one runs, by up to twice. Every timed run, the
  # conversion's and the floor's alike, follows the same untimed conversion of a fresh copy.
  settle() {
    rm -rf "$work/run" "$work/floor"
    cp -a "$set_dir" "$work/run"
    build-bench/velmoran "$work/run" >/dev/null
    rm -rf "$work/run"
    sync
  }
  convert_times=()
  floor_times=()
  rss_values=()
  for ((r = 0; r < repetitions; r++)); do
    settle
    cp -a "$set_dir" "$work/run"
    sync
    start=$(date +%s.%N)
    /usr/bin/time -f %M -o "$work/rss" build-bench/velmoran "$work/run" >/dev/null
    end=$(date +%s.%N)
    convert_times+=("$(echo "$end - $start" | bc -l)")
    rss_values+=("$(cat "$work/rss")")
    new_size=$(stat -c %s "$work/run/RESOURCE.AUD")
    settle
    floor_times+=("$(seconds dd if=/dev/zero of="$work/floor" bs=32k count=$(((new_size + 32767) / 32768)) conv=fsync)")
    rm -f "$work/floor"
  done
  convert=$(printf '%s\n' "${convert_times[@]}" | median)
  floor=$(printf '%s\n' "${floor_times[@]}" | median)
  rss=$(printf '%s\n' "${rss_values[@]}" | sort -g | tail -1)

  peer_time() { # total seconds of one decoder over every block size's file
    local total=0 file
    for file in "$peers"/*.wav; do
      total=$(echo "$total + $(seconds "$@" "$file")" | bc -l)
    done
    echo "$total"
  }
  sox_times=()
  ffmpeg_times=()
  for ((r = 0; r < repetitions; r++)); do
    sox_times+=("$(peer_time bash -c 'sox "$0" -t raw -e signed -b 16 /dev/null')")
    ffmpeg_times+=("$(peer_time bash -c 'ffmpeg -v quiet -y -i "$0" -f s16le /dev/null')")
  done
  sox=$(printf '%s\n' "${sox_times[@]}" | median)
  ffmpeg=$(printf '%s\n' "${ffmpeg_times[@]}" | median)

  rate() { echo "$adpcm_samples / $1 / 1000000" | bc -l; }
  printf '\n== %s MB set: %s\n' "$size" "$info"
  printf 'new volume               %d bytes\n' "$new_size"
  printf 'conversion               %.3f s (median of %d: %s), peak RSS %d KiB\n' "$convert" "$repetitions" \
    "$(printf '%.2f ' "${convert_times[@]}")" "$rss"
  printf 'floor: 32 KiB writes and fsync of %d bytes  %.3f s (%s)\n' "$new_size" "$floor" \
    "$(printf '%.2f ' "${floor_times[@]}")"
  printf 'conversion / floor       %.2f\n' "$(echo "$convert / $floor" | bc -l)"
  printf 'ADPCM samples per second: conversion %.0f M (whole run), sox %.0f M, ffmpeg %.0f M\n' \
    "$(rate "$convert")" "$(rate "$sox")" "$(rate "$ffmpeg")"
  printf 'conversion / sox         %.2f\n' "$(echo "$sox / $convert" | bc -l)"
  printf 'conversion / ffmpeg      %.2f\n' "$(echo "$ffmpeg / $convert" | bc -l)"
done
rm -rf "$work/run"

echo
build-bench/adpcm_bench --benchmark_min_time=1
