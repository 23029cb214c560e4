#!/usr/bin/env bash
# Cross-compile src/ into quellix.dll with mingw-w64, the compiler family of
# Rtools, link it with src/quellix-win.def, and read its export table: it must
# hold exactly R_init_quellix and the routines that the package registers.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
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

objects=()
for source in "$repo"/src/*.cpp; do
  object="$work/$(basename "$source" .cpp).o"
  "$target-g++" -std=gnu++14 -O2 -Wall -Wextra -Wpedantic -Werror \
    -I"$work/include" -I"$r_include" -c "$source" -o "$object"
  objects+=("$object")
done
"$target-g++" -shared -s -static-libgcc -static-libstdc++ -o "$work/quellix.dll" \
  "$repo/src/quellix-win.def" "${objects[@]}" -L"$work" -lR.dll
echo "windows-dll: built quellix.dll ($(stat -c %s "$work/quellix.dll") bytes)"
echo "windows-dll: imports from $("$target-objdump" -p "$work/quellix.dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '\n' ' ')"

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
