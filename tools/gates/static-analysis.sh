#!/usr/bin/env bash
# cppcheck and clang-tidy over src/. Passes only if neither reports anything.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo"
tidy=$(command -v clang-tidy || command -v clang-tidy-14 || true)
for tool in cppcheck "$tidy"; do
  [ -n "$tool" ] && command -v "$tool" >/dev/null \
    || { echo "static-analysis: cppcheck or clang-tidy missing (apt-get install cppcheck clang-tidy)" >&2; exit 1; }
done
failed=0

# Suppressed, each for a reason:
#   missingIncludeSystem  cppcheck does not read the compiler's own headers;
#   unusedFunction        in init.cpp, R_init_quellix is called by R, by name.
echo "== cppcheck $(cppcheck --version)"
cppcheck --enable=all --inconclusive --force --std=c++11 --language=c++ --quiet \
  --error-exitcode=1 --suppress=missingIncludeSystem --suppress=unusedFunction:src/init.cpp \
  -I src -I "$r_include" src/ || failed=1

# The checks, each for a reason:
#   clang-analyzer-*      path-sensitive bugs: null dereference, uninitialised reads
#   bugprone-*            macro arguments, narrowing, suspicious casts and strings
#   cert-*                among others: static initialisation that may throw, formats
#   misc-*, performance-*, portability-*
#                         definitions in headers, unused declarations, non-portable code
#   readability-*         except named-parameter: an unnamed parameter says
#                         that the routine never reads it
#   modernize-use-nullptr the table's end row and R's optional arguments
checks='-*,clang-analyzer-*,bugprone-*,cert-*,misc-*,performance-*,portability-*,readability-*,-readability-named-parameter,modernize-use-nullptr'
echo "== $("$tidy" --version | grep -i version | head -n 1)"
# clang-tidy counts, on stderr, the warnings it found and suppressed in R's
# headers; only that count is dropped.
"$tidy" --quiet --checks="$checks" --warnings-as-errors='*' --header-filter='src/.*' \
  src/*.cpp -- -std=c++11 -I"$r_include" 2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2) || failed=1

[ "$failed" -eq 0 ] && echo "static-analysis: nothing reported"
exit "$failed"
