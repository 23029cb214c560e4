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

# The fixtures of the route live in a folder that the account running step 6
# can enter. For a tester who is root, some cases run it as another account,
# which may not enter R's temporary folder (its owner's alone), nor the one
# that R CMD check makes for it: their folder is in /tmp.
route_folder <- function() {
  folder <- tempfile("quellix-route-", tmpdir = if (running_as_root()) "/tmp" else tempdir())
  dir.create(folder)
  Sys.chmod(folder, "0755", use_umask = FALSE)
  folder
}
remove_route_folder <- function(folder) {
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

# The command that runs the command after it with an overlay over the folder
# TARGET, in a mount namespace of its own, the overlay's changes going to a
# tmpfs in FOLDER, so that the machine's own TARGET is never written; in it
# the shell COMMANDS run first: where if_it_runs(); elsewhere, NULL.
overlaid <- function(folder, target, commands) {
  changes <- tempfile("overlay-", tmpdir = folder)
  dir.create(changes)
  setup <- paste(c('mount -t tmpfs tmpfs "$1" && mkdir "$1/upper" "$1/work"',
                   sprintf('mount -t overlay overlay -o "lowerdir=%1$s,upperdir=$1/upper,workdir=$1/work" %1$s', target),
                   commands, 'shift && exec "$@"'), collapse = " && ")
  if_it_runs(c(private_mounts(), "sh", "-c", shQuote(setup), "sh", shQuote(changes)))
}

# The command that runs the command after it with /usr/local as a row needs
# it: no /usr/local/cuda nor /usr/local/cuda-X.Y but the TOOLKITS, each a
# stand-in's script for the nvcc in /usr/local/<its name>/bin, and the LINKS,
# each /usr/local/<its name> leading to /usr/local/<its value>, as NVIDIA's
# packages make /usr/local/cuda; over an overlay (overlaid()). NULL where
# that cannot run.
cuda_folder <- function(folder, toolkits = list(), links = character()) {
  commands <- "rm -rf /usr/local/cuda /usr/local/cuda-*"
  for (name in names(toolkits)) {
    script <- tempfile("nvcc-", tmpdir = folder)
    writeLines(toolkits[[name]], script)
    bin <- shQuote(file.path("/usr/local", name, "bin"))
    commands <- c(commands, sprintf("mkdir -p %1$s && cp %2$s %1$s/nvcc && chmod 755 %1$s/nvcc", bin, shQuote(script)))
  }
  for (name in names(links)) commands <- c(commands, sprintf("ln -s %s /usr/local/%s", links[[name]], name))
  overlaid(folder, "/usr/local", commands)
}
cuda_folder_or_skip <- function(folder, ...) {
  runner <- cuda_folder(folder, ...)
  if (is.null(runner)) skip("needs root on Linux, outside a chroot, for /usr/local in a mount namespace of its own")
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

# A library in FOLDER, empty or holding a copy of the quellix in the library
# FROM. (Not of the quellix under test, which a sanitizer gate builds to load
# only where its runtime is preloaded, as it is not in step 6's sessions.)
new_library <- function(folder, from = NULL) {
  library <- tempfile("library-", tmpdir = folder)
  dir.create(library)
  if (!is.null(from)) file.copy(file.path(from, "quellix"), library, recursive = TRUE)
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

# A BLOCK of the route run in a new R session in FOLDER as a user pastes it.
# The session sees only the LIBRARIES given (the first is where
# install.packages() puts packages), through a user profile that sets options
# a user may have set, with R's messages in French; CODE runs before the
# block. Its PATH has no nvcc but the stand-in whose script NVCC gives, if
# any, and the stand-in for nvidia-smi whose script NVIDIA_SMI gives, if any,
# after the folders PATH_FIRST. Rscript runs by the command RUNNER, if any
# (as_ordinary_account(), as_distribution_package(), cuda_folder()). With a
# PROJECT, the session starts in that folder and reads the project's
# .Rprofile, as R does: an renv project's activates renv, whose library
# replaces the LIBRARIES; what the user profile would do, the script then
# does first. ENVIRONMENT holds further variables for the session (NA unsets
# one); sudo's mark (SUDO_USER) is unset unless it names it. Where CHILDREN
# is FALSE, what the session's child processes print is lost, as in a
# notebook whose kernel shows only R's own output: the session's output is
# then what R itself printed.
run_route <- function(folder, libraries, block, code = character(), nvcc = NULL, runner = character(),
                      project = NULL, environment = character(), nvidia_smi = NULL, children = TRUE,
                      path_first = character()) {
  work <- tempfile("session-", tmpdir = folder)
  bin <- file.path(work, "bin")
  dir.create(bin, recursive = TRUE)
  Sys.chmod(c(work, bin), "0755", use_umask = FALSE)
  script <- file.path(work, "route.R")
  said <- file.path(work, "said.txt")
  profile <- 'options(warn = 2, OutDec = ",", digits = 2, width = 30, repos = "https://example.invalid")'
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
    R_LIBS_USER = none, R_LIBS_SITE = none, PATH = path_without_nvcc(c(path_first, if (!is.null(nvcc) || !is.null(nvidia_smi)) bin)),
    LANGUAGE = "fr", R_PROFILE_USER = profile_file, R_TESTS = "", SUDO_USER = NA
  )
  env <- c(env[setdiff(names(env), names(environment))], environment)
  restore_env <- set_env(env)
  on.exit(restore_env(), add = TRUE)
  # The session starts in a folder that it may enter.
  saved_wd <- setwd(if (is.null(project)) work else project)
  on.exit(setwd(saved_wd), add = TRUE)
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  command <- c(runner, rscript, "--no-environ", shQuote(script))
  # A session that hangs (a tool waiting on a network that is not there)
  # ends after ten minutes, with the status 124, and fails the row.
  output <- suppressWarnings(system2(command[1], command[-1], stdout = if (children) TRUE else FALSE,
                                     stderr = if (children) TRUE else FALSE, timeout = 600))
  status <- if (children) attr(output, "status") else if (output != 0L) output
  if (!children) output <- if (file.exists(said)) readLines(said) else "(R printed nothing)"
  paste(c(output, if (!is.null(status)) sprintf("[exit status %d]", status)), collapse = " ")
}

# Where WITHIN is given, expects step 6, STARTED then, to have ended within
# WITHIN seconds; WHAT names the row.
expect_within <- function(started, within, what) {
  if (is.null(within)) return(invisible())
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), within,
            label = sprintf("%s: the seconds that step 6 took", what))
}

