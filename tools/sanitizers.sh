#!/usr/bin/env bash
# Build the library with AddressSanitizer and UndefinedBehaviorSanitizer and
# run the test suite against it, with the sanitizer runtimes preloaded into R
# (R itself is not instrumented). Passes only if no sanitizer reports anything.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cxx_std=$(R CMD config CXX | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')
cat >"$work/Makevars" <<MAKEVARS
CXX = g++ $cxx_std
CXXFLAGS = -g -O1 $sanitize
LDFLAGS = $sanitize
MAKEVARS
R_MAKEVARS_USER="$work/Makevars" install_quellix "$work/lib" >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" \
  || { echo "sanitizers: the library was not built with the sanitizers" >&2; cat "$work/install.log" >&2; exit 1; }

runtimes="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)"
cd "$repo"
status=0
# R frees little at exit by design, so leak detection would only report R.
LD_PRELOAD="$runtimes" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:exitcode=98:log_path=$work/asan" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan" \
R_LIBS="$work/lib" R --vanilla --no-echo -e "$run_tests_r" || status=$?
reports=$(ls "$work"/asan.* "$work"/ubsan.* 2>/dev/null || true)
if [ "$status" -ne 0 ] || [ -n "$reports" ]; then
  echo "sanitizers: reports or failures (exit $status)" >&2
  for report in $reports; do echo "--- $report" >&2; head -n 40 "$report" >&2; done
  exit 1
fi
echo "sanitizers: no report from AddressSanitizer or UndefinedBehaviorSanitizer"
