#!/usr/bin/env bash
# Runs the Windows programs under wine on generated resource sets and compares what they do
# with the Linux build: the converted files byte for byte, the exit codes and the messages
# (with the host's line ends taken off); and, given the tests' lying medium, the Windows
# converter on a medium that lies. Prints "ok NAME" or "FAIL NAME" for each case and ends with
# "N passed, M failed".
# Usage: windows_end_to_end.sh LINUX_VELMORAN MAKE_SAMPLE_SET MAKE_BENCH_SET WINDOWS_VELMORAN WINDOWS_INSPECT [LYING_FS]
set -uo pipefail
linux=$(realpath "$1") make_set=$(realpath "$2") make_bench_set=$(realpath "$3")
windows=$(realpath "$4") windows_inspect=$(realpath "$5")
lying_fs=${6:+$(realpath "$6")}
work=$(mktemp -d)
trap 'mountpoint -q "$work/lying" 2>/dev/null && fusermount -u "$work/lying"; rm -rf "$work"' EXIT
# shellcheck source=tests/cases.sh
. "$(dirname "$0")/cases.sh"

# The Windows form of a path of this host: wine's drive Z: is the root, with backslashes.
windows_path() { echo "Z:${1//\//\\}"; }

# run_both NAME SETUP ARGUMENTS...: makes the set twice with SETUP (a function given the
# directory), converts one copy with the Linux build and one with the Windows build, with
# ARGUMENTS in which @ stands for the copy's directory, and compares the outcomes.
run_both() {
  local name=$1 setup=$2
  shift 2
  local linux_dir="$work/$name-linux" windows_dir="$work/$name-windows"
  "$setup" "$linux_dir"
  "$setup" "$windows_dir"
  local linux_arguments=() windows_arguments=()
  for argument in "$@"; do
    linux_arguments+=("${argument//@/$linux_dir}")
    windows_arguments+=("$(windows_path "${argument//@/$windows_dir}")")
    [[ $argument == -* ]] && windows_arguments[-1]=$argument
  done
  local linux_code=0 windows_code=0
  "$linux" "${linux_arguments[@]}" >"$work/$name-linux.out" 2>&1 || linux_code=$?
  wine "$windows" "${windows_arguments[@]}" >"$work/$name-windows.raw" 2>&1 || windows_code=$?
  tr -d '\r' <"$work/$name-windows.raw" >"$work/$name-windows.out"
  local same=true
  [ "$linux_code" -eq "$windows_code" ] || { echo "  exit codes: linux $linux_code, windows $windows_code"; same=false; }
  cmp -s "$work/$name-linux.out" "$work/$name-windows.out" ||
    { echo "  messages differ:"; diff "$work/$name-linux.out" "$work/$name-windows.out" | head -5; same=false; }
  diff -r "$linux_dir" "$windows_dir" >/dev/null || { echo "  the files differ"; same=false; }
  check "$name (exit $linux_code)" $same
}

sample_set() { "$make_set" "$1" >/dev/null; }
large_set() { "$make_set" "$1" --large >/dev/null; }
# Every name in lower case: the host matches names without regard to case.
lower_case_set() {
  sample_set "$1"
  for file in "$1"/*; do mv "$file" "$(dirname "$file")/$(basename "$file" | tr 'A-Z' 'a-z')"; done
}
separate_audio_set() {
  sample_set "$1"
  mkdir -p "$1/aud"
  mv "$1/RESOURCE.AUD" "$1/aud/"
}
# A RESOURCE.AUD in resdir besides the one read from auddir: the new volume has no place,
# and no rename may replace it.
occupied_set() {
  separate_audio_set "$1"
  printf 'other' >"$1/RESOURCE.AUD"
}
no_resource_volume_set() {
  sample_set "$1"
  rm "$1/RESOURCE.000"
}
bad_map_set() {
  sample_set "$1"
  printf '\x91\x00\x00\x00\x00\x00\x00\x00' >"$1/100.MAP"
}
leftover_set() {
  sample_set "$1"
  printf 'left by a killed run' >"$1/VELMORAN.AUD"
}

run_both sample sample_set @/
run_both sample-8-bit sample_set @/ -8
run_both large large_set @/
run_both lower-case-names lower_case_set @/
run_both separate-auddir separate_audio_set @/ @/aud/
run_both rename-never-replaces occupied_set @/ @/aud/
run_both no-resource-volume no_resource_volume_set @/
run_both bad-map-file bad_map_set @/
run_both leftover-temporary-volume leftover_set @/
run_both command-line-error sample_set @/ @/aud/ -x

# A drive letter with forward slashes, and a directory given without its separator.
sample_set "$work/drive-linux"
"$linux" "$work/drive-linux/" >/dev/null
sample_set "$work/drive-windows"
code=0
wine "$windows" "Z:${work}/drive-windows" >/dev/null 2>&1 || code=$?
check "drive letter and forward slashes (exit $code)" diff -r "$work/drive-linux" "$work/drive-windows"

# The inspector sees the set as on Linux, from within it.
sample_set "$work/inspect"
linux_inspect=$(dirname "$linux")/velmoran-inspect
(cd "$work/inspect" && "$linux_inspect" --json >"$work/inspect-linux.json")
(cd "$work/inspect" && wine "$windows_inspect" --json | tr -d '\r' >"$work/inspect-windows.json")
# The same report but for the paths, shown as each host writes them, and the free space,
# which each host counts its own way.
same_report() {
  python3 - "$work/inspect-linux.json" "$work/inspect-windows.json" <<'PYTHON'
import json, sys
linux, windows = (json.load(open(path)) for path in sys.argv[1:])
assert linux["resdir"] == "./" and windows["resdir"] == ".\\", (linux["resdir"], windows["resdir"])
for report in (linux, windows):
    for key in ("resdir", "audioVolume", "freeBytes"):
        report.pop(key)
assert linux == windows
PYTHON
}
check "inspector report" same_report
# A path given with its drive letter is shown so.
shown=$(wine "$windows_inspect" "$(windows_path "$work/inspect")" | tr -d '\r' | head -1)
check "inspector shows the path as given" test "$shown" = \
  "resdir $(windows_path "$work/inspect")\\, audio volume $(windows_path "$work/inspect")\\RESOURCE.AUD (20000 bytes)"

# The extraction makes the directory it is given, however deep, where it does not exist yet.
sample_set "$work/extract-set"
code=0
wine "$windows_inspect" --extract "$(windows_path "$work/listen/new/deep")" "$(windows_path "$work/extract-set")" \
  >/dev/null 2>&1 || code=$?
check "the extraction makes a directory that does not exist (exit $code)" \
  test "$code" -eq 0 -a -e "$work/listen/new/deep/map0100-entry000.wav"

# A Windows path never holds a double quote: a directory argument with one (a trailing
# backslash before the closing quote, "D:\My Game\", leaves one) is a command-line error.
sample_set "$work/quoted"
code=0
wine "$windows" "$(windows_path "$work/quoted")\"" >"$work/quoted.out" 2>&1 || code=$?
check "a directory argument holding a double quote is a command-line error (exit $code)" \
  test "$code" -eq 1 -a "$(head -1 "$work/quoted.out" | tr -d '\r')" = "Invalid command-line syntax."

# Started from Explorer (the hook stands in for a console of its own; a terminal stands for the
# window, which wine takes for a console), the programs tell the outcome and wait for Enter.
# With anything redirected (a front-end, a scheduled task, a script), or from a console or a
# pipe, they do not wait, and standard error stays empty; standard output keeps the one message.
in_own_window() { # in_own_window OUTPUT COMMAND...: run at a terminal, Enter pressed after 3 s
  local output=$1
  shift
  (sleep 3; printf '\r') | timeout 60 script -qec "$(printf '%q ' env VELMORAN_OWN_CONSOLE=1 wine "$@")" /dev/null >"$output.raw"
  # wine's console moves the cursor over a blank rather than print it.
  sed 's/\x1b\[1C/ /g; s/\x1b\[[0-9;?]*[a-zA-Z]//g' "$output.raw" | tr -d '\r' >"$output"
}
sample_set "$work/explorer"
started=$SECONDS
in_own_window "$work/explorer.out" "$windows" "$(windows_path "$work/explorer")"
check "from Explorer the converter tells the outcome and waits for Enter" \
  test $((SECONDS - started)) -ge 3 -a -n "$(grep -x 'Converted.' "$work/explorer.out")" -a \
  -n "$(grep 'Press Enter to close this window.' "$work/explorer.out")"
in_own_window "$work/explorer-inspect.out" "$windows_inspect" "$(windows_path "$work/explorer")"
check "from Explorer the inspector waits" grep -q "Press Enter" "$work/explorer-inspect.out"
sample_set "$work/redirected"
(sleep 30 | VELMORAN_OWN_CONSOLE=1 timeout 20 wine "$windows" "$(windows_path "$work/redirected")" \
  >"$work/redirected.out" 2>"$work/redirected.err")
code=$?
check "alone in its console with its output redirected the converter ends by itself (exit $code)" \
  test "$code" -eq 0 -a ! -s "$work/redirected.err" -a ! -s "$work/redirected.out"
(sleep 30 | VELMORAN_OWN_CONSOLE=1 timeout 20 wine "$windows_inspect" "$(windows_path "$work/redirected")" \
  >"$work/redirected-inspect.out" 2>"$work/redirected-inspect.err")
code=$?
check "alone in its console with its output redirected the inspector ends by itself (exit $code)" \
  test "$code" -le 1 -a ! -s "$work/redirected-inspect.err"
timeout 60 wine "$windows" "$(windows_path "$work/nowhere")" </dev/null >"$work/console.out" 2>"$work/console.err"
check "from a console the converter does not wait" test "$(tr -d '\r' <"$work/console.out")" = \
  "Can not open RESOURCE.AUD." -a ! -s "$work/console.err"

# A double click with no folder dropped on it: the converter looks beside itself, fails, and
# says in its own window what to do instead.
mkdir "$work/beside"
(cd "$work/beside" && in_own_window "$work/beside.out" "$windows")
check "a double click with no folder says to drop the game's folder on the program" \
  grep -q "^To convert a game, drop the game's folder on velmoran.exe.$" "$work/beside.out"

# Ctrl-C (wine turns SIGINT into the console's event) while a 64 MB set is converted, with
# standard error counted as the console a person watches: every file is put back, the run
# says so, and the process ends with 130, as on Linux.
"$make_bench_set" "$work/stopped" "$work/stopped-peers" 64 >/dev/null
cp -r "$work/stopped" "$work/stopped-before"
VELMORAN_OWN_CONSOLE=1 wine "$windows" "$(windows_path "$work/stopped")\\" </dev/null >"$work/stopped.out" \
  2>"$work/stopped.err" &
run=$!
# Once the temporary volume exists the run is under way, its stop handlers in place.
for _ in $(seq 1000); do [ -e "$work/stopped/VELMORAN.AUD" ] && break; sleep 0.005; done
pkill -INT -f 'velmoran.exe Z:'
code=0
wait "$run" || code=$?
check "Ctrl-C puts every file back (exit $code)" test "$code" -eq 130 -a \
  -z "$(diff -r "$work/stopped" "$work/stopped-before")"
check "Ctrl-C says every file is as it was" grep -q "^Stopped: every file is as it was.$" <(tr -d '\r' <"$work/stopped.err")
check "a stop prints nothing on standard output" test ! -s "$work/stopped.out"

# At a console, a failure's message is followed by its cause on standard error.
VELMORAN_OWN_CONSOLE=1 timeout 60 wine "$windows" "$(windows_path "$work/nowhere")" </dev/null \
  >"$work/cause.out" 2>"$work/cause.err"
check "at a console a failure names the file and the inspector" \
  grep -q "^Z:.*nowhere.RESOURCE.AUD: .*velmoran-inspect.exe\" \"Z:.*nowhere\" says what to do\.$" <(tr -d '\r' <"$work/cause.err")

# On a medium that lies (it garbles, drops one file's writes, serves its reads stale), where
# Windows cannot be told to let a file's cached content go: a run ends with 0 only with the new
# set, and otherwise leaves the old set or its journal, which the next run on a sound mount
# finishes; either way that next run ends with the new set.
if [ -n "$lying_fs" ] && [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ]; then
  sample_set "$work/lying-original/"
  cp -a "$work/lying-original" "$work/lying-expected"
  "$linux" "$work/lying-expected/" >/dev/null
  mkdir -p "$work/lying-back" "$work/lying"
  for lie in "--garble" "--drop 100.MAP" "--drop RESOURCE.000" "--drop VELMORAN.TMP" "--drop VELMORAN.AUD" \
    "--stale 100.MAP" "--stale-once 100.MAP"; do
    rm -rf "$work/lying-back/set"
    cp -a "$work/lying-original" "$work/lying-back/set"
    # shellcheck disable=SC2086  # the lie is an option and its argument
    "$lying_fs" "$work/lying-back" "$work/lying" $lie || { bad "windows $lie: cannot be mounted"; continue; }
    for _ in $(seq 50); do mountpoint -q "$work/lying" && break; sleep 0.1; done
    code=0
    wine "$windows" "$(windows_path "$work/lying/set")\\" >/dev/null 2>&1 || code=$?
    fusermount -u "$work/lying"
    left=other
    diff -r "$work/lying-expected" "$work/lying-back/set" >/dev/null && left=new
    diff -r "$work/lying-original" "$work/lying-back/set" >/dev/null && left=old
    [ -e "$work/lying-back/set/VELMORAN.JNL" ] && left=journal
    again=0
    if [ "$code" -ne 0 ]; then wine "$windows" "$(windows_path "$work/lying-back/set")\\" >/dev/null 2>&1 || again=$?; fi
    check "windows on a medium that lies ($lie): exit $code with the $left set, then the new set" \
      test "$left" != other -a \( "$code" -ne 0 -o "$left" = new \) -a "$again" -eq 0 -a \
      -z "$(diff -r "$work/lying-expected" "$work/lying-back/set")"
  done
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