# TEXT as a regular expression that matches it, and only it.
literal <- function(text) gsub("([][{}()+*^$|?.\\\\])", "\\\\\\1", text)

# Expects OUTPUT, what a block printed, to match each pattern in TEXTS; a
# failure names WHAT says it, the pattern, and the whole output.
expect_says <- function(output, texts, what) {
  for (text in texts) expect_true(grepl(text, output), label = sprintf("%s \"%s\" in\n%s", what, text, output))
}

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
# log and in the installed package (the files "nvcc" and "cuda_home", the
# CUDA_HOME that it had); its build information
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
    'mkdir -p inst && echo "${nvcc:-none}" > inst/nvcc && echo "${CUDA_HOME:-unset}" > inst/cuda_home',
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
# A stand-in for nvcc or nvidia-smi that never answers, as a broken
# toolkit's or a stuck driver's.
never_answers <- c("#!/bin/sh", "sleep 600")

# Installs quellix from CRAN, a repository, into LIBRARY, as a build that
# found no CUDA toolkit leaves it, or, with NVCC, a stand-in's script, one
# that found it; LIBRARY.
install_fixture <- function(library, cran, nvcc = NULL) {
  bin <- tempfile("bin-", tmpdir = dirname(library))
  if (!is.null(nvcc)) {
    dir.create(bin)
    writeLines(nvcc, file.path(bin, "nvcc"))
    Sys.chmod(file.path(bin, "nvcc"), "0755", use_umask = FALSE)
  }
  restore <- set_env(c(PATH = path_without_nvcc(if (!is.null(nvcc)) bin), LD_PRELOAD = NA, CUDA_HOME = NA))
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

# What a build of the fixture in LIBRARY found: of nvcc (WHAT "nvcc"), a path
# or "none"; of CUDA_HOME ("cuda_home"), its value or "unset"; NA where no
# build is there.
nvcc_found <- function(library, what = "nvcc") {
  found <- file.path(library, "quellix", what)
  if (file.exists(found)) readLines(found) else NA_character_
}

# Step 6, as pasted (or the BLOCK given), from the repository CRAN (the
# option that step 6 reads for a mirror, set first), in a session as
# run_route() starts it, with no preloaded library: the sessions load only
# the quellix they build.
run_step_6 <- function(folder, libraries, cran, code = character(), environment = character(),
                       block = route_block("keep_outputs"), ...) {
  environment <- c(environment, LD_PRELOAD = NA)
  run_route(folder, libraries, block = block, ...,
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

test_that("in an renv project, step 6 compiles quellix into the project, past renv's cache", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  # Not skip_if_not_installed(), which would load renv into this session.
  if (!nzchar(system.file(package = "renv"))) skip("needs the package renv, which is not installed")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  renv <- renv_as_a_user_has_it(folder)
  dir.create(renv[["HOME"]])
  cran <- local_cran(folder, quellix_fixture(folder))
  # Quellix installed in some project before the toolkit was there: renv
  # compiled it and keeps the build, without CUDA, in its cache.
  renv_project(folder, cran)
  cached <- renv_cached_quellix(folder)
  expect_length(cached, 1L)
  expect_identical(nvcc_found(dirname(cached)), "none")
  # The project where the user works now, which links that build; and another, which copies it.
  project <- renv_project(folder, cran)
  other <- renv_project(folder, cran, links = FALSE)
  expect_match(attr(project, "output"), "linked from cache", all = FALSE)
  expect_match(attr(other, "output"), "copied from cache", all = FALSE)
  empty <- new_library(folder)

  # Step 6 as pasted, with a toolkit, in R started in the project's folder.
  cache_before <- contents(cached)
  lockfile_before <- readLines(file.path(project, "renv.lock"))
  other_before <- contents(project_quellix(other))
  output <- run_step_6(folder, empty, cran, project = project, nvcc = nvcc_of_release("12.4"), environment = renv)
  expect_says(output, c(sprintf("A new R session here loads quellix from %s/renv/library/[^ ]+, which has no CUDA", project),
                        sprintf("into %s/renv/library/[^ ]+ \\(the renv project's library\\)", project),
                        sprintf("CUDA is on: a new R session loads quellix from %s/renv/library/", project)),
              "step 6 in the project says")
  expect_match(nvcc_found(dirname(project_quellix(project))), "/bin/nvcc$", label = "the nvcc that the build found")
  expect_identical(Sys.readlink(project_quellix(project)), "", label = "the project's quellix is a link into renv's cache")
  expect_identical(contents(cached), cache_before, label = "renv's cache after step 6")
  expect_identical(readLines(file.path(project, "renv.lock")), lockfile_before, label = "the lockfile after step 6")
  expect_identical(contents(project_quellix(other)), other_before, label = "the other project's quellix after step 6")

  # Pasted again in a later session, it builds nothing; and renv::snapshot(),
  # as the user may run it, records quellix as before.
  built <- contents(project_quellix(project))
  output <- run_step_6(folder, empty, cran, project = project, environment = renv,
                       code = "renv::snapshot(prompt = FALSE)")
  expect_says(output, sprintf("CUDA is on already: a new R session here loads quellix from %s/renv/library/", project),
              "step 6 pasted again in the project says")
  expect_identical(contents(project_quellix(project)), built, label = "the project's quellix after step 6 pasted again")
  expect_identical(lockfile_record(readLines(file.path(project, "renv.lock")), "quellix"),
                   lockfile_record(lockfile_before, "quellix"), label = "quellix's record after renv::snapshot()")
})

# Step 6's rows: each runs step 6 as pasted, in a new session, and checks
# what it says, and either that the library is byte for byte as it was
# (nothing built) or which nvcc and CUDA_HOME the build itself had.
test_that("step 6 looks before it builds, and builds nothing where something is missing", {
  # Step 6 builds only on Linux (WSL2): on Windows and macOS it says why not,
  # which the rows below see by masking the platform.
  skip_on_os(c("windows", "mac"))
  account <- as_ordinary_account()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  without_cuda <- install_fixture(new_library(folder), cran)
  qualifies <- nvcc_of_release("12.4")

  refusals <- list(
    list(what = "R for Windows, with a toolkit on its PATH", nvcc = qualifies,
         code = '.Platform <- modifyList(base::.Platform, list(OS.type = "windows"))',
         says = c("This is R for Windows, where quellix has no CUDA: nothing was built", "WSL2")),
    list(what = "macOS", nvcc = qualifies,
         code = 'Sys.info <- function() replace(base::Sys.info(), "sysname", "Darwin")',
         says = c("This is macOS, where CUDA does not run: nothing was built", "CPU")),
    list(what = "R run with sudo", root = TRUE, nvcc = qualifies, environment = c(SUDO_USER = "someone"),
         says = c("R runs as root under sudo \\('sudo R'\\): nothing was built", "'R', not 'sudo R'")),
    list(what = "a startup file that fails, where a new R session reads it", nvcc = qualifies,
         code = 'broken <- tempfile(); writeLines("stop(\'a broken line\')", broken); Sys.setenv(R_PROFILE_USER = broken)',
         says = c("A new R session started here fails before it looks for quellix, and nothing was built",
                  "a broken line", "~/\\.Rprofile")),
    list(what = "nvcc 11.5", nvcc = nvcc_of_release("11.5"),
         says = c("This R finds no CUDA toolkit that fits, and nothing was built: [^ ]+/bin/nvcc: release 11\\.5, older than the 11\\.7",
                  "toolkit that step 5 names")),
    list(what = "an nvcc that prints no release", nvcc = nvcc_stand_in("nvcc: error while loading shared libraries", 127L),
         says = c("[^ ]+/bin/nvcc: it prints no release", "nothing was built")),
    list(what = "an nvcc that never answers", nvcc = never_answers, within = 45,
         says = c("[^ ]+/bin/nvcc: it did not answer within 10 seconds", "nothing was built")),
    list(what = "nvcc 13.0 beside a GPU of compute capability 6.1", nvcc = nvcc_of_release("13.0"),
         nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce GTX 1080, 6.1"),
         says = c("release 13\\.0, which builds nothing for the GPU of compute capability below 7\\.5 that nvidia-smi reports \\(NVIDIA GeForce GTX 1080, 6\\.1\\)",
                  "nothing was built", "toolkit that step 5 names")),
    list(what = "no quellix on CRAN for this R", nvcc = qualifies,
         cran = local_cran(folder, quellix_fixture(folder, depends = "R (>= 99.0.0)")),
         says = c("Asking CRAN, at file://[^ ]+, for quellix's source; this can take minutes",
                  "CRAN's quellix 0\\.1\\.0 needs R \\(>= 99\\.0\\.0\\), and this is R [0-9.]+: nothing was built",
                  "newer R \\(step 4\\)")),
    list(what = "a mirror that serves no quellix", nvcc = qualifies, cran = cran_without_quellix(folder),
         says = c("CRAN, at [^ ]+, serves no quellix: nothing was built", "options\\(quellix\\.cran = ")),
    list(what = "a mirror out of reach", nvcc = qualifies, cran = paste0(cran, "/nowhere"),
         says = c("CRAN, at [^ ]+/nowhere, is out of reach from this R", "nothing was built",
                  "options\\(quellix\\.cran = ")),
    list(what = "no library the user can write, and no home for a personal library", ordinary = TRUE,
         nvcc = qualifies, unwritable = TRUE, environment = c(HOME = "/", R_LIBS_USER = NA),
         says = c("You can write to none of this R's libraries", "cannot be made at /+R/", "R_LIBS_USER naming a folder"))
  )
  for (case in refusals) {
    if (isTRUE(case$root) && !running_as_root()) next # sudo's root
    library <- new_library(folder, from = without_cuda)
    if (isTRUE(case$unwritable)) as_installed_by_root(library)
    before <- contents(library)
    started <- Sys.time()
    output <- run_step_6(folder, library, if (is.null(case$cran)) cran else case$cran, nvcc = case$nvcc,
                         nvidia_smi = case$nvidia_smi, runner = if (isTRUE(case$ordinary)) account,
                         environment = case$environment, code = case$code)
    expect_says(output, case$says, sprintf("%s: step 6 says", case$what))
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
    expect_within(started, case$within, case$what)
  }
})

test_that("step 6 builds into the library that it names, and checks the build in a new R session", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  account <- as_ordinary_account()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  qualifies <- nvcc_of_release("12.4")
  cuda_on <- function(library) {
    sprintf("CUDA is on: a new R session loads quellix from %s, built with CUDA [0-9.]+, and its GPU functions run there",
            library)
  }
  # A home with no personal library yet, which an ordinary account may make.
  home <- file.path(folder, "home")
  dir.create(home, mode = "0777")
  Sys.chmod(home, "0777", use_umask = FALSE)
  personal <- file.path(home, "R", "library")
  shared <- as_installed_by_root(install_fixture(new_library(folder), cran))
  mine <- new_library(folder)
  personal_first <- new_library(folder)
  distribution <- as_distribution_package(install_fixture(new_library(folder), cran))

  cases <- list(
    list(what = "nvcc 12.4 on R's PATH (as root with no SUDO_USER, as in a container, where root runs the tests)",
         libraries = new_library(folder), nvcc = qualifies,
         says = c("A new R session here finds no quellix",
                  "Building quellix from source, from file://[^ ]+, with [^ ]+/bin/nvcc \\(CUDA 12\\.4\\), into",
                  "its log, kept while this R session runs: [^ ]+quellix[.]out")),
    list(what = "nvcc 13.0, and an nvidia-smi that cannot tell", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_failing),
    list(what = "nvcc 13.0, and an nvidia-smi that never answers", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = never_answers, within = 45,
         says = "nvidia-smi did not answer within 10 seconds: the NVIDIA driver may be stuck"),
    list(what = "nvcc 13.0 beside a GPU of compute capability 8.6", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6")),
    list(what = "a non-interactive session as an ordinary account, with a first library it cannot write and no personal library",
         ordinary = TRUE, libraries = as_installed_by_root(new_library(folder)), into = personal,
         nvcc = qualifies, environment = c(R_LIBS_USER = personal),
         says = sprintf("into %s \\(your personal library, made now\\)", personal)),
    list(what = "R_LIBS naming first a shared library that the user cannot write, which holds a quellix",
         ordinary = TRUE, libraries = c(shared, mine), into = mine, nvcc = qualifies,
         says = c(sprintf("A new R session here loads quellix from %s, which has no CUDA", shared),
                  sprintf("a new R session loads another quellix first, from %s, which has no CUDA", shared),
                  "You cannot write there: whoever installed it", sprintf("'R_LIBS=%s:[$]R_LIBS R'", mine)),
         cuda = FALSE),
    list(what = "the distribution's quellix, and a personal library first that holds none", ordinary = TRUE,
         distribution = TRUE, libraries = c(personal_first, distribution_library), into = personal_first, nvcc = qualifies,
         says = "A new R session here loads quellix from /usr/lib/R/site-library, which has no CUDA"),
    list(what = "a build that finds nvcc but not the toolkit's headers", libraries = new_library(folder),
         nvcc = qualifies, cran = local_cran(folder, quellix_fixture(folder, headers = FALSE)), cuda = FALSE,
         says = c("is built, into [^ ]+, but has no CUDA\\. What its log \\([^ ]+\\) says of the CUDA toolkit:",
                  "checking for cuda_runtime[.]h[.][.][.] no", "CUDA headers not found",
                  "install the whole toolkit of step 5"))
  )
  for (case in cases) {
    if (isTRUE(case$distribution) && is.null(distribution)) next # needs root, on Debian or Ubuntu, outside a chroot
    into <- if (is.null(case$into)) case$libraries[1] else case$into
    started <- Sys.time()
    output <- run_step_6(folder, case$libraries, if (is.null(case$cran)) cran else case$cran, nvcc = case$nvcc,
                         nvidia_smi = case$nvidia_smi, environment = case$environment,
                         runner = c(if (isTRUE(case$distribution)) distribution, if (isTRUE(case$ordinary)) account))
    says <- c(case$says, if (!identical(case$cuda, FALSE)) cuda_on(into))
    expect_says(output, says, sprintf("%s: step 6 says", case$what))
    expect_match(nvcc_found(into), "/bin/nvcc$", label = sprintf("%s: the nvcc that the build found", case$what))
    expect_within(started, case$within, case$what)
  }
})

test_that("in the session that loaded quellix, step 6 says to restart R, and pasted again builds nothing", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- install_fixture(new_library(folder), cran)
  step_6 <- route_block("keep_outputs")
  session <- "writeLines(paste('<this session has CUDA>', .Call(quellix:::C_quellixBuildInfo)$cuda))"
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"),
                       code = 'invisible(loadNamespace("quellix"))', block = c(step_6, session, "'<again>'", step_6))
  first <- sub("<again>.*", "", output)
  again <- sub(".*<again>", "", output)
  restart <- paste("This R session still runs the quellix that it loaded, without CUDA: restart R before you use",
                   "the GPU functions \\(in RStudio, Session > Restart R; in Jupyter, restart the kernel; in a console,",
                   "quit R and start it again\\)")
  expect_says(first, c(sprintf("CUDA is on: a new R session loads quellix from %s", library), restart,
                       "<this session has CUDA> FALSE"), "step 6 in the session that loaded quellix says")
  expect_says(again, c(sprintf("CUDA is on already: a new R session here loads quellix from %s", library),
                       "Nothing was built", restart), "step 6 pasted again there says")
  expect_false(grepl("Building quellix", again), label = "step 6 pasted again builds")

  # In a new session, where CUDA is on already: nothing built, the installed files untouched, no restart.
  before <- contents(library)
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
  expect_says(output, "CUDA is on already", "step 6 where CUDA is on says")
  expect_false(grepl("restart R", output), label = "step 6 where this session loaded no quellix names a restart")
  expect_identical(contents(library), before, label = "the library after step 6 where CUDA is on")
})

