#!/usr/bin/env bash
# Build the library with AddressSanitizer and UndefinedBehaviorSanitizer and
# run the test suite against it, with the sanitizer runtimes preloaded into R
# (R itself is not instrumented). Passes only if no sanitizer reports anything.
#
# Usage: tools/gates/sanitizers.sh [gcc|clang]   (default gcc: g++ with libasan and
# libubsan; clang: clang++ 14 with its combined runtime, which carries both)
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
compiler=${1:-gcc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
case "$compiler" in
  gcc)
    cxx=g++
    runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
    ;;
  clang)
    cxx=$(command -v clang++-14 || true)
    [ -n "$cxx" ] || { echo "sanitizers: no clang++-14 (apt-get install clang)" >&2; exit 1; }
    runtimes=$("$cxx" -print-file-name=libclang_rt.asan-x86_64.so)
    ;;
  *) echo "usage: $0 [gcc|clang]" >&2; exit 2 ;;
esac
for runtime in ${runtimes//:/ }; do
  [ -f "$runtime" ] || { echo "sanitizers: no runtime $runtime (for clang: apt-get install libclang-rt-14-dev)" >&2; exit 1; }
done

cat >"$work/Makevars" <<MAKEVARS
CXX = $cxx $r_cxx_std
CXXFLAGS = -g -O1 $sanitize
LDFLAGS = $sanitize
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" install_quellix "$work/lib" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; exit 1; }
awk -v cxx="$cxx " 'index($0, cxx) == 1 && /-fsanitize=address/ { found = 1 } END { exit !found }' "$work/install.log" \
  || { echo "sanitizers: the library was not built by $cxx with the sanitizers" >&2; cat "$work/install.log" >&2; exit 1; }

cd "$repo"
status=0
# R frees little at exit by design, so leak detection would only report R.
LD_PRELOAD="$runtimes" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=98:log_path=$work/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan" \
R_LIBS="$work/lib" R --vanilla --no-echo -e "$run_library_tests_r" || status=$?
reports=$(ls "$work"/asan.* "$work"/ubsan.* 2>/dev/null || true)
if [ "$status" -ne 0 ] || [ -n "$reports" ]; then
  echo "sanitizers ($compiler): reports or failures (exit $status)" >&2
  for report in $reports; do echo "--- $report" >&2; head -n 40 "$report" >&2; done
  exit 1
fi
echo "sanitizers ($compiler, $($cxx --version | head -n 1)): no report from AddressSanitizer or UndefinedBehaviorSanitizer"
