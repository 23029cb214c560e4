\docType{package}
\name{quellix-package}
\alias{quellix-package}
\alias{quellix}
\title{Native Library of 'quellix' Built without 'CUDA'}
\description{
  This is the native library of \pkg{quellix} as it is built where no
  'CUDA' toolkit is available, as on 'Windows'. It registers the package's 27
  \code{.Call} routines with R, but holds no GPU code: each of the 24 GPU
  compute routines stops at once with one error message, and a
  build-information routine reports that the library has no 'CUDA' support.
}
\details{
  The package's R code reaches the routines through native symbol objects
  named \code{C_<routine>}, for example \code{quellix:::C_gpuMatMult}; R finds
  them only through the registered table.

  \describe{
    \item{Compute routines}{\code{gpuMatMult}, \code{gpuPmcc},
      \code{gpuCorProduct}, \code{gpuCorPairs}, \code{gpuAssoc},
      \code{gpuKmeans}, \code{gpuCorPerm}, \code{gpuRowTtest}, \code{gpuRank},
      \code{gpuSetDevice}, \code{gpuGetDevice}, \code{gpuTtest},
      \code{gpuKendall}, \code{gpuSpearman}, \code{gpuGranger},
      \code{gpuGrangerXY}, \code{gpuDist}, \code{gpuHclust},
      \code{gpuDistClust}, \code{gpuQrDecomp}, \code{gpuSolve}, \code{gpuSvd},
      \code{gpuMutualInfo} and \code{gpuLSFit}. Whatever their arguments, they
      signal an R error whose message says that \pkg{quellix} was installed
      without 'CUDA', and that on 'Windows' it can be run under 'WSL2' with
      the 'CUDA' toolkit (11.7 or later).}
    \item{\code{quellixBuildInfo}}{Takes no arguments and returns a list with
      \code{cuda}, which is \code{FALSE}, and \code{message}, the text of the
      compute routines' error.}
    \item{\code{quellixSetKernelDir}, \code{quellixUnloadKernels}}{There are
      no GPU kernels in this build: both return \code{NULL} and do nothing.}
  }
}
\section{You got the error \dQuote{quellix was installed without CUDA}}{
  This installation of \pkg{quellix} was built without 'CUDA', so none of
  its GPU functions can run here; nothing is wrong with R, the data or the
  call. The build information confirms it:
  \preformatted{info <- .Call(quellix:::C_quellixBuildInfo)
info$cuda      # FALSE: this installation has no CUDA support}

  To keep working now, let the build information choose between the GPU
  and the CPU, as the examples below and \code{demo("quellix")} do:
  \preformatted{a <- matrix(rnorm(6), 2, 3)
b <- matrix(rnorm(12), 3, 4)
info <- .Call(quellix:::C_quellixBuildInfo)
product <- if (info$cuda) {
  .Call(quellix:::C_gpuMatMult, a, b)   # the GPU call
} else {
  a \%*\% b                               # the same product, on the CPU
}}
  Do not catch every error of the GPU call and compute on the CPU instead:
  where \pkg{quellix} has 'CUDA', a real error (arguments that do not
  conform, a device out of memory) would then silently become a CPU result.

  To get working GPU functions on 'Windows', where \pkg{quellix} has no
  'CUDA' support, run R under 'WSL2' (the Windows Subsystem for Linux). A
  GPU of compute capability below 7.5 (NVIDIA's Maxwell, Pascal and Volta
  GPUs, among them the GeForce GTX 900 and 10 series) needs the 'CUDA'
  toolkit 12.9: 'CUDA' 13 builds for none of them. On 'macOS' there are no
  GPU functions: NVIDIA's 'CUDA' has not supported 'macOS' since 'CUDA'
  10.2; use the CPU, as above.
  \enumerate{
    \item Install the current NVIDIA driver for your GPU on 'Windows'
      itself (for a GPU of compute capability below 7.5, NVIDIA's 580
      branch is the last); never install an NVIDIA driver inside 'WSL'.
    \item In 'PowerShell', as administrator: \code{wsl --install}, which
      installs 'WSL2' with 'Ubuntu'; restart, then open 'Ubuntu'. Type the
      commands of the next steps in the 'Ubuntu' shell.
    \item \code{nvidia-smi} must list the GPU, and
      \code{nvidia-smi --query-gpu=name,compute_cap --format=csv} prints its
      compute capability.
    \item Install R with its development tools:
      \code{sudo apt update}, then
      \code{sudo apt install -y r-base r-base-dev build-essential}.
      \pkg{quellix} needs R 4.2 or later, and \code{R --version} prints the
      version; where 'Ubuntu' has an older R ('Ubuntu' 22.04 has R 4.1),
      CRAN's instructions for 'Ubuntu' install the current one.
    \item Install the 'CUDA' toolkit, 11.7 or later, from NVIDIA's
      'WSL-Ubuntu' package repository (it brings no driver): the toolkit
      that NVIDIA's download page names for a GPU of compute capability 7.5
      or higher, and \code{sudo apt-get -y install cuda-toolkit-12-9} from
      the same repository below 7.5 (NVIDIA's \emph{CUDA Toolkit Release Notes}:
      12.9 is the last toolkit that builds for these GPUs). Put
      \file{/usr/local/cuda/bin} on the \env{PATH}, and check it with
      \code{nvcc --version}.
    \item In R started as yourself (\command{R}, not \command{sudo R}),
      where you will use \pkg{quellix} (the 'Ubuntu' shell, 'RStudio',
      'Jupyter'; in a project of 'renv', in the project's folder), paste
      these lines, all at once:
      \preformatted{local({
  say <- function(...) writeLines(strwrap(paste0(...)))
  # In an renv project, R uses the project's library and no other.
  project <- if (isNamespaceLoaded("renv")) renv::project()
  again <- paste0("then run this step again", if (length(project)) paste0(
    " in R started in ", project, " (the renv project whose library R uses)"))
  if (.Platform$OS.type == "windows") {
    return(say("This is R for Windows, where quellix has no CUDA: nothing was built. Follow the steps for ",
               "Windows (WSL2, steps 1 to 5), and run this step in R in the Ubuntu shell."))
  }
  if (Sys.info()[["sysname"]] == "Darwin") {
    return(say("This is macOS, where CUDA does not run: nothing was built. Keep working with the CPU."))
  }
  if (Sys.info()[["effective_user"]] == "root" && nzchar(Sys.getenv("SUDO_USER"))) {
    return(say("R runs as root under sudo ('sudo R'): nothing was built. Quit R, start it as yourself ",
               "('R', not 'sudo R') in the same folder, and run this step again."))
  }

  # The CUDA toolkit: its compiler on R's PATH, or where NVIDIA's packages put it, which a
  # front end started from a menu (RStudio, Jupyter) leaves off the PATH.
  nvcc <- unname(Sys.which("nvcc"))
  cuda_bin <- "/usr/local/cuda/bin"
  if (!nzchar(nvcc) && file.access(file.path(cuda_bin, "nvcc"), 1) == 0) {
    nvcc <- file.path(cuda_bin, "nvcc")
    Sys.setenv(PATH = paste(cuda_bin, Sys.getenv("PATH"), sep = ":"))
    say("This R's PATH has no nvcc; ", cuda_bin, " has one, and is now first on the PATH of this R ",
        "session, for the build. Nothing else was changed.")
  }
  if (!nzchar(nvcc)) {
    return(say("This R finds no nvcc, neither on its PATH nor in ", cuda_bin, ": the CUDA toolkit is not ",
               "installed, and nothing was built. Install it: in WSL2, as step 5 says; on a Linux outside WSL, ",
               "NVIDIA's CUDA toolkit for your distribution (11.7 or later); ", again, "."))
  }
  output <- suppressWarnings(tryCatch(system2(nvcc, "--version", stdout = TRUE, stderr = TRUE),
                                      error = function(e) character()))
  release <- sub("release ", "", regmatches(output, regexpr("release [0-9]+[.][0-9]+", output)))[1]
  if (is.na(release)) {
    return(say("This R finds ", nvcc, ", but it prints no release: nothing was built. Run '", nvcc,
               " --version' in the shell to see why, mend it (step 5), ", again, "."))
  }
  if (numeric_version(release) < "11.7") {
    return(say("This R finds ", nvcc, ", release ", release, ", older than the 11.7 that quellix needs: ",
               "nothing was built. Install the toolkit of step 5, put ", cuda_bin, " first on the PATH, ",
               "start R from that shell, ", again, "."))
  }
  if (numeric_version(release) >= "13") {
    # CUDA 13 builds for no GPU below compute capability 7.5.
    smi <- c(unname(Sys.which("nvidia-smi")), "/usr/lib/wsl/lib/nvidia-smi")
    smi <- smi[nzchar(smi) & file.access(smi, 1) == 0][1]
    gpus <- if (!is.na(smi)) {
      suppressWarnings(tryCatch(system2(smi, c("--query-gpu=name,compute_cap", "--format=csv,noheader"),
                                        stdout = TRUE, stderr = FALSE), error = function(e) character()))
    }
    capability <- suppressWarnings(as.numeric(sub(".*,[[:space:]]*", "", gpus)))
    old <- gpus[!is.na(capability) & capability < 7.5]
    if (length(old)) {
      return(say("This R finds ", nvcc, ", release ", release, ", and nvidia-smi reports a GPU of compute ",
                 "capability below 7.5 (", paste(old, collapse = "; "), "), for which CUDA 13 and later ",
                 "build nothing: nothing was built. Install the toolkit 12.9 (step 5: cuda-toolkit-12-9), ",
                 "put ", cuda_bin, " first on the PATH, start R from that shell, ", again, "."))
    }
  }

  # CRAN itself, for quellix's source: a binary from another repository was built without CUDA.
  cran <- getOption("quellix.cran", utils::getCRANmirrors(local.only = TRUE)$URL[1])
  index <- function(filters) {
    suppressWarnings(tryCatch(utils::available.packages(repos = cran, type = "source", filters = filters),
                              error = function(e) NULL))
  }
  every <- index(list())
  mirror <- paste0("If this computer reaches CRAN only through a mirror (your organisation's, or one ",
                   "behind your proxy), name one that serves CRAN's source packages, as in ",
                   "options(quellix.cran = 'https://cran.example.org'), ", again, ".")
  if (!NROW(every)) {
    return(say("CRAN, at ", cran, ", is out of reach from this R: it gave no list of packages, and nothing ",
               "was built. ", mirror))
  }
  if (!is.element("quellix", rownames(every))) {
    return(say("CRAN, at ", cran, ", serves no quellix: nothing was built. ", mirror))
  }
  if (!is.element("quellix", rownames(index(NULL)))) {
    return(say("CRAN's quellix ", every["quellix", "Version"], " needs ", every["quellix", "Depends"],
               ", and this is R ", getRversion(), ": nothing was built. Install a newer R (step 4), ",
               again, "."))
  }

  # The library: the first of this R's that you can write, as install.packages() takes it,
  # else your personal library, made where it is missing, whatever the front end.
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  lib <- if (length(writable)) writable[1] else path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":")[[1]][1])
  made <- !is.na(lib) && !dir.exists(lib) && dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  if (is.na(lib) || file.access(lib, 2) != 0) {
    return(say("You can write to none of this R's libraries (", paste(.libPaths(), collapse = ", "),
               "), and your personal library (R_LIBS_USER) ", if (is.na(lib)) "is not set" else
                 paste0("cannot be made at ", lib), ": nothing was built. Quit R, and start it with ",
               "R_LIBS_USER naming a folder that you can write and that is kept (in a container, on a ",
               "mounted volume): in the shell, 'export R_LIBS_USER=' followed by the folder, and start 'R'; ",
               again, "."))
  }

  # The build, past renv's install.packages() and bspm's, which would not compile quellix here.
  logs <- tempfile("quellix-build-")
  log <- file.path(logs, "quellix.out")
  say("Building quellix from source, from ", cran, ", with ", nvcc, " (CUDA ", release, "), into ", lib,
      if (made) " (your personal library, made now)", if (length(project)) " (the renv project's library)",
      ". This takes a few minutes; its log, kept while this R session runs: ", log, ".")
  if (requireNamespace("bspm", quietly = TRUE)) {
    bspm::disable()
    say("bspm, which would hand the install to apt, is off for the rest of this R session.")
  }
  meta <- file.path(lib, "quellix", "Meta", "package.rds")
  started <- Sys.time()
  failure <- tryCatch(withCallingHandlers(
    utils::install.packages("quellix", lib = lib, repos = cran, type = "source", quiet = TRUE,
                            keep_outputs = logs),
    warning = function(w) invokeRestart("muffleWarning")), error = conditionMessage)
  lines <- if (file.exists(log)) readLines(log, warn = FALSE) else character()
  if (!isTRUE(file.mtime(meta) >= started)) {
    # The lines that name an error, and the log's last lines.
    why <- sort(unique(c(grep("error", lines, ignore.case = TRUE), tail(seq_along(lines), 8))))
    say("The build failed, and the quellix in ", lib, " is as it was. From its log (", log, "):")
    writeLines(c(if (is.character(failure)) failure, tail(lines[why], 40)))
    return(say("Mend what these lines name, ", again, "."))
  }

  # What a new R session loads, started as R starts here: with the startup files and renv.
  check <- c("path <- find.package('quellix', quiet = TRUE)",
             "cuda <- if (length(path)) tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = conditionMessage)",
             "writeLines(c('<quellix>', dirname(path), as.character(cuda)))")
  rscript <- file.path(R.home("bin"), "Rscript")
  seen <- suppressWarnings(system2(rscript, c("-e", shQuote(paste(check, collapse = "; "))),
                                   stdout = TRUE, stderr = TRUE))
  at <- match("<quellix>", seen)
  loaded <- seen[at + 1]
  cuda <- seen[at + 2]
  if (is.na(at) || is.na(loaded)) {
    say("quellix is built, into ", lib, ", but a new R session started here ",
        if (is.na(at)) "failed" else "finds no quellix", ":")
    return(writeLines(tail(seen, 20)))
  }
  if (normalizePath(loaded, mustWork = FALSE) != normalizePath(lib, mustWork = FALSE)) {
    return(say("quellix is built, into ", lib, ", but a new R session loads another quellix first, from ",
               loaded, ", which has ", if (identical(cuda, "TRUE")) "CUDA" else "no CUDA", ". ",
               if (file.access(loaded, 2) == 0) {
                 paste0("Remove that one: remove.packages('quellix', lib = '", loaded, "').")
               } else {
                 paste0("You cannot write there: whoever installed it (with sudo, an administrator, a module, ",
                        "an image) can remove it. Or start R with ", lib, " first: 'R_LIBS=", lib,
                        ":$R_LIBS R' in the shell.")
               }))
  }
  if (identical(cuda, "TRUE")) {
    return(say("CUDA is on: a new R session loads quellix from ", lib, ", built with CUDA ", release,
               ", and its GPU functions run here. You are done."))
  }
  toolkit <- grep("cuda|nvcc", lines, ignore.case = TRUE, value = TRUE)
  say("quellix is built, into ", lib, ", but has no CUDA", if (!identical(cuda, "FALSE")) paste0(" (", cuda, ")"),
      ". What its log (", log, ") says of the CUDA toolkit:")
  writeLines(if (length(toolkit)) tail(toolkit, 20) else "  (nothing)")
})}
      They build nothing, leave the installed \pkg{quellix} as it was, and
      say which step mends it, where they find R for 'Windows' or 'macOS',
      R run with 'sudo', no \command{nvcc} on R's \env{PATH} nor in
      \file{/usr/local/cuda/bin}, an \command{nvcc} older than 11.7,
      'CUDA' 13 beside a GPU of compute capability below 7.5, CRAN out of
      reach or without a \pkg{quellix} for this R, or no library that you
      can write. Where \command{nvcc} is only in \file{/usr/local/cuda/bin},
      they put that folder first on this session's \env{PATH}. They build
      from CRAN itself (binary repositories hand out a \pkg{quellix} built
      without 'CUDA'), with R's own \code{utils::install.packages()}, past
      renv's and 'bspm', into the first library that you can write, else
      your personal library, which they make; in a project of 'renv', the
      project's. They name the build's log, print the lines that say why a
      build failed, and check the result in a new R session: 'CUDA' is on;
      or the build has no 'CUDA', with what its log says of the toolkit; or
      a new R loads another \pkg{quellix} first. Where CRAN is reachable
      only through a mirror of your organisation, name it first, as in
      \code{options(quellix.cran = "https://cran.example.org")}. In
      each other project of 'renv' that uses \pkg{quellix}, run this step
      in R started in its folder, and again after \code{renv::restore()}
      or \code{renv::install()} there, which take renv's cached build.
    \item Later, or in another editor or project, these lines check the
      \pkg{quellix} that R loads, and say which case applies and what to
      do: 'CUDA' is on; or \pkg{quellix} is not installed; or R loads a
      \pkg{quellix} without 'CUDA', and from where (renv's cache, a library
      that you cannot write, the distribution, or the library that step 6
      builds into, with what this R finds of \command{nvcc}):
      \preformatted{local({
  # Step 6's library: the first of this R's that you can write, else your personal library.
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  lib <- if (length(writable)) writable[1] else path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":")[[1]][1])
  if (is.na(lib)) lib <- "your personal library, which R_LIBS_USER names"
  path <- find.package("quellix", quiet = TRUE)
  from_distribution <- any(startsWith(path, "/usr/lib/R/")) # the distribution's r-cran-*
  # In an renv project, R uses the project's library and no other.
  project <- if (isNamespaceLoaded("renv")) renv::project()
  here <- if (length(project)) paste0(" in R started in ", project, " (the renv project whose library R uses)") else ""
  # renv links or copies quellix into a project from its package cache: a build from there
  # carries the build stamp of one in the cache.
  built <- function(package) suppressWarnings(packageDescription("quellix", dirname(package), fields = "Built"))
  cached <- if (length(path) && length(project)) {
    Sys.glob(file.path(renv::paths$cache("quellix"), "*", "*", "quellix")) # version, then hash
  }
  from_renv <- length(cached) > 0 && isTRUE(any(vapply(cached, built, "") == built(path)))
  step_6 <- paste0("run step 6", here, ": it looks for the CUDA toolkit first, builds quellix, and says ",
                   "whether CUDA is on")
  verdict <- if (getRversion() < "4.2.0") {
    paste0("This is R ", getRversion(), ", and quellix needs R 4.2 or later. Install a newer R (step 4), ",
           "then ", step_6, ".")
  } else if (!length(path)) {
    paste0("quellix is not installed in any library of this R: ", step_6,
           ", or, if it did not build, why.")
  } else if (isNamespaceLoaded("quellix")) {
    paste0("quellix was loaded in this R session already. If this session used it, or ran step 6, ",
           "run this check first", if (nzchar(here)) here else " in a new R session", ". If every new ",
           "session loads quellix at once, a startup file does (~/.Rprofile, or .Rprofile in the folder ",
           "where R starts): start R with 'R --no-init-file', which reads neither, and run this check there.")
  } else if (.Call(quellix:::C_quellixBuildInfo)$cuda) {
    "CUDA is on: the GPU functions of quellix run here."
  } else if (from_renv) {
    paste0("R loads quellix from ", dirname(path), ", the library of the renv project in ", project,
           ": a build from renv's package cache, without CUDA, which renv put there (renv::install(), ",
           "renv::restore(), or install.packages(), which is renv's in a project) instead of compiling ",
           "quellix. Step 6 compiles it whatever renv's cache holds: ", step_6, ".")
  } else if (file.access(path, 2) != 0 && !from_distribution) {
    paste0("R loads quellix from ", dirname(path), ", which has no CUDA, and where you cannot write: it ",
           "was installed with sudo, or by an administrator, a module or an image. Run step 6", here,
           " in R started as yourself ('R', not 'sudo R'): it builds your own quellix into ", lib,
           ", and says whether CUDA is on and which quellix a new R loads.")
  } else if (normalizePath(dirname(path), mustWork = FALSE) != normalizePath(lib, mustWork = FALSE)) {
    paste0("R loads quellix from ", dirname(path), ", which has no CUDA, but step 6 installs into ", lib,
           ", which holds none", if (from_distribution) paste0(": the quellix that R loads came from your ",
           "distribution; remove it with 'sudo apt remove r-cran-quellix'"), ". Then ", step_6,
           " and which quellix a new R loads.")
  } else {
    # R stamps a build with the time in UTC: its age is the same in every time zone.
    stamp <- strsplit(built(path), "; ")[[1]][3]
    minutes <- as.numeric(difftime(Sys.time(), as.POSIXct(stamp, tz = "UTC", format = "\%Y-\%m-\%d \%H:\%M:\%S"),
                                   units = "mins"))
    age <- if (is.na(minutes)) {
      "with no build time that R can read"
    } else if (minutes < 0) {
      paste0(round(-minutes), " minutes from now by this computer's clock, which was wrong then or is now ",
             "(the clock of WSL2 is known to drift while the computer sleeps: in PowerShell, 'wsl --shutdown' ",
             "sets it right)")
    } else if (minutes > 120) paste0(round(minutes / 60), " hours ago") else paste0(round(minutes), " minutes ago")
    # nvcc where step 6 looks for it: on R's PATH, else in /usr/local/cuda/bin.
    nvcc <- unname(Sys.which("nvcc"))
    on_path <- nzchar(nvcc)
    if (!on_path && file.access("/usr/local/cuda/bin/nvcc", 1) == 0) nvcc <- "/usr/local/cuda/bin/nvcc"
    release <- if (nzchar(nvcc)) {
      output <- suppressWarnings(tryCatch(system2(nvcc, "--version", stdout = TRUE, stderr = TRUE),
                                          error = function(e) character()))
      sub("release ", "", regmatches(output, regexpr("release [0-9]+[.][0-9]+", output)))[1]
    }
    paste0("The quellix in ", lib, ", where step 6 installs, has no CUDA: it was built ", age, ". ",
           if (!nzchar(nvcc)) {
             "This R finds no nvcc, on its PATH or in /usr/local/cuda/bin: install the CUDA toolkit (step 5). "
           } else if (is.na(release)) {
             paste0("This R finds ", nvcc, ", but it prints no release: run '", nvcc, " --version' in the ",
                    "shell to see why, and mend it (step 5). ")
           } else if (numeric_version(release) < "11.7") {
             paste0("This R finds ", nvcc, ", release ", release, ", older than the 11.7 that quellix needs: ",
                    "install the toolkit of step 5. ")
           } else {
             paste0("This R finds ", nvcc, if (!on_path) ", which is not on its PATH (step 6 puts it there)",
                    ", release ", release, ", which qualifies. ")
           }, "Then ", step_6, ".")
  }
  writeLines(strwrap(verdict))
})}
  }
  From then on, \pkg{quellix} has 'CUDA' in the R of the 'Ubuntu' shell
  only: an R installed in 'Windows' loads the 'Windows' \pkg{quellix}.
  Start R in that shell, or use an editor that runs R inside 'WSL'; files
  on the 'Windows' drives are under \file{/mnt/c}, \file{/mnt/d}, and so
  on.

  The package README gives each step in full. Microsoft's guide to
  installing 'WSL' and NVIDIA's 'CUDA on WSL User Guide' hold the details
  that change between releases.
}
\examples{
info <- .Call(quellix:::C_quellixBuildInfo)
info$cuda

# Every GPU routine refuses; the refusal is an ordinary, catchable R error.
tryCatch(.Call(quellix:::C_gpuMatMult, diag(2), diag(2)),
         error = function(e) conditionMessage(e))

# Choose the CPU by the build information, not by catching errors.
a <- matrix(1:6, 2, 3)
b <- matrix(1:12, 3, 4)
product <- if (info$cuda) .Call(quellix:::C_gpuMatMult, a, b) else a \%*\% b
product

# The demonstration shows all of this.
demo("quellix", package = "quellix", ask = FALSE)
}
\keyword{package}