test_that("a build that fails says why in R's own output, with only base R attached", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  without_cuda <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  library <- new_library(folder, from = without_cuda)
  before <- contents(library)
  failing <- local_cran(folder, quellix_fixture(folder, failing = TRUE))
  says <- c("The build failed, and the quellix in [^ ]+ is as it was\\. From its log \\([^ ]+quellix[.]out\\):",
            "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is",
            "Mend what these lines name, then paste this step again")
  # Where nothing of the build's own reaches the user: R's output sunk to a
  # file, as a notebook kernel captures it.
  output <- run_step_6(folder, library, failing, nvcc = nvcc_of_release("12.4"), children = FALSE)
  expect_says(output, says, "step 6 in a notebook says")
  # With only base R attached, as Rscript --default-packages=base starts it.
  output <- run_step_6(folder, library, failing, nvcc = nvcc_of_release("12.4"),
                       environment = c(R_DEFAULT_PACKAGES = "NULL"))
  expect_says(output, says, "step 6 with only base R attached says")
  expect_false(grepl("could not find function", output), label = output)
  expect_identical(contents(library), before, label = "the library after a build that failed")
})

test_that("step 6 finds the toolkit that fits among those installed, and gives the build that one", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  without_cuda <- install_fixture(new_library(folder), cran)

  # No toolkit at all: nothing is built.
  library <- new_library(folder, from = without_cuda)
  before <- contents(library)
  output <- run_step_6(folder, library, cran, runner = cuda_folder_or_skip(folder))
  expect_says(output, c("finds no nvcc, on its PATH, in /usr/local/cuda/bin or in /usr/local/cuda-\\*/bin",
                        "nothing was built", "step 5", "on a Linux outside WSL, NVIDIA's CUDA toolkit for your distribution"),
              "no toolkit: step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6 with no toolkit")

  gtx_1080 <- nvidia_smi_reporting("NVIDIA GeForce GTX 1080, 6.1")
  two <- cuda_folder_or_skip(folder, list(`cuda-13.0` = nvcc_of_release("13.0"), `cuda-12.9` = nvcc_of_release("12.9")),
                             c(cuda = "cuda-13.0"))
  cases <- list(
    list(what = "12.4 in /usr/local/cuda/bin only, as where R starts from a menu",
         runner = cuda_folder_or_skip(folder, list(cuda = nvcc_of_release("12.4"))),
         nvcc = "/usr/local/cuda/bin/nvcc", home = "/usr/local/cuda",
         says = "this R session now has /usr/local/cuda/bin first on its PATH and CUDA_HOME set to /usr/local/cuda"),
    list(what = "11.5 on R's PATH, and 12.9 in /usr/local/cuda/bin", nvcc_on_path = nvcc_of_release("11.5"),
         runner = cuda_folder_or_skip(folder, list(cuda = nvcc_of_release("12.9"))),
         nvcc = "/usr/local/cuda/bin/nvcc", home = "/usr/local/cuda",
         says = "with /usr/local/cuda/bin/nvcc \\(CUDA 12\\.9\\)"),
    list(what = "13.0 behind /usr/local/cuda and 12.9 beside it, a GPU of compute capability 6.1, R started from a menu",
         runner = two, nvidia_smi = gtx_1080, nvcc = "/usr/local/cuda-12.9/bin/nvcc", home = "/usr/local/cuda-12.9",
         says = c("this R session now has /usr/local/cuda-12.9/bin first on its PATH and CUDA_HOME set to /usr/local/cuda-12.9",
                  "with /usr/local/cuda-12.9/bin/nvcc \\(CUDA 12\\.9\\)")),
    list(what = "the same, R started from a shell with /usr/local/cuda/bin on its PATH and CUDA_HOME set to /usr/local/cuda",
         runner = two, nvidia_smi = gtx_1080, path_first = "/usr/local/cuda/bin",
         environment = c(CUDA_HOME = "/usr/local/cuda"), nvcc = "/usr/local/cuda-12.9/bin/nvcc",
         home = "/usr/local/cuda-12.9", says = "CUDA_HOME set to /usr/local/cuda-12\\.9")
  )
  for (case in cases) {
    library <- new_library(folder)
    output <- run_step_6(folder, library, cran, runner = case$runner, nvcc = case$nvcc_on_path,
                         nvidia_smi = case$nvidia_smi, path_first = case$path_first, environment = case$environment)
    expect_says(output, c(case$says, sprintf("CUDA is on: a new R session loads quellix from %s", library)),
                sprintf("%s: step 6 says", case$what))
    expect_identical(nvcc_found(library), case$nvcc, label = sprintf("%s: the nvcc that the build found", case$what))
    expect_identical(nvcc_found(library, "cuda_home"), case$home,
                     label = sprintf("%s: the CUDA_HOME that the build had", case$what))
  }
})

