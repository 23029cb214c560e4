# What the route test uses: step 6 run as a user runs it, in new R sessions,
# with the fixtures, stand-ins and namespaces that each row needs.

# The R code of the route, read from the installed help page and run as a
# user runs it. The README carries the same code, which the docs gate holds
# to the help page's. Step 6 is one line of it, which runs the R file that
# the installed quellix holds.

installed_route <- function() route_blocks(tools::Rd_db("quellix")[["quellix-package.Rd"]])

# The one block that contains TEXT.
route_block <- function(text) {
  blocks <- installed_route()
  block <- blocks[grepl(text, blocks, fixed = TRUE)]
  if (length(block) != 1L) stop(sprintf("the help page has %d blocks with %s", length(block), text), call. = FALSE)
  block
}
step_6_line <- function() route_block("system.file(")
# The file that it runs, as the line names it.
route_file <- function() step_6_file(step_6_line())

# The functions of step 6's FILE, without running it: the file's last
# expression runs it, and every expression before it only defines, so all but
# the last are evaluated, in an environment of their own. FILE is the one
# that QUELLIX_STEP_6_FILE names, so that a contributor runs the tables on
# the file that they edit, else the installed quellix's.
step_6_source <- function() {
  file <- Sys.getenv("QUELLIX_STEP_6_FILE")
  if (nzchar(file)) file else system.file(route_file(), package = "quellix", mustWork = TRUE)
}
step_6_functions <- function(file = step_6_source()) {
  exprs <- parse(file, keep.source = FALSE)
  last <- exprs[[length(exprs)]]
  if (!identical(last, quote(build_with_cuda()))) stop(file, " does not end by running build_with_cuda()", call. = FALSE)
  functions <- new.env(parent = baseenv())
  for (expr in exprs[-length(exprs)]) eval(expr, functions)
  functions
}

# A function that makes its value the first time it is called, with MAKE,
# and gives that value from then on.
once <- function(make) {
  value <- NULL
  function() {
    if (is.null(value)) value <<- make()
    value
  }
}

# A folder of the route's fixtures (route_folder()) that lasts as long as
# this R, which removes it as it ends.
lasting <- new.env()
reg.finalizer(lasting, function(e) for (folder in e$folders) remove_route_folder(folder), onexit = TRUE)
lasting_folder <- function() {
  folder <- route_folder()
  lasting$folders <- c(lasting$folders, folder)
  folder
}

# The library where the sessions that run step 6 found the quellix whose
# error sent the user there: a copy of the quellix under test, built without
# CUDA, searched last by those sessions alone, for the line's system.file(),
# and by no new R session that step 6 starts, so never loaded. As installed
# by root, so that an ordinary account never builds into it. Made once, in a
# folder that any account may enter, and removed when this R ends.
error_library <- once(function() {
  as_installed_by_root(new_library(lasting_folder(), from = dirname(find.package("quellix"))))
})

# A folder that holds a stand-in for the NVIDIA driver's library,
# libcuda.so.1, which loads as the driver's does where no GPU is reached:
# made once, where any account may read it, and removed when this R ends.
driver_stand_in <- once(function() shared_library(file.path(lasting_folder(), "driver"), "libcuda.so.1"))

# This machine's own NVIDIA driver's library, as step 6 finds it without
# LD_LIBRARY_PATH (look_driver()): looked for once.
machine_driver <- once(function() {
  restore <- set_env(c(LD_LIBRARY_PATH = NA))
  on.exit(restore())
  step_6_functions()$look_driver()
})
# A test of a machine with no driver runs only where this one has none.
skip_if_machine_driver <- function() {
  if (machine_driver()$loads) skip(paste("this machine has an NVIDIA driver's library:", machine_driver()$path))
}

# The LD_LIBRARY_PATH of a machine with the NVIDIA driver's library: this
# machine's own, where its loader finds one (a real toolkit's root), else
# one that finds driver_stand_in().
driver_folder <- function() if (machine_driver()$loads) Sys.getenv("LD_LIBRARY_PATH") else driver_stand_in()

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

# The command that runs the command after it with none of the machine's own
# Slurm configuration (a contributor's on a cluster's login node), which
# would make step 6 speak as on a cluster: an empty tmpfs over each folder
# that holds one of the files step 6 looks for, in a mount namespace of its
# own. A row gives a cluster by Slurm's variables instead. Empty where the
# machine has none; where it has one that only root may hide, the row skips.
without_machine_slurm <- function() {
  found <- Filter(file.exists, step_6_functions()$slurm_configs)
  if (!length(found)) return(character())
  setup <- paste(c(sprintf("mount -t tmpfs tmpfs %s", shQuote(unique(dirname(found)))), 'exec "$@"'), collapse = " && ")
  runner <- if_it_runs(c(private_mounts(), "sh", "-c", shQuote(setup), "sh"))
  if (is.null(runner)) skip(sprintf("step 6 would see this machine's Slurm configuration (%s), which only root may hide",
                                    paste(found, collapse = ", ")))
  runner
}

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
    if (any(!is.na(values))) do.call(Sys.setenv, as.list(values[!is.na(values)]))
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

