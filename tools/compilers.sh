#!/usr/bin/env bash
# Compile every source in src/ with g++ and clang++, at each C++ standard from
# C++11 to C++20, with all the usual warnings turned into errors, and check
# that no object file carries code to run at load.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$repo"

clang=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$clang" ] || { echo "compilers: no clang++ found (apt-get install clang)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

failed=0
for cxx in g++ "$clang"; do
  for std in c++11 c++14 c++17 c++20; do
    for source in src/*.cpp; do
      object="$out/$(basename "$source").o"
      if ! "$cxx" -std="$std" -Wall -Wextra -Wpedantic -Werror -fpic -fvisibility=hidden \
           -I"$r_include" -c "$source" -o "$object"; then
        echo "FAILED  $(basename "$cxx") -std=$std $source"
        failed=1
      elif readelf -S "$object" | grep -q -E '\.init_array|\.ctors'; then
        # The routine table and the message are constant data: nothing of
        # ours may run when the module is loaded, before R_init_quellix.
        echo "FAILED  $(basename "$cxx") -std=$std $source: has code that runs at load"
        failed=1
      else
        echo "ok      $(basename "$cxx") -std=$std $source"
      fi
    done
  done
done
exit "$failed"
