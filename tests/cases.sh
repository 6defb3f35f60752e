# Sourced by the test scripts that count their cases: check NAME CONDITION... runs the
# condition, prints "ok NAME" or "FAIL NAME" and counts it in passed or failed.
passed=0 failed=0
check() {
  local name=$1
  shift
  if "$@"; then
    echo "ok $name"
    passed=$((passed + 1))
  else
    echo "FAIL $name"
    failed=$((failed + 1))
  fi
}