# A BLOCK of the route run in a new R session in FOLDER as a user runs it.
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
# one); sudo's mark (SUDO_USER), a module system's variables and Slurm's
# are unset unless it names them, and the machine's own Slurm configuration
# is hidden (without_machine_slurm()). Where CHILDREN
# is FALSE, what the session's child processes print is lost, as in a
# notebook whose kernel shows only R's own output: the session's output is
# then what R itself printed. With NOTEBOOK, the session is a real notebook's
# (run_notebook()): CODE is its first cell, the block its second, and
# NOTEBOOK's element cells holds the cells after them; its element interrupt,
# if any, the text at which the kernel is interrupted. With DRIVER, where
# ENVIRONMENT names no LD_LIBRARY_PATH, the NVIDIA driver's library loads,
# as on a machine with a driver: the machine's own, else driver_stand_in().
run_route <- function(folder, libraries, block, code = character(), nvcc = NULL, runner = character(),
                      project = NULL, environment = character(), nvidia_smi = NULL, children = TRUE,
                      path_first = character(), notebook = NULL, driver = TRUE) {
  work <- tempfile("session-", tmpdir = folder)
  bin <- file.path(work, "bin")
  dir.create(bin, recursive = TRUE)
  dir.create(file.path(work, "cache"))
  Sys.chmod(c(work, bin), "0755", use_umask = FALSE)
  Sys.chmod(file.path(work, "cache"), "0777", use_umask = FALSE) # the user's cache, whichever account runs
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
    LANGUAGE = "fr", R_PROFILE_USER = profile_file, R_TESTS = "", SUDO_USER = NA,
    R_USER_CACHE_DIR = file.path(work, "cache"),
    # No module system and no Slurm, whatever the tester's own machine has, unless ENVIRONMENT names them.
    LMOD_CMD = NA, MODULESHOME = NA, MODULEPATH = NA, LOADEDMODULES = NA,
    setNames(rep(NA_character_, sum(startsWith(names(Sys.getenv()), "SLURM_"))),
             grep("^SLURM_", names(Sys.getenv()), value = TRUE))
  )
  if (driver && !is.element("LD_LIBRARY_PATH", names(environment))) env <- c(env, LD_LIBRARY_PATH = driver_folder())
  env <- c(env[setdiff(names(env), names(environment))], environment)
  restore_env <- set_env(env)
  on.exit(restore_env(), add = TRUE)
  # The session starts in a folder that it may enter.
  saved_wd <- setwd(if (is.null(project)) work else project)
  on.exit(setwd(saved_wd), add = TRUE)
  if (!is.null(notebook)) {
    cells <- c(list(c(if (!is.null(project)) profile, code), block), notebook$cells)
    return(run_notebook(work, cells, notebook$interrupt, c(without_machine_slurm(), runner)))
  }
  rscript <- file.path(R.home("bin"), if (.Platform$OS.type == "windows") "Rscript.exe" else "Rscript")
  command <- c(without_machine_slurm(), runner, rscript, "--no-environ", shQuote(script))
  # A session that hangs (a tool waiting on a network that is not there)
  # ends after ten minutes, with the status 124, and fails the row.
  output <- suppressWarnings(system2(command[1], command[-1], stdout = if (children) TRUE else FALSE,
                                     stderr = if (children) TRUE else FALSE, timeout = 600))
  status <- if (children) attr(output, "status") else if (output != 0L) output
  if (!children) output <- if (file.exists(said)) readLines(said) else "(R printed nothing)"
  output <- c(output, if (!is.null(status)) sprintf("[exit status %d]", status))
  structure(paste(output, collapse = " "), lines = output)
}

