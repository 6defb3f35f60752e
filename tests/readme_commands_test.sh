#!/usr/bin/env bash
# Runs the README's install commands as written, in a fresh clone of the repository, as a user
# who is not root (nobody, where the tests run as root), with a home of its own: the build, the
# install under ~/.local, the installed programs on a sample set, the uninstall, the Debian
# package, and the tool installer, which must not ask for root when nothing is missing.
# Prints "ok NAME" or "FAIL NAME" per step and "N passed, M failed".
# Usage: readme_commands_test.sh REPOSITORY MAKE_SAMPLE_SET
set -uo pipefail
repository=$(realpath "$1")
make_set=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source=tests/cases.sh
. "$(dirname "$0")/cases.sh"

git clone -q "$repository" "$work/clone"
mkdir -p "$work/home"
# The other user may not reach the build tree the tool lies in: it runs a copy of its own.
cp "$make_set" "$work/make_sample_set"
make_set=$work/make_sample_set
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown -R 65534:65534 "$work"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
run() { (cd "$work/clone" && "${as_user[@]}" env HOME="$work/home" PATH="$PATH" bash -c "$1") >>"$work/log" 2>&1; }

# The install block: the first shell block after the "## Install" heading, line by line.
mapfile -t commands < <(bash "$(dirname "$0")/readme_block.sh" "$work/clone/README.md" "## Install")
check "the README has an install block" test ${#commands[@]} -ge 4
for command in "${commands[@]}"; do
  check "as written: $command" run "$command"
  case $command in
    *"cmake --install"*)
      check "the installed converter converts the sample set" run "\"$make_set\" \"$work/home/set\" >/dev/null &&
        ~/.local/bin/velmoran-inspect ~/set | grep -q '3 WAVE' && ~/.local/bin/velmoran ~/set &&
        ~/.local/bin/velmoran-inspect ~/set | grep -q '0 WAVE' && test -e ~/.local/share/man/man1/velmoran.1.gz" ;;
    *"xargs rm"*)
      check "the uninstall leaves no installed file, and no directory of its own" \
        test -z "$(find "$work/home/.local" -type f 2>/dev/null)" -a ! -e "$work/home/.local/share/doc/velmoran" ;;
  esac
done
check "the install build compiles the programs only" test ! -e "$work/clone/build/fuzz" -a ! -e "$work/clone/build/tests"
check "the tool installer asks nobody for root when nothing is missing" run "bash scripts/ensure_tools.sh"
[ "$failed" -eq 0 ] || tail -30 "$work/log"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
