# Builds quellix with CUDA, from CRAN's source, for the R that runs this file, and checks the build in a new R
# session. Every installed quellix holds this file; the README and the help page give the line that runs it,
# this_line below.
# It runs in an environment of its own (local = new.env()), so nothing is left in the user's workspace, with only
# base R attached: other packages' functions are named with their package. It says what it finds as it goes,
# and stops at the first thing that is missing, with what it found and the way on. It changes only the library
# that it names, a folder in quellix's cache, and this session's list of libraries.
# The file is ASCII only, so that source() reads it alike in every locale.

# The line that runs this file, which every way on ends with.
this_line <- 'source(system.file("build-with-cuda.R", package = "quellix", mustWork = TRUE), local = new.env())'

# How long a new R session, and a tool asked for its version, may take before it counts as not answering.
session_timeout <- 120
tool_timeout <- 10

# What a new R session loads, as R starts here (startup files, renv), and whether its GPU call gives the
# product that R gives: after the mark, the library, the build's CUDA flag (or why it cannot load), the GPU
# call's verdict (or its error) and the libraries that it searches, one a line.
probe <- paste(
  "path <- find.package('quellix', quiet = TRUE); cuda <- NA; gpu <- NA;",
  "if (length(path)) cuda <- tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = conditionMessage);",
  "a <- matrix(as.numeric(1:6), 2); b <- matrix(as.numeric(1:12), 3);",
  "if (isTRUE(cuda)) gpu <- tryCatch(isTRUE(all.equal(.Call(quellix:::C_gpuMatMult, a, b), a %*% b)),",
  "error = conditionMessage);",
  "writeLines(gsub('\\n', ' ', c('<quellix>', dirname(c(path, '.'))[1], cuda, gpu, .libPaths())))"
)

# Each line reaches the user as it is printed, in a terminal, RStudio and Jupyter alike.
say <- function(...) {
  writeLines(strwrap(paste0(...)))
  utils::flush.console()
}

# A command for the user, on a line of its own and never wrapped, so that a copy of it runs.
command <- function(...) {
  writeLines(paste0("    ", c(...)))
  utils::flush.console()
}

# In an renv project, R uses the project's library and no other.
renv_project <- function() if (isNamespaceLoaded("renv")) renv::project()

# The end of every way on: LEAD, then the line that runs this file, after the R code BEFORE it, if any.
again <- function(lead, before = character()) {
  project <- renv_project()
  say(lead, " run this line again", if (length(project)) {
    paste0(" in R started in ", project, " (the renv project whose library R uses)")
  }, ":")
  command(before, this_line)
}

# A session keeps the quellix that it loaded, whatever is installed after it: what to say where it loaded one
# without CUDA.
restart_advice <- function() {
  loaded <- isNamespaceLoaded("quellix")
  if (loaded && !isTRUE(tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = function(e) FALSE))) {
    paste0(" This R session still runs the quellix that it loaded, without CUDA: restart R before you use ",
           "the GPU functions (in RStudio, Session > Restart R; in Jupyter, restart the kernel; in a ",
           "console, quit R and start it again).")
  }
}

# Where quellix cannot have CUDA, or where R must not build it: says why and returns TRUE.
refused_here <- function() {
  if (.Platform$OS.type == "windows") {
    say("This is R for Windows, where quellix has no CUDA: nothing was built. No R started in Windows, ",
        "RStudio Desktop among them, gets the GPU functions. Take the steps for Windows (WSL2, steps 1 ",
        "to 5), and run this line in R inside WSL: in the Ubuntu shell, or in an editor that runs R in WSL.")
    command(this_line)
    return(TRUE)
  }
  if (Sys.info()[["sysname"]] == "Darwin") {
    say("This is macOS, where CUDA does not run: nothing was built. Keep working with the CPU.")
    return(TRUE)
  }
  if (Sys.info()[["effective_user"]] == "root" && nzchar(Sys.getenv("SUDO_USER"))) {
    again(paste("R runs as root under sudo ('sudo R'): nothing was built. Quit R, start it as yourself",
                "('R', not 'sudo R') in the same folder, and"))
    return(TRUE)
  }
  FALSE
}

# A new R session, started here as R starts here: what it loads and what its GPU call gives. With FIRST, it
# searches that library first. With PLAIN, it starts without this session's LD_LIBRARY_PATH, as R started from
# a menu does (R's own front end sets R's own part of it again).
new_session <- function(first = NULL, plain = FALSE) {
  code <- c(if (length(first)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(first)), probe)
  seen <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(paste(code, collapse = "; "))),
                                   stdout = TRUE, stderr = TRUE, timeout = session_timeout,
                                   env = if (plain) "LD_LIBRARY_PATH="))
  at <- match("<quellix>", seen)
  list(lines = seen, ok = !is.na(at), late = identical(attr(seen, "status"), 124L),
       library = if (!identical(seen[at + 1], ".")) seen[at + 1], cuda = seen[at + 2], gpu = seen[at + 3],
       loads = is.element(seen[at + 2], c("TRUE", "FALSE")), paths = if (!is.na(at)) seen[-seq_len(at + 3)])
}