# A notebook, as a user has one: a real Jupyter kernel for this R
# (IRkernel), driven by Jupyter's own client (notebook.py), in the folder
# WORK, with this process's environment, run by the command RUNNER, if any.
# Runs the CELLS, each R code, in order; where a cell shows the text
# INTERRUPT, the kernel is interrupted once, as by the notebook's stop
# button. What the cells showed, as run_route() returns it, with the
# attribute "shown": a data frame of each line's cell, the seconds from the
# cell's start to its arrival, and the line's text; a cell's last line is
# "<idle>". Needs IRkernel, and a python3 with Jupyter's client
# (require_that()).
notebook_driver <- normalizePath(test_path("notebook.py"), mustWork = FALSE)
run_notebook <- function(work, cells, interrupt = NULL, runner = character()) {
  require_that(nzchar(system.file(package = "IRkernel")), "IRkernel, a Jupyter kernel for R")
  python <- Filter(function(python) nzchar(python) && suppressWarnings(system2(
    python, c("-c", shQuote("import jupyter_client")), stdout = FALSE, stderr = FALSE)) == 0L,
    unique(c("/usr/bin/python3", Sys.which("python3"))))
  require_that(length(python) > 0L, "python3 with Jupyter's client (jupyter_client)")
  # The kernel.json that IRkernel::installspec() writes, for this R, and
  # Jupyter's folders, in WORK; the kernel finds IRkernel in the libraries
  # that hold it and what it needs, searched after the session's own: where
  # they are installed, not the links to them that R CMD check makes in a
  # temporary folder of its own, which an ordinary account may not enter.
  jupyter <- file.path(work, "jupyter")
  dir.create(file.path(jupyter, "kernels", "r"), recursive = TRUE)
  dir.create(file.path(jupyter, "runtime"))
  Sys.chmod(list.dirs(jupyter), "0777", use_umask = FALSE)
  writeLines(sprintf('{"argv": [%s, "--no-environ", "--slave", "-e", "IRkernel::main()", "--args", "{connection_file}"], "display_name": "R", "language": "R"}',
                     deparse(file.path(R.home("bin"), "R"))), file.path(jupyter, "kernels", "r", "kernel.json"))
  needed <- c("IRkernel", tools::package_dependencies("IRkernel", db = utils::installed.packages(), recursive = TRUE)[[1]])
  found <- normalizePath(find.package(needed, quiet = TRUE))
  restore <- set_env(c(JUPYTER_PATH = jupyter, JUPYTER_DATA_DIR = jupyter, JUPYTER_CONFIG_DIR = jupyter, IPYTHONDIR = jupyter,
                       JUPYTER_RUNTIME_DIR = file.path(jupyter, "runtime"),
                       R_LIBS = paste(unique(c(strsplit(Sys.getenv("R_LIBS"), .Platform$path.sep, fixed = TRUE)[[1]],
                                               dirname(found))), collapse = .Platform$path.sep)))
  on.exit(restore())
  file <- file.path(work, "cells.txt")
  writeLines(unlist(lapply(cells, function(cell) c("# %% cell", cell))), file)
  driver <- file.path(work, "notebook.py")
  file.copy(notebook_driver, driver)
  command <- c(runner, python[1], shQuote(driver), "r", shQuote(file), if (!is.null(interrupt)) shQuote(interrupt))
  output <- suppressWarnings(system2(command[1], command[-1], stdout = TRUE, stderr = TRUE, timeout = 900))
  parts <- regmatches(output, regexec("^([0-9]+)\t([0-9.]+)\t(.*)$", output))
  shown <- do.call(rbind, lapply(parts, function(part) {
    if (length(part)) data.frame(cell = as.integer(part[2]), seconds = as.numeric(part[3]), text = part[4])
  }))
  lines <- c(output, if (!is.null(attr(output, "status"))) sprintf("[exit status %d]", attr(output, "status")))
  structure(paste(lines, collapse = " "), lines = lines, shown = shown)
}

# Where WITHIN is given, expects step 6, STARTED then, to have ended within
# WITHIN seconds; WHAT names the row.
expect_within <- function(started, within, what) {
  if (is.null(within)) return(invisible())
  expect_lt(as.numeric(difftime(Sys.time(), started, units = "secs")), within,
            label = sprintf("%s: the seconds that step 6 took", what))
}

# A folder holding mv as the swap runs it (put first on step 6's PATH): the
# shell lines CASES, which look at its arguments, then the system's mv.
swap_mv <- function(folder, cases) {
  bin <- file.path(folder, "swap-bin")
  dir.create(bin)
  writeLines(c("#!/bin/sh", cases, sprintf('exec %s "$@"', Sys.which("mv"))), file.path(bin, "mv"))
  Sys.chmod(file.path(bin, "mv"), "0755", use_umask = FALSE)
  bin
}

# The lock of LIBRARY, once step 6 has taken it (waiting up to a minute), and
# the record of the run that holds it.
taken_lock <- function(library) {
  lock <- file.path(library, "00LOCK-quellix")
  for (second in seq_len(60)) if (file.exists(file.path(lock, "holder"))) break else Sys.sleep(1)
  list(path = lock, holder = read.dcf(file.path(lock, "holder"))[1, ])
}

