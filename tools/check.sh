#!/usr/bin/env bash
# Build the source tarball and run R CMD check --as-cran on it, offline.
# Passes only if the check ends with "Status: OK": no NOTE, WARNING or ERROR.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The two checks that need the internet: CRAN's incoming checks against the
# CRAN database, and the comparison of the system clock with a time server.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false

R CMD build "$repo"
tarball=$(ls quellix_*.tar.gz)
R CMD check --as-cran --no-manual "$tarball" | tee check.log
if ! grep -qx "Status: OK" check.log; then
  echo "check: R CMD check did not end with 'Status: OK'" >&2
  for log in quellix.Rcheck/00check.log quellix.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
fi
