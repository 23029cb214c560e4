# The R code of the route, read from the installed help page and run as a
# user runs it. The README carries the same code, which the docs gate holds
# to the help page's.

installed_route <- function() route_blocks(tools::Rd_db("quellix")[["quellix-package.Rd"]])

# The one block that contains TEXT.
route_block <- function(text) {
  blocks <- installed_route()
  block <- blocks[grepl(text, blocks, fixed = TRUE)]
  if (length(block) != 1L) stop(sprintf("the help page has %d blocks with %s", length(block), text), call. = FALSE)
  block
}

test_that("every block of R code in the route parses", {
  for (block in installed_route()) {
    expect_error(parse(text = block, keep.source = FALSE), NA, label = block)
  }
})

test_that("the fallback computes the product on the CPU", {
  session <- new.env()
  eval(parse(text = route_block("product <- if")), session)
  expect_identical(session$product, session$a %*% session$b)
})

# The check of step 7 must stay with DESCRIPTION on the oldest R it names.
test_that("step 7 names the oldest R that DESCRIPTION accepts", {
  depends <- packageDescription("quellix")$Depends
  floor <- sub(".*R \\(>= ([0-9.]+)\\).*", "\\1", depends)
  check <- route_block("where step 6 installs")
  named <- regmatches(check, regexpr('getRversion\\(\\) < "[0-9.]+"', check))
  expect_identical(named, sprintf('getRversion() < "%s"', floor))
})

# The fixtures of step 7 live in a folder that the account running the check
# can enter. For a tester who is root, some cases run it as another account,
# which may not enter R's temporary folder (its owner's alone), nor the one
# that R CMD check makes for it: their folder is in /tmp.
step_7_folder <- function() {
  folder <- tempfile("quellix-step7-", tmpdir = if (running_as_root()) "/tmp" else tempdir())
  dir.create(folder)
  Sys.chmod(folder, "0755", use_umask = FALSE)
  folder
}
remove_step_7_folder <- function(folder) {
  Sys.chmod(list.dirs(folder), "0755", use_umask = FALSE) # what the cases made read-only
  unlink(folder, recursive = TRUE)
}