say_session_failed <- function(session, then) {
  say("A new R session started here ",
      if (session$late) paste("did not answer within", session_timeout, "seconds") else "failed", then,
      " Its last lines:")
  writeLines(utils::tail(session$lines, 20))
  again(paste0(if (session$late) "Find what keeps it waiting (" else "Mend what they name (", "a startup file: ",
               "~/.Rprofile, or .Rprofile in this folder), then"))
}

# Where a new R session loads a quellix built with CUDA: what its GPU call gave. TOOLKIT and RELEASE are the
# toolkit's, where this run built it.
gpu_verdict <- function(session, toolkit = NULL, release = NULL, restart = NULL) {
  built <- !is.null(release)
  if (identical(session$gpu, "TRUE")) {
    say("CUDA is on", if (!built) " already", ": a new R session here loads quellix from ", session$library,
        ", built with CUDA", if (built) paste0(" ", release), ", and its GPU call gave the right product. ",
        if (built) "You are done." else "Nothing was built.", restart)
    say("A later install of quellix that is not built here with the toolkit brings back a quellix without ",
        "CUDA: an update from a repository of binaries (Posit Package Manager, r2u, your distribution's ",
        "r-cran-quellix), or a source install by an R that finds no nvcc (R started from a menu, Jupyter).",
        if (built) " So that a source install by any R of yours finds this toolkit, add these two lines to ",
        if (built) "~/.Renviron:")
    if (built) command(paste0("PATH=", file.path(toolkit, "bin"), ":${PATH}"), paste0("CUDA_HOME=", toolkit))
    return(again("After such an install,"))
  }
  say("A new R session here loads quellix from ", session$library, ", built with CUDA, but its GPU call ",
      if (identical(session$gpu, "FALSE")) "gave another product than R's %*%." else "stops:")
  if (!identical(session$gpu, "FALSE")) command(session$gpu)
  say("The build has CUDA", if (!built) ", and nothing was built", ". Where the call says that no ",
      "CUDA-capable device is detected, R reaches no GPU: the NVIDIA driver is not loaded (nvidia-smi ",
      "in a shell says so), in WSL the Windows driver is missing (step 1), or R runs in a container ",
      "started without the GPU. Where it names the driver's version, update the driver. Run again, this ",
      "line builds nothing more.", restart)
  again("Mend that, then")
}

# Each nvcc on R's PATH, in order, then where NVIDIA's packages put one (which R started from a menu may not
# have on its PATH), newest first; each once.
nvcc_candidates <- function() {
  path <- strsplit(Sys.getenv("PATH"), ":", fixed = TRUE)[[1]]
  versions <- Sys.glob("/usr/local/cuda-*/bin/nvcc")
  versions <- versions[grepl("/cuda-[0-9]+[.][0-9]+/bin/nvcc$", versions)]
  versions <- versions[order(numeric_version(substring(basename(dirname(dirname(versions))), 6)),
                             decreasing = TRUE)]
  candidates <- c(file.path(path[nzchar(path)], "nvcc"), "/usr/local/cuda/bin/nvcc", versions)
  candidates <- candidates[file.access(candidates, 1) == 0 & !dir.exists(candidates)]
  candidates[!duplicated(normalizePath(candidates))]
}

# The GPUs that nvidia-smi reports, as "name, compute capability" lines; none where it cannot tell.
reported_gpus <- function() {
  smi <- c(unname(Sys.which("nvidia-smi")), "/usr/lib/wsl/lib/nvidia-smi")
  smi <- smi[nzchar(smi) & file.access(smi, 1) == 0][1]
  if (is.na(smi)) return(character())
  query <- c("--query-gpu=name,compute_cap", "--format=csv,noheader")
  gpus <- suppressWarnings(tryCatch(system2(smi, query, stdout = TRUE, stderr = FALSE, timeout = tool_timeout),
                                    error = function(e) character()))
  if (identical(attr(gpus, "status"), 124L)) {
    say(smi, " did not answer within ", tool_timeout, " seconds: the NVIDIA driver may be stuck, and running ",
        "nvidia-smi in a shell shows it. The GPU's generation is taken as unknown.")
  }
  gpus
}

# Of GPUS, those below compute capability 7.5, for which CUDA 13 builds nothing.
below_7_5 <- function(gpus) {
  capability <- suppressWarnings(as.numeric(sub(".*,[[:space:]]*", "", gpus)))
  gpus[!is.na(capability) & capability < 7.5]
}

