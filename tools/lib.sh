# Shared by the scripts in tools/: source it, do not run it.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Where R keeps the headers of its C API, and the C++ standard flag that R
# compiles packages with, for builds that set their own CXX. Both are empty
# on a machine without R, which tools/install-deps.sh then installs.
r_include=""
r_cxx_std=""
if command -v Rscript >/dev/null; then
  r_include=$(Rscript -e 'cat(R.home("include"))')
  r_cxx_std=$(R CMD config CXX | sed -n 's/.*\(-std=[^ ]*\).*/\1/p')
fi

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

# The R code that runs the test suite against the installed package, less
# the route's tests, which run step 6 in R sessions of their own and reach no
# code of src/: they run in the test suite and the check gates, not again in
# the gates whose subject is how the library itself is built.
run_library_tests_r='testthat::test_dir("tests/testthat", package = "quellix", load_package = "installed", reporter = "check", filter = "^route", invert = TRUE)'

# run_every_test GATE FILTER: run the tests of the files that FILTER names,
# against the quellix installed in the library that R_LIBS names, for the
# gate GATE, which passes only if every one of them ran and passed.
run_every_test() {
  local gate=$1 filter=$2
  (cd "$repo" && GATE=$gate FILTER=$filter Rscript -e '
    gate <- Sys.getenv("GATE")
    results <- as.data.frame(testthat::test_dir("tests/testthat", package = "quellix", load_package = "installed",
                                                filter = Sys.getenv("FILTER"), reporter = "summary",
                                                stop_on_failure = FALSE))
    bad <- results$failed > 0 | results$error | results$skipped
    if (!nrow(results) || any(bad)) {
      cat(gate, ": failed or skipped:", results$test[bad], sep = "
  ")
      quit(status = 1)
    }
    cat(gate, ": ", nrow(results), " tests, ", sum(results$nb), " expectations, all passed
", sep = "")
  ')
}

# The R code that sets repos to the repositories that R is set to use, named
# or not, with the first mirror in the list that R ships (the cloud mirror)
# where CRAN is left unset ("@CRAN@") or no repository is set at all.
cran_repos_r='repos <- getOption("repos"); if (!length(repos)) repos <- "@CRAN@"
repos[repos %in% "@CRAN@"] <- utils::getCRANmirrors(local.only = TRUE)$URL[1]'

# testthat's heading of a failed test, "Failure ('test-….R:N'): what" (or
# Error), which some reporters open with "── ", or "-- " where the locale
# has no UTF-8: an extended regular expression.
failed_test_heading="^((──|--) )?(Failure|Error) \\('"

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

# Debian roots: the R versions and compilers that the package's users have,
# from Debian's archive, kept outside the checkout and shared by the gates.
#   trixie (Debian 13): R 4.5, gcc 14, clang 19, and the mingw-w64 UCRT
#     cross compiler (gcc 14, Rtools 4.5's family and runtime) with wine;
#   testing: R 4.6, gcc 16, clang 22;
#   cuda: trixie with its non-free nvidia-cuda-toolkit (CUDA 12.4), a real
#     toolkit for the route test, kept apart so that no other root, and not
#     this machine, has an nvcc.
# A root is named after its suite, unless root_suite names another.
root_cache=${QUELLIX_ROOT_CACHE:-/var/cache/quellix/roots}
declare -A root_packages=(
  [trixie]="ca-certificates r-base-dev r-cran-testthat r-cran-renv iproute2 tmux procps r-cran-irkernel python3-jupyter-client pandoc tidy g++-14 clang-19 g++-mingw-w64-ucrt64 wine wine64"
  [testing]="ca-certificates r-base-dev r-cran-testthat r-cran-renv iproute2 tmux procps python3-jupyter-client r-cran-crayon r-cran-digest r-cran-evaluate r-cran-irdisplay r-cran-jsonlite r-cran-pbdzmq r-cran-repr r-cran-uuid pandoc tidy g++-16 clang-22"
  [cuda]="ca-certificates r-base-dev r-cran-testthat r-cran-jsonlite python3 build-essential iproute2 nvidia-cuda-toolkit"
)
# R packages that a suite lacks, from CRAN, after Debian's (testing has no
# r-cran-irkernel; IRkernel is R code alone, and Debian gives what it needs).
declare -A root_cran=([testing]=IRkernel)
declare -A root_suite=([cuda]=trixie)
declare -A root_components=([cuda]=main,contrib,non-free)

# The Debian archive that this machine's apt is set up to use.
debian_archive() {
  cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
    | sed -n -E 's/^URIs:[[:space:]]*//p; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//p' \
    | tr ' ' '\n' | grep -E '^[a-z]+://.*/debian/?$' | head -n 1
}

# in_root_namespace ROOT COMMAND...: run COMMAND in ROOT, as root, in a mount
# namespace of its own: /dev, /proc, a fresh /tmp and the checkout (at the
# same path as outside) are mounted there, and the mounts go with the
# namespace when COMMAND exits, however it exits. Where root_mounts is set,
# ROOT is first mounted on itself, so that COMMAND can make mount namespaces
# of its own (unshare needs its / to be a mount point).
in_root_namespace() {
  local root=$1; shift
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 repo=$2 own=$3; shift 3
    [ -z "$own" ] || mount --bind "$root" "$root"
    mount --rbind /dev "$root/dev"
    mount -t proc proc "$root/proc"
    mount -t tmpfs tmpfs "$root/tmp"
    mkdir -p "$root$repo"
    mount --bind "$repo" "$root$repo"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      DEBIAN_FRONTEND=noninteractive QUELLIX_IN_ROOT=1 "$@"
  ' in-root "$root" "$repo" "${root_mounts:-}" "$@"
}

# debian_root SUITE: print the path of a root of SUITE with the packages that
# the gates need, making it on first use and bringing it up to date when it
# is more than a day old. Fails, saying why, if the archive cannot give one.
# Making and updating hold the suite's lock alone; in_debian_root holds it
# shared while a command runs, so no other run updates a root in use.
debian_root() {
  local suite=$1 root="$root_cache/$1"
  local packages=${root_packages[$suite]:?no packages are listed for the root $suite} cran=${root_cran[$suite]:-}
  local ready="$root/.quellix-ready" log="$root_cache/$suite.log"
  [ "$(id -u)" -eq 0 ] || { echo "debian_root: the Debian roots need root (debootstrap, unshare, mount, chroot)" >&2; return 1; }
  mkdir -p "$root_cache"
  (
    flock 9
    if [ -f "$ready" ] && [ "$(cat "$ready")" = "$packages${cran:+ $cran}" ]; then
      [ -n "$(find "$ready" -mmin -1440)" ] && exit 0
      echo "debian_root: bringing the root of $suite up to date" >&2
      # A root that worked yesterday still serves if the archive is down or
      # the suite is briefly uninstallable today; the next run tries again.
      if ! root_packages_install "$root" "$packages" "$cran" >"$log" 2>&1; then
        # An update that stopped half way (the archive went away during it,
        # or the run was killed) can leave packages unpacked but not set up:
        # finish what dpkg started, offline, and use the root only if nothing
        # is left broken. Otherwise make it anew below.
        if root_repair "$root" >>"$log" 2>&1; then
          echo "debian_root: could not bring the root of $suite up to date (see $log); using it as it is" >&2
          exit 0
        fi
        echo "debian_root: an update left the root of $suite broken (see $log); making it anew" >&2
        rm -f "$ready"
      fi
    fi
    if [ ! -f "$ready" ] || [ "$(cat "$ready")" != "$packages${cran:+ $cran}" ]; then
      if [ ! -f "$ready" ]; then
        local archive
        archive=$(debian_archive)
        [ -n "$archive" ] || { echo "debian_root: apt names no Debian archive on this machine" >&2; exit 1; }
        rm -rf "$root"
        echo "debian_root: making a root of $suite from Debian's archive (a few minutes)" >&2
        debootstrap --variant=minbase --components="${root_components[$suite]:-main}" \
          "${root_suite[$suite]:-$suite}" "$root" "$archive" >"$log" 2>&1 \
          || { tail -n 20 "$log" >&2
               echo "debian_root: debootstrap could not make a root of $suite from Debian's archive ($archive); see $log" >&2
               exit 1; }
      fi
      root_packages_install "$root" "$packages" "$cran" >>"$log" 2>&1 \
        || { tail -n 20 "$log" >&2
             echo "debian_root: could not install the gates' packages in the root of $suite: the archive is unreachable or the suite is briefly uninstallable; see $log" >&2
             exit 1; }
    fi
    echo "$packages${cran:+ $cran}" >"$ready"
  ) 9>"$root_cache/$suite.lock" || return 1
  echo "$root"
}

# root_repair ROOT: finish any half-done package work in ROOT without the
# network; succeeds only if dpkg then reports nothing broken and R runs.
root_repair() {
  in_root_namespace "$1" sh -c 'dpkg --configure -a && apt-get install -f -y -qq --no-download \
    && [ -z "$(dpkg --audit)" ] && R --version >/dev/null'
}

# root_packages_install ROOT PACKAGES [CRAN]: bring ROOT up to date and
# install PACKAGES in it, then the R packages CRAN from CRAN's sources, into
# its /usr/local/lib/R/site-library.
root_packages_install() {
  # The archive that this machine reaches can lag the clock (a mirror or a
  # snapshot), and testing's Release file expires after a week: apt still
  # checks every signature, but not that expiry date.
  echo 'Acquire::Check-Valid-Until "false";' >"$1/etc/apt/apt.conf.d/99quellix"
  in_root_namespace "$1" sh -c "apt-get update -qq && apt-get full-upgrade -y -qq \
    && apt-get install -y -qq --no-install-recommends $2 && apt-get clean" || return 1
  [ -n "${3:-}" ] || return 0
  # Their sources come through this machine's R, which reaches CRAN as this
  # machine is set up to (its mirror, its certificates), and are installed
  # in the root, offline.
  local sources="$1/var/cache/quellix-cran"
  rm -rf "$sources" && mkdir -p "$sources" || return 1
  # shellcheck disable=SC2086 # one argument for each package
  Rscript -e "$cran_repos_r" -e '
    got <- utils::download.packages(commandArgs(TRUE)[-1], commandArgs(TRUE)[1], repos = repos, type = "source")
    stopifnot(NROW(got) == length(commandArgs(TRUE)) - 1)
  ' "$sources" $3 || return 1
  in_root_namespace "$1" sh -c 'R CMD INSTALL --library=/usr/local/lib/R/site-library /var/cache/quellix-cran/*.tar.gz' \
    || return 1
  rm -rf "$sources"
}

# in_debian_root SUITE COMMAND...: run COMMAND in the root of SUITE, from the
# checkout.
in_debian_root() {
  local suite=$1 root; shift
  root=$(debian_root "$suite") || return 1
  (
    flock -s 9
    in_root_namespace "$root" bash -c 'cd "$1" && shift && exec "$@"' in-root "$repo" "$@"
  ) 9>"$root_cache/$suite.lock"
}

# write_contract FILE: the contract that tools/rapi/driver.cpp checks a
# module against, from the tests' own statement of it: the message, then each
# routine's name, argument count and what a call does.
write_contract() {
  (cd "$repo" && Rscript --vanilla -e '
    source("tests/testthat/helper-contract.R")
    outcome <- ifelse(routines$name %in% compute_routines$name, "error",
                      ifelse(routines$name == "quellixBuildInfo", "information", "null"))
    writeLines(c(no_cuda_message, paste(routines$name, routines$args, outcome)), commandArgs(TRUE))
  ' "$1")
}