# The ordinary account that runs the check where a case asks for one: the
# tester's own, or, for a tester who is root, nobody's, which setpriv
# switches to, keeping the environment. Root may write anywhere, so a check
# run as root cannot see what an ordinary account meets.
running_as_root <- function() .Platform$OS.type == "unix" && identical(Sys.info()[["effective_user"]], "root")
as_ordinary_account <- function() {
  if (!running_as_root()) return(character())
  c(require_tool("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups", "--")
}

# RUNNER, a command that runs the command after it in namespaces of its own
# (unshare), where it runs here: only root may make them, on Linux, and in a
# chroot unshare cannot keep a namespace's mounts from the rest of the
# system. Elsewhere, NULL. RUNNER is a promise, forced only for root,
# so that require_tool() asks for unshare only where it is used.
if_it_runs <- function(runner) {
  if (!running_as_root() || Sys.info()[["sysname"]] != "Linux") return(NULL)
  if (suppressWarnings(system2(runner[1], c(runner[-1], "true"), stdout = FALSE, stderr = FALSE)) != 0L) return(NULL)
  runner
}
private_mounts <- function() c(require_tool("unshare"), "--mount", "--propagation", "private", "--")

# The command that runs the command after it with the quellix of LIBRARY in
# /usr/lib/R/site-library, where the distribution's r-cran-* packages are
# installed: in a mount namespace of its own, over a tmpfs mounted on that
# folder, so that the machine's own is never written to: where
# if_it_runs(), on a Linux whose R has that folder; elsewhere, NULL.
distribution_library <- "/usr/lib/R/site-library"
as_distribution_package <- function(library) {
  if (!dir.exists(distribution_library)) return(NULL)
  setup <- sprintf('mount -t tmpfs -o mode=0755 tmpfs %1$s && cp -R "$1/quellix" %1$s && shift && exec "$@"',
                   distribution_library)
  if_it_runs(c(private_mounts(), "sh", "-c", shQuote(setup), "sh", shQuote(library)))
}

# The command that runs the command after it with /usr/local/cuda as a row
# needs it: with NVCC, a stand-in's script, as /usr/local/cuda/bin/nvcc,
# where NVCC is given, and with no /usr/local/cuda otherwise. It runs in a
# mount namespace of its own, over an overlay of /usr/local whose changes go
# to a tmpfs in FOLDER, so the machine's own /usr/local is never written:
# where if_it_runs(); elsewhere, NULL.
cuda_folder <- function(folder, nvcc = NULL) {
  changes <- tempfile("usr-local-", tmpdir = folder)
  dir.create(changes)
  script <- ""
  if (!is.null(nvcc)) {
    script <- file.path(folder, basename(tempfile("nvcc-")))
    writeLines(nvcc, script)
  }
  setup <- paste('mount -t tmpfs tmpfs "$1" && mkdir "$1/upper" "$1/work"',
                 'mount -t overlay overlay -o "lowerdir=/usr/local,upperdir=$1/upper,workdir=$1/work" /usr/local',
                 "rm -rf /usr/local/cuda",
                 '{ [ -z "$2" ] || { mkdir -p /usr/local/cuda/bin && cp "$2" /usr/local/cuda/bin/nvcc && chmod 755 /usr/local/cuda/bin/nvcc; }; }',
                 'shift 2 && exec "$@"', sep = " && ")
  if_it_runs(c(private_mounts(), "sh", "-c", shQuote(setup), "sh", shQuote(changes), shQuote(script)))
}
cuda_folder_or_skip <- function(folder, nvcc = NULL) {
  runner <- cuda_folder(folder, nvcc)
  if (is.null(runner)) skip("needs root on Linux, outside a chroot, for /usr/local/cuda in a mount namespace of its own")
  runner
}

# The command that runs the command after it with no network, in a network
# namespace of its own: where if_it_runs(); elsewhere, NULL.
offline <- function() if_it_runs(c(require_tool("unshare"), "--net", "--"))

# Leaves LIBRARY, and what it holds, as an install by root leaves them: an
# ordinary account may read them but not write to them. A tester who is not
# root gets the same by taking their own write permission away.
as_installed_by_root <- function(library) {
  Sys.chmod(c(list.files(library, full.names = TRUE), library), if (running_as_root()) "0755" else "0555",
            use_umask = FALSE)
  library
}

# The time that R stamps on a build of the installed PACKAGE (its folder),
# and what reads it (packageDescription()), made STAMP: R stamps the time of
# a build in UTC, as below.
restamp <- function(package, stamp) {
  meta <- file.path(package, "Meta", "package.rds")
  info <- readRDS(meta)
  fields <- strsplit(info$DESCRIPTION[["Built"]], "; ", fixed = TRUE)[[1]]
  fields[3] <- stamp
  info$DESCRIPTION[["Built"]] <- paste(fields, collapse = "; ")
  saveRDS(info, meta)
}
stamp_of_age <- function(age) format(Sys.time() - age, tz = "UTC", usetz = TRUE)

# A library in FOLDER, empty or with a copy of the installed quellix whose
# build R stamped AGE ago, or stamped STAMP.
new_library <- function(folder, age = NULL, stamp = stamp_of_age(age)) {
  library <- tempfile("library-", tmpdir = folder)
  dir.create(library)
  if (!is.null(age) || !missing(stamp)) {
    file.copy(find.package("quellix"), library, recursive = TRUE)
    restamp(file.path(library, "quellix"), stamp)
  }
  # Any account may write to it, and to the quellix in it, as to its own.
  Sys.chmod(c(library, list.files(library, full.names = TRUE)), "0777", use_umask = FALSE)
  library
}

# A stand-in for the CUDA compiler: a shell script that answers --version
# with LINES, and exits with STATUS.
nvcc_stand_in <- function(lines, status = 0L) {
  c("#!/bin/sh", sprintf("echo '%s'", lines), sprintf("exit %d", status))
}
nvcc_of_release <- function(release) {
  nvcc_stand_in(c("nvcc: NVIDIA (R) Cuda compiler driver",
                  sprintf("Cuda compilation tools, release %s, V%s.119", release, release)))
}

# Sets the environment variables ENV (NA unsets one); returns what puts
# them back.
set_env <- function(env) {
  saved <- Sys.getenv(names(env), unset = NA, names = TRUE)
  apply <- function(values) {
    do.call(Sys.setenv, as.list(values[!is.na(values)]))
    Sys.unsetenv(names(values)[is.na(values)])
  }
  apply(env)
  function() apply(saved)
}

# This process's PATH less the folders that hold an nvcc, after the folders
# FIRST.
path_without_nvcc <- function(first = character()) {
  path <- strsplit(Sys.getenv("PATH"), .Platform$path.sep, fixed = TRUE)[[1]]
  path <- path[!vapply(path, function(dir) any(file.exists(file.path(dir, c("nvcc", "nvcc.exe")))), NA)]
  paste(c(first, path), collapse = .Platform$path.sep)
}

# A BLOCK of the route, by default the check of step 7, run in a new R
# session in FOLDER as a user pastes it. The session sees only the LIBRARIES
# given (the first is where install.packages() puts packages), in time zone
# TZ, through a user profile that sets options a user may have set, and then
# runs PROFILE, with R's messages in French; CODE runs before the block. Its
# PATH has no nvcc but the stand-in whose script NVCC gives, if any, and
# the stand-in for nvidia-smi whose script NVIDIA_SMI gives, if any. OPTIONS
# go to Rscript, which runs by the command RUNNER, if any
# (as_ordinary_account(), as_distribution_package(), cuda_folder()). With a
# PROJECT, the session starts in that folder and reads the project's
# .Rprofile, as R does: an renv project's activates renv, whose library
# replaces the LIBRARIES; what the user profile would do, the script then
# does first. ENVIRONMENT holds further variables for the session (NA unsets
# one); sudo's mark (SUDO_USER) is unset unless it names it. Where CHILDREN
# is FALSE, what the session's child processes print is lost, as in a
# notebook whose kernel shows only R's own output: the session's output is
# then what R itself printed.
run_route <- function(folder, libraries, tz = "UTC", code = character(), profile = character(),
                      nvcc = NULL, options = character(), runner = character(), project = NULL,
                      block = route_block("where step 6 installs"), environment = character(), nvidia_smi = NULL,
                      children = TRUE) {
  work <- tempfile("session-", tmpdir = folder)
  bin <- file.path(work, "bin")
  dir.create(bin, recursive = TRUE)
  Sys.chmod(c(work, bin), "0755", use_umask = FALSE)
  script <- file.path(work, "route.R")
  said <- file.path(work, "said.txt")
  profile <- c('options(warn = 2, OutDec = ",", digits = 2, width = 30, repos = "https://example.invalid")', profile)
  profile_file <- if (is.null(project)) file.path(work, "profile.R") else NA
  if (is.null(project)) writeLines(profile, profile_file)
  if (!children) {
    # R's own output, and its messages, go to a file; the process's, and its children's, are lost.
    block <- c(sprintf("said <- file(%s, open = 'wt'); sink(said); sink(said, type = 'message')", deparse(said)),
               block, "sink(type = 'message'); sink(); close(said)")
  }
  writeLines(c(if (!is.null(project)) profile, code, block), script)
  for (tool in list(list(name = "nvcc", script = nvcc), list(name = "nvidia-smi", script = nvidia_smi))) {
    if (is.null(tool$script)) next
    writeLines(tool$script, file.path(bin, tool$name))
    Sys.chmod(file.path(bin, tool$name), "0755", use_umask = FALSE)
  }
  none <- file.path(work, "none")
  env <- c(
    R_LIBS = paste(libraries, collapse = .Platform$path.sep),
    R_LIBS_USER = none, R_LIBS_SITE = none, PATH = path_without_nvcc(if (!is.null(nvcc) || !is.null(nvidia_smi)) bin),
    TZ = tz, LANGUAGE = "fr", R_PROFILE_USER = profile_file, R_TESTS = "", SUDO_USER = NA
  )
  env <- c(env[setdiff(names(env), names(environment))], environment)
  restore_env <- set_env(env)
  on.exit(restore_env(), add = TRUE)
  # The session starts in a folder that it may enter.
  saved_wd <- setwd(if (is.null(project)) work else project)
  on.exit(setwd(saved_wd), add = TRUE)
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  command <- c(runner, rscript, "--no-environ", options, shQuote(script))
  # A session that hangs (a tool waiting on a network that is not there)
  # ends after ten minutes, with the status 124, and fails the row.
  output <- suppressWarnings(system2(command[1], command[-1], stdout = if (children) TRUE else FALSE,
                                     stderr = if (children) TRUE else FALSE, timeout = 600))
  status <- if (children) attr(output, "status") else if (output != 0L) output
  if (!children) output <- if (file.exists(said)) readLines(said) else "(R printed nothing)"
  paste(c(output, if (!is.null(status)) sprintf("[exit status %d]", status)), collapse = " ")
}

# Expects OUTPUT, what a block printed, to match each pattern in TEXTS; a
# failure names WHAT says it, the pattern, and the whole output.
expect_says <- function(output, texts, what) {
  for (text in texts) expect_true(grepl(text, output), label = sprintf("%s \"%s\" in\n%s", what, text, output))
}

# A time zone where the calendar date now is not UTC's: the evening in the
# Americas or the morning in Oceania, where a date compared with the stamp's
# would call a fresh build old.
time_zone_of_another_day <- function() {
  zones <- c("Etc/GMT-14", "Etc/GMT+12") # UTC+14, UTC-12
  day <- function(tz) format(Sys.time(), "%Y-%m-%d", tz = tz)
  zones[vapply(zones, day, "") != day("UTC")][1]
}

test_that("step 7 says which case applies, and what to do", {
  account <- as_ordinary_account()
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  # What this machine has in /usr/local/cuda, hidden where root can hide it.
  hidden <- cuda_folder(folder)
  if (is.null(hidden) && file.exists("/usr/local/cuda/bin/nvcc")) {
    skip("this machine has /usr/local/cuda/bin/nvcc, which only root can hide, in a mount namespace of its own")
  }
  minutes <- function(n) as.difftime(n, units = "mins")
  fresh <- new_library(folder, minutes(3))
  distribution <- as_distribution_package(fresh)
  old <- new_library(folder, as.difftime(3, units = "days"))
  empty <- new_library(folder)
  elsewhere <- time_zone_of_another_day()
  expect_false(identical(format(Sys.time(), "%Y-%m-%d", tz = elsewhere), format(Sys.time(), "%Y-%m-%d", tz = "UTC")))
  no_cuda_in <- function(library) sprintf("The quellix in %s, where step 6 installs, has no CUDA", library)
  step_6 <- "run step 6: it looks for the CUDA toolkit first, builds quellix, and says whether CUDA is on"
  loads_quellix <- "library(quellix)"
  unix <- .Platform$OS.type == "unix"

  cases <- list(
    list(what = "a build from source minutes ago, no nvcc for R, in a time zone on another day than UTC",
         libraries = fresh, tz = elsewhere,
         says = c(no_cuda_in(fresh), "it was built [0-9]+ minutes ago\\.",
                  "finds no nvcc, on its PATH or in /usr/local/cuda/bin: install the CUDA toolkit \\(step 5\\)",
                  step_6)),
    list(what = "a build from source minutes ago, no nvcc for R, in UTC",
         libraries = fresh,
         says = c("it was built [0-9]+ minutes ago", "finds no nvcc")),
    list(what = "a build from source minutes ago, an nvcc of release 11.5 on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_of_release("11.5"),
         says = c(no_cuda_in(fresh), "/bin/nvcc, release 11\\.5, older than the 11\\.7", "toolkit of step 5", step_6)),
    list(what = "a build from source minutes ago, an nvcc of release 12.4 on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_of_release("12.4"),
         says = c("/bin/nvcc, release 12\\.4, which qualifies", step_6)),
    list(what = "a build from source minutes ago, an nvcc that fails on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_stand_in("nvcc: error while loading shared libraries", status = 127L),
         says = c("/bin/nvcc, but it prints no release", "--version' in the shell")),
    list(what = "a build three hours old",
         libraries = new_library(folder, minutes(180)),
         says = c(no_cuda_in(".*"), "it was built 3 hours ago", step_6)),
    list(what = "a build three days old, in a time zone on another day than UTC",
         libraries = old, tz = elsewhere,
         says = "it was built 72 hours ago"),
    list(what = "a build whose time cannot be read",
         libraries = new_library(folder, stamp = "unknown"),
         says = c("it was built with no build time that R can read", step_6)),
    list(what = "a build 90 minutes in the future of the clock",
         libraries = new_library(folder, minutes(-90)),
         says = c("it was built 90 minutes from now", "clock", "wsl --shutdown", step_6)),
    list(what = "a quellix in another library than the one step 6 installs into",
         libraries = c(empty, fresh),
         says = c("R loads quellix from .*library-[^ ]*, which has no CUDA, but step 6 installs into .*library-",
                  "which holds none\\. Then run step 6", "and which quellix a new R loads")),
    list(what = "no quellix installed",
         libraries = empty,
         says = c("quellix is not installed in any library of this R", step_6)),
    list(what = "no quellix, and a first library that the user cannot write to", unix = TRUE, ordinary = TRUE,
         libraries = as_installed_by_root(new_library(folder)),
         says = c("quellix is not installed in any library of this R", step_6)),
    list(what = "no quellix, on an R older than DESCRIPTION's floor",
         libraries = empty, code = 'getRversion <- function() package_version("4.1.2")',
         says = c("This is R 4\\.1\\.2, and quellix needs R 4\\.2 or later", "newer R \\(step 4\\)")),
    list(what = "a copy that the user cannot write, and a personal library that holds none", unix = TRUE, ordinary = TRUE,
         libraries = c(empty, as_installed_by_root(new_library(folder, minutes(3)))),
         says = c("which has no CUDA, and where you cannot write",
                  "installed with sudo, or by an administrator, a module or an image",
                  "'R', not 'sudo R'", sprintf("builds your own quellix into %s", empty), "which quellix a new R loads")),
    list(what = "a copy that the user cannot write, in the first library: step 6 takes the personal library",
         unix = TRUE, ordinary = TRUE, libraries = as_installed_by_root(new_library(folder, minutes(3))),
         says = c("where you cannot write", "builds your own quellix into .*/none")),
    list(what = "after the sudo case, step 6 as the user: the build in the personal library comes first", unix = TRUE,
         ordinary = TRUE, libraries = c(fresh, as_installed_by_root(new_library(folder, minutes(3)))),
         says = c(no_cuda_in(fresh), "it was built [0-9]+ minutes ago")),
    list(what = "the distribution's quellix, and a personal library that holds none", unix = TRUE, ordinary = TRUE,
         distribution = TRUE, libraries = c(empty, distribution_library),
         says = c("R loads quellix from /usr/lib/R/site-library, which has no CUDA, but step 6 installs into",
                  "came from your distribution; remove it with 'sudo apt remove r-cran-quellix'")),
    list(what = "quellix loaded before the check",
         libraries = fresh, code = 'invisible(loadNamespace("quellix"))',
         says = "If this session used it, or ran step 6, run this check first in a new R session"),
    list(what = "quellix loaded by a startup file",
         libraries = fresh, profile = loads_quellix,
         says = c("a startup file does \\(~/\\.Rprofile", "R --no-init-file")),
    list(what = "quellix loaded by a startup file, and R started with --no-init-file as the check says",
         libraries = fresh, profile = loads_quellix, options = "--no-init-file",
         says = "it was built [0-9]+ minutes ago"),
    list(what = "an installation with CUDA",
         libraries = old, code = '.Call <- function(...) list(cuda = TRUE, message = "")',
         says = "CUDA is on")
  )
  for (case in cases) {
    if (isTRUE(case$unix) && !unix) next # a Linux user's case, with Unix permissions and a shell script
    if (isTRUE(case$distribution) && is.null(distribution)) next # needs root, on Debian or Ubuntu, outside a chroot
    output <- run_route(folder, case$libraries, if (is.null(case$tz)) "UTC" else case$tz, case$code,
                        case$profile, case$nvcc, case$options,
                        c(hidden, if (isTRUE(case$distribution)) distribution, if (isTRUE(case$ordinary)) account))
    expect_says(output, case$says, sprintf("%s: the check says", case$what))
  }
})

# The environment of renv as an R user has it, for the sessions that a test
# starts: renv's root (its package cache among the rest) and the home folder
# in FOLDER, never the tester's; none of renv's settings from the tester's
# environment, nor testthat's and R CMD check's marks, which renv reads as
# its own tests or checks (and R_CMD, with R_LIBS set, as a subprocess of
# R CMD, where it leaves a project's library alone). Nor a preloaded
# library: the sanitizer gates preload their runtimes into the tests, but
# these sessions load only a quellix that they build themselves, without
# sanitizers, and curl, which renv runs, hangs under them.
renv_as_a_user_has_it <- function(folder) {
  env <- c(HOME = file.path(folder, "home"), RENV_PATHS_ROOT = file.path(folder, "renv-root"))
  inherited <- setdiff(names(Sys.getenv()), names(env))
  unset <- inherited[grepl("^(RENV_|R_USER_|XDG_)", inherited) |
                       inherited %in% c("TESTTHAT", "_R_CHECK_PACKAGE_NAME_", "_R_CHECK_SIZE_OF_TARBALL_", "R_CMD",
                                        "LD_PRELOAD")]
  c(setNames(rep(NA_character_, length(unset)), unset), env)
}

# A package named quellix, as small as one can be, whose configure looks for
# nvcc as a build of quellix does and records what it found, in the build's
# log and in the installed package (the file "nvcc"); its build information
# says CUDA is on where it found one, and, where HEADERS is FALSE, the
# toolkit's headers beside it. DEPENDS is its field Depends; a FAILING build
# stops in configure after many lines, with a reason of its own. The
# package's source folder, in FOLDER.
quellix_fixture <- function(folder, depends = "R (>= 4.2.0)", failing = FALSE, headers = TRUE) {
  package <- file.path(tempfile("fixture-", tmpdir = folder), "quellix")
  dir.create(file.path(package, "src"), recursive = TRUE)
  writeLines(c("Package: quellix", "Version: 0.1.0", "Title: Fixture", "Description: Fixture.",
               "License: GPL-2", paste("Depends:", depends), "NeedsCompilation: yes", "Repository: CRAN"),
             file.path(package, "DESCRIPTION"))
  writeLines('useDynLib(quellix, .registration = TRUE, .fixes = "C_")', file.path(package, "NAMESPACE"))
  writeLines(c(
    "#!/bin/sh",
    "nvcc=$(command -v nvcc)",
    'echo "checking for nvcc... ${nvcc:-no}"',
    if (failing) c("i=0; while [ $i -lt 200 ]; do echo \"checking for something else... yes\"; i=$((i + 1)); done",
                   'echo "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is" >&2',
                   "exit 1"),
    'if [ -n "$nvcc" ]; then "$nvcc" --version; cuda=1; else echo "no CUDA toolkit: building without CUDA"; cuda=0; fi',
    if (!headers) c('echo "checking for cuda_runtime.h... no"', 'echo "CUDA headers not found: building without CUDA"',
                    "cuda=0"),
    'mkdir -p inst && echo "${nvcc:-none}" > inst/nvcc',
    'echo "PKG_CPPFLAGS = -DCUDA=$cuda" > src/Makevars'
  ), file.path(package, "configure"))
  Sys.chmod(file.path(package, "configure"), "0755", use_umask = FALSE)
  writeLines(c(
    "#include <Rinternals.h>",
    "#include <R_ext/Rdynload.h>",
    "static SEXP buildInfo(void) {",
    '  const char *names[] = {"cuda", "message", ""};',
    "  SEXP info = PROTECT(Rf_mkNamed(VECSXP, names));",
    "  SET_VECTOR_ELT(info, 0, Rf_ScalarLogical(CUDA));",
    '  SET_VECTOR_ELT(info, 1, Rf_mkString(""));',
    "  UNPROTECT(1);",
    "  return info;",
    "}",
    'static const R_CallMethodDef calls[] = {{"quellixBuildInfo", (DL_FUNC) &buildInfo, 0}, {NULL, NULL, 0}};',
    "void R_init_quellix(DllInfo *dll) {",
    "  R_registerRoutines(dll, NULL, calls, NULL, NULL);",
    "  R_useDynamicSymbols(dll, FALSE);",
    "}"
  ), file.path(package, "src", "info.c"))
  package
}

# A CRAN-like repository in FOLDER that serves the source PACKAGE (a folder
# named after it) as CRAN does: its URL.
local_cran <- function(folder, package) {
  contrib <- new_contrib(folder)
  version <- read.dcf(file.path(package, "DESCRIPTION"), "Version")[1, 1]
  saved_wd <- setwd(dirname(package))
  on.exit(setwd(saved_wd))
  tar(file.path(contrib, sprintf("%s_%s.tar.gz", basename(package), version)), basename(package),
      compression = "gzip")
  tools::write_PACKAGES(contrib, type = "source")
  contrib_url(contrib)
}
# The folder of source packages of a new CRAN-like repository in FOLDER; the
# repository's URL, from that folder.
new_contrib <- function(folder) {
  contrib <- file.path(tempfile("cran-", tmpdir = folder), "src", "contrib")
  dir.create(contrib, recursive = TRUE)
  contrib
}
contrib_url <- function(contrib) paste0("file://", normalizePath(dirname(dirname(contrib))))

# A stand-in for nvidia-smi that reports the GPUs LINES (name, compute
# capability), or that cannot tell, as without a driver.
nvidia_smi_reporting <- function(lines) c("#!/bin/sh", sprintf("echo '%s'", lines))
nvidia_smi_failing <- c("#!/bin/sh", "echo 'NVIDIA-SMI has failed because it could not communicate with the NVIDIA driver.'",
                        "exit 9")

# Installs quellix from CRAN, a repository, into LIBRARY, as a build that
# found no CUDA toolkit leaves it; LIBRARY.
install_without_cuda <- function(library, cran) {
  restore <- set_env(c(PATH = path_without_nvcc(), LD_PRELOAD = NA))
  on.exit(restore())
  utils::install.packages("quellix", lib = library, repos = cran, type = "source", quiet = TRUE)
  if (!file.exists(file.path(library, "quellix", "nvcc"))) stop("could not install quellix into ", library, call. = FALSE)
  library
}

# A CRAN-like repository in FOLDER that serves another package, and no
# quellix: its URL.
cran_without_quellix <- function(folder) {
  contrib <- new_contrib(folder)
  writeLines(c("Package: other", "Version: 1.0.0", "NeedsCompilation: no"), file.path(contrib, "PACKAGES"))
  contrib_url(contrib)
}

# What a build of the fixture found of nvcc, in LIBRARY: a path, or "none";
# NA where no build is there.
nvcc_found <- function(library) {
  found <- file.path(library, "quellix", "nvcc")
  if (file.exists(found)) readLines(found) else NA_character_
}

# Step 6, as pasted, from the repository CRAN (the option that step 6 reads
# for a mirror, set first), in a session as run_route() starts it, with no
# preloaded library: the sessions load only the quellix they build.
run_step_6 <- function(folder, libraries, cran, code = character(), environment = character(), ...) {
  environment <- c(environment, LD_PRELOAD = NA)
  run_route(folder, libraries, block = route_block("keep_outputs"), ...,
            code = c(if (!is.null(cran)) sprintf("options(quellix.cran = %s)", deparse(cran)), code),
            environment = environment[!duplicated(names(environment))])
}

# An renv project in FOLDER, made by renv::init(), into which renv::install()
# puts quellix from the repository CRAN, as renv's shim of install.packages()
# does; with a script that uses quellix, and a lockfile that records it.
# Renv's default is to link a build from its cache into the project; with
# LINKS false, it copies it (renv's config cache.symlinks). The project's
# folder; the session's output, as its attribute.
renv_project <- function(folder, cran, links = TRUE) {
  project <- tempfile("project-", tmpdir = folder)
  dir.create(project)
  writeLines("library(quellix)", file.path(project, "analysis.R"))
  # force: renv takes two empty folders made in the same second, such as this
  # one and the home folder, for one and the same, and refuses the home folder.
  code <- c(sprintf("options(renv.config.cache.symlinks = %s)", links),
            "renv::init(bare = TRUE, force = TRUE)",
            sprintf('renv::install("quellix", repos = "%s", type = "source", prompt = FALSE)', cran),
            "renv::snapshot(prompt = FALSE)")
  saved_wd <- setwd(project)
  on.exit(setwd(saved_wd))
  # renv itself comes from the tester's libraries, whatever home they are in.
  # No nvcc on its PATH: the toolkit is not there yet.
  restore <- set_env(c(renv_as_a_user_has_it(folder), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                       R_PROFILE_USER = NA, R_TESTS = "", PATH = path_without_nvcc()))
  on.exit(restore(), add = TRUE)
  script <- tempfile("renv-", tmpdir = folder, fileext = ".R")
  writeLines(code, script)
  output <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE, stderr = TRUE,
                                     timeout = 600))
  if (!is.null(attr(output, "status")) || !file.exists(file.path(project, "renv.lock"))) {
    stop("renv could not make the project:\n", paste(output, collapse = "\n"), call. = FALSE)
  }
  structure(project, output = output)
}