# The first of CANDIDATES that fits: a list of its nvcc (NA where none fits) and release, why each before it
# did not fit, and the GPUs below 7.5 for which a CUDA 13 was passed over, whatever came after it. nvidia-smi
# is asked only for CUDA 13, and once.
choose_toolkit <- function(candidates) {
  gpus <- NULL
  unfit <- character()
  passed_over <- character()
  for (candidate in candidates) {
    output <- suppressWarnings(tryCatch(system2(candidate, "--version", stdout = TRUE, stderr = TRUE,
                                                timeout = tool_timeout), error = function(e) character()))
    release <- sub("release ", "", regmatches(output, regexpr("release [0-9]+[.][0-9]+", output)))[1]
    old <- character()
    if (!is.na(release) && numeric_version(release) >= "13") {
      if (is.null(gpus)) gpus <- reported_gpus()
      old <- below_7_5(gpus)
    }
    why <- if (identical(attr(output, "status"), 124L)) {
      paste("it did not answer within", tool_timeout, "seconds")
    } else if (is.na(release)) {
      paste0("it prints no release ('", candidate, " --version' in a shell says why)")
    } else if (numeric_version(release) < "11.7") {
      paste0("release ", release, ", older than the 11.7 that quellix needs")
    } else if (length(old)) {
      paste0("release ", release, ", which builds nothing for the GPU of compute capability below 7.5 ",
             "that nvidia-smi reports (", paste(old, collapse = "; "), ")")
    }
    if (is.null(why)) return(list(nvcc = candidate, release = release))
    unfit <- c(unfit, paste0(candidate, ": ", why))
    if (length(old)) passed_over <- old
  }
  list(nvcc = NA, unfit = unfit, old = passed_over)
}

# The command that installs the whole toolkit, as this one was installed: the distribution's
# nvidia-cuda-toolkit (nvcc in /usr/bin, the rest in /usr), NVIDIA's runfile (which leaves its uninstaller), or
# NVIDIA's cuda-toolkit-X-Y package.
whole_toolkit_command <- function(nvcc, release) {
  if (dirname(dirname(nvcc)) == "/usr") return("sudo apt install nvidia-cuda-toolkit")
  if (file.exists(file.path(dirname(nvcc), "cuda-uninstaller"))) {
    return(paste0("sudo sh cuda_", release, ".*_linux.run --silent --toolkit   # NVIDIA's runfile of ", release))
  }
  paste0("sudo apt install cuda-toolkit-", sub(".", "-", release, fixed = TRUE))
}

# The program of R's build variable NAME (CC, CXX, ...), without its flags; "" where R names none. R CMD
# config prints the value last, after what the user's Makevars may print.
r_program <- function(name) {
  value <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "config", name), stdout = TRUE,
                                    stderr = FALSE, timeout = 60))
  sub(" .*", "", c("", value)[length(value) + 1])
}

# R's build tools that are not there: its C++ compiler and make (MAKE may carry flags, as in 'make -j4').
missing_build_tools <- function() {
  needed <- c(r_program("CXX"), sub(" .*", "", Sys.getenv("MAKE", "make")))
  needed[!nzchar(Sys.which(needed))]
}

# Whether a program runs in FOLDER, where a build runs its configure script: some servers mount home folders
# or caches noexec.
folder_runs_programs <- function(folder) {
  script <- tempfile("quellix-", tmpdir = folder)
  writeLines(c("#!/bin/sh", "echo runs"), script)
  Sys.chmod(script, "0700")
  runs <- suppressWarnings(tryCatch(system2(script, stdout = TRUE, stderr = FALSE, timeout = tool_timeout),
                                    error = function(e) character()))
  unlink(script)
  identical(as.vector(runs), "runs")
}

# CRAN's index of source packages, at CRAN, where it serves quellix's source for this R; where not, says why
# and the way on, and returns NULL.
cran_serves_quellix <- function(cran) {
  index <- function(filters) {
    suppressWarnings(tryCatch(utils::available.packages(repos = cran, type = "source", filters = filters),
                              error = function(e) NULL))
  }
  mirror <- function(found) {
    again(paste0("CRAN, at ", cran, ", ", found, ": nothing was built. If this computer reaches CRAN only ",
                 "through a mirror (your organisation's, or one behind your proxy), name one that serves ",
                 "CRAN's source packages, as below, then"), "options(quellix.cran = \"https://cran.example.org\")")
    NULL
  }
  every <- index(list())
  if (!NROW(every)) return(mirror("is out of reach from this R: it gave no list of packages"))
  if (!is.element("quellix", rownames(every))) return(mirror("serves no quellix"))
  if (!is.element("quellix", rownames(index(NULL)))) {
    again(paste0("CRAN's quellix ", every["quellix", "Version"], " needs ", every["quellix", "Depends"],
                 ", and this is R ", getRversion(), ": nothing was built. Install a newer R (step 4), then"))
    return(NULL)
  }
  every
}