test_that("step 6 builds nothing where R's build tools are missing or its temporary folder runs no program", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  without_cuda <- install_fixture(new_library(folder), cran)
  compiler <- sub(" .*", "", system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE))
  found <- Sys.which(compiler)
  noexec <- file.path(folder, "noexec")
  dir.create(noexec)
  cases <- list(
    list(what = "no C++ compiler", environment = character(),
         runner = if (dirname(found) == "/usr/bin") overlaid(folder, "/usr/bin", sprintf("rm -f /usr/bin/%s", compiler)),
         says = c(sprintf("This R's build tools are missing \\(%s\\): nothing was built", literal(compiler)),
                  "r-base-dev and build-essential: step 4")),
    list(what = "a temporary folder on a noexec mount", environment = c(TMPDIR = noexec),
         runner = if_it_runs(c(private_mounts(), "sh", "-c",
                               shQuote(sprintf('mount -t tmpfs -o noexec,mode=1777 tmpfs %s && exec "$@"', noexec)), "sh")),
         says = c(sprintf("R's temporary folder, %s/Rtmp[^ ]*, lets no program run", noexec), "nothing was built",
                  "TMPDIR=~/tmp R"))
  )
  for (case in cases) {
    if (is.null(case$runner)) skip(sprintf("%s: needs root on Linux, outside a chroot, with the compiler in /usr/bin", case$what))
    library <- new_library(folder, from = without_cuda)
    before <- contents(library)
    output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), runner = case$runner,
                         environment = case$environment)
    expect_says(output, case$says, sprintf("%s: step 6 says", case$what))
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
  }
})

