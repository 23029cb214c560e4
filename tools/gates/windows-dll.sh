#!/usr/bin/env bash
# Cross-compile src/ into quellix.dll with mingw-w64, the compiler family of
# Rtools, with the package's own flags from its Makevars, link it with
# src/quellix-win.def, and read its tables: the exports must be exactly
# R_init_quellix and the routines that the package registers, and the imports
# R.dll and Windows' own DLLs only, so that the DLL loads on a machine that has
# R and nothing else (no libstdc++, libgcc or winpthread DLL beside it).
set -euo pipefail
source "$(dirname "$0")/../lib.sh"
target=x86_64-w64-mingw32
for tool in g++ dlltool objdump; do
  command -v "$target-$tool" >/dev/null \
    || { echo "windows-dll: $target-$tool not found (apt-get install g++-mingw-w64-x86-64)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# R's headers, with the one setting that differs on Windows: GCC there has no
# symbol visibility, so R's Windows build leaves HAVE_VISIBILITY_ATTRIBUTE
# undefined and the exports come from the .def file instead.
mkdir "$work/include"
grep -v "HAVE_VISIBILITY_ATTRIBUTE" "$r_include/Rconfig.h" >"$work/include/Rconfig.h"

# An import library for the part of R.dll's API that the library calls.
cat >"$work/R.def" <<'DEF'
LIBRARY R.dll
EXPORTS
R_registerRoutines
R_useDynamicSymbols
Rf_error
Rf_mkNamed
Rf_mkString
Rf_ScalarLogical
Rf_protect
Rf_unprotect
SET_VECTOR_ELT
R_NilValue DATA
DEF
"$target-dlltool" --input-def "$work/R.def" --dllname R.dll --output-lib "$work/libR.dll.a"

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
  "$target-g++" -std=gnu++14 -O2 -Wall -Wextra -Wpedantic -Werror $pkg_cxxflags \
    -I"$work/include" -I"$r_include" -c "$source" -o "$object"
  objects+=("$object")
done
# Linked as R links a package's DLL on Windows; Rtools' own runtime libraries
# are linked in statically.
# shellcheck disable=SC2086
"$target-g++" -shared -s -static-libgcc -static-libstdc++ -o "$work/quellix.dll" \
  "$repo/src/quellix-win.def" "${objects[@]}" $pkg_libs -L"$work" -lR.dll
echo "windows-dll: built quellix.dll ($(stat -c %s "$work/quellix.dll") bytes)"

# Imports: R.dll, and otherwise only DLLs that every Windows has: the kernel
# and the C runtime (msvcrt, or the UCRT and its api-ms-win-crt forwarders).
"$target-objdump" -p "$work/quellix.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' >"$work/imports"
echo "windows-dll: imports from $(tr '\n' ' ' <"$work/imports")"
foreign=$(grep -v -i -x -E 'R\.dll|kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-(crt|core)-[a-z0-9-]+\.dll' "$work/imports" || true)
if [ -n "$foreign" ]; then
  echo "windows-dll: the DLL needs DLLs that neither R nor Windows provides: $(tr '\n' ' ' <<<"$foreign")" >&2
  exit 1
fi

# The export table's name list, one name a line.
"$target-objdump" -p "$work/quellix.dll" \
  | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' \
  | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort >"$work/exported"

# What R must find: the init routine and every registered routine.
install_quellix "$work/lib" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }
R_LIBS="$work/lib" Rscript -e 'invisible(loadNamespace("quellix")); cat("R_init_quellix", names(getDLLRegisteredRoutines("quellix")$.Call), sep = "\n")' \
  | sort >"$work/expected"

echo "windows-dll: $(wc -l <"$work/exported") exports, $(wc -l <"$work/expected") expected"
if ! diff -u "$work/expected" "$work/exported"; then
  echo "windows-dll: the DLL's exports differ from R_init_quellix and the registered routines" >&2
  exit 1
fi