# The process group of the build that step 6 runs in HOME's cache, as its
# pid file gives it, once the build has written it (within a minute): step 6
# says "This takes minutes" before the build's shell writes it.
build_group <- function(home) {
  pid <- file.path(home, ".cache", "R", "quellix", "build-*", "pid")
  for (i in seq_len(120)) {
    found <- Sys.glob(pid)
    group <- if (length(found) == 1) readLines(found, warn = FALSE)
    if (length(group) == 1 && grepl("^[0-9]+$", group)) return(group)
    Sys.sleep(0.5)
  }
  stop("no build wrote its pid file, ", pid, ", within a minute", call. = FALSE)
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
# CUDA_HOME that it had); its build information says CUDA is on where it
# found one, and, where HEADERS is FALSE, the toolkit's headers beside it.
# Its gpuMatMult, with CUDA: where GPU is "stand-in", the product, computed
# on the CPU; "absent", CUDA's own error where no GPU is reachable; "real",
# a matrix product compiled by the nvcc found and run through CUDA's
# runtime, linked from CUDA_HOME's lib64 or the loader's own folders; "job",
# the product in a Slurm job (SLURM_JOB_ID set), as on a GPU node, and
# CUDA's error elsewhere, as on a login node; "wrong", a product with one
# added to each element, as a faulty kernel gives.
# Without HEADERS, configure finds no CUDA headers; with HEADERS "cuda_home",
# it looks for them in CUDA_HOME's include, as many builds do.
# DEPENDS is its field Depends, IMPORTS its field Imports, if any; a FAILING
# build stops in configure after many lines, with a reason of its own; a
# build SLOW seconds long sleeps in configure. With CUDA, configure compiles
# a test file with the nvcc found, and stops where that fails; with a
# stand-in's GPU, the build links the LIBS, linker flags, if any. It
# installs step 6's file, the quellix under test's, as every quellix does,
# unless it is an OLDER quellix. Its version is VERSION. Where it HANGS,
# loading it writes the loading R's process id to the file that the
# variable QUELLIX_FIXTURE_LOADING names, if set, then waits ten minutes.
# The package's source folder, in FOLDER.
quellix_fixture <- function(folder, depends = "R (>= 4.2.0)", failing = FALSE, headers = TRUE,
                            gpu = c("stand-in", "absent", "real", "job", "wrong"), slow = 0, older = FALSE, imports = NULL,
                            libs = NULL, version = "0.1.0", hangs = FALSE) {
  gpu <- match.arg(gpu)
  package <- file.path(tempfile("fixture-", tmpdir = folder), "quellix")
  dir.create(file.path(package, "src"), recursive = TRUE)
  dir.create(file.path(package, "inst"))
  if (!older) file.copy(system.file(route_file(), package = "quellix", mustWork = TRUE), file.path(package, "inst"))
  if (hangs) {
    dir.create(file.path(package, "R"))
    writeLines(c(".onLoad <- function(libname, pkgname) {",
                 '  loading <- Sys.getenv("QUELLIX_FIXTURE_LOADING")',
                 "  if (nzchar(loading)) {",
                 "    writeLines(as.character(Sys.getpid()), loading)",
                 "    Sys.sleep(600)",
                 "  }",
                 "}"), file.path(package, "R", "zzz.R"))
  }
  writeLines(c("Package: quellix", paste("Version:", version), "Title: Fixture", "Description: Fixture.",
               "License: GPL-2", paste("Depends:", depends), if (!is.null(imports)) paste("Imports:", imports),
               "NeedsCompilation: yes", "Repository: CRAN"),
             file.path(package, "DESCRIPTION"))
  writeLines('useDynLib(quellix, .registration = TRUE, .fixes = "C_")', file.path(package, "NAMESPACE"))
  writeLines(c(
    "#!/bin/sh",
    if (slow > 0) c('echo "checking how long a slow build takes..."', sprintf("sleep %d", slow)),
    "nvcc=$(command -v nvcc)",
    'echo "checking for nvcc... ${nvcc:-no}"',
    if (failing) c("i=0; while [ $i -lt 200 ]; do echo \"checking for something else... yes\"; i=$((i + 1)); done",
                   'echo "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is" >&2',
                   "exit 1"),
    'if [ -n "$nvcc" ]; then "$nvcc" --version; cuda=1; else echo "no CUDA toolkit: building without CUDA"; cuda=0; fi',
    'if [ "$cuda" = 1 ]; then echo "__global__ void k() {}" > conftest.cu && "$nvcc" -c conftest.cu -o conftest.o || exit 1; rm -f conftest.*; fi',
    if (isFALSE(headers)) c('echo "checking for cuda_runtime.h... no"', 'echo "CUDA headers not found: building without CUDA"',
                            "cuda=0"),
    if (identical(headers, "cuda_home")) {
      c('if [ "$cuda" = 1 ] && [ ! -f "${CUDA_HOME:-/nonexistent}/include/cuda_runtime.h" ]; then',
        '  echo "checking for cuda_runtime.h in ${CUDA_HOME:-unset}/include... no"',
        '  echo "CUDA headers not found: building without CUDA"; cuda=0', "fi")
    },
    'mkdir -p inst && echo "${nvcc:-none}" > inst/nvcc && echo "${CUDA_HOME:-unset}" > inst/cuda_home',
    sprintf('echo "PKG_CPPFLAGS = -DCUDA=$cuda -DGPU=%d" > src/Makevars', match(gpu, c("stand-in", "absent", "real", "job", "wrong"))),
    if (!is.null(libs)) sprintf('if [ "$cuda" = 1 ]; then echo "PKG_LIBS = %s" >> src/Makevars; fi', libs),
    if (gpu == "real") c('if [ "$cuda" = 1 ]; then',
                         "  echo 'all: $(SHLIB)' >> src/Makevars",
                         '  echo "OBJECTS = info.o product.o" >> src/Makevars',
                         '  echo "PKG_LIBS = -L${CUDA_HOME:-/usr}/lib64 -lcudart" >> src/Makevars',
                         "  printf 'product.o: product.cu\\n\\t%s -c -Xcompiler -fPIC -o product.o product.cu\\n' \"$nvcc\" >> src/Makevars",
                         "fi")
  ), file.path(package, "configure"))
  Sys.chmod(file.path(package, "configure"), "0755", use_umask = FALSE)
  writeLines(c(
    "#include <stdlib.h>",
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
    "const char *fixture_product(const double *a, const double *b, double *c, int n, int k, int m);",
    "static SEXP gpuMatMult(SEXP a, SEXP b) {",
    '  if (!CUDA) Rf_error("%s", "installed without CUDA");',
    "  int n = Rf_nrows(a), k = Rf_ncols(a), m = Rf_ncols(b);",
    "  SEXP c = PROTECT(Rf_allocMatrix(REALSXP, n, m));",
    "#if GPU == 3 && CUDA",
    "  const char *why = fixture_product(REAL(a), REAL(b), REAL(c), n, k, m);",
    '  if (why) Rf_error("CUDA error: %s", why);',
    "#else",
    '  if (GPU == 2 || (GPU == 4 && !getenv("SLURM_JOB_ID"))) Rf_error("%s", "CUDA error: no CUDA-capable device is detected");',
    "  for (int i = 0; i < n * m; i++) {",
    "    double sum = 0;",
    "    for (int j = 0; j < k; j++) sum += REAL(a)[i % n + j * n] * REAL(b)[j + i / n * k];",
    "    REAL(c)[i] = GPU == 5 ? sum + 1 : sum;",
    "  }",
    "#endif",
    "  UNPROTECT(1);",
    "  return c;",
    "}",
    "static const R_CallMethodDef calls[] = {{\"quellixBuildInfo\", (DL_FUNC) &buildInfo, 0},",
    "  {\"gpuMatMult\", (DL_FUNC) &gpuMatMult, 2}, {NULL, NULL, 0}};",
    "void R_init_quellix(DllInfo *dll) {",
    "  R_registerRoutines(dll, NULL, calls, NULL, NULL);",
    "  R_useDynamicSymbols(dll, FALSE);",
    "}"
  ), file.path(package, "src", "info.c"))
  writeLines(c(
    "#include <cuda_runtime.h>",
    "__global__ void product(const double *a, const double *b, double *c, int n, int k, int m) {",
    "  int i = blockIdx.x * blockDim.x + threadIdx.x;",
    "  if (i >= n * m) return;",
    "  double sum = 0;",
    "  for (int j = 0; j < k; j++) sum += a[i % n + j * n] * b[j + i / n * k];",
    "  c[i] = sum;",
    "}",
    'extern "C" const char *fixture_product(const double *a, const double *b, double *c, int n, int k, int m) {',
    "  double *device;",
    "  size_t sizes[] = {sizeof(double) * n * k, sizeof(double) * k * m, sizeof(double) * n * m};",
    "  cudaError_t status = cudaMalloc(&device, sizes[0] + sizes[1] + sizes[2]);",
    "  if (status != cudaSuccess) return cudaGetErrorString(status);",
    "  double *da = device, *db = device + n * k, *dc = db + k * m;",
    "  cudaMemcpy(da, a, sizes[0], cudaMemcpyHostToDevice);",
    "  cudaMemcpy(db, b, sizes[1], cudaMemcpyHostToDevice);",
    "  product<<<(n * m + 127) / 128, 128>>>(da, db, dc, n, k, m);",
    "  status = cudaMemcpy(c, dc, sizes[2], cudaMemcpyDeviceToHost);",
    "  cudaFree(device);",
    "  return status == cudaSuccess ? 0 : cudaGetErrorString(status);",
    "}"
  ), file.path(package, "src", "product.cu"))
  package
}

# A CRAN-like repository in FOLDER that serves the source PACKAGES (each a
# folder named after it) as CRAN does: its URL.
local_cran <- function(folder, packages) {
  contrib <- new_contrib(folder)
  saved_wd <- getwd()
  on.exit(setwd(saved_wd))
  for (package in packages) {
    version <- read.dcf(file.path(package, "DESCRIPTION"), "Version")[1, 1]
    setwd(dirname(package))
    tar(file.path(contrib, sprintf("%s_%s.tar.gz", basename(package), version)), basename(package),
        compression = "gzip")
  }
  tools::write_PACKAGES(contrib, type = "source")
  contrib_url(contrib)
}

# A package named NAME with no code, which a quellix may import, in FOLDER;
# with CONFIGURE, the lines of a configure script after its first.
plain_package <- function(folder, name, configure = NULL) {
  package <- file.path(tempfile("package-", tmpdir = folder), name)
  dir.create(package, recursive = TRUE)
  if (!is.null(configure)) {
    writeLines(c("#!/bin/sh", configure), file.path(package, "configure"))
    Sys.chmod(file.path(package, "configure"), "0755", use_umask = FALSE)
  }
  writeLines(c(paste("Package:", name), "Version: 1.0.0", "Title: Fixture", "Description: Fixture.",
               "License: GPL-2", "NeedsCompilation: no"), file.path(package, "DESCRIPTION"))
  writeLines("", file.path(package, "NAMESPACE"))
  package
}

# A shared library in the folder FOLDER, whose name and soname is SONAME,
# with a link named as the linker looks for it (libx.so): FOLDER.
shared_library <- function(folder, soname) {
  dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  source <- tempfile("library-", fileext = ".c")
  writeLines("int quellix_fixture_library(void) { return 0; }", source)
  compiler <- strsplit(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CC"), stdout = TRUE), " ")[[1]]
  output <- system2(compiler[1], c(compiler[-1], "-shared", "-fPIC", paste0("-Wl,-soname,", soname), "-o",
                                   shQuote(file.path(folder, soname)), shQuote(source)), stdout = TRUE, stderr = TRUE)
  if (!file.exists(file.path(folder, soname))) stop("could not build ", soname, ": ", paste(output, collapse = " "), call. = FALSE)
  file.symlink(soname, file.path(folder, sub("[.]so[.0-9]*$", ".so", soname)))
  Sys.chmod(folder, "0755", use_umask = FALSE)
  folder
}
# The folder of source packages of a new CRAN-like repository in FOLDER; the
# repository's URL, from that folder.
new_contrib <- function(folder) {
  contrib <- file.path(tempfile("cran-", tmpdir = folder), "src", "contrib")
  dir.create(contrib, recursive = TRUE)
  contrib
}
contrib_url <- function(contrib) paste0("file://", normalizePath(dirname(dirname(contrib))))

# A stand-in for the nvcc of RELEASE that rejects the host compiler, as
# NVIDIA's does a gcc newer than it supports, unless NVCC_PREPEND_FLAGS
# gives it another with -ccbin. It prints NVCC_PREPEND_FLAGS and
# NVCC_APPEND_FLAGS, as it has them, on each compile.
nvcc_rejecting_compiler <- function(release) {
  c("#!/bin/sh",
    sprintf('if [ "$1" = --version ]; then echo "Cuda compilation tools, release %s, V%s.119"; exit 0; fi', release, release),
    'echo "nvcc flags: prepend [$NVCC_PREPEND_FLAGS] append [$NVCC_APPEND_FLAGS]"',
    'case "$NVCC_PREPEND_FLAGS" in *-ccbin*) exit 0 ;; esac',
    paste("echo '/usr/local/cuda/targets/x86_64-linux/include/crt/host_config.h:143:2: error: #error -- unsupported GNU version!",
          "gcc versions later than 13 are not supported! The nvcc flag '\''-allow-unsupported-compiler'\'' can be used to override this version check'"),
    "exit 1")
}

# The folder BIN, with a gcc and a g++ beside its nvcc that fail, as a
# compiler that R does not build with would: BIN.
with_compilers <- function(bin) {
  for (name in c("gcc", "g++", "cc", "c++")) {
    writeLines(c("#!/bin/sh", sprintf("echo '%s: not the compiler that R builds with' >&2", name), "exit 1"), file.path(bin, name))
    Sys.chmod(file.path(bin, name), "0755", use_umask = FALSE)
  }
  bin
}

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

# The environment of sessions that share one cache of quellix's, in FOLDER,
# as a user's sessions do (each of run_route()'s has its own otherwise).
shared_cache <- function(folder) {
  cache <- tempfile("cache-", tmpdir = folder)
  dir.create(cache)
  Sys.chmod(cache, "0777", use_umask = FALSE)
  c(R_USER_CACHE_DIR = cache)
}

# A folder in FOLDER that holds the stand-in for nvcc whose script is NVCC.
nvcc_folder <- function(folder, nvcc) {
  bin <- tempfile("bin-", tmpdir = folder)
  dir.create(bin)
  writeLines(nvcc, file.path(bin, "nvcc"))
  Sys.chmod(c(bin, file.path(bin, "nvcc")), "0755", use_umask = FALSE)
  bin
}

# What a build of the fixture in LIBRARY found: of nvcc (WHAT "nvcc"), a path
# or "none"; of CUDA_HOME ("cuda_home"), its value or "unset"; NA where no
# build is there.
nvcc_found <- function(library, what = "nvcc") {
  found <- file.path(library, "quellix", what)
  if (file.exists(found)) readLines(found) else NA_character_
}

# Step 6, its line as the help page gives it (or the BLOCK given), from the
# repository CRAN (the option that step 6 reads for a mirror, set first), in
# a session as run_route() starts it, which found quellix (error_library()),
# with no preloaded library: the sessions load only the quellix they build.
# After the block, a line prints a mark that the session reaches only where
# the block ended without an R error: the output has it, unless R_ERROR
# says that the row expects one.
run_step_6 <- function(folder, libraries, cran, code = character(), environment = character(),
                       block = step_6_line(), r_error = FALSE, ...) {
  environment <- c(environment, LD_PRELOAD = NA)
  output <- run_route(folder, libraries, block = c(block, ended_line), ...,
                      code = c(if (!is.null(cran)) sprintf("options(quellix.cran = %s)", deparse(cran)),
                               sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())), code),
                      environment = environment[!duplicated(names(environment))])
  expect_identical(ended_without_r_error(output), !r_error,
                   label = sprintf("step 6 ended without an R error, in\n%s", output))
  output
}
# The mark, which the line prints in two parts, so that a terminal's echo of
# the line never shows it whole.
ended_mark <- "<step 6 ended without an R error>"
ended_line <- sprintf("cat(%s, sep = \"\")", deparse(c(substr(ended_mark, 1, 13), substring(ended_mark, 14), "\n")))
ended_without_r_error <- function(output) grepl(ended_mark, output, fixed = TRUE)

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
    interrupt = function() run("send-keys", "-t", "0", "C-c"),
    # Ctrl-Z, which a shell's job control answers.
    suspend = function() run("send-keys", "-t", "0", "C-z"),
    shows = function() paste(run("capture-pane", "-p", "-J", "-S", "-", "-t", "0"), collapse = " "),
    # The server leaves its socket behind, which unlink() does not remove.
    end = function() {
      try(run("kill-server"), silent = TRUE)
      file.remove(socket)
    }
  )
}

