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
    \item In R started as yourself from that shell (\command{R}, not
      \command{sudo R}), build \pkg{quellix} from source from CRAN itself,
      whatever repositories your R is set to:
      \preformatted{if (requireNamespace("bspm", quietly = TRUE)) bspm::disable()
cran <- utils::getCRANmirrors(local.only = TRUE)$URL[1]
utils::install.packages("quellix", repos = cran, type = "source")}
      Binary repositories (Posit Package Manager, 'r2u' and 'bspm', the
      distribution's \samp{r-cran-*} packages) hand out a \pkg{quellix}
      built where there was no 'CUDA' toolkit, which gives this same
      error. \code{cran} is CRAN's cloud mirror, the first in R's own list
      of mirrors; \code{type = "source"} makes R compile \pkg{quellix} here,
      with the toolkit. 'bspm' 0.4.0 and later leave a source install to R;
      older 'bspm' hands every install to 'apt', whatever its type, and
      \code{bspm::disable()} switches 'bspm' off for the rest of the session.
      If R offers a personal library, answer yes. Not \command{sudo R}: its
      \env{PATH} has no \file{/usr/local/cuda/bin}, so the build finds no
      'CUDA' toolkit, and R run as root installs into a library of the
      system's.
      In a project of 'renv', \code{install.packages()} is renv's, which
      puts a build of \pkg{quellix} from its package cache into the
      project instead of compiling it: a build without 'CUDA' if
      \pkg{quellix} was installed before the toolkit was there.
      \code{utils::install.packages()}, R's own, compiles it whatever the
      cache holds and leaves the cache as it is; the lockfile needs nothing
      afterwards (\code{renv::snapshot()} records \pkg{quellix} as
      before). It installs into the library of the project in whose folder
      R starts: start R in the folder of the project where you use
      \pkg{quellix}. In each other project, run this step in R started in
      its folder, and again after \code{renv::restore()} or
      \code{renv::install()} there, which take renv's cached build.
    \item In a new R session, right after step 6, check that 'CUDA' is on.
      These lines print which case applies and what to do: 'CUDA' is on; or
      step 6 installed nothing; or R loads a \pkg{quellix} that step 6 did
      not just build (step 6 failed, ran under 'sudo', or installed a
      binary, or 'renv' took a build from its cache); or step 6 built it from source into the library that R uses
      without finding the 'CUDA' toolkit, and the check says what this R
      finds of it.
      \preformatted{local({
  lib <- .libPaths()[1] # where install.packages() puts packages
  path <- find.package("quellix", quiet = TRUE)
  from_distribution <- any(startsWith(path, "/usr/lib/R/")) # the distribution's r-cran-*
  # In an renv project, renv links or copies quellix into the project from its package cache:
  # a build from there carries the build stamp of one in the cache.
  built <- function(package) suppressWarnings(packageDescription("quellix", dirname(package), fields = "Built"))
  cached <- if (length(path) && isNamespaceLoaded("renv")) {
    Sys.glob(file.path(renv::paths$cache("quellix"), "*", "*", "quellix")) # version, then hash
  }
  from_renv <- length(cached) > 0 && isTRUE(any(vapply(cached, built, "") == built(path)))
  why <- 'its last lines say why: a build that failed ends with "had non-zero exit status", after the reason'
  yes <- 'if R offers a personal library, answer yes (a no stops step 6 with "unable to install packages")'
  again <- "repeat step 6 and run this check right after it"
  verdict <- if (getRversion() < "4.2.0") {
    paste0("This is R ", getRversion(), ", and quellix needs R 4.2 or later: step 6 finds no quellix ",
           "for it and says \"not available for this version of R\". Install a newer R (step 4), then ",
           again, ".")
  } else if (!length(path) && file.access(lib, 2) != 0) {
    paste0("quellix is not installed: step 6 cannot write to ", lib, ", and you have no personal ",
           "library. Repeat step 6, and ", yes, ".")
  } else if (!length(path)) {
    paste0("quellix is not installed: step 6 failed; ", why, ". Mend what it names, then ", again, ".")
  } else if (isNamespaceLoaded("quellix")) {
    paste0("quellix was loaded in this R session already. If this session used it, or ran step 6, ",
           "start a new R session and run this check first. If every new session loads quellix ",
           "at once, a startup file does (~/.Rprofile, or .Rprofile in the folder where R starts): ",
           "start R with 'R --no-init-file', which reads neither, and run this check there.")
  } else if (.Call(quellix:::C_quellixBuildInfo)$cuda) {
    "CUDA is on: the GPU functions of quellix run here."
  } else if (from_renv) {
    paste0("R loads quellix from ", dirname(path), ": a build from renv's package cache, without CUDA, ",
           "which renv put there (renv::install(), renv::restore(), or install.packages(), which is ",
           "renv's in a project) instead of compiling quellix. Step 6 compiles it whatever renv's cache ",
           "holds: in R started in this project's folder, ", again, ".")
  } else if (file.access(path, 2) != 0 && !from_distribution) {
    paste0("R loads quellix from ", dirname(path), ", where you cannot write: root installed it, ",
           "so step 6 ran under sudo ('sudo R'), whose PATH has no CUDA toolkit. Repeat step 6 in R ",
           "started as yourself ('R', not 'sudo R'), and ", yes, ". ",
           "R then loads your build before the one in ", dirname(path), ", which may stay.")
  } else if (normalizePath(dirname(path), mustWork = FALSE) != normalizePath(lib, mustWork = FALSE)) {
    paste0("R loads quellix from ", dirname(path), ", but step 6 installs into ", lib,
           ", which holds none", if (from_distribution) paste0(": the quellix ",
             "that R loads came from your distribution; remove it with 'sudo apt remove ",
             "r-cran-quellix'"), ". If step 6 failed, ", why, ". Then repeat step 6, and ", yes, ".")
  } else {
    # R stamps a build with the time in UTC: its age is the same in every time zone.
    built <- strsplit(packageDescription("quellix", lib.loc = lib)$Built, "; ")[[1]][3]
    built <- as.POSIXct(built, tz = "UTC", format = "\%Y-\%m-\%d \%H:\%M:\%S")
    minutes <- as.numeric(difftime(Sys.time(), built, units = "mins"))
    nvcc <- unname(Sys.which("nvcc"))
    release <- if (nzchar(nvcc)) {
      output <- suppressWarnings(tryCatch(system2(nvcc, "--version", stdout = TRUE, stderr = TRUE),
                                          error = function(e) character()))
      sub("release ", "", regmatches(output, regexpr("release [0-9]+[.][0-9]+", output)))[1]
    }
    if (is.na(minutes)) {
      paste0("The quellix in ", lib, " has no build time that this check can read, so it cannot ",
             "tell whether step 6 built it: ", again, ".")
    } else if (minutes < 0) {
      paste0("The quellix in ", lib, " was built ", sprintf("\%.0f", -minutes), " minutes from now ",
             "by this computer's clock, which was wrong then or is now (the clock of WSL2 is known ",
             "to drift while the computer sleeps). Set it right: in PowerShell, run 'wsl --shutdown', ",
             "and open Ubuntu again. Then ", again, ".")
    } else if (minutes > 120) {
      paste0("The quellix in ", lib, " was not built in the last two hours (it was built ",
             sprintf("\%.0f", minutes / 60), " hours ago). If step 6 ran earlier than that, ", again,
             ". If step 6 has just run, it failed and left this build (", why, "), or it installed a ",
             "prebuilt binary (its output has no line 'installing *source* package'): repeat step 6 ",
             "exactly as written.")
    } else {
      paste0("quellix was built from source ", sprintf("\%.0f", minutes), " minutes ago into ", lib,
             ", and has no CUDA: the CUDA toolkit was not found while it compiled. ",
             if (!nzchar(nvcc)) {
               paste0("This R finds no 'nvcc' on its PATH: it was started from a desktop menu, by an ",
                      "editor that does not read ~/.bashrc, or with sudo. Start R by typing 'R' in ",
                      "the shell where 'nvcc --version' works (step 5), then ", again, ".")
             } else if (is.na(release)) {
               paste0("This R finds ", nvcc, ", but it prints no release: run '", nvcc, " --version' ",
                      "in the shell to see why, mend it (step 5), then ", again, ".")
             } else if (numeric_version(release) < "11.7") {
               paste0("This R finds ", nvcc, ", release ", release, ", older than the 11.7 that ",
                      "quellix needs: install the toolkit of step 5 and put /usr/local/cuda/bin first ",
                      "on the PATH, as step 5 does; then start R from that shell, and ", again, ".")
             } else {
               paste0("This R finds ", nvcc, ", release ", release, ", which qualifies. If the PATH ",
                      "has changed since step 6, ", again, ". Otherwise step 6's output, from its line ",
                      "'installing *source* package' on, says what the build looked for and found.")
             })
    }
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
