#!/usr/bin/env bash
# Install what the tests and the scripts in tools/ need and a fresh machine
# may lack: Debian packages (as root) and CRAN packages. Installs only what
# is missing, so a second run does nothing.
set -euo pipefail

# command -> Debian package that provides it
declare -A debian=(
  [g++]=g++
  [nm]=binutils
  [readelf]=binutils
  [clang++]=clang
  [clang-tidy]=clang-tidy
  [cppcheck]=cppcheck
  [valgrind]=valgrind
  [x86_64-w64-mingw32-g++]=g++-mingw-w64-x86-64
  [tidy]=tidy # R CMD check validates the HTML help with it
)
missing=()
for command in "${!debian[@]}"; do
  command -v "$command" >/dev/null || missing+=("${debian[$command]}")
done
[ -f "$(Rscript -e 'cat(R.home("include"))')/Rinternals.h" ] || missing+=(r-base-dev)
if [ "${#missing[@]}" -gt 0 ]; then
  packages=$(printf '%s\n' "${missing[@]}" | sort -u | tr '\n' ' ')
  echo "install-deps: apt-get install $packages"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $packages >/dev/null
fi

Rscript -e '
  needed <- c("testthat")
  missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
  if (length(missing)) {
    message("install-deps: install.packages(", deparse(missing), ")")
    # From the CRAN mirror set in the R profile of this machine.
    install.packages(missing)
  }
'