# Step 6's line, as the help page gives it, typed into R in a terminal
# (terminal()), or pasted there where WAY is "paste", for R whose library is
# LIBRARY, with the mirror CRAN named in the user's R profile, in a home of
# its own in FOLDER, NVCC (12.4's) and NVIDIA_SMI, if any, on the PATH,
# the lines PROFILE in the R profile, and the NVIDIA driver's library
# where the loader finds it (driver_folder()); ENVIRONMENT holds further
# variables, and R runs by the command RUNNER, if any; with SHELL, R is
# typed into an interactive bash, whose job control answers Ctrl-Z and
# fg, as a user's terminal has it. A list of the pane;
# the home; and a function that waits, up to five minutes, until the pane
# shows a text, and returns what the pane shows.
terminal_step_6 <- function(folder, library, cran, way = c("type", "paste"), environment = character(),
                            runner = character(), nvcc = nvcc_of_release("12.4"), nvidia_smi = NULL, profile = character(),
                            shell = FALSE) {
  home <- file.path(folder, "home")
  bin <- file.path(folder, "bin")
  work <- file.path(folder, "work")
  for (dir in c(home, bin, work)) dir.create(dir)
  writeLines(c(sprintf("options(quellix.cran = %s)", deparse(cran)), profile), file.path(home, ".Rprofile"))
  for (tool in list(list(name = "nvcc", script = nvcc), list(name = "nvidia-smi", script = nvidia_smi))) {
    if (is.null(tool$script)) next
    writeLines(tool$script, file.path(bin, tool$name))
    Sys.chmod(file.path(bin, tool$name), "0755", use_umask = FALSE)
  }
  none <- file.path(folder, "none")
  r <- file.path(R.home("bin"), "R")
  env <- c(HOME = home, PATH = path_without_nvcc(c(dirname(r), bin)), LANG = "C.UTF-8",
           R_LIBS = library, R_LIBS_USER = none, R_LIBS_SITE = none, TERM = "screen", LD_LIBRARY_PATH = driver_folder(),
           environment)
  env <- env[!duplicated(names(env), fromLast = TRUE)]
  # without_machine_slurm() gives words for a shell, as system2() takes them.
  line <- paste(c(without_machine_slurm(), shQuote(c(runner, r)), "--no-save"), collapse = " ")
  pane <- terminal(folder, work, if (shell) "bash --norc --noprofile -i" else line, c(env, if (shell) c(PS1 = "shell$ ")))
  wait_for <- function(text) {
    for (second in seq_len(300)) {
      shown <- pane$shows()
      if (grepl(text, shown, fixed = TRUE)) break
      Sys.sleep(1)
    }
    shown
  }
  if (shell) {
    wait_for("shell$ ")
    pane$type(line)
  }
  wait_for("> ") # R's banner, then its prompt
  if (match.arg(way) == "type") {
    pane$type(step_6_line())
  } else {
    pane$paste(step_6_line())
    pane$type("")
  }
  list(pane = pane, home = home, wait_for = wait_for)
}