# Installs into LIB the packages that quellix needs (its Depends, Imports and LinkingTo, as INDEX, CRAN's,
# gives them) that a new R session, which searches the libraries PATHS, does not find: from this R's own
# repositories (binaries are fine for them), or from CRAN where R has none set. Whether all are there; where
# not, says which and R's reason.
install_dependencies <- function(index, lib, paths, cran) {
  needed <- tools::package_dependencies("quellix", db = index, which = c("Depends", "Imports", "LinkingTo"))[[1]]
  needed <- setdiff(needed, c("R", rownames(utils::installed.packages(lib.loc = paths))))
  if (!length(needed)) return(TRUE)
  repos <- getOption("repos")
  repos[repos == "@CRAN@"] <- cran
  if (!length(repos)) repos <- cran
  say("quellix needs ", paste(needed, collapse = ", "), ", which this R lacks: installing ",
      if (length(needed) > 1) "them" else "it", " into ", lib, ", from ", paste(repos, collapse = ", "), ".")
  reason <- character()
  withCallingHandlers(
    tryCatch(utils::install.packages(needed, lib = lib, repos = repos, quiet = TRUE),
             error = function(e) reason <<- c(reason, conditionMessage(e))),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  missing <- setdiff(needed, rownames(utils::installed.packages(lib.loc = c(lib, paths))))
  if (!length(missing)) return(TRUE)
  say("R could not install ", paste(missing, collapse = ", "), ", which quellix needs: nothing was built. R says:")
  command(if (length(reason)) reason else "(nothing)")
  again("Mend what it names, then")
  FALSE
}

# The library to build into: the first of this R's that the user can write, as install.packages() takes it,
# else the personal library, made where it is missing, whatever the front end. A list of the library (NA where
# there is none) and whether it was made now.
choose_library <- function() {
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  lib <- if (length(writable)) writable[1] else path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":")[[1]][1])
  made <- !is.na(lib) && !dir.exists(lib) && dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  list(lib = if (!is.na(lib) && file.access(lib, 2) == 0) lib else NA, made = made, tried = lib)
}

# This R session's mark: its process id and start time, which tell a run still going from one whose session
# died (a process id alone may be taken again by another process; a process that has ended but is not yet
# reaped, a zombie, gives none).
session_mark <- function(pid = Sys.getpid()) {
  stat <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "stat")), error = function(e) ""))
  fields <- strsplit(sub(".*[)] ", "", stat), " ", fixed = TRUE)[[1]]
  paste(pid, if (!identical(fields[1], "Z")) fields[20], sep = "-")
}
alive <- function(mark) identical(session_mark(sub("-.*", "", mark)), mark)

# What runs of this step on LIB left: the staging folders in LIB (named after the mark of the session that
# runs the build) and the work folders in the quellix cache CACHE (holding that mark, in the file "session",
# until the run ends). Those of runs whose session died are cleared, and said. Returns the staging folders of
# runs still going.
other_runs <- function(lib, cache) {
  staged <- Sys.glob(file.path(lib, "00quellix-*"))
  marks <- sub("^00quellix-", "", basename(staged))
  going <- vapply(marks, alive, NA)
  works <- Sys.glob(file.path(cache, "build-*", "session"))
  dead <- dirname(works[!vapply(works, function(file) alive(readLines(file, warn = FALSE)[1]), NA)])
  for (folder in c(staged[!going], dead)) {
    unlink(folder, recursive = TRUE)
    say("Cleared ", folder, ", which a run of this step left when its R session ended during the build.")
  }
  staged[going]
}

