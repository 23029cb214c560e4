#!/usr/bin/env bash
# Run the test suite inside R under valgrind's memcheck. Passes only if
# valgrind reports no error at all.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
command -v valgrind >/dev/null || { echo "valgrind: not installed (apt-get install valgrind)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

install_quellix "$work/lib" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
cd "$repo"
status=0
R_LIBS="$work/lib" R --vanilla --no-echo \
  -d "valgrind --tool=memcheck --error-exitcode=99 --log-file=$work/valgrind.log" \
  -e "$run_library_tests_r" || status=$?
summary=$(grep "ERROR SUMMARY" "$work/valgrind.log" | tail -n 1)
echo "valgrind: ${summary#*== }"
if [ "$status" -ne 0 ] || ! grep -q "ERROR SUMMARY: 0 errors" <<<"$summary"; then
  echo "valgrind: the test suite did not run clean (exit $status)" >&2
  grep -v "^==[0-9]*== *$" "$work/valgrind.log" | tail -n 60 >&2
  exit 1
fi