# The processes that run here, zombies aside (which have ended and wait
# only to be reaped, by their parent or, where it ended first, by the
# system's init, which in a container may never do so), this R aside: each
# one's pid, parent, process group, program and command line, and its
# environment where this account may read it (its own processes).
processes <- function() {
  read <- function(pid, file) {
    bytes <- suppressWarnings(tryCatch(readBin(file.path("/proc", pid, file), "raw", 1e7), error = function(e) raw()))
    bytes[bytes == 0] <- as.raw(10)
    rawToChar(bytes)
  }
  pids <- setdiff(list.files("/proc", "^[0-9]+$"), as.character(Sys.getpid()))
  stat <- vapply(pids, read, "", "stat", USE.NAMES = FALSE)
  fields <- strsplit(sub("^[^(]*[(](.*)[)] ", "\\1\n", stat), "[\n ]")
  field <- function(i) vapply(fields, function(row) c(row[i], "")[1], "")
  table <- data.frame(pid = pids, program = field(1), state = field(2), parent = field(3), group = field(4),
                      stringsAsFactors = FALSE)
  table <- table[nzchar(table$state) & table$state != "Z", ]
  table$command <- vapply(table$pid, read, "", "cmdline", USE.NAMES = FALSE)
  table$environment <- vapply(table$pid, read, "", "environ", USE.NAMES = FALSE)
  table
}

