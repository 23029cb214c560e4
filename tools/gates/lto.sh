#!/usr/bin/env bash
# Build the library with g++'s link-time optimisation, as CRAN's LTO check
# does, with the two link-time diagnostics that compare the translation units
# (-Wodr: one definition rule; -Wlto-type-mismatch: a symbol declared with
# different types in different units) turned into errors, then run the test
# suite against that build. Passes only if the build and the suite are clean.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

lto="-flto=auto -Werror=odr -Werror=lto-type-mismatch"
cat >"$work/Makevars" <<MAKEVARS
CXX = g++ $r_cxx_std
LTO = $lto
LDFLAGS = $(R CMD config LDFLAGS) $lto
MAKEVARS
status=0
R_MAKEVARS_USER="$work/Makevars" install_quellix "$work/lib" >"$work/install.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q -E "warning:|error:" "$work/install.log"; then
  echo "lto: the link-time optimised build failed or warned" >&2
  cat "$work/install.log" >&2
  exit 1
fi
# Both the objects and the link must have gone through LTO.
compiled=$(grep -c -E '^g\+\+ .* -flto=auto .* -c [a-z]+\.cpp' "$work/install.log" || true)
linked=$(grep -c -E '^g\+\+ .*-shared.* -flto=auto .*-o quellix\.so' "$work/install.log" || true)
if [ "$compiled" -ne "$(ls "$repo"/src/*.cpp | wc -l)" ] || [ "$linked" -ne 1 ]; then
  echo "lto: expected every unit compiled and the module linked with -flto ($compiled compiled, $linked linked)" >&2
  cat "$work/install.log" >&2
  exit 1
fi
echo "lto: built with $lto ($compiled units, one link)"

cd "$repo"
R_LIBS="$work/lib" R --vanilla --no-echo -e "$run_library_tests_r"
