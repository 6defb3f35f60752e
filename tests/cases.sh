# Sourced by the test scripts that count their cases, which print "ok CASE" or "FAIL CASE" for
# each and end with "N passed, M failed".
passed=0 failed=0
ok() {
  echo "ok $*"
  passed=$((passed + 1))
}
bad() {
  echo "FAIL $*"
  failed=$((failed + 1))
}
# check NAME CONDITION...: runs the condition and counts it as NAME.
check() {
  local name=$1
  shift
  if "$@"; then ok "$name"; else bad "$name"; fi
}

# The media tests' run of the converter: run_converter_on SET [STRACE-ARGUMENTS...] converts the
# set directory SET with $converter, under strace where arguments are given, its output in
# $work/out; sets code.
run_converter_on() {
  local set=$1
  shift
  code=0
  if [ $# -gt 0 ]; then
    # In a shell of its own, whose report of the kill goes nowhere.
    bash -c 'out=$1; shift; "$@" >"$out" 2>&1' _ "$work/out" strace -f -qq -o /dev/null "$@" "$converter" \
      "$set" 2>/dev/null || code=$?
  else
    "$converter" "$set" >"$work/out" 2>&1 || code=$?
  fi
}