# The part of a build that R's own installers do not give. install.packages() runs R CMD INSTALL in this
# session and waits: no progress, and Ctrl-C may leave the build running. R CMD INSTALL stages its install,
# but puts it in place as soon as it loads in the build's own process, whose PATH and CUDA_HOME name the
# toolkit. So the build runs in a process group of its own (setsid), in WORK, its temporary files included,
# into a STAGING folder, and this session says every 30 seconds where it is, and kills the group on an
# interrupt. A watcher in the group kills it where this session dies (a kernel restart, a closed terminal).
# Returns "built", "failed" or "stopped".
run_build <- function(tarball, work, staging, build_env) {
  log <- file.path(work, "build.log")
  dir.create(file.path(work, "tmp"))
  build <- paste(
    sprintf("cd %s && echo $$ > pid || exit;", shQuote(work)),
    sprintf("(while kill -0 %d 2> /dev/null; do sleep 1; done; kill -TERM -$$) & watcher=$!;", Sys.getpid()),
    sprintf("%s CMD INSTALL --no-test-load --library=%s %s > build.log 2>&1; echo $? > status; kill $watcher",
            shQuote(file.path(R.home("bin"), "R")), shQuote(staging), shQuote(tarball))
  )
  build_env <- c(build_env, TMPDIR = file.path(work, "tmp"))
  system2("setsid", c("sh", "-c", shQuote(build)), env = paste0(names(build_env), "=", shQuote(build_env)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  started <- Sys.time()
  report <- 30
  outcome <- tryCatch({
    while (!file.exists(file.path(work, "status"))) {
      Sys.sleep(1)
      seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
      if (seconds >= report) {
        stage <- grep("^(\\*|checking|configure|nvcc|g\\+\\+|gcc|installing)", readLines(log, warn = FALSE),
                      value = TRUE)
        say("Still building, ", report %/% 60, " min ", report %% 60, " s so far: ",
            substr(utils::tail(c("starting", stage), 1), 1, 60))
        report <- report + 30
      }
    }
    if (identical(readLines(file.path(work, "status"), warn = FALSE), "0")) "built" else "failed"
  }, interrupt = function(i) {
    system(paste0("kill -TERM -", readLines(file.path(work, "pid"), warn = FALSE)), ignore.stderr = TRUE)
    "stopped"
  })
  unlink(file.path(work, c("tmp", basename(tarball))), recursive = TRUE)
  outcome
}

# The build's own PATH, CUDA_HOME, compilers and link flags, in WORK, for the toolkit of NVCC: the toolkit's
# bin folder first, but after a folder that holds links to R's own compilers, so that a gcc or g++ beside
# nvcc (a conda environment's, a distribution's wrapper) never takes their place; and, where the toolkit
# holds its runtime libraries in its own folders, which the system's loader may not search, those folders
# recorded in the build as its run path, so that any R loads it. The user's own Makevars still applies: it
# is read first. The folders recorded are the attribute "runtime".
build_environment <- function(nvcc, work, libraries) {
  toolkit <- dirname(dirname(nvcc))
  compilers <- file.path(work, "compilers")
  dir.create(compilers)
  for (name in c("CC", "CXX", "CXX17", "FC")) {
    program <- r_program(name)
    found <- Sys.which(program)
    if (nzchar(program) && nzchar(found) && !file.exists(file.path(compilers, basename(program)))) {
      file.symlink(found, file.path(compilers, basename(program)))
    }
  }
  env <- c(PATH = paste(compilers, dirname(nvcc), Sys.getenv("PATH"), sep = ":"), CUDA_HOME = toolkit,
           R_LIBS = paste(libraries, collapse = ":"))
  runtime <- unique(dirname(Sys.glob(file.path(toolkit, c("lib64", "lib", "targets/*/lib"), "libcudart.so*"))))
  if (!length(runtime)) return(env)
  user <- Sys.getenv("R_MAKEVARS_USER")
  if (!nzchar(user)) {
    user <- path.expand(file.path("~", ".R", paste0("Makevars", c(paste0("-", R.version$platform), ""))))
  }
  user <- user[file.exists(user)][1]
  makevars <- file.path(work, "Makevars")
  writeLines(c(if (!is.na(user)) readLines(user, warn = FALSE), "",
               paste0("LDFLAGS += ", shQuote(paste0("-Wl,-rpath,", runtime)))), makevars)
  structure(c(env, R_MAKEVARS_USER = makevars), runtime = runtime)
}

# The build in STAGING takes quellix's place in LIB; the old one goes with the staging folder. Whether it did.
put_in_place <- function(staging, lib) {
  target <- file.path(lib, "quellix")
  present <- dir.exists(target) || isTRUE(Sys.readlink(target) != "") # a link, as renv makes
  moved <- !present || file.rename(target, file.path(staging, "old"))
  done <- moved && file.rename(file.path(staging, "quellix"), target)
  if (moved && !done) file.rename(file.path(staging, "old"), target)
  done
}

# Where TEXT, a loader's line, names a library of NVIDIA's that the system's loader does not find: says whose
# it is, the driver's or the toolkit's, that of NVCC (of RELEASE), and the way on, and returns TRUE.
loader_advice <- function(text, nvcc, release) {
  toolkit <- dirname(dirname(nvcc))
  # The loader's own words are in the user's language; the library's name, before a colon, is not.
  needed <- regmatches(text, regexpr("lib[^ /:']*[.]so[.0-9]*(?=:)", text, perl = TRUE))[1]
  if (is.na(needed) || !grepl("^lib(cu|nv)", needed)) return(FALSE)
  if (grepl("^lib(cuda[.]so|nvidia-)", needed)) {
    if (dir.exists("/usr/lib/wsl/lib")) {
      say(needed, " is the NVIDIA driver's, which WSL takes from the Windows driver (in /usr/lib/wsl/lib), and ",
          "the system's loader does not find it. Install or update the NVIDIA driver in Windows (step 1), run ",
          "'wsl --shutdown' in PowerShell, and open Ubuntu again.")
    } else {
      say(needed, " is the NVIDIA driver's, and the system's loader does not find it: the NVIDIA driver is not ",
          "installed, or not whole. Install the NVIDIA driver for your GPU (your distribution's, or NVIDIA's); ",
          "'nvidia-smi' in a shell then lists the GPU (step 3).")
    }
    return(again("Then"))
  }
  folder <- dirname(Sys.glob(file.path(toolkit, c("lib64", "lib", "targets/*/lib"), needed)))[1]
  if (is.na(folder)) {
    say(needed, " is the CUDA toolkit's, and the toolkit in ", toolkit, " does not hold it. Install the ",
        "whole toolkit, from the shell:")
    command(whole_toolkit_command(nvcc, release))
  } else {
    say(needed, " is the CUDA toolkit's, in ", folder, ", where the system's loader does not look. Make it look ",
        "there for every R, as root, once:")
    command(paste0("echo ", shQuote(folder), " | sudo tee /etc/ld.so.conf.d/cuda-quellix.conf && sudo ldconfig"))
  }
  again("Then")
  TRUE
}

# Where the LINES of a build's log say that NVCC rejects the host compiler: says which, that R builds with,
# and the ways on, and returns TRUE.
compiler_advice <- function(lines, nvcc, release) {
  rejected <- grep("unsupported (GNU|clang) version", lines, value = TRUE)[1]
  if (is.na(rejected)) return(FALSE)
  compiler <- r_program("CXX")
  version <- suppressWarnings(tryCatch(system2(compiler, "--version", stdout = TRUE, stderr = FALSE,
                                               timeout = tool_timeout), error = function(e) character()))
  say("nvcc ", release, " (", nvcc, ") does not support the compiler that R builds with, ", compiler, " (",
      c(version, "version unknown")[1], "): nothing was built. The ways on: a CUDA toolkit release that ",
      "supports this compiler (NVIDIA's release notes list them, step 5); or your distribution's own ",
      "toolkit, which brings a compiler that it supports (step 5).")
  newest <- suppressWarnings(as.numeric(sub(".*later than ([0-9]+).*", "\\1", rejected)))
  older <- Sys.glob(paste0("/usr/bin/", if (grepl("clang", rejected)) "clang++" else "g++", "-[0-9]*"))
  older <- older[grepl("-[0-9]+$", older)]
  majors <- as.numeric(sub(".*-", "", older))
  older <- older[!is.na(newest) & majors <= newest][order(-majors[!is.na(newest) & majors <= newest])][1]
  if (is.na(older)) return(again("Then"))
  again(paste0("Or give nvcc ", older, ", installed here, which it supports, in this R, with the first line ",
               "below; then"), paste0("Sys.setenv(NVCC_PREPEND_FLAGS = \"-ccbin ", older, "\")"))
  TRUE
}

# The cases a user is in, in order: each stops with what it found and the way on.
build_with_cuda <- function() {
  restart <- restart_advice()
  if (refused_here()) return(invisible())

  before <- new_session()
  if (!before$ok) return(say_session_failed(before, " before it looked for quellix, and nothing was built."))
  if (identical(before$cuda, "TRUE")) return(gpu_verdict(before, restart = restart))
  if (is.null(before$library)) {
    say("A new R session here finds no quellix.")
  } else if (before$loads) {
    say("A new R session here loads quellix from ", before$library, ", which has no CUDA.")
  } else {
    say("A new R session here finds quellix in ", before$library, " but cannot load it:")
    command(before$cuda)
  }

  # The CUDA toolkit.
  candidates <- nvcc_candidates()
  if (!length(candidates)) {
    say("This R finds no nvcc where this step looks: on its PATH, in /usr/local/cuda/bin and in ",
        "/usr/local/cuda-*/bin. Nothing was built. Install the CUDA toolkit as step 5 says; where one is ",
        "installed elsewhere (in /opt, in a conda environment), put its bin folder first on the PATH of R, ",
        "from the shell, as in:")
    command("PATH=/opt/cuda/bin:\"$PATH\" R")
    return(again("Then, in that R,"))
  }
  chosen <- choose_toolkit(candidates)
  if (is.na(chosen$nvcc)) {
    say("This R finds no CUDA toolkit that fits, and nothing was built: ", paste(chosen$unfit, collapse = "; "),
        ".")
    if (length(chosen$old)) {
      say("For that GPU, install CUDA 12.9 beside the others (this step finds it in /usr/local/cuda-12.9): ",
          "from NVIDIA's repository, with the command below, or else with NVIDIA's runfile of 12.9, as step ",
          "5 says.")
      command("sudo apt-get install -y cuda-toolkit-12-9")
      return(again("Then"))
    }
    return(again("Install the toolkit that step 5 names for your GPU, then"))
  }
  nvcc <- chosen$nvcc
  release <- chosen$release
  toolkit <- dirname(dirname(nvcc))

  # What a build needs here.
  absent <- missing_build_tools()
  if (length(absent)) {
    return(again(paste0("This R's build tools are missing (", paste(absent, collapse = ", "), "): nothing was ",
                        "built. Install them (on Debian and Ubuntu, r-base-dev and build-essential: step 4), then")))
  }

  # CRAN itself, for quellix's source: a binary from another repository was built without CUDA.
  cran <- getOption("quellix.cran", utils::getCRANmirrors(local.only = TRUE)$URL[1])
  say("Asking CRAN, at ", cran, ", for quellix's source; this can take minutes.")
  index <- cran_serves_quellix(cran)
  if (is.null(index)) return(invisible())

  # The library, and that a build there is what a new R session loads: not hidden behind a quellix in a
  # library that R searches first.
  chosen <- choose_library()
  lib <- chosen$lib
  made <- chosen$made
  if (is.na(lib)) {
    say("You can write to none of this R's libraries (", paste(.libPaths(), collapse = ", "), "), and your ",
        "personal library (R_LIBS_USER) ",
        if (is.na(chosen$tried)) "is not set" else paste0("cannot be made at ", chosen$tried),
        ": nothing was built. Quit R, and start it with R_LIBS_USER naming a folder that you can write and ",
        "that is kept (in a container, on a mounted volume), from the shell, as in:")
    command("mkdir -p ~/R/library", "R_LIBS_USER=~/R/library R")
    say("For R started from a menu, the line R_LIBS_USER=${HOME}/R/library in ~/.Renviron.")
    return(again("Then, in that R,"))
  }
  seen <- new_session()
  if (!seen$ok) {
    if (made) unlink(lib, recursive = TRUE)
    return(say_session_failed(seen, ", and nothing was built."))
  }
  at <- match(normalizePath(lib), normalizePath(seen$paths))
  other <- if (length(seen$library)) match(normalizePath(seen$library), normalizePath(seen$paths))
  if (is.na(at) || isTRUE(other < at)) {
    if (made) unlink(lib, recursive = TRUE)
    say("A build into ", lib, " would stay unseen: a new R session here ", if (is.na(at)) {
      "does not search that library"
    } else {
      paste0("loads the quellix in ", seen$library, ", which it searches first",
             if (file.access(seen$library, 2) != 0) " and which you cannot write",
             ". Whoever installed that one (with sudo, an administrator, a module, an image) can remove it")
    }, ". Nothing was built. Or start R with ", lib, " first, from the shell:")
    command(paste0("R_LIBS=", shQuote(lib), ":\"$R_LIBS\" R"))
    say("For R started from a menu, add this line to ~/.Renviron, and start R again:")
    command(paste0("R_LIBS=\"", lib, ":${R_LIBS}\""))
    return(again("Then, in that R,"))
  }

  # Another run of this step on this library: one still going is left to go on; what one whose session died
  # left is cleared.
  cache <- tools::R_user_dir("quellix", "cache")
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  going <- other_runs(lib, cache)
  if (length(going)) {
    say("Another run of this step is building quellix into ", lib, " now, in R process ",
        sub("-.*", "", sub("^00quellix-", "", basename(going[1]))), ": nothing was built here, and that build ",
        "goes on.")
    return(again("Once it has ended,"))
  }
  if (!install_dependencies(index, lib, seen$paths, cran)) return(invisible())

  # The build's folder in quellix's cache, which keeps the logs of the ten newest builds: this one and the nine
  # newest before it (the folders' names sort by time), none of a run still going. It holds this session's
  # mark while the run goes on; the staging folder in the library is named after it.
  builds <- Sys.glob(file.path(cache, "build-*"))
  builds <- builds[!file.exists(file.path(builds, "session"))]
  unlink(utils::tail(rev(sort(builds)), -9), recursive = TRUE)
  work <- file.path(cache, format(Sys.time(), "build-%Y%m%d-%H%M%S"))
  if (!dir.create(work, showWarnings = FALSE)) dir.create(work <- paste0(work, "-", Sys.getpid()))
  writeLines(session_mark(), file.path(work, "session"))
  staging <- file.path(lib, paste0("00quellix-", session_mark()))
  on.exit(unlink(c(file.path(work, "session"), staging), recursive = TRUE))
  if (!folder_runs_programs(work)) {
    say("The build's folder, ", work, ", in quellix's cache, lets no program run (a mount with noexec), and ",
        "the build runs its configure script there: nothing was built. Start R with R_USER_CACHE_DIR naming ",
        "a folder of yours where programs run, from the shell:")
    command("mkdir -p ~/build-cache", "R_USER_CACHE_DIR=~/build-cache R")
    return(again("Then, in that R,"))
  }
  log <- file.path(work, "build.log")
  reason <- character()
  got <- withCallingHandlers(
    tryCatch(utils::download.packages("quellix", work, repos = cran, type = "source", quiet = TRUE),
             error = function(e) reason <<- c(reason, conditionMessage(e))),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  if (!is.matrix(got) || !NROW(got)) {
    say("The download of quellix's source from ", cran, " failed, and nothing was changed. R says:")
    command(reason)
    return(again("Mend what it names, then"))
  }

  build_env <- build_environment(nvcc, work, c(lib, seen$paths))
  runtime <- attr(build_env, "runtime")
  dir.create(staging)
  say("Building quellix with ", nvcc, " (CUDA ", release, ") into ", lib,
      if (made) " (your personal library, made now)", if (length(renv_project())) " (the renv project's library)",
      ". For the build only, ", dirname(nvcc), " is first on the PATH, after R's own compilers, and CUDA_HOME is ",
      toolkit, if (length(runtime)) paste0("; the build records where the toolkit's libraries are (",
                                           paste(runtime, collapse = ", "), "), so that any R loads it"),
      ". This takes minutes. Its log:")
  command(log)
  outcome <- run_build(got[1, 2], work, staging, build_env)
  if (outcome == "stopped") return(say("The build was stopped, and the quellix in ", lib, " is as it was."))
  if (outcome == "failed") {
    # The lines that name an error, and the log's last lines.
    lines <- readLines(log, warn = FALSE)
    why <- sort(unique(c(grep("error", lines, ignore.case = TRUE), utils::tail(seq_along(lines), 8))))
    say("The build failed, and the quellix in ", lib, " is as it was. From its log:")
    writeLines(utils::tail(lines[why], 40))
    if (!compiler_advice(lines, nvcc, release) && !loader_advice(lines[why], nvcc, release)) {
      again("Mend what these lines name, then")
    }
    return(invisible())
  }

  # The new build takes the place of the quellix in the library only once a new R session, as R started from
  # a menu starts, without this session's LD_LIBRARY_PATH, loads it from its staging folder.
  staged <- new_session(staging, plain = TRUE)
  if (!staged$ok) {
    return(say_session_failed(staged, paste0(" as it loaded the new build, and the quellix in ", lib,
                                             " is as it was.")))
  }
  if (!staged$loads) {
    if (new_session(staging)$loads) {
      say("The new build loads only in an R started with this session's LD_LIBRARY_PATH: an R started ",
          "without it, from a menu say, could not load it. So the quellix in ", lib, " is as it was. Without ",
          "it, R says:")
    } else {
      say("A new R session cannot load the new build, so the quellix in ", lib, " is as it was. R says:")
    }
    command(staged$cuda)
    if (!loader_advice(staged$cuda, nvcc, release)) again("Mend what it names, then")
    return(invisible())
  }
  if (!put_in_place(staging, lib)) {
    say("The new build could not take the place of the quellix in ", lib, ", which is as it was.")
    return(again("Check that you can write to that library, then"))
  }
  if (!isNamespaceLoaded("quellix") && !is.element(normalizePath(lib), .libPaths())) {
    .libPaths(c(lib, .libPaths()))
    say("This R session now searches ", lib, " too: the new build is at hand here.")
  }

  # The build, as a new R session loads it.
  after <- new_session()
  if (!after$ok) return(say_session_failed(after, paste0(" after the build into ", lib, ".")))
  if (is.null(after$library) || normalizePath(after$library) != normalizePath(lib)) {
    say("quellix is built, into ", lib, ", but a new R session loads ",
        if (is.null(after$library)) "none" else paste0("another quellix first, from ", after$library), ".")
    return(again("Mend that, then"))
  }
  if (!after$loads) {
    say("quellix is built, into ", lib, ", but a new R session cannot load it:")
    command(after$cuda)
    if (!loader_advice(after$cuda, nvcc, release)) again("Mend what it names, then")
    return(invisible())
  }
  if (after$cuda == "TRUE") return(gpu_verdict(after, toolkit, release, restart))
  lines <- readLines(log, warn = FALSE)
  found <- grep("cuda|nvcc", lines, ignore.case = TRUE, value = TRUE)
  say("quellix is built, into ", lib, ", but has no CUDA. What its log says of the CUDA toolkit:")
  writeLines(if (length(found)) utils::tail(found, 20) else "  (nothing)")
  say("The build had ", nvcc, " but did not use it. Where these lines name a part of the toolkit that is ",
      "missing, install the whole toolkit, from the shell:")
  command(whole_toolkit_command(nvcc, release))
  again("Then")
}

build_with_cuda()