test_that("step 6 says that CRAN is out of reach, on a computer with no network", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  runner <- offline()
  if (is.null(runner)) skip("needs root on Linux, for a network namespace of its own")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  without_cuda <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  library <- new_library(folder, from = without_cuda)
  before <- contents(library)
  output <- run_step_6(folder, library, NULL, nvcc = nvcc_of_release("12.4"), runner = runner)
  expect_says(output, c("CRAN, at https://[^ ]+, is out of reach from this R: it gave no list of packages, and nothing was built",
                        "name one that serves CRAN's source packages", "options\\(quellix\\.cran = "), "step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6 with no network")
})

# A terminal, as a user has one: a tmux server of its own (its socket in
# FOLDER), whose one pane runs COMMAND in the folder WORK with only the
# environment ENV. Returns functions that type text (with Enter), paste text
# as a terminal pastes it (bracketed, as readline asks for), tell what the
# pane shows (its lines joined, wrapped lines whole), and end the server.
terminal <- function(folder, work, command, env) {
  tmux <- require_tool("tmux")
  socket <- file.path(folder, "tmux.sock")
  run <- function(...) {
    output <- suppressWarnings(system2("env", c("-i", shQuote(paste0(names(env), "=", env)), tmux, "-S", shQuote(socket),
                                                "-f", "/dev/null", ...), stdout = TRUE, stderr = TRUE))
    if (!is.null(attr(output, "status"))) stop("tmux ", ..1, ": ", paste(output, collapse = " "), call. = FALSE)
    output
  }
  run("new-session", "-d", "-x", "200", "-y", "50", "-c", shQuote(work), shQuote(command))
  list(
    type = function(text) {
      run("send-keys", "-t", "0", "-l", shQuote(text))
      run("send-keys", "-t", "0", "Enter")
    },
    paste = function(text) {
      buffer <- tempfile("paste-", tmpdir = folder)
      writeLines(text, buffer, sep = "")
      run("load-buffer", shQuote(buffer))
      run("paste-buffer", "-p", "-d", "-t", "0")
    },
    shows = function() paste(run("capture-pane", "-p", "-J", "-S", "-", "-t", "0"), collapse = " "),
    # The server leaves its socket behind, which unlink() does not remove.
    end = function() {
      try(run("kill-server"), silent = TRUE)
      file.remove(socket)
    }
  )
}

