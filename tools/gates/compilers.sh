#!/usr/bin/env bash
# Compile every source in src/ at each C++ standard from C++11 to C++23
# (spelled c++2b by the older compilers), with all the usual warnings turned
# into errors, and check that no object file carries code to run at load. The
# compilers, each with its own standard library and the R headers beside it:
#   this machine: g++ 12, clang++ 14 and clang++ 16, R 4.2;
#   the trixie root: g++ 14 (Rtools 4.5's gcc) and clang++ 19, R 4.5;
#   the testing root: g++ 16 and clang++ 22, R 4.6.
#
# Usage: tools/gates/compilers.sh                  the whole matrix
#        tools/gates/compilers.sh --here CXX...    these compilers, here
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
cd "$repo"

compile_here() {
  local out cxx std source object failed=0
  out=$(mktemp -d)
  for cxx in "$@"; do
    command -v "$cxx" >/dev/null || { echo "FAILED  $cxx: not installed"; failed=1; continue; }
    echo "== $("$cxx" --version | head -n 1), with the headers of $(R --version | head -n 1)"
    for std in c++11 c++14 c++17 c++20 c++2b; do
      for source in src/*.cpp; do
        object="$out/$(basename "$source").o"
        if ! "$cxx" -std="$std" -Wall -Wextra -Wpedantic -Werror -fpic -fvisibility=hidden \
             -I"$r_include" -c "$source" -o "$object"; then
          echo "FAILED  $cxx -std=$std $source"
          failed=1
        elif readelf -S "$object" | grep -q -E '\.init_array|\.ctors'; then
          # The routine table and the message are constant data: nothing of
          # ours may run when the module is loaded, before R_init_quellix.
          echo "FAILED  $cxx -std=$std $source: has code that runs at load"
          failed=1
        else
          echo "ok      $cxx -std=$std $source"
        fi
      done
    done
  done
  rm -rf "$out"
  return "$failed"
}

if [ "${1:-}" = "--here" ]; then
  shift
  compile_here "$@"
  exit
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
{
  compile_here g++ clang++-14 clang++-16 || echo "FAILED  on this machine"
  in_debian_root trixie bash tools/gates/compilers.sh --here g++-14 clang++-19 || echo "FAILED  in the trixie root"
  in_debian_root testing bash tools/gates/compilers.sh --here g++-16 clang++-22 || echo "FAILED  in the testing root"
} 2>&1 | tee "$log"
failures=$(grep -c '^FAILED' "$log" || true)
echo "compilers: $(grep -c '^ok' "$log") compilations ok, $failures failed"
[ "$failures" -eq 0 ]
