#!/usr/bin/env bash
# Measures the converter at one, two and all processors against the work's own limit, measured
# in the same run: L(n), the larger of the stream floor of the disk (the new volume written
# durably, with no source to read) and the processor time no design can avoid (that floor's,
# reading the audio volume from the page cache, decoding its samples with the project's own
# decoders) shared among n processors; beside it, the commit floor (the commit's own steps on the
# set's files once the new volume is durable, which follow all the processor work and so add to
# any design's time); and against sox and ffmpeg on the same Microsoft ADPCM bytes, at two set
# sizes. The converter's processor time with one CPU is also given over the unavoidable and
# the commit floor's own. L'(n) is the same limit with the tighter floor of a write whose file's
# room is set aside first (the host's fallocate), as the converter's is where the host offers it.
# Where perf counts them, each converter's user-mode cycles and instructions at one CPU follow.
# Usage: bench/run.sh [REPETITIONS] [WORKDIR]
# WORKDIR (default build-bench/work) must lie on the file system to be measured. With
# BENCH_BASELINE set to another converter binary (an earlier commit's), every round times it
# too, interleaved with this one, and the table shows both.
set -euo pipefail
cd "$(dirname "$0")/.."
repetitions=${1:-5}
work=${2:-build-bench/work}

missing=()
for tool in sox ffmpeg bc taskset; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]/taskset/util-linux}" libbenchmark-dev >/dev/null
fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j "$(nproc)" --target velmoran make_bench_set stream_floor commit_floor decode_floor measure adpcm_bench >/dev/null
mkdir -p "$work"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
median_of() { tr ' ' '\n' <<<"$1" | grep . | median; } # of a list of times, each followed by a space
measured() { # runs a command; sets wall and cpu (user+sys) in seconds, and rss (peak, KiB)
  local user system
  build-bench/measure "$work/usage" "$@"
  read -r wall user system rss <"$work/usage"
  cpu=$(echo "$user + $system" | bc -l)
}
seconds() { # runs a command and prints its wall-clock seconds
  measured "$@" >/dev/null 2>&1
  echo "$wall"
}