# A test's own processes that still run: those whose command line, or
# environment (WHERE), names its folder FOLDER, of the process group GROUP
# alone where it is given. Each as its pid and command line, one string.
own_processes <- function(folder, group = NULL, where = c("command", "environment")) {
  table <- processes()
  named <- Reduce(`|`, lapply(where, function(column) grepl(folder, table[[column]], fixed = TRUE, useBytes = TRUE)))
  own <- table[named & (is.null(group) | table$group %in% group), ]
  paste(own$pid, gsub("\n", " ", own$command))
}

# Whether CONDITION() holds within SECONDS, looking every quarter second.
holds_within <- function(condition, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    if (condition()) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.25)
  }
}

# The test's own processes (own_processes(), with its arguments ...) that
# still run SECONDS after they should have begun to end: none, once they
# all have.
left_after <- function(seconds, ...) {
  left <- own_processes(...)
  holds_within(function() !length(left <<- own_processes(...)), seconds)
  left
}

# Step 6 typed into R in a terminal (terminal_step_6()), building, into a
# library in FOLDER that holds quellix without CUDA, a fixture whose
# configure sleeps SLOW seconds: the terminal's list, with the library, the
# contents it had before step 6 ran (before), and a repository that serves
# the fixture without the sleep (cran). Further arguments go to
# terminal_step_6().
slow_build_in_terminal <- function(folder, slow, ...) {
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  before <- contents(library)
  session <- terminal_step_6(folder, library, local_cran(folder, quellix_fixture(folder, slow = slow)), ...)
  c(session, list(library = library, before = before, cran = cran))
}

