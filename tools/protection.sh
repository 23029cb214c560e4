#!/usr/bin/env bash
# Link src/ with tools/protection.cpp, a stand-in for the part of R's API that
# the library calls, in which every allocation collects whatever is not
# protected, and call every registered routine through it. Passes only if no
# routine uses an object after a collection could have taken it, unprotects
# more than it protected, or returns with its protection unbalanced.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The library's sources are compiled as they are; only libR is replaced. A
# call to an R function that the stand-in lacks fails the link, by name.
g++ -std=c++17 -O0 -g -Wall -Wextra -Wpedantic -Werror -I"$repo/src" -I"$r_include" \
  "$repo"/src/*.cpp "$repo/tools/protection.cpp" -o "$work/protection" \
  || { echo "protection: could not build the library against the stand-in for R's API" >&2; exit 1; }
"$work/protection"
