#!/usr/bin/env bash
# Build quellix.dll as Rtools 4.5 builds it, with mingw-w64's UCRT cross
# compiler (gcc 14, Rtools 4.5's compiler family and C runtime) from the
# trixie root, with the package's own flags from the Makevars that Windows
# reads, linked with src/quellix-win.def; read its tables; then run it under
# wine, beside the stand-in for R built as R.dll, with the driver that checks
# what R would see of it (tools/rapi/).
#
# The exports must be exactly R_init_quellix and the routines that the package
# registers. The imports must be R.dll and the UCRT (ucrtbase.dll and its
# api-ms-win-crt forwarders) and kernel32.dll only: no libstdc++, libgcc or
# winpthread DLL, which a machine with only R would lack, and not msvcrt.dll,
# the old C runtime, which beside an R built on the UCRT would put two C
# runtimes in one process.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
if [ -z "${QUELLIX_IN_ROOT:-}" ]; then
  in_debian_root trixie bash tools/gates/windows-dll.sh
  exit
fi
target=x86_64-w64-mingw32ucrt
for tool in g++ objdump; do
  command -v "$target-$tool" >/dev/null \
    || { echo "windows-dll: $target-$tool not found (g++-mingw-w64-ucrt64)" >&2; exit 1; }
done
work=$(mktemp -d)
export WINEPREFIX=/root/.wine-quellix WINEDEBUG=-all
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
echo "windows-dll: $("$target-g++" --version | head -n 1), headers of $(R --version | head -n 1)"

# R's headers, with the one setting that differs on Windows: GCC there has no
# symbol visibility, so R's Windows build leaves HAVE_VISIBILITY_ATTRIBUTE
# undefined and the exports come from the .def file instead.
mkdir "$work/include" "$work/bin" "$work/module"
grep -v "HAVE_VISIBILITY_ATTRIBUTE" "$r_include/Rconfig.h" >"$work/include/Rconfig.h"
cxx=("$target-g++" -std=gnu++17 -O2 -Wall -Wextra -Wpedantic -Werror -I"$work/include" -I"$r_include")

# The stand-in for R, as R.dll with its import library. It carries its own
# C++ runtime, so that only the module under test can need another DLL.
"${cxx[@]}" -DR_DLL_BUILD -shared -static -o "$work/module/R.dll" "$repo/tools/rapi/standin.cpp" \
  -Wl,--out-implib,"$work/libR.dll.a"

# The package's flags, from the Makevars file that R reads on Windows: the
# first of Makevars.ucrt, Makevars.win and Makevars. CXX_VISIBILITY is empty
# there, as on Windows.
for makevars in "$repo"/src/Makevars.ucrt "$repo"/src/Makevars.win "$repo"/src/Makevars; do
  [ -f "$makevars" ] && break
done
makevar() {
  printf 'print: ; @echo $(%s)\n' "$1" \
    | make -s --no-print-directory -f "$makevars" -f - CXX_VISIBILITY= print
}
pkg_cxxflags=$(makevar PKG_CXXFLAGS)
pkg_libs=$(makevar PKG_LIBS)
echo "windows-dll: $(basename "$makevars"): PKG_CXXFLAGS=$pkg_cxxflags PKG_LIBS=$pkg_libs"

objects=()
for source in "$repo"/src/*.cpp; do
  object="$work/$(basename "$source" .cpp).o"
  # shellcheck disable=SC2086
  "${cxx[@]}" $pkg_cxxflags -c "$source" -o "$object"
  objects+=("$object")
done
# Linked as R links a package's DLL on Windows, against R.dll; Rtools' own
# runtime libraries are linked in statically. A call to an R function that
# the stand-in lacks fails here, by name.
# shellcheck disable=SC2086
"$target-g++" -shared -s -static-libgcc -static-libstdc++ -o "$work/module/quellix.dll" \
  "$repo/src/quellix-win.def" "${objects[@]}" $pkg_libs -L"$work" -lR.dll
echo "windows-dll: built quellix.dll ($(stat -c %s "$work/module/quellix.dll") bytes)"

# The DLL's tables, read as the test suite reads them on Windows: TABLE is
# imports, exports, or foreign (the imports that quellix.dll may not have).
"$target-objdump" -p "$work/module/quellix.dll" >"$work/headers"
dll_table() {
  (cd "$repo" && Rscript --vanilla -e '
    source("tests/testthat/helper-dll-tables.R")
    headers <- readLines(commandArgs(TRUE)[1])
    cat(switch(commandArgs(TRUE)[2],
      imports = objdump_imports(headers),
      exports = objdump_exports(headers),
      foreign = foreign_dlls(objdump_imports(headers))
    ), sep = "\n")
  ' "$work/headers" "$1")
}
echo "windows-dll: imports from $(dll_table imports | tr '\n' ' ')"
foreign=$(dll_table foreign)
if [ -n "$foreign" ]; then
  echo "windows-dll: the DLL needs DLLs other than R.dll, kernel32 and the UCRT: $(tr '\n' ' ' <<<"$foreign")" >&2
  exit 1
fi

# The export table against what R must find: the init routine and every
# registered routine.
dll_table exports | sort >"$work/exported"
install_quellix "$work/lib" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
R_LIBS="$work/lib" Rscript -e 'invisible(loadNamespace("quellix")); cat("R_init_quellix", names(getDLLRegisteredRoutines("quellix")$.Call), sep = "\n")' \
  | sort >"$work/expected"
echo "windows-dll: $(wc -l <"$work/exported") exports, $(wc -l <"$work/expected") expected"
if ! diff -u "$work/expected" "$work/exported"; then
  echo "windows-dll: the DLL's exports differ from R_init_quellix and the registered routines" >&2
  exit 1
fi

# The driver, loaded by a Windows loader: wine. Only the driver's own lines
# and exit status count; wine's messages go to a log shown on failure.
"${cxx[@]}" -static -I"$repo/tools/rapi" -o "$work/bin/driver.exe" "$repo/tools/rapi/driver.cpp"
write_contract "$work/contract.txt"
# Wine makes its prefix on first use and keeps a server running for a few
# seconds after each command. Make the prefix here and wait until that server
# has gone, so that no command below starts while the prefix is still being
# made, however slowly a busy machine makes it.
wineboot --init >>"$work/wine.log" 2>&1 || { cat "$work/wine.log" >&2; echo "windows-dll: wine could not make its prefix" >&2; exit 1; }
wineserver --wait
module=$(winepath -w "$work/module/quellix.dll" 2>>"$work/wine.log") || true
contract=$(winepath -w "$work/contract.txt" 2>>"$work/wine.log") || true
[ -n "$module" ] && [ -n "$contract" ] \
  || { tail -n 20 "$work/wine.log" >&2; echo "windows-dll: winepath gave no Windows path for the module or the contract" >&2; exit 1; }
status=0
wine "$work/bin/driver.exe" "$module" "$contract" >"$work/driver.out" 2>>"$work/wine.log" || status=$?
tr -d '\r' <"$work/driver.out"
if [ "$status" -ne 0 ] || [ "$(tr -d '\r' <"$work/driver.out" | tail -n 1)" != "driver: 0 fault(s)" ]; then
  echo "windows-dll: under wine, the driver found faults or did not finish (exit $status); wine said:" >&2
  tail -n 20 "$work/wine.log" >&2
  exit 1
fi
echo "windows-dll: quellix.dll loaded by wine's Windows loader beside R.dll: the driver found no fault"
