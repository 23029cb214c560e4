#!/usr/bin/env bash
# Build the source tarball and run R CMD check --as-cran on it, with no
# network: as root, in a network namespace of its own that has only
# loopback. Passes only if the check ends with "Status: OK" (no NOTE,
# WARNING or ERROR) and nothing in it tried to reach a repository.
#
# Usage: tools/gates/check.sh [SUITE] [--no-tests]   with this machine's R,
# or with the R and compilers of a Debian root (trixie: R 4.5, gcc 14;
# testing: R 4.6, gcc 16), made by debian_root in tools/lib.sh. With
# --no-tests, the check leaves out the test suite, for an R whose tests have
# just run by the README's command (.ci/run's first step, on this machine's R).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
suite=""
check_options=()
for argument in "$@"; do
  case $argument in
    --no-tests) check_options+=(--no-tests) ;;
    *) suite=$argument ;;
  esac
done
if [ -n "$suite" ] && [ -z "${QUELLIX_IN_ROOT:-}" ]; then
  in_debian_root "$suite" bash tools/gates/check.sh "$@"
  exit
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

r_version=$(R --version | head -n 1)
cxx=$(R CMD config CXX)
compiler="$cxx: $(${cxx%% *} --version | head -n 1)"
echo "check: $r_version, C++ by $compiler"

# The test suite runs as on a CI runner, here and in a root alike: a test
# that cannot find a tool or a package it needs fails instead of skipping.
export CI=true

# What R CMD check would fetch from the internet: CRAN's incoming checks
# against the CRAN database, and the comparison of the system clock with a
# time server, both switched off; and the package index of the repositories
# that R is set to use (read to look for cyclic dependencies), here an empty
# local repository.
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=false
mkdir -p repository/src/contrib
: >repository/src/contrib/PACKAGES
echo "options(repos = c(CRAN = \"file://$work/repository\"))" >profile.R
export R_PROFILE_USER="$work/profile.R"
# The namespace has loopback, up, and nothing else: renv's workers, which
# the test suite starts, talk to their parent over 127.0.0.1.
offline=()
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  command -v ip >/dev/null || { echo "check: ip is needed to bring up loopback (apt-get install iproute2)" >&2; exit 1; }
  offline=(unshare --net -- sh -c 'ip link set lo up && exec "$@"' with-loopback)
  echo "check: with no network but loopback"
fi

"${offline[@]}" R CMD build "$repo"
tarball=$(ls quellix_*.tar.gz)
"${offline[@]}" R CMD check --as-cran --no-manual "${check_options[@]}" "$tarball" 2>&1 | tee check.log || true # judged by its status line
if grep -q "unable to access" check.log; then
  echo "check: R CMD check tried to reach a repository ($r_version)" >&2
  exit 1
fi
if ! grep -qx "Status: OK" check.log; then
  for log in quellix.Rcheck/00check.log quellix.Rcheck/00install.out quellix.Rcheck/tests/testthat.Rout.fail; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 40 "$log" >&2; }
  done
  # Then, short, what fell short: each check that was not OK, and the
  # heading of each test that failed.
  echo "--- what fell short" >&2
  awk 'function flush() { if (bad) for (i = 1; i <= n && i <= 12; i++) print part[i]; n = 0; bad = 0 }
       /^Status:/ { flush(); print; next }
       /^\* / { flush() } { part[++n] = $0 } / (NOTE|WARNING|ERROR)$/ { bad = 1 }
       END { flush() }' check.log >&2
  grep -E "$failed_test_heading" quellix.Rcheck/tests/testthat.Rout.fail >&2 2>/dev/null || true
  echo "check: R CMD check did not end with 'Status: OK' ($r_version)" >&2
  exit 1
fi
echo "check: Status: OK with $r_version${check_options[0]:+, the test suite left out (--no-tests)}"
echo "check: C++ by $compiler"