# The quellix in the cache of renv_as_a_user_has_it(FOLDER), and in the
# library of PROJECT.
renv_cached_quellix <- function(folder) {
  cache <- file.path(renv_as_a_user_has_it(folder)[["RENV_PATHS_ROOT"]], "cache")
  meta <- list.files(cache, "^package[.]rds$", recursive = TRUE, full.names = TRUE)
  packages <- dirname(dirname(meta))
  packages[basename(packages) == "quellix"]
}
project_quellix <- function(project) {
  # renv/library/R-4.5/<platform>, or with a prefix for the Linux distribution
  Sys.glob(file.path(project, "renv", "library", c("*/*", "*/*/*"), "quellix"))
}
# The lines of renv's LOCKFILE that record PACKAGE, or none.
lockfile_record <- function(lockfile, package) {
  first <- match(sprintf('    "%s": {', package), lockfile)
  if (is.na(first)) return(character())
  lockfile[first:(first + match("    }", sub(",$", "", lockfile[-(1:first)])))]
}
# Every file of a folder, with its MD5 sum: what tells that nothing changed it.
contents <- function(folder) tools::md5sum(list.files(folder, recursive = TRUE, full.names = TRUE))

test_that("in an renv project, step 7 names renv's cache and the project, and step 6 compiles quellix past renv", {
  skip_on_os("windows") # the route runs on Linux (WSL2) and macOS
  # Not skip_if_not_installed(), which would load renv into this session.
  if (!nzchar(system.file(package = "renv"))) skip("needs the package renv, which is not installed")
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  renv <- renv_as_a_user_has_it(folder)
  dir.create(renv[["HOME"]])
  cran <- local_cran(folder, quellix_fixture(folder))
  # Quellix installed in some project before the toolkit was there, three days
  # ago: renv compiled it and keeps the build, without CUDA, in its cache.
  renv_project(folder, cran)
  cached <- renv_cached_quellix(folder)
  expect_length(cached, 1L)
  expect_identical(nvcc_found(dirname(cached)), "none")
  restamp(cached, stamp_of_age(as.difftime(3, units = "days")))
  # The project where the user works now, which takes that build; and another.
  project <- renv_project(folder, cran)
  other <- renv_project(folder, cran, links = FALSE)
  expect_match(attr(project, "output"), "linked from cache", all = FALSE)
  expect_match(attr(other, "output"), "copied from cache", all = FALSE)
  empty <- new_library(folder)

  for (taken in list(list(how = "linked", project = project), list(how = "copied", project = other))) {
    output <- run_route(folder, empty, project = taken$project, environment = renv)
    expect_says(output, c(sprintf("R loads quellix from %s/renv/library/[^ ]+, the library of the renv project in %s:",
                                  taken$project, taken$project),
                          "a build from renv's package cache, without CUDA", "renv::install\\(\\), renv::restore\\(\\)",
                          sprintf("run step 6 in R started in %s \\(the renv project whose library R uses\\)",
                                  taken$project)),
                sprintf("a build %s from renv's cache: the check says", taken$how))
  }

  # Step 6 as pasted, with a toolkit, in R started in the project's folder.
  skip_on_os("mac") # step 6 builds only on Linux
  cache_before <- contents(cached)
  lockfile_before <- readLines(file.path(project, "renv.lock"))
  other_before <- contents(project_quellix(other))
  output <- run_step_6(folder, empty, cran, project = project, nvcc = nvcc_of_release("12.4"), environment = renv)
  expect_says(output, c(sprintf("into %s/renv/library/[^ ]+ \\(the renv project's library\\)", project),
                        sprintf("CUDA is on: a new R session loads quellix from %s/renv/library/", project)),
              "step 6 in the project says")
  expect_match(nvcc_found(dirname(project_quellix(project))), "/bin/nvcc$", label = "the nvcc that the build found")
  expect_identical(Sys.readlink(project_quellix(project)), "", label = "the project's quellix is a link into renv's cache")
  expect_identical(contents(cached), cache_before, label = "renv's cache after step 6")
  expect_identical(readLines(file.path(project, "renv.lock")), lockfile_before, label = "the lockfile after step 6")
  expect_identical(contents(project_quellix(other)), other_before, label = "the other project's quellix after step 6")

  # The check after step 6, in a later session, sees the fresh build; and
  # renv::snapshot(), as the user may run it, records quellix as before.
  output <- run_route(folder, empty, project = project, environment = renv, code = "renv::snapshot(prompt = FALSE)")
  expect_match(output, "CUDA is on: the GPU functions of quellix run here")
  expect_identical(lockfile_record(readLines(file.path(project, "renv.lock")), "quellix"),
                   lockfile_record(lockfile_before, "quellix"), label = "quellix's record after renv::snapshot()")
})


