#!/usr/bin/env bash
# Runs the converter binary on a medium that lies: the tests' own FUSE file system over a
# directory, which garbles a write that lands lower in a sector than the one before it (as
# fusefat does), drops one file's writes (a map's, the journal draft's, the new volume's), or
# serves one file's reads stale, or only its first read after a remount. On it, a run ends
# with 0 only with the new set, and any other ending leaves the old set or keeps its journal;
# the next run on a sound mount of the same files then ends with the new set. The undo (EIO at
# a rename of the commit) and the recovery (of a run killed in its commit on a sound mount)
# meet the same lies. Both sets are run: the sample set, and one whose embedded maps share a
# sector of RESOURCE.000.
#
# Needs root and /dev/fuse: where one is missing it says so and skips. Prints "ok ..." per
# scenario, "FAIL ..." for a failure, and a closing count.
set -uo pipefail
converter=$(realpath "$1")
make_set=$(realpath "$2")
lying_fs=$(realpath "$3")

if [ "$(id -u)" -ne 0 ] || [ ! -e /dev/fuse ]; then
  echo "skip: needs root and /dev/fuse"
  echo "0 passed, 0 failed, 1 skipped"
  exit 0
fi
command -v strace >/dev/null || { echo "FAIL: strace is missing"; echo "0 passed, 1 failed"; exit 1; }

work=$(mktemp -d)
cleanup() {
  mountpoint -q "$work/mnt" 2>/dev/null && { fusermount -u "$work/mnt" 2>/dev/null || umount -l "$work/mnt"; }
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/back" "$work/mnt"

# shellcheck source=tests/cases.sh
. "$(dirname "$0")/cases.sh"
same() { diff -r "$1" "$2" >/dev/null; }

# mount_lying [LIE...]: the backing directory through the lying file system, telling the lie given.
mount_lying() {
  "$lying_fs" "$work/back" "$work/mnt" "$@" || return 1
  for _ in $(seq 50); do mountpoint -q "$work/mnt" && return 0; sleep 0.1; done
  return 1
}
unmount() { fusermount -u "$work/mnt" 2>/dev/null || umount "$work/mnt"; }

# run_set [STRACE-ARGUMENTS...]: runs the converter on the set; sets code.
run_set() { run_converter_on "$work/mnt/set/" "$@"; }

# judge WHAT: the run on the lying mount (its code in code) left the new set and ended with 0,
# or left the old set, or kept its journal; and the next run on a sound mount ends with the
# new set.
judge() {
  local what=$1 first=$code
  unmount
  if [ "$first" -eq 0 ]; then
    if same "$work/expected" "$work/back/set"; then ok "$what: exit 0, the new set"; else bad "$what: exit 0 without the new set"; fi
    return
  elif [ ! -e "$work/back/set/VELMORAN.JNL" ] && ! same "$work/original" "$work/back/set"; then
    bad "$what: exit $first, no journal, and not the old set: $(cat "$work/out")"
    return
  fi
  mount_lying || { bad "$what: no sound mount"; return; }
  run_set
  unmount
  if [ "$code" -ne 0 ] || ! same "$work/expected" "$work/back/set"; then
    bad "$what (exit $first), the next run on a sound mount ended with $code: $(cat "$work/out")"
    return
  fi
  ok "$what: exit $first, then the new set"
}

fresh() {
  rm -rf "$work/back/set"
  cp -r "$work/original" "$work/back/set"
}
# The backing directory's layout as it was before any run.
mkdir -p "$work/before"

for layout in "" --shared-sector; do
  rm -rf "$work/original" "$work/expected"
  "$make_set" "$work/original/" $layout >/dev/null
  cp -a "$work/original" "$work/expected"
  rm -rf "$work/before/set"
  cp -a "$work/original" "$work/before/set"
  "$converter" "$work/expected/" >/dev/null
  name=${layout:---sample}
  for lie in "--garble" "--drop 100.MAP" "--drop RESOURCE.000" "--drop VELMORAN.TMP" "--drop VELMORAN.AUD" \
    "--stale 100.MAP" "--stale RESOURCE.000" "--stale-once 100.MAP" "--stale-once RESOURCE.000"; do
    # shellcheck disable=SC2086  # the lie is an option and its argument
    set -- $lie
    fresh
    mount_lying "$@" || { bad "${name#--} $lie: cannot be mounted"; continue; }
    run_set
    judge "${name#--} $lie: a run"
    # The commit's renames fail in turn: the undo meets the lie.
    for n in 1 2 3; do
      fresh
      mount_lying "$@" || continue
      run_set -e trace=renameat2 -e inject=renameat2:error=EIO:when=$n
      judge "${name#--} $lie: EIO at rename $n, undone"
    done
    # Killed in its commit on a sound mount: the recovery meets the lie, a stale read serving
    # the bytes from before the run.
    for n in 2 3; do
      fresh
      mount_lying || continue
      run_set -e trace=renameat2 -e inject=renameat2:signal=SIGKILL:when=$n
      unmount
      mount_lying "$@" --copies "$work/before" || continue
      run_set
      judge "${name#--} $lie: killed at rename $n, recovered"
    done
  done
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
