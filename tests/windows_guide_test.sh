#!/usr/bin/env bash
# Follows READ-ME-FIRST.txt as a Windows user would, under wine in a fresh prefix: the zip
# unpacked to C:\Tools\velmoran as the guide says, a set under D:\My Game, and every command
# of the guide (each on an indented line of its own) run as written, in the guide's order, in
# one cmd session; the outcome the guide promises for each is checked. A command the guide
# gains without an outcome here fails the test. Prints "ok NAME" or "FAIL NAME" for each case
# and ends with "N passed, M failed".
# Usage: windows_guide_test.sh ZIP MAKE_SAMPLE_SET
set -uo pipefail
zip=$(realpath "$1") make_set=$(realpath "$2")
work=$(mktemp -d)
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
unset DISPLAY
trap 'wineserver -k >/dev/null 2>&1; rm -rf "$work"' EXIT
# shellcheck source=tests/cases.sh
. "$(dirname "$0")/cases.sh"

wineboot -i >/dev/null 2>&1
tools="$WINEPREFIX/drive_c/Tools/velmoran"
mkdir -p "$tools" "$work/d"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$tools"
ln -sfn "$work/d" "$WINEPREFIX/dosdevices/d:"
"$make_set" "$work/d/My Game" >/dev/null
cp -r "$work/d/My Game" "$work/before"
# The copy the guide's first step keeps.
cp -r "$work/d/My Game" "$work/d/My Game (kept)"

mapfile -t commands < <(tr -d '\r' <"$tools/READ-ME-FIRST.txt" |
  grep -E '^ {4,}(C:\\Tools\\velmoran\\|attrib |echo %ERRORLEVEL%)' | sed 's/^ *//')
check "the guide gives its commands (${#commands[@]})" test "${#commands[@]}" -ge 8

# One batch file: each command between markers, the second telling its exit code. A batch
# file echoes its commands unless told not to; a person pasting them sees the same output
# without the prompt.
{
  printf '@echo off\r\n'
  for i in "${!commands[@]}"; do
    printf '@echo @@begin %s\r\n%s\r\n@echo @@end %s %%ERRORLEVEL%%\r\n' "$i" "${commands[$i]}" "$i"
  done
} >"$WINEPREFIX/drive_c/guide.bat"
timeout 600 wine cmd /c 'C:\guide.bat' </dev/null 2>/dev/null | tr -d '\r' >"$work/guide.out"

output_of() { sed -n "/^@@begin $1\$/,/^@@end $1 /p" "$work/guide.out" | sed '1d;$d'; }
code_of() { sed -n "s/^@@end $1 \(.*\)$/\1/p" "$work/guide.out"; }

converted=no
for i in "${!commands[@]}"; do
  command=${commands[$i]} output=$(output_of "$i") code=$(code_of "$i")
  case "$command" in
  'attrib -r "D:\My Game\'*)
    check "$command" test "$code" = 0 ;;
  'C:\Tools\velmoran\velmoran.exe "D:\My Game"')
    check "$command" test "$code" = 0 -a -z "$output"
    converted=yes ;;
  'echo %ERRORLEVEL%')
    check "$command tells the converter's code" test "$output" = 0 ;;
  'C:\Tools\velmoran\velmoran-inspect.exe "D:\My Game"')
    # Before the conversion it foretells success; after it, that the set is converted.
    if [ "$converted" = no ]; then
      check "$command before the conversion" test "$code" = 0 -a -n "$output"
    else
      check "$command after the conversion" test "$code" = 1 -a -n "$(grep 'exit code 14' <<<"$output")"
    fi ;;
  'C:\Tools\velmoran\velmoran-inspect.exe "D:\My Game" --json')
    check "$command" test "${output:0:1}" = "{" -a "$code" = "$([ "$converted" = no ] && echo 0 || echo 1)" ;;
  'C:\Tools\velmoran\velmoran-inspect.exe --compare "D:\My Game (kept)" "D:\My Game"')
    # Before the conversion the set is the kept copy; after it, every entry holds its audio.
    if [ "$converted" = no ]; then
      check "$command before the conversion" test "$code" = 0 -a -n "$(grep 'not converted' <<<"$output")"
    else
      check "$command after the conversion" test "$code" = 0 -a -n "$(grep 'every entry holds its audio' <<<"$output")"
    fi ;;
  'C:\Tools\velmoran\velmoran-inspect.exe --extract "C:\Listen" "D:\My Game"')
    check "$command writes the sounds" test "$code" = 0 -a \
      -n "$(find "$WINEPREFIX/drive_c/Listen" -name '*.wav' 2>/dev/null | head -1)" ;;
  *)
    check "the guide's command '$command' has an outcome in this test" false ;;
  esac
done
check "the guide's commands converted the set" test "$converted" = yes -a \
  "$(cmp -s "$work/d/My Game/RESOURCE.AUD" "$work/before/RESOURCE.AUD" && echo same)" != same

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