test_that("step 6 looks before it builds, builds, and says whether CUDA is on", {
  # Step 6 builds only on Linux (WSL2): on Windows and macOS it says why not,
  # which the rows below see by masking the platform.
  skip_on_os(c("windows", "mac"))
  account <- as_ordinary_account()
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  days <- as.difftime(3, units = "days")
  qualifies <- nvcc_of_release("12.4")

  # Each case where step 6 builds nothing: the quellix in the library stays as it was.
  refusals <- list(
    list(what = "R for Windows, with a toolkit on its PATH", nvcc = qualifies,
         code = '.Platform <- modifyList(base::.Platform, list(OS.type = "windows"))',
         says = c("This is R for Windows, where quellix has no CUDA: nothing was built", "WSL2")),
    list(what = "macOS", nvcc = qualifies,
         code = 'Sys.info <- function() replace(base::Sys.info(), "sysname", "Darwin")',
         says = c("This is macOS, where CUDA does not run: nothing was built", "CPU")),
    list(what = "R run with sudo", root = TRUE, nvcc = qualifies, environment = c(SUDO_USER = "someone"),
         says = c("R runs as root under sudo \\('sudo R'\\): nothing was built", "'R', not 'sudo R'")),
    list(what = "nvcc 11.5", nvcc = nvcc_of_release("11.5"),
         says = c("/bin/nvcc, release 11\\.5, older than the 11\\.7 that quellix needs: nothing was built",
                  "toolkit of step 5")),
    list(what = "an nvcc that prints no release", nvcc = nvcc_stand_in("nvcc: error while loading shared libraries", 127L),
         says = "/bin/nvcc, but it prints no release: nothing was built"),
    list(what = "nvcc 13.0 beside a GPU of compute capability 6.1", nvcc = nvcc_of_release("13.0"),
         nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce GTX 1080, 6.1"),
         says = c("release 13\\.0, and nvidia-smi reports a GPU of compute capability below 7\\.5 \\(NVIDIA GeForce GTX 1080, 6\\.1\\)",
                  "nothing was built", "toolkit 12\\.9 \\(step 5: cuda-toolkit-12-9\\)")),
    list(what = "no quellix on CRAN for this R", nvcc = qualifies,
         cran = local_cran(folder, quellix_fixture(folder, depends = "R (>= 99.0.0)")),
         says = c("CRAN's quellix 0\\.1\\.0 needs R \\(>= 99\\.0\\.0\\), and this is R [0-9.]+: nothing was built",
                  "newer R \\(step 4\\)")),
    list(what = "a mirror that serves no quellix", nvcc = qualifies, cran = cran_without_quellix(folder),
         says = c("CRAN, at [^ ]+, serves no quellix: nothing was built", "options\\(quellix\\.cran = ")),
    list(what = "a mirror out of reach", nvcc = qualifies, cran = paste0(cran, "/nowhere"),
         says = c("CRAN, at [^ ]+/nowhere, is out of reach from this R", "nothing was built",
                  "options\\(quellix\\.cran = ")),
    list(what = "no library the user can write, and no home for a personal library", unix = TRUE, ordinary = TRUE,
         nvcc = qualifies, unwritable = TRUE, environment = c(HOME = "/", R_LIBS_USER = NA),
         says = c("You can write to none of this R's libraries", "cannot be made at /+R/", "R_LIBS_USER naming a folder"))
  )
  for (case in refusals) {
    if (isTRUE(case$root) && !running_as_root()) next # sudo's root
    library <- new_library(folder, days)
    if (isTRUE(case$unwritable)) as_installed_by_root(library)
    before <- contents(library)
    output <- run_step_6(folder, library, if (is.null(case$cran)) cran else case$cran, nvcc = case$nvcc,
                         nvidia_smi = case$nvidia_smi, runner = if (isTRUE(case$ordinary)) account,
                         environment = case$environment, code = case$code)
    expect_says(output, case$says, sprintf("%s: step 6 says", case$what))
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
  }
})

