#!/usr/bin/env bash
# Prints the commands of the first shell block after a heading of README.md, one a line, their
# comments taken off and lines continued with a backslash joined: what a reader types.
# Usage: readme_block.sh README HEADING (the heading's line as written, "## Install")
set -euo pipefail
awk -v heading="$2" '$0 == heading {found = 1} found && /^```sh/ {inside = 1; next} inside && /^```/ {exit} inside' "$1" |
  sed 's/[[:space:]]*#.*$//' | sed -e ':a' -e '/\\$/N; s/\\\n[[:space:]]*/ /; ta' | grep -v '^[[:space:]]*$'