test_that("in a terminal, step 6 reaches R whole: through the shell before R 4.5, straight into R from 4.5", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder)
  # The user's own home, whose R profile names the mirror, and a toolkit on the PATH.
  home <- file.path(folder, "home")
  bin <- file.path(folder, "bin")
  work <- file.path(folder, "work")
  for (dir in c(home, bin, work)) dir.create(dir)
  writeLines(sprintf("options(quellix.cran = %s)", deparse(cran)), file.path(home, ".Rprofile"))
  writeLines(nvcc_of_release("12.4"), file.path(bin, "nvcc"))
  Sys.chmod(file.path(bin, "nvcc"), "0755", use_umask = FALSE)
  none <- file.path(folder, "none")
  env <- c(HOME = home, PATH = path_without_nvcc(c(dirname(file.path(R.home("bin"), "R")), bin)), LANG = "C.UTF-8",
           R_LIBS = library, R_LIBS_USER = none, R_LIBS_SITE = none, TERM = "screen")
  block <- route_block("keep_outputs")
  expect_gt(nchar(block, "bytes"), 4096) # what R before 4.5 cuts

  r <- file.path(R.home("bin"), "R")
  shell_way <- getRversion() < "4.5.0"
  pane <- terminal(folder, work, if (shell_way) "bash --norc --noprofile" else paste(shQuote(r), "--no-save"), env)
  on.exit(pane$end(), add = TRUE, after = FALSE)
  if (shell_way) {
    line <- terminal_line(tools::Rd_db("quellix")[["quellix-package.Rd"]])
    expect_length(line, 1L)
    Sys.sleep(1)
    pane$type(line)
  } else {
    Sys.sleep(3) # R's banner, then its prompt
  }
  pane$paste(block)
  pane$type("")
  # Then a line that prints a mark once the block has run: the shell or R
  # reads it only then.
  if (shell_way) {
    pane$type("EOF")
    pane$type('echo "<end""ed>"')
  } else {
    pane$type('cat("<end", "ed>", "\\n", sep = "")')
  }
  for (second in seq_len(300)) {
    if (grepl("<ended>", pane$shows(), fixed = TRUE)) break
    Sys.sleep(1)
  }
  verdict <- sprintf("CUDA is on: a new R session loads quellix from %s", library)
  shown <- pane$shows()
  expect_says(shown, c(literal(verdict), "You are done"),
              sprintf("R %s in a terminal, %s: the pane shows", getRversion(),
                      if (shell_way) "the block through the shell" else "the block pasted into R"))
  expect_match(nvcc_found(library), "/bin/nvcc$", label = "the nvcc that the build found")
})
