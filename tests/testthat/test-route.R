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
  check <- route_block("find.package")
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

# The command that runs the command after it with the quellix of LIBRARY in
# /usr/lib/R/site-library, where the distribution's r-cran-* packages are
# installed: in a mount namespace of its own, over a tmpfs mounted on that
# folder, so that the machine's own is never written to. Only root may do
# so, only on a Linux whose R has that folder, and not in a chroot, where
# unshare cannot keep the namespace's mounts from the rest of the system:
# elsewhere, NULL.
distribution_library <- "/usr/lib/R/site-library"
as_distribution_package <- function(library) {
  if (!running_as_root() || Sys.info()[["sysname"]] != "Linux" || !dir.exists(distribution_library)) return(NULL)
  unshare <- c(require_tool("unshare"), "--mount", "--propagation", "private", "--")
  if (suppressWarnings(system2(unshare[1], c(unshare[-1], "true"), stdout = FALSE, stderr = FALSE)) != 0L) return(NULL)
  setup <- sprintf('mount -t tmpfs -o mode=0755 tmpfs %1$s && cp -R "$1/quellix" %1$s && shift && exec "$@"',
                   distribution_library)
  c(unshare, "sh", "-c", shQuote(setup), "sh", shQuote(library))
}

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

# A BLOCK of the route, by default the check of step 7, run in a new R
# session in FOLDER as a user pastes it. The session sees only the LIBRARIES
# given (the first is where install.packages() puts packages), in time zone
# TZ, through a user profile that sets options a user may have set, and then
# runs PROFILE, with R's messages in French; CODE runs before the block. Its
# PATH has no nvcc but the stand-in whose script NVCC gives, if any. OPTIONS
# go to Rscript, which runs by the command RUNNER, if any
# (as_ordinary_account(), as_distribution_package()). With a PROJECT, the
# session starts in that folder and reads the project's .Rprofile, as R
# does: an renv project's activates renv, whose library replaces the
# LIBRARIES; what the user profile would do, the script then does first.
# ENVIRONMENT holds further variables for the session (NA unsets one).
run_route <- function(folder, libraries, tz = "UTC", code = character(), profile = character(),
                      nvcc = NULL, options = character(), runner = character(), project = NULL,
                      block = route_block("find.package"), environment = character()) {
  work <- tempfile("session-", tmpdir = folder)
  bin <- file.path(work, "bin")
  dir.create(bin, recursive = TRUE)
  Sys.chmod(c(work, bin), "0755", use_umask = FALSE)
  script <- file.path(work, "route.R")
  profile <- c('options(warn = 2, OutDec = ",", digits = 2, width = 30, repos = "https://example.invalid")', profile)
  profile_file <- if (is.null(project)) file.path(work, "profile.R") else NA
  if (is.null(project)) writeLines(profile, profile_file)
  writeLines(c(if (!is.null(project)) profile, code, block), script)
  path <- strsplit(Sys.getenv("PATH"), .Platform$path.sep, fixed = TRUE)[[1]]
  path <- path[!vapply(path, function(dir) any(file.exists(file.path(dir, c("nvcc", "nvcc.exe")))), NA)]
  if (!is.null(nvcc)) {
    writeLines(nvcc, file.path(bin, "nvcc"))
    Sys.chmod(file.path(bin, "nvcc"), "0755", use_umask = FALSE)
    path <- c(bin, path)
  }
  none <- file.path(work, "none")
  env <- c(
    R_LIBS = paste(libraries, collapse = .Platform$path.sep),
    R_LIBS_USER = none, R_LIBS_SITE = none, PATH = paste(path, collapse = .Platform$path.sep),
    TZ = tz, LANGUAGE = "fr", R_PROFILE_USER = profile_file, R_TESTS = "", environment
  )
  restore_env <- set_env(env)
  on.exit(restore_env(), add = TRUE)
  # The session starts in a folder that it may enter.
  saved_wd <- setwd(if (is.null(project)) work else project)
  on.exit(setwd(saved_wd), add = TRUE)
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  command <- c(runner, rscript, "--no-environ", options, shQuote(script))
  # A session that hangs (a tool waiting on a network that is not there)
  # ends after ten minutes, with the status 124, and fails the row.
  output <- suppressWarnings(system2(command[1], command[-1], stdout = TRUE, stderr = TRUE, timeout = 600))
  paste(c(output, if (!is.null(attr(output, "status"))) sprintf("[exit status %d]", attr(output, "status"))),
        collapse = " ")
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
  minutes <- function(n) as.difftime(n, units = "mins")
  fresh <- new_library(folder, minutes(3))
  distribution <- as_distribution_package(fresh)
  old <- new_library(folder, as.difftime(3, units = "days"))
  empty <- new_library(folder)
  elsewhere <- time_zone_of_another_day()
  expect_false(identical(format(Sys.time(), "%Y-%m-%d", tz = elsewhere), format(Sys.time(), "%Y-%m-%d", tz = "UTC")))
  step_6_failed <- "a build that failed ends with \"had non-zero exit status\""
  loads_quellix <- "library(quellix)"
  unix <- .Platform$OS.type == "unix"

  cases <- list(
    list(what = "a build from source minutes ago, no nvcc on R's PATH, in a time zone on another day than UTC",
         libraries = fresh, tz = elsewhere,
         says = c("built from source [0-9]+ minutes ago", "toolkit was not found while it compiled",
                  "finds no 'nvcc' on its PATH", "desktop menu", "sudo", "nvcc --version")),
    list(what = "a build from source minutes ago, no nvcc on R's PATH, in UTC",
         libraries = fresh,
         says = c("built from source [0-9]+ minutes ago", "finds no 'nvcc' on its PATH")),
    list(what = "a build from source minutes ago, an nvcc of release 11.5 on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_of_release("11.5"),
         says = c("built from source [0-9]+ minutes ago", "/bin/nvcc, release 11\\.5, older than the 11\\.7",
                  "/usr/local/cuda/bin first")),
    list(what = "a build from source minutes ago, an nvcc of release 12.4 on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_of_release("12.4"),
         says = c("/bin/nvcc, release 12\\.4, which qualifies", "If the PATH has changed since step 6, repeat step 6",
                  "'installing \\*source\\* package' on, says what the build looked for")),
    list(what = "a build from source minutes ago, an nvcc that fails on R's PATH", unix = TRUE,
         libraries = fresh, nvcc = nvcc_stand_in("nvcc: error while loading shared libraries", status = 127L),
         says = "/bin/nvcc, but it prints no release"),
    list(what = "a build three hours old",
         libraries = new_library(folder, minutes(180)),
         says = c("was not built in the last two hours \\(it was built 3 hours ago\\)",
                  "If step 6 ran earlier than that, repeat step 6 and run this check right after it",
                  step_6_failed, "prebuilt binary")),
    list(what = "a build three days old, in a time zone on another day than UTC",
         libraries = old, tz = elsewhere,
         says = c("was not built in the last two hours \\(it was built 72 hours ago\\)", step_6_failed,
                  "repeat step 6 exactly as written")),
    list(what = "a build whose time cannot be read",
         libraries = new_library(folder, stamp = "unknown"),
         says = "has no build time that this check can read, so it cannot tell whether step 6 built it: repeat step 6"),
    list(what = "a build 90 minutes in the future of the clock",
         libraries = new_library(folder, minutes(-90)),
         says = c("was built 90 minutes from now", "clock", "wsl --shutdown", "repeat step 6 and run this check right after")),
    list(what = "a quellix in another library than the one install.packages() uses",
         libraries = c(empty, fresh),
         says = c("R loads quellix from", "which holds none\\.\\s+If step 6 failed, its last lines say why",
                  step_6_failed, "\"unable to install packages\"")),
    list(what = "no quellix installed",
         libraries = empty,
         says = c("quellix is not installed: step 6 failed", step_6_failed)),
    list(what = "no quellix, and a first library that the user cannot write to", unix = TRUE, ordinary = TRUE,
         libraries = as_installed_by_root(new_library(folder)),
         says = c("step 6 cannot write to", "you have no personal library",
                  "if R offers a personal library, answer yes \\(a no stops step 6 with \"unable to install packages\"\\)")),
    list(what = "no quellix, on an R older than DESCRIPTION's floor",
         libraries = empty, code = 'getRversion <- function() package_version("4.1.2")',
         says = c("This is R 4\\.1\\.2, and quellix needs R 4\\.2 or later", "\"not available for this version of R\"",
                  "newer R \\(step 4\\)")),
    list(what = "a build by step 6 run with sudo, and a personal library that holds none", unix = TRUE, ordinary = TRUE,
         libraries = c(empty, as_installed_by_root(new_library(folder, minutes(3)))),
         says = c("where you cannot write: root installed it", "step 6 ran under sudo", "PATH has no CUDA toolkit",
                  "'R', not 'sudo R'", "R then loads your build before the one in", "which may stay")),
    list(what = "a build by step 6 run with sudo, into the first library: no personal library", unix = TRUE, ordinary = TRUE,
         libraries = as_installed_by_root(new_library(folder, minutes(3))),
         says = c("where you cannot write: root installed it", "'R', not 'sudo R'", "answer yes")),
    list(what = "after the sudo case, step 6 as the user: the build in the personal library comes first", unix = TRUE,
         ordinary = TRUE, libraries = c(fresh, as_installed_by_root(new_library(folder, minutes(3)))),
         says = "built from source [0-9]+ minutes ago into .*library-"),
    list(what = "the distribution's quellix, and a personal library that holds none", unix = TRUE, ordinary = TRUE,
         distribution = TRUE, libraries = c(empty, distribution_library),
         says = c("R loads quellix from /usr/lib/R/site-library, but step 6 installs into",
                  "came from your distribution; remove it with 'sudo apt remove r-cran-quellix'")),
    list(what = "quellix loaded before the check",
         libraries = fresh, code = 'invisible(loadNamespace("quellix"))',
         says = "If this session used it, or ran step 6, start a new R session"),
    list(what = "quellix loaded by a startup file",
         libraries = fresh, profile = loads_quellix,
         says = c("a startup file does \\(~/\\.Rprofile", "R --no-init-file")),
    list(what = "quellix loaded by a startup file, and R started with --no-init-file as the check says",
         libraries = fresh, profile = loads_quellix, options = "--no-init-file",
         says = "built from source [0-9]+ minutes ago"),
    list(what = "an installation with CUDA",
         libraries = old, code = '.Call <- function(...) list(cuda = TRUE, message = "")',
         says = "CUDA is on")
  )
  for (case in cases) {
    if (isTRUE(case$unix) && !unix) next # a Linux user's case, with Unix permissions and a shell script
    if (isTRUE(case$distribution) && is.null(distribution)) next # needs root, on Debian or Ubuntu, outside a chroot
    output <- run_route(folder, case$libraries, if (is.null(case$tz)) "UTC" else case$tz, case$code,
                        case$profile, case$nvcc, case$options,
                        c(if (isTRUE(case$distribution)) distribution, if (isTRUE(case$ordinary)) account))
    for (text in case$says) {
      expect_true(grepl(text, output), label = sprintf("%s: the check says \"%s\" in\n%s", case$what, text, output))
    }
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

# The package's sources: the checkout that the tests run from, or the copy
# that R CMD check unpacks beside its tests.
package_sources <- function() {
  root <- test_path("..", "..")
  sources <- c(root, file.path(root, "00_pkg_src", "quellix"))
  sources <- sources[file.exists(file.path(sources, "src", "init.cpp"))]
  if (!length(sources)) skip("needs the package's sources beside the tests")
  normalizePath(sources[1])
}

# A CRAN-like repository in FOLDER, serving this package's source tarball as
# CRAN serves it, with the field "Repository: CRAN": its URL.
local_cran <- function(folder) {
  build <- file.path(folder, "build")
  contrib <- file.path(folder, "cran", "src", "contrib")
  dir.create(build)
  dir.create(contrib, recursive = TRUE)
  sources <- package_sources()
  saved_wd <- setwd(build)
  on.exit(setwd(saved_wd))
  output <- system2(file.path(R.home("bin"), "R"), c("CMD", "build", "--no-manual", shQuote(sources)),
                    stdout = TRUE, stderr = TRUE)
  tarball <- list.files(build, "^quellix_.*[.]tar[.]gz$")
  if (length(tarball) != 1L) stop("R CMD build made no tarball:\n", paste(output, collapse = "\n"), call. = FALSE)
  untar(tarball, exdir = "served")
  cat("Repository: CRAN\n", file = file.path("served", "quellix", "DESCRIPTION"), append = TRUE)
  setwd("served")
  tar(file.path(contrib, tarball), "quellix", compression = "gzip")
  tools::write_PACKAGES(contrib, type = "source")
  paste0("file://", normalizePath(file.path(folder, "cran")))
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
  restore <- set_env(c(renv_as_a_user_has_it(folder), R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep),
                       R_PROFILE_USER = NA, R_TESTS = ""))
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

test_that("in an renv project, step 7 names renv's cache, and step 6 compiles quellix past it", {
  skip_on_os("windows") # the route runs on Linux (WSL2) and macOS
  # Not skip_if_not_installed(), which would load renv into this session.
  if (!nzchar(system.file(package = "renv"))) skip("needs the package renv, which is not installed")
  folder <- step_7_folder()
  on.exit(remove_step_7_folder(folder), add = TRUE)
  renv <- renv_as_a_user_has_it(folder)
  dir.create(renv[["HOME"]])
  cran <- local_cran(folder)
  # Quellix installed in some project before the toolkit was there, three days
  # ago: renv compiled it and keeps the build, without CUDA, in its cache.
  renv_project(folder, cran)
  cached <- renv_cached_quellix(folder)
  expect_length(cached, 1L)
  restamp(cached, stamp_of_age(as.difftime(3, units = "days")))
  # The project where the user works now, which takes that build; and another.
  project <- renv_project(folder, cran)
  other <- renv_project(folder, cran, links = FALSE)
  expect_match(attr(project, "output"), "linked from cache", all = FALSE)
  expect_match(attr(other, "output"), "copied from cache", all = FALSE)
  empty <- new_library(folder)

  for (taken in list(list(how = "linked", project = project), list(how = "copied", project = other))) {
    output <- run_route(folder, empty, project = taken$project, environment = renv)
    for (text in c("R loads quellix from .*/renv/library/", "a build from renv's package cache, without CUDA",
                   "renv::install\\(\\), renv::restore\\(\\)", "in R started in this project's folder, repeat step 6")) {
      expect_true(grepl(text, output), label = sprintf("a build %s from renv's cache: the check says \"%s\" in\n%s",
                                                        taken$how, text, output))
    }
  }

  # Step 6 as pasted, but for the mirror: this folder's CRAN.
  step_6 <- route_block('type = "source"')
  mirror <- "utils::getCRANmirrors(local.only = TRUE)$URL[1]"
  if (!grepl(mirror, step_6, fixed = TRUE)) stop("step 6 no longer takes its mirror by ", mirror, call. = FALSE)
  cache_before <- contents(cached)
  lockfile_before <- readLines(file.path(project, "renv.lock"))
  other_before <- contents(project_quellix(other))
  output <- run_route(folder, empty, project = project, block = sub(mirror, deparse(cran), step_6, fixed = TRUE),
                      environment = renv)
  expect_match(output, "installing *source* package", fixed = TRUE)
  expect_identical(Sys.readlink(project_quellix(project)), "", label = "the project's quellix is a link into renv's cache")
  expect_identical(contents(cached), cache_before, label = "renv's cache after step 6")
  expect_identical(readLines(file.path(project, "renv.lock")), lockfile_before, label = "the lockfile after step 6")
  expect_identical(contents(project_quellix(other)), other_before, label = "the other project's quellix after step 6")

  # The check after step 6 sees the fresh build; and renv::snapshot(), as the
  # user may run it, records quellix as before.
  output <- run_route(folder, empty, project = project, environment = renv, code = "renv::snapshot(prompt = FALSE)")
  expect_match(output, "built from source [0-9]+ minutes ago into .*/renv/library/")
  expect_false(grepl("renv's package cache", output, fixed = TRUE), label = output)
  expect_identical(lockfile_record(readLines(file.path(project, "renv.lock")), "quellix"),
                   lockfile_record(lockfile_before, "quellix"), label = "quellix's record after renv::snapshot()")
})
