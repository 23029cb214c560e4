#!/usr/bin/env bash
# Compile every source in src/ with g++, clang++ 14 and clang++ 16 (the newest
# clang Debian offers), at each C++ standard from C++11 to C++23 (spelled
# c++2b by these compilers), with all the usual warnings turned into errors,
# and check that no object file carries code to run at load.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$repo"

clang=$(command -v clang++-14 || command -v clang++ || true)
[ -n "$clang" ] || { echo "compilers: no clang++ 14 found (apt-get install clang)" >&2; exit 1; }
clang16=$(command -v clang++-16 || true)
[ -n "$clang16" ] || { echo "compilers: no clang++-16 found (apt-get install clang-16)" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

failed=0
for cxx in g++ "$clang" "$clang16"; do
  for std in c++11 c++14 c++17 c++20 c++2b; do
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