test_that("step 6 builds into the library that it names, and checks the build in a new R session", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  account <- as_ordinary_account()
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  qualifies <- nvcc_of_release("12.4")
  cuda_on <- function(library) {
    sprintf("CUDA is on: a new R session loads quellix from %s, built with CUDA [0-9.]+, and its GPU functions run here",
            library)
  }
  # A home with no personal library yet, which an ordinary account may make.
  home <- file.path(folder, "home")
  dir.create(home, mode = "0777")
  Sys.chmod(home, "0777", use_umask = FALSE)
  personal <- file.path(home, "R", "library")
  shared <- as_installed_by_root(install_without_cuda(new_library(folder), cran))
  mine <- new_library(folder)

  cases <- list(
    list(what = "nvcc 12.4 on R's PATH (as root with no SUDO_USER, as in a container, where root runs the tests)",
         libraries = new_library(folder), nvcc = qualifies,
         says = c("Building quellix from source, from file://[^ ]+, with [^ ]+/bin/nvcc \\(CUDA 12\\.4\\), into",
                  "its log, kept while this R session runs: [^ ]+quellix[.]out")),
    list(what = "nvcc 13.0, and an nvidia-smi that cannot tell", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_failing),
    list(what = "nvcc 13.0 beside a GPU of compute capability 8.6", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6")),
    list(what = "a non-interactive session as an ordinary account, with a first library it cannot write and no personal library",
         unix = TRUE, ordinary = TRUE, libraries = as_installed_by_root(new_library(folder)), into = personal,
         nvcc = qualifies, environment = c(R_LIBS_USER = personal),
         says = sprintf("into %s \\(your personal library, made now\\)", personal)),
    list(what = "R_LIBS naming first a shared library that the user cannot write, which holds a quellix",
         unix = TRUE, ordinary = TRUE, libraries = c(shared, mine), into = mine, nvcc = qualifies,
         says = c(sprintf("a new R session loads another quellix first, from %s, which has no CUDA", shared),
                  "You cannot write there: whoever installed it", sprintf("'R_LIBS=%s:[$]R_LIBS R'", mine)),
         cuda = FALSE),
    list(what = "a build that finds nvcc but not the toolkit's headers", libraries = new_library(folder),
         nvcc = qualifies, cran = local_cran(folder, quellix_fixture(folder, headers = FALSE)), cuda = FALSE,
         says = c("is built, into [^ ]+, but has no CUDA\\. What its log \\([^ ]+\\) says of the CUDA toolkit:",
                  "checking for cuda_runtime[.]h[.][.][.] no", "CUDA headers not found"))
  )
  for (case in cases) {
    if (isTRUE(case$unix) && .Platform$OS.type != "unix") next
    into <- if (is.null(case$into)) case$libraries[1] else case$into
    output <- run_step_6(folder, case$libraries, if (is.null(case$cran)) cran else case$cran, nvcc = case$nvcc,
                         nvidia_smi = case$nvidia_smi, runner = if (isTRUE(case$ordinary)) account,
                         environment = case$environment)
    says <- c(case$says, if (!identical(case$cuda, FALSE)) cuda_on(into))
    expect_says(output, says, sprintf("%s: step 6 says", case$what))
    expect_match(nvcc_found(into), "/bin/nvcc$", label = sprintf("%s: the nvcc that the build found", case$what))
  }
})

