# Shared by the scripts in tools/: source it, do not run it.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Where R keeps the headers of its C API.
r_include=$(Rscript -e 'cat(R.home("include"))')

# The C++ standard flag that R compiles packages with, for builds that set
# their own CXX.
r_cxx_std=$(R CMD config CXX | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')

# install_quellix LIBRARY: install the package from a clean copy of the
# working tree into LIBRARY, so that no build leaves objects in src/ for
# another to pick up. Extra R CMD INSTALL options may follow.
install_quellix() {
  local library=$1; shift
  local copy
  copy=$(mktemp -d)
  mkdir -p "$library"
  (cd "$repo" && tar --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - .) | (mkdir -p "$copy/quellix" && tar -xf - -C "$copy/quellix")
  R CMD INSTALL --no-test-load --library="$library" "$@" "$copy/quellix"
  rm -rf "$copy"
}

# The R code that runs the test suite against the installed package.
run_tests_r='testthat::test_dir("tests/testthat", package = "quellix", load_package = "installed", reporter = "check")'

# readme_command TEXT: the command that README.md gives in the first ```sh
# block after the first line that contains TEXT, as one line per line.
readme_command() {
  awk -v text="$1" '
    !found && index($0, text) { found = 1; next }
    found && !inside && /^```sh[[:space:]]*$/ { inside = 1; next }
    inside && /^```/ { exit }
    inside { print }
  ' "$repo/README.md"
}
readme_demo_text="To install the package and run the demonstration"
readme_tests_text="To install the package and run the test suite"
