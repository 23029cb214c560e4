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

  To get working GPU functions, install NVIDIA's 'CUDA' toolkit and
  rebuild \pkg{quellix} from source with the R code of step 6 below. On
  'macOS' there are none: NVIDIA's 'CUDA' has not supported 'macOS' since
  'CUDA' 10.2; use the CPU, as above.

  The error speaks of 'Windows', but on 'Linux' it means the same, and
  the steps below are for 'Linux' too. Where you end up: on 'Windows', the
  GPU functions run only in R inside 'WSL2' (the Windows Subsystem for
  Linux); 'RStudio Desktop' and any R started in 'Windows' never get them.
  R in 'WSL' is R typed in the 'Ubuntu' shell, or an editor that runs R in
  'WSL': install 'Visual Studio Code' in 'Windows', add its extension
  named 'WSL', type \code{code .} in the 'Ubuntu' shell and add the R
  extension in the window that opens; or 'RStudio Server' in 'WSL'. The
  packages used with \pkg{quellix} are installed again in the R of 'WSL';
  files on the 'Windows' drives are under \file{/mnt/c}, \file{/mnt/d},
  and so on. \code{wsl --install} brings 'Ubuntu' 24.04, whose R is 4.3:
  take the terminal's way of step 6 there. Take every step below. On
  'Linux' itself, your steps are 3, 4, the toolkit of step 5 and 6.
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
    \item Choose the 'CUDA' toolkit's release, 11.7 or later, by the
      compute capability of step 3: for 7.5 or higher, any; below 7.5
      (NVIDIA's Maxwell, Pascal and Volta GPUs, among them the GeForce GTX
      900 and 10 series), 12.x, 12.9 at most: 'CUDA' 13 builds for none of
      these GPUs (NVIDIA's \emph{CUDA Toolkit Release Notes}). In 'WSL',
      only NVIDIA's 'WSL-Ubuntu' packages, which bring no driver: on
      \url{https://developer.nvidia.com/cuda-downloads} choose Linux,
      x86_64, WSL-Ubuntu, 2.0, deb (network), run the commands shown but
      the last, then \code{sudo apt-get -y install cuda-toolkit} (7.5 or
      higher) or \code{sudo apt-get -y install cuda-toolkit-12-9} (below
      7.5). On 'Linux' itself, your distribution's own where its release
      serves ('Debian' 12: 11.8; 'Debian' 13: 12.4; 'Ubuntu' 24.04: 12.0;
      'Ubuntu' 22.04's 11.5 is too old),
      \code{sudo apt install nvidia-cuda-toolkit}, whose \command{nvcc} is
      in \file{/usr/bin}; or NVIDIA's packages for your distribution from
      the same page. Where NVIDIA's repository is not set up, 12.9 comes
      from NVIDIA's runfile on
      \url{https://developer.nvidia.com/cuda-toolkit-archive}, toolkit
      only: \code{sudo sh cuda_12.9.*_linux.run --silent --toolkit}.
      NVIDIA's toolkits install into \file{/usr/local/cuda-X.Y}: put the
      one you use first on the \env{PATH} with
      \code{echo 'export PATH=/usr/local/cuda/bin:$PATH' >> ~/.bashrc}
      (with 'CUDA' 13 beside 12.9 for a GPU below 7.5,
      \file{/usr/local/cuda-12.9/bin}), then \code{source ~/.bashrc} and
      \code{nvcc --version}.
    \item Start R as yourself (\command{R}, not \command{sudo R}, which
      has a \env{PATH} of its own and installs into the system's library),
      where you will use \pkg{quellix} (the 'Ubuntu' shell, 'RStudio',
      'Jupyter'; in a project of 'renv', in the project's folder), and
      paste these lines into it, all at once. In a terminal whose R is
      older than 4.5, R cuts a paste longer than 4,096 bytes (you see a
      garbled line, then R's \code{+} prompt waiting for more: press
      Ctrl-C): quit R, and in the shell, in the same folder, type
      \code{R --no-echo --no-save <<'EOF'} and Enter, paste the lines,
      press Enter, then type \code{EOF} and Enter.
      \preformatted{local({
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
  project <- if (isNamespaceLoaded("renv")) renv::project()
  again <- paste0("then paste this step again", if (length(project)) paste0(
    " in R started in ", project, " (the renv project whose library R uses)"))
  # A session keeps the quellix that it loaded, whatever is installed after it.
  loaded <- isNamespaceLoaded("quellix")
  restart <- if (loaded && !isTRUE(tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = function(e) FALSE))) {
    paste0(" This R session still runs the quellix that it loaded, without CUDA: restart R before you use ",
           "the GPU functions (in RStudio, Session > Restart R; in Jupyter, restart the kernel; in a ",
           "console, quit R and start it again).")
  }
  if (.Platform$OS.type == "windows") {
    return(say("This is R for Windows, where quellix has no CUDA: nothing was built. No R started in Windows, ",
               "RStudio Desktop among them, gets the GPU functions. Take the steps for Windows (WSL2, steps 1 ",
               "to 5), and paste this step in R inside WSL: in the Ubuntu shell, or in an editor that runs R ",
               "in WSL."))
  }
  if (Sys.info()[["sysname"]] == "Darwin") {
    return(say("This is macOS, where CUDA does not run: nothing was built. Keep working with the CPU."))
  }
  if (Sys.info()[["effective_user"]] == "root" && nzchar(Sys.getenv("SUDO_USER"))) {
    return(say("R runs as root under sudo ('sudo R'): nothing was built. Quit R, start it as yourself ",
               "('R', not 'sudo R') in the same folder, and paste this step again."))
  }

  # What a new R session here loads, as R starts here (startup files, renv), and whether its GPU call
  # gives the product that R gives.
  probe <- paste(
    "path <- find.package('quellix', quiet = TRUE); cuda <- NA; gpu <- NA;",
    "if (length(path)) cuda <- tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = conditionMessage);",
    "a <- matrix(as.numeric(1:6), 2); b <- matrix(as.numeric(1:12), 3);",
    "if (isTRUE(cuda)) gpu <- tryCatch(isTRUE(all.equal(.Call(quellix:::C_gpuMatMult, a, b), a \%*\% b)),",
    "error = conditionMessage);",
    "writeLines(gsub('\\\\n', ' ', c('<quellix>', dirname(c(path, '.'))[1], cuda, gpu, .libPaths())))")
  new_session <- function() {
    seen <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(probe)),
                                     stdout = TRUE, stderr = TRUE, timeout = 120))
    at <- match("<quellix>", seen)
    list(lines = seen, ok = !is.na(at), late = identical(attr(seen, "status"), 124L),
         library = if (!identical(seen[at + 1], ".")) seen[at + 1], cuda = seen[at + 2], gpu = seen[at + 3],
         paths = if (!is.na(at)) seen[-seq_len(at + 3)])
  }
  failed <- function(session, then) {
    say("A new R session started here ", if (session$late) "did not answer within 120 seconds" else "failed",
        then, " Its last lines:")
    writeLines(utils::tail(session$lines, 20))
    say(if (session$late) "Find what keeps it waiting (" else "Mend what they name (", "a startup file: ",
        "~/.Rprofile, or .Rprofile in this folder), ", again, ".")
  }
  # Where a new R session loads a quellix built with CUDA: what its GPU call gave.
  gpu_verdict <- function(session, built) {
    if (identical(session$gpu, "TRUE")) {
      return(say("CUDA is on", if (!built) " already", ": a new R session here loads quellix from ",
                 session$library, ", built with CUDA", if (built) paste0(" ", release),
                 ", and its GPU call gave the right product. ",
                 if (built) "You are done." else "Nothing was built.", restart))
    }
    say("A new R session here loads quellix from ", session$library, ", built with CUDA, but its GPU call ",
        if (identical(session$gpu, "FALSE")) "gave another product than R's \%*\%." else "stops:")
    if (!identical(session$gpu, "FALSE")) command(session$gpu)
    say("The build has CUDA", if (!built) ", and nothing was built", ". Where the call says that no ",
        "CUDA-capable device is detected, R reaches no GPU: the NVIDIA driver is not loaded (nvidia-smi ",
        "in a shell says so), in WSL the Windows driver is missing (step 1), or R runs in a container ",
        "started without the GPU. Where it names the driver's version, update the driver. Mend that, then ",
        "paste this step again: it builds nothing more.", restart)
  }
  before <- new_session()
  if (!before$ok) return(failed(before, " before it looked for quellix, and nothing was built."))
  if (identical(before$cuda, "TRUE")) return(gpu_verdict(before, built = FALSE))
  say(if (is.null(before$library)) "A new R session here finds no quellix." else
    paste0("A new R session here loads quellix from ", before$library, ", which has no CUDA."))

  # The CUDA toolkit: each nvcc on R's PATH, in order, then where NVIDIA's packages put one (which R
  # started from a menu may not have on its PATH), newest first. The first that fits is taken.
  path <- strsplit(Sys.getenv("PATH"), ":", fixed = TRUE)[[1]]
  versions <- Sys.glob("/usr/local/cuda-*/bin/nvcc")
  versions <- versions[grepl("/cuda-[0-9]+[.][0-9]+/bin/nvcc$", versions)]
  versions <- versions[order(numeric_version(substring(basename(dirname(dirname(versions))), 6)),
                             decreasing = TRUE)]
  candidates <- c(file.path(path[nzchar(path)], "nvcc"), "/usr/local/cuda/bin/nvcc", versions)
  candidates <- candidates[file.access(candidates, 1) == 0 & !dir.exists(candidates)]
  candidates <- candidates[!duplicated(normalizePath(candidates))]
  if (!length(candidates)) {
    say("This R finds no nvcc where this step looks: on its PATH, in /usr/local/cuda/bin and in ",
        "/usr/local/cuda-*/bin. Nothing was built. Install the CUDA toolkit as step 5 says; where one is ",
        "installed elsewhere (in /opt, in a conda environment), put its bin folder first on the PATH of R ",
        "and paste this step again, as in:")
    return(command("PATH=/opt/cuda/bin:\\"$PATH\\" R"))
  }
  # CUDA 13 builds for no GPU below compute capability 7.5; nvidia-smi is asked only for CUDA 13.
  gpus <- NULL
  old_gpus <- function() {
    if (is.null(gpus)) {
      smi <- c(unname(Sys.which("nvidia-smi")), "/usr/lib/wsl/lib/nvidia-smi")
      smi <- smi[nzchar(smi) & file.access(smi, 1) == 0][1]
      gpus <<- if (is.na(smi)) character() else suppressWarnings(tryCatch(
        system2(smi, c("--query-gpu=name,compute_cap", "--format=csv,noheader"), stdout = TRUE,
                stderr = FALSE, timeout = 10), error = function(e) character()))
      if (identical(attr(gpus, "status"), 124L)) {
        say(smi, " did not answer within 10 seconds: the NVIDIA driver may be stuck, and running ",
            "nvidia-smi in a shell shows it. The GPU's generation is taken as unknown.")
      }
    }
    capability <- suppressWarnings(as.numeric(sub(".*,[[:space:]]*", "", gpus)))
    gpus[!is.na(capability) & capability < 7.5]
  }
  nvcc <- NA
  unfit <- character()
  for (candidate in candidates) {
    output <- suppressWarnings(tryCatch(system2(candidate, "--version", stdout = TRUE, stderr = TRUE,
                                                timeout = 10), error = function(e) character()))
    release <- sub("release ", "", regmatches(output, regexpr("release [0-9]+[.][0-9]+", output)))[1]
    old <- if (!is.na(release) && numeric_version(release) >= "13") old_gpus()
    why <- if (identical(attr(output, "status"), 124L)) {
      "it did not answer within 10 seconds"
    } else if (is.na(release)) {
      paste0("it prints no release ('", candidate, " --version' in a shell says why)")
    } else if (numeric_version(release) < "11.7") {
      paste0("release ", release, ", older than the 11.7 that quellix needs")
    } else if (length(old)) {
      paste0("release ", release, ", which builds nothing for the GPU of compute capability below 7.5 ",
             "that nvidia-smi reports (", paste(old, collapse = "; "), ")")
    }
    if (is.null(why)) {
      nvcc <- candidate
      break
    }
    unfit <- c(unfit, paste0(candidate, ": ", why))
  }
  if (is.na(nvcc)) {
    say("This R finds no CUDA toolkit that fits, and nothing was built: ", paste(unfit, collapse = "; "), ".")
    if (length(old)) {
      say("For that GPU, install CUDA 12.9 beside the others (this step finds it in /usr/local/cuda-12.9): ",
          "from NVIDIA's repository, with the command below, or else with NVIDIA's runfile of 12.9, as step ",
          "5 says; ", again, ".")
      return(command("sudo apt-get install -y cuda-toolkit-12-9"))
    }
    return(say("Install the toolkit that step 5 names for your GPU, ", again, "."))
  }
  # How the toolkit was installed: the distribution's nvidia-cuda-toolkit (nvcc in /usr/bin, the rest
  # in /usr), NVIDIA's runfile (which leaves its uninstaller), or NVIDIA's cuda-toolkit-X-Y package.
  toolkit <- dirname(dirname(nvcc))
  if (toolkit == "/usr") {
    whole <- "sudo apt install nvidia-cuda-toolkit"
  } else if (file.exists(file.path(dirname(nvcc), "cuda-uninstaller"))) {
    whole <- paste0("sudo sh cuda_", release, ".*_linux.run --silent --toolkit   # NVIDIA's runfile of ", release)
  } else {
    whole <- paste0("sudo apt install cuda-toolkit-", sub(".", "-", release, fixed = TRUE))
  }
  # The build's own PATH and CUDA_HOME name the toolkit chosen; this session's stay as they are.
  build_env <- c(PATH = paste(dirname(nvcc), Sys.getenv("PATH"), sep = ":"), CUDA_HOME = toolkit)

  # R's build tools: its C++ compiler and make (MAKE may carry flags, as in 'make -j4').
  cxx <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE,
                                  stderr = FALSE, timeout = 60))
  needed <- sub(" .*", "", c(c(cxx, "")[1], Sys.getenv("MAKE", "make")))
  missing <- needed[!nzchar(Sys.which(needed))]
  if (length(missing)) {
    return(say("This R's build tools are missing (", paste(missing, collapse = ", "), "): nothing was ",
               "built. Install them (on Debian and Ubuntu, r-base-dev and build-essential: step 4), ", again, "."))
  }
  # A build runs its configure script in R's temporary folder, where some servers let no program run.
  script <- tempfile("quellix-")
  writeLines(c("#!/bin/sh", "echo runs"), script)
  Sys.chmod(script, "0700")
  runs <- suppressWarnings(tryCatch(system2(script, stdout = TRUE, stderr = FALSE, timeout = 10),
                                    error = function(e) character()))
  unlink(script)
  if (!identical(as.vector(runs), "runs")) {
    say("R's temporary folder, ", tempdir(), ", lets no program run (a mount with noexec), and the build ",
        "runs its configure script there: nothing was built. Make a folder of your own for it, and start R ",
        "with TMPDIR naming it, from the shell:")
    command("mkdir -p ~/tmp", "TMPDIR=~/tmp R")
    say("For R started from a menu, add this line to ~/.Renviron, and start R again:")
    command("TMPDIR=${HOME}/tmp")
    return(say("Then paste this step again."))
  }

  # CRAN itself, for quellix's source: a binary from another repository was built without CUDA.
  cran <- getOption("quellix.cran", utils::getCRANmirrors(local.only = TRUE)$URL[1])
  say("Asking CRAN, at ", cran, ", for quellix's source; this can take minutes.")
  index <- function(filters) {
    suppressWarnings(tryCatch(utils::available.packages(repos = cran, type = "source", filters = filters),
                              error = function(e) NULL))
  }
  every <- index(list())
  mirror <- function(found) {
    say("CRAN, at ", cran, ", ", found, ": nothing was built. If this computer reaches CRAN only through a ",
        "mirror (your organisation's, or one behind your proxy), name one that serves CRAN's source ",
        "packages, as below, ", again, ".")
    command("options(quellix.cran = \\"https://cran.example.org\\")")
  }
  if (!NROW(every)) return(mirror("is out of reach from this R: it gave no list of packages"))
  if (!is.element("quellix", rownames(every))) return(mirror("serves no quellix"))
  if (!is.element("quellix", rownames(index(NULL)))) {
    return(say("CRAN's quellix ", every["quellix", "Version"], " needs ", every["quellix", "Depends"],
               ", and this is R ", getRversion(), ": nothing was built. Install a newer R (step 4), ",
               again, "."))
  }

  # The library: the first of this R's that you can write, as install.packages() takes it, else your
  # personal library, made where it is missing, whatever the front end.
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  lib <- if (length(writable)) writable[1] else path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":")[[1]][1])
  made <- !is.na(lib) && !dir.exists(lib) && dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  if (is.na(lib) || file.access(lib, 2) != 0) {
    say("You can write to none of this R's libraries (", paste(.libPaths(), collapse = ", "), "), and your ",
        "personal library (R_LIBS_USER) ", if (is.na(lib)) "is not set" else paste0("cannot be made at ", lib),
        ": nothing was built. Quit R, and start it with R_LIBS_USER naming a folder that you can write and ",
        "that is kept (in a container, on a mounted volume), from the shell, as in:")
    command("mkdir -p ~/R/library", "R_LIBS_USER=~/R/library R")
    return(say("For R started from a menu, the line R_LIBS_USER=${HOME}/R/library in ~/.Renviron; ", again, "."))
  }
  # A build there must be what a new R session loads: not hidden behind a quellix in a library that R
  # searches first.
  seen <- new_session()
  if (!seen$ok) {
    if (made) unlink(lib, recursive = TRUE)
    return(failed(seen, ", and nothing was built."))
  }
  at <- match(normalizePath(lib), normalizePath(seen$paths))
  other <- if (length(seen$library)) match(normalizePath(seen$library), normalizePath(seen$paths))
  if (is.na(at) || isTRUE(other < at)) {
    if (made) unlink(lib, recursive = TRUE)
    say("A build into ", lib, " would stay unseen: a new R session here ", if (is.na(at)) {
      "does not search that library"
    } else {
      paste0("loads the quellix in ", seen$library, ", which it searches first", if (file.access(seen$library, 2) != 0)
        " and which you cannot write", ". Whoever installed that one (with sudo, an administrator, a module, an ",
        "image) can remove it")
    }, ". Nothing was built. Or start R with ", lib, " first, from the shell:")
    command(paste0("R_LIBS=", shQuote(lib), ":\\"$R_LIBS\\" R"))
    say("For R started from a menu, add this line to ~/.Renviron, and start R again:")
    command(paste0("R_LIBS=\\"", lib, ":${R_LIBS}\\""))
    return(say("Then paste this step again."))
  }

  # The source, then the build in a process of its own, its log kept in quellix's cache folder (the
  # ten newest), into a folder in the library that takes quellix's place only once the build is done.
  cache <- tools::R_user_dir("quellix", "cache")
  dir.create(cache, recursive = TRUE, showWarnings = FALSE)
  unlink(utils::head(rev(sort(Sys.glob(file.path(cache, "build-*")))), -9), recursive = TRUE)
  work <- file.path(cache, format(Sys.time(), "build-\%Y\%m\%d-\%H\%M\%S"))
  unlink(work, recursive = TRUE)
  if (!dir.create(work, showWarnings = FALSE)) dir.create(work <- tempfile("build-"))
  log <- file.path(work, "build.log")
  reason <- character()
  got <- withCallingHandlers(tryCatch(
    utils::download.packages("quellix", work, repos = cran, type = "source", quiet = TRUE),
    error = function(e) reason <<- c(reason, conditionMessage(e))),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (!is.matrix(got) || !NROW(got)) {
    say("The download of quellix's source from ", cran, " failed, and nothing was changed. R says:")
    command(reason)
    return(say("Mend what it names, ", again, "."))
  }
  staging <- tempfile("00quellix-", tmpdir = lib)
  dir.create(staging)
  say("Building quellix with ", nvcc, " (CUDA ", release, ") into ", lib, if (made) " (your personal library, made now)",
      if (length(project)) " (the renv project's library)", ". For the build only, ",
      dirname(nvcc), " is first on the PATH and CUDA_HOME is ", toolkit, ". This takes minutes. Its log:")
  command(log)
  build <- sprintf("cd \%s && echo $$ > pid; \%s CMD INSTALL --library=\%s \%s > build.log 2>&1; echo $? > status",
                   shQuote(work), shQuote(file.path(R.home("bin"), "R")), shQuote(staging), shQuote(got[1, 2]))
  system2("setsid", c("sh", "-c", shQuote(build)), env = paste0(names(build_env), "=", shQuote(build_env)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  started <- Sys.time()
  report <- 30
  stopped <- tryCatch({
    # Where the build is, from its log, every 30 seconds.
    while (!file.exists(file.path(work, "status"))) {
      Sys.sleep(1)
      seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
      if (seconds >= report) {
        stage <- grep("^(\\\\*|checking|configure|nvcc|g\\\\+\\\\+|gcc|installing)", readLines(log, warn = FALSE),
                      value = TRUE)
        say("Still building, ", report \%/\% 60, " min ", report \%\% 60, " s so far: ",
            substr(utils::tail(c("starting", stage), 1), 1, 60))
        report <- report + 30
      }
    }
    FALSE
  }, interrupt = function(i) {
    system(paste0("kill -TERM -", readLines(file.path(work, "pid"), warn = FALSE)), ignore.stderr = TRUE)
    TRUE
  })
  lines <- readLines(log, warn = FALSE)
  built <- !stopped && identical(readLines(file.path(work, "status"), warn = FALSE), "0")
  if (built) {
    # The new build takes quellix's place; the old one goes with the staging folder.
    target <- file.path(lib, "quellix")
    present <- dir.exists(target) || isTRUE(Sys.readlink(target) != "") # a link, as renv makes
    moved <- !present || file.rename(target, file.path(staging, "old"))
    built <- moved && file.rename(file.path(staging, "quellix"), target)
    if (moved && !built) file.rename(file.path(staging, "old"), target)
  }
  unlink(staging, recursive = TRUE)
  if (stopped) return(say("The build was stopped, and the quellix in ", lib, " is as it was."))

  # A CUDA library that the system's loader does not find, and how every new R finds it.
  loader <- function(text) {
    missing <- regmatches(text, regexpr("lib(cu|nv)[[:alnum:]_]*[.]so[.0-9]*", text))[1]
    if (is.na(missing)) return(FALSE)
    folder <- dirname(c(Sys.glob(file.path(toolkit, c("lib64", "targets/*/lib"), missing)),
                        file.path(toolkit, "lib64", missing)))[1]
    say("The system's loader does not find ", missing, ", of the CUDA toolkit, in ", folder, ". Make it ",
        "look there for every R, as root, once:")
    command(paste0("echo ", shQuote(folder), " | sudo tee /etc/ld.so.conf.d/cuda-quellix.conf && sudo ldconfig"))
    say("Or, without root, start R with LD_LIBRARY_PATH naming it, from the shell (the loader reads it as ",
        "R starts, before R reads ~/.Renviron, where it has no effect):")
    command(paste0("LD_LIBRARY_PATH=", shQuote(folder), ":\\"$LD_LIBRARY_PATH\\" R"))
    say("Then paste this step again.")
    TRUE
  }
  if (!built) {
    # The lines that name an error, and the log's last lines.
    why <- sort(unique(c(grep("error", lines, ignore.case = TRUE), utils::tail(seq_along(lines), 8))))
    say("The build failed, and the quellix in ", lib, " is as it was. From its log:")
    writeLines(utils::tail(lines[why], 40))
    if (!loader(lines[why])) say("Mend what these lines name, ", again, ".")
    return(invisible())
  }
  if (!loaded && !is.element(normalizePath(lib), .libPaths())) {
    .libPaths(c(lib, .libPaths()))
    say("This R session now searches ", lib, " too: the new build is at hand here.")
  }

  after <- new_session()
  if (!after$ok) return(failed(after, paste0(" after the build into ", lib, ".")))
  if (is.null(after$library) || normalizePath(after$library) != normalizePath(lib)) {
    return(say("quellix is built, into ", lib, ", but a new R session loads ",
               if (is.null(after$library)) "none" else paste0("another quellix first, from ", after$library),
               ". ", again, "."))
  }
  if (!is.element(after$cuda, c("TRUE", "FALSE"))) {
    say("quellix is built, into ", lib, ", but a new R session cannot load it:")
    command(after$cuda)
    if (!loader(after$cuda)) say("Mend what it names, ", again, ".")
    return(invisible())
  }
  if (after$cuda == "TRUE") return(gpu_verdict(after, built = TRUE))
  found <- grep("cuda|nvcc", lines, ignore.case = TRUE, value = TRUE)
  say("quellix is built, into ", lib, ", but has no CUDA. What its log says of the CUDA toolkit:")
  writeLines(if (length(found)) utils::tail(found, 20) else "  (nothing)")
  say("The build had ", nvcc, " but did not use it. Where these lines name a part of the toolkit that is ",
      "missing, install the whole toolkit, ", again, ":")
  command(whole)
})}
      They start a new R session here, as R starts here, and where the
      \pkg{quellix} it loads has 'CUDA', call its \code{gpuMatMult} and
      compare the product with R's: a right product is 'CUDA' on, and
      nothing is built. They look for a toolkit that fits (each
      \command{nvcc} on R's \env{PATH}, then \file{/usr/local/cuda/bin},
      then each \file{/usr/local/cuda-X.Y/bin}, newest first), R's build
      tools, a temporary folder where a build can run, CRAN, a library
      that you can write, and that a new R would load a build there;
      where one is missing, they build nothing and say what they found.
      Otherwise they download \pkg{quellix}'s source from CRAN (a binary
      of \pkg{quellix} was built without 'CUDA'; binaries stay fine for
      other packages) and build it in a process of its own, whose
      \env{PATH} and \env{CUDA_HOME} name the toolkit, saying every 30
      seconds where it is; Ctrl-C stops it. The log is kept in
      \code{tools::R_user_dir("quellix", "cache")}, with the nine before
      it. The new build takes the place of \pkg{quellix} in the library
      only once it is done, and this session's libraries gain that
      library where no \pkg{quellix} is loaded here. A new R session then
      loads it and calls its GPU function: 'CUDA' is on; or the build
      does not load, with the loader's line and how to make the system
      find a 'CUDA' library; or it has no 'CUDA', with its log's lines and
      the command for the whole toolkit; or its GPU call stops, with the
      error and what it means. Where this session had \pkg{quellix}
      loaded, they say to restart R. Where CRAN is reachable only through
      a mirror of your organisation, name it first, as in
      \code{options(quellix.cran = "https://cran.example.org")}. Paste
      them again to check later, in another editor, or in another project
      of 'renv': where 'CUDA' is on already, they build nothing. In each
      other project of 'renv' that uses \pkg{quellix}, paste them in R
      started in its folder, and again after \code{renv::restore()} or
      \code{renv::install()} there, which take renv's cached build.
  }

  The package README gives each step in full. Microsoft's guide to
  installing 'WSL' (\url{https://learn.microsoft.com/windows/wsl/install})
  and NVIDIA's 'CUDA on WSL User Guide'
  (\url{https://docs.nvidia.com/cuda/wsl-user-guide/}) hold the details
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