# What a new R session started as R starts from a menu, without the
# LD_LIBRARY_PATH of the shell, gives for the quellix of LIBRARY: its CUDA
# flag, or why it cannot load.
plain_r_loads <- function(library) {
  code <- "writeLines(as.character(tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = conditionMessage)))"
  output <- system2(file.path(R.home("bin"), "Rscript"), c("--no-environ", "-e", shQuote(code)), stdout = TRUE, stderr = TRUE,
                    env = c("LD_LIBRARY_PATH=", "LD_PRELOAD=", paste0("R_LIBS=", shQuote(library)), "R_LIBS_USER=/nonexistent"))
  paste(output, collapse = " ")
}

# Serves FOLDER over HTTP on 127.0.0.1, as a web server lists a folder (an
# HTML index whose links name its files), in a process of its own that ends
# with this R: its address, and what stops it. A file whose path holds SLOW
# is sent at 160 kB/s, as over a slow line.
serve_folder <- function(folder, slow = "") {
  ready <- tempfile("served-")
  script <- c(
    "import functools, http.server, os, sys, threading, time",
    "class Quiet(http.server.SimpleHTTPRequestHandler):",
    "    def log_message(self, *args): pass",
    "    def copyfile(self, source, target):",
    "        if not (sys.argv[4] and sys.argv[4] in self.path): return super().copyfile(source, target)",
    "        while True:",
    "            chunk = source.read(16384)",
    "            if not chunk: break",
    "            target.write(chunk)",
    "            time.sleep(0.1)",
    "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=sys.argv[1]))",
    "def watch():",
    "    while True:",
    "        try: os.kill(int(sys.argv[3]), 0)",
    "        except OSError: os._exit(0)",
    "        time.sleep(0.5)",
    "threading.Thread(target=watch, daemon=True).start()",
    "with open(sys.argv[2] + '.part', 'w') as f: f.write('%d %d' % (server.server_address[1], os.getpid()))",
    "os.rename(sys.argv[2] + '.part', sys.argv[2])",
    "server.serve_forever()"
  )
  program <- tempfile("serve-", fileext = ".py")
  writeLines(script, program)
  system2("python3", c(shQuote(program), shQuote(folder), shQuote(ready), Sys.getpid(), shQuote(slow)), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  if (!holds_within(function() file.exists(ready), 30)) stop("the server of ", folder, " did not start", call. = FALSE)
  served <- as.integer(strsplit(readLines(ready, warn = FALSE), " ")[[1]])
  stop_serving <- function() {
    tools::pskill(served[2])
    # Ended, or a zombie that nobody has reaped yet.
    holds_within(function() {
      stat <- suppressWarnings(tryCatch(readLines(file.path("/proc", served[2], "stat")), error = function(e) ""))
      !nzchar(stat[1]) || grepl("^[0-9]+ [(].*[)] Z ", stat[1])
    }, 30)
    unlink(c(ready, program))
  }
  list(url = sprintf("http://localhost:%d/", served[1]), stop = stop_serving)
}
