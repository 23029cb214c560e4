#!/usr/bin/env bash
# Build the library as R builds a package's module, linked against the
# stand-in for R in tools/rapi/ instead of libR, load it with the driver as R
# loads it, and check what R would see: the routine table and dynamic lookup,
# what each routine does when called (twice), and that no routine uses an
# object after a collection could have taken it, unprotects more than it
# protected, or returns with its protection unbalanced. A call to an R
# function that the stand-in lacks fails the link, by name.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx="g++ -std=c++17 -O2 -g -Wall -Wextra -Wpedantic -Werror -fpic -I$r_include"
$cxx -shared "$repo/tools/rapi/standin.cpp" -o "$work/libR.so"
# shellcheck disable=SC2016 # $ORIGIN is the linker's
$cxx -fvisibility=hidden -shared "$repo"/src/*.cpp -L"$work" -lR -Wl,-z,defs -Wl,-rpath,'$ORIGIN' \
  -o "$work/quellix.so" \
  || { echo "protection: could not link the library against the stand-in for R's API" >&2; exit 1; }
$cxx -I"$repo/tools/rapi" "$repo/tools/rapi/driver.cpp" -ldl -o "$work/driver"
write_contract "$work/contract.txt"
"$work/driver" "$work/quellix.so" "$work/contract.txt"