test_that("a build that fails says why in R's own output, where nothing of the build's own reaches the user", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  library <- new_library(folder, as.difftime(3, units = "days"))
  before <- contents(library)
  output <- run_step_6(folder, library, local_cran(folder, quellix_fixture(folder, failing = TRUE)),
                       nvcc = nvcc_of_release("12.4"), children = FALSE)
  expect_says(output, c("The build failed, and the quellix in [^ ]+ is as it was\\. From its log \\([^ ]+quellix[.]out\\):",
                        "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is",
                        "Mend what these lines name, then run this step again"), "step 6 says")
  expect_identical(contents(library), before, label = "the library after a build that failed")
})

test_that("step 6 finds the toolkit in /usr/local/cuda/bin where R's PATH has none, and step 7 names it", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))

  # No toolkit at all: nothing is built.
  library <- new_library(folder, as.difftime(3, units = "days"))
  before <- contents(library)
  output <- run_step_6(folder, library, cran, runner = cuda_folder_or_skip(folder))
  expect_says(output, c("finds no nvcc, neither on its PATH nor in /usr/local/cuda/bin", "nothing was built", "step 5",
                        "on a Linux outside WSL, NVIDIA's CUDA toolkit for your distribution"), "no toolkit: step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6 with no toolkit")

  # The toolkit in /usr/local/cuda/bin only, as where R starts from a menu.
  toolkit <- cuda_folder_or_skip(folder, nvcc_of_release("12.4"))
  library <- new_library(folder)
  output <- run_step_6(folder, library, cran, runner = toolkit)
  expect_says(output, c("This R's PATH has no nvcc; /usr/local/cuda/bin has one, and is now first on the PATH of this R session",
                        "with /usr/local/cuda/bin/nvcc \\(CUDA 12\\.4\\)",
                        sprintf("CUDA is on: a new R session loads quellix from %s", library)),
              "the toolkit off R's PATH: step 6 says")
  expect_identical(nvcc_found(library), "/usr/local/cuda/bin/nvcc")

  output <- run_route(folder, new_library(folder, as.difftime(3, units = "mins")), runner = toolkit)
  expect_match(output, "This R finds /usr/local/cuda/bin/nvcc, which is not on its PATH \\(step 6 puts it there\\), release 12\\.4")
})

test_that("step 6 says that CRAN is out of reach, on a computer with no network", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  runner <- offline()
  if (is.null(runner)) skip("needs root on Linux, for a network namespace of its own")
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  library <- new_library(folder, as.difftime(3, units = "days"))
  before <- contents(library)
  output <- run_step_6(folder, library, NULL, nvcc = nvcc_of_release("12.4"), runner = runner)
  expect_says(output, c("CRAN, at https://[^ ]+, is out of reach from this R: it gave no list of packages, and nothing was built",
                        "name one that serves CRAN's source packages", "options\\(quellix\\.cran = "), "step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6 with no network")
})