all=$(nproc)
# Counted cycles need a processor whose counters perf may read; a virtual machine may hide them.
counted=no
perf stat -x, -e cycles:u true 2>&1 >/dev/null | grep -q '^[0-9]' && counted=yes
cpu_sets=("0" "0,1" "0-$((all - 1))")
cpu_names=(1 2 "all ($all)")
echo "machine: $all cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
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
    rm -rf "$work/run"
    cp -a "$set_dir" "$work/run"
    build-bench/velmoran "$work/run" >/dev/null
    rm -rf "$work/run"
    sync
  }
  settle
  cp -a "$set_dir" "$work/run"
  build-bench/velmoran "$work/run" >/dev/null
  new_size=$(stat -c %s "$work/run/RESOURCE.AUD")

  declare -A convert_times=() floor_times=() floor_cpu_times=() allocated_times=() allocated_cpu_times=()
  declare -A commit_times=() commit_cpu_times=() cpu_times=() rss_values=() cycles=() instructions=()
  read_cpu_times=()
  converters=(build-bench/velmoran)
  [ -n "${BENCH_BASELINE:-}" ] && converters+=("$BENCH_BASELINE")
  # Interleaved: every round measures each processor count, each converter then the floor.
  for ((r = 0; r < repetitions; r++)); do
    for i in "${!cpu_sets[@]}"; do
      cpus=${cpu_sets[$i]}
      for c in "${!converters[@]}"; do
        key=$i
        [ "$c" -gt 0 ] && key=b$i
        settle
        cp -a "$set_dir" "$work/run"
        sync
        measured taskset -c "$cpus" "${converters[$c]}" "$work/run" >/dev/null
        convert_times[$key]+="$wall "
        cpu_times[$key]+="$cpu "
        rss_values[$key]+="$rss "
      done
      # The floor follows the same steps as a conversion: settling, a fresh copy of the set.
      settle
      cp -a "$set_dir" "$work/run"
      sync
      measured taskset -c "$cpus" build-bench/stream_floor "$work/run/VELMORAN.AUD" "$new_size"
      floor_times[$i]+="$wall "
      floor_cpu_times[$i]+="$cpu "
      # Then the commit's own steps on the set's files, with that file as the new volume.
      measured taskset -c "$cpus" build-bench/commit_floor "$work/run" VELMORAN.AUD
      commit_times[$i]+="$wall "
      commit_cpu_times[$i]+="$cpu "
      # And the tighter floor, the file's room set aside first, after the same steps.
      settle
      cp -a "$set_dir" "$work/run"
      sync
      measured taskset -c "$cpus" build-bench/stream_floor "$work/run/VELMORAN.AUD" "$new_size" allocated
      allocated_times[$i]+="$wall "
      allocated_cpu_times[$i]+="$cpu "
      rm -rf "$work/run"
    done
    if [ "$counted" = yes ]; then
      for c in "${!converters[@]}"; do
        settle
        cp -a "$set_dir" "$work/run"
        sync
        read -r counted_cycles counted_instructions < <(taskset -c 0 perf stat -x, -e cycles:u,instructions:u \
          "${converters[$c]}" "$work/run" 2>&1 >/dev/null | awk -F, '{printf "%s ", $1} END {print ""}')
        cycles[$c]+="$counted_cycles "
        instructions[$c]+="$counted_instructions "
        rm -rf "$work/run"
      done
    fi
    # Reading the audio volume once from the page cache, as a run after the settling one does.
    cat "$set_dir/RESOURCE.AUD" >/dev/null
    measured taskset -c 0 cat "$set_dir/RESOURCE.AUD" >/dev/null
    read_cpu_times+=("$cpu")
  done
  decode_cpu=$(taskset -c 0 build-bench/decode_floor "$peers")
  read_cpu=$(printf '%s\n' "${read_cpu_times[@]}" | median)
  floor_cpu=$(median_of "${floor_cpu_times[0]}")
  unavoidable=$(echo "$floor_cpu + $read_cpu + $decode_cpu" | bc -l)
  allocated_cpu=$(median_of "${allocated_cpu_times[0]}")
  unavoidable_allocated=$(echo "$allocated_cpu + $read_cpu + $decode_cpu" | bc -l)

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

  printf '\n== %s MB set: %s; new volume %d bytes; medians of %d\n\n' "$size" "$info" "$new_size" "$repetitions"
  printf 'processor time no design can avoid: %.3f s (the stream floor %.3f s, reading the volume %.3f s, decoding %.3f s)\n\n' \
    "$unavoidable" "$floor_cpu" "$read_cpu" "$decode_cpu"
  printf "with the file's room set aside first: %.3f s (that stream floor %.3f s)\n\n" "$unavoidable_allocated" "$allocated_cpu"
  echo "| CPUs | converter | L(n) | converter / L(n) | L'(n) | converter / L'(n) | commit floor | converter / (L(n) + commit floor) | converter / (L'(n) + commit floor) | stream floor | allocated floor | user+sys | peak RSS | runs of the converter |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  counts=(1 2 "$all")
  for i in "${!cpu_sets[@]}"; do
    floor=$(median_of "${floor_times[$i]}")
    limit=$(echo "l = $unavoidable / ${counts[$i]}; if (l > $floor) l else $floor" | bc -l)
    allocated=$(median_of "${allocated_times[$i]}")
    tighter=$(echo "l = $unavoidable_allocated / ${counts[$i]}; if (l > $allocated) l else $allocated" | bc -l)
    commit=$(median_of "${commit_times[$i]}")
    for c in "${!converters[@]}"; do
      key=$i
      label=${cpu_names[$i]}
      [ "$c" -gt 0 ] && key=b$i && label="${cpu_names[$i]}, before"
      convert=$(median_of "${convert_times[$key]}")
      cpu=$(median_of "${cpu_times[$key]}")
      rss=$(tr ' ' '\n' <<<"${rss_values[$key]}" | grep . | sort -g | tail -1)
      printf '| %s | %.3f s | %.3f s | %.2f | %.3f s | %.2f | %.3f s | %.2f | %.2f | %.3f s | %.3f s | %.3f s | %.1f MiB | %s|\n' \
        "$label" "$convert" "$limit" "$(echo "$convert / $limit" | bc -l)" "$tighter" "$(echo "$convert / $tighter" | bc -l)" \
        "$commit" "$(echo "$convert / ($limit + $commit)" | bc -l)" "$(echo "$convert / ($tighter + $commit)" | bc -l)" \
        "$floor" "$allocated" "$cpu" "$(echo "$rss / 1024" | bc -l)" \
        "$(for t in ${convert_times[$key]}; do printf '%.2f ' "$t"; done)"
    done
  done
  cpu_one=$(median_of "${cpu_times[0]}")
  printf '\nuser+sys with one CPU / processor time no design can avoid: %.2f (with the room set aside: %.2f)\n' \
    "$(echo "$cpu_one / $unavoidable" | bc -l)" "$(echo "$cpu_one / $unavoidable_allocated" | bc -l)"
  for c in "${!converters[@]}"; do
    label=this
    [ "$c" -gt 0 ] && label=before
    if [ "$counted" = yes ]; then
      printf 'user-mode cycles and instructions at one CPU (%s): %s, %s\n' "$label" \
        "$(median_of "${cycles[$c]}")" "$(median_of "${instructions[$c]}")"
    fi
  done
  [ "$counted" = yes ] || echo "user-mode cycles: perf cannot count them on this machine"
  # The commit's own processor time (freeing the old volume's cached pages as it is removed, the
  # maps rewritten) is no design's to avoid either, and L(n) leaves it out like the commit's wall.
  commit_cpu=$(median_of "${commit_cpu_times[0]}")
  printf 'user+sys with one CPU / (that time + the commit floor'"'"'s own, %.3f s): %.2f\n' "$commit_cpu" \
    "$(echo "$cpu_one / ($unavoidable + $commit_cpu)" | bc -l)"
  printf '\nsox %.3f s, ffmpeg %.3f s decoding the same ADPCM (%.0f M and %.0f M samples/s)\n' "$sox" "$ffmpeg" \
    "$(echo "$adpcm_samples / $sox / 1000000" | bc -l)" "$(echo "$adpcm_samples / $ffmpeg / 1000000" | bc -l)"
  unset convert_times floor_times floor_cpu_times allocated_times allocated_cpu_times commit_times commit_cpu_times \
    cpu_times rss_values cycles instructions
done
rm -rf "$work/run"

echo
build-bench/adpcm_bench --benchmark_min_time=1
