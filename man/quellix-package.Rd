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
  toolkit 12.9: 'CUDA' 13 builds for none of them.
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
    \item Install the 'CUDA' toolkit, 11.7 or later, from NVIDIA's
      'WSL-Ubuntu' package repository (it brings no driver): the toolkit
      that NVIDIA's download page names for a GPU of compute capability 7.5
      or higher, and \code{sudo apt-get -y install cuda-toolkit-12-9} from
      the same repository below 7.5 (NVIDIA's \emph{CUDA Toolkit Release Notes}:
      12.9 is the last toolkit that builds for these GPUs). Put
      \file{/usr/local/cuda/bin} on the \env{PATH}, and check it with
      \code{nvcc --version}.
    \item In R started from that shell, build \pkg{quellix} from source
      from CRAN itself, whatever repositories your R is set to:
      \preformatted{if (requireNamespace("bspm", quietly = TRUE)) bspm::disable()
cran <- utils::getCRANmirrors(local.only = TRUE)$URL[1]
install.packages("quellix", repos = cran, type = "source")}
      Binary repositories (Posit Package Manager, 'r2u' and 'bspm', the
      distribution's \samp{r-cran-*} packages) hand out a \pkg{quellix}
      built where there was no 'CUDA' toolkit, which gives this same
      error. \code{cran} is CRAN's cloud mirror, the first in R's own list
      of mirrors; \code{type = "source"} makes R compile \pkg{quellix} here,
      with the toolkit. 'bspm' 0.4.0 and later leave a source install to R;
      older 'bspm' hands every install to 'apt', whatever its type, and
      \code{bspm::disable()} switches 'bspm' off for the rest of the session.
    \item In a new R session, check that 'CUDA' is on. These lines print
      which case applies and what to do: 'CUDA' is on; or R loads a
      \pkg{quellix} that step 6 did not just build (step 6 failed, or a
      binary was installed); or step 6 built it from source into the library
      that R uses, and the 'CUDA' toolkit was not found while it compiled.
      \preformatted{local({
  lib <- .libPaths()[1] # where install.packages() puts packages
  path <- find.package("quellix", quiet = TRUE)
  why <- 'its output then ends with "had non-zero exit status", and the lines above say why'
  verdict <- if (!length(path)) {
    paste0("quellix is not installed: step 6 failed; ", why, ".")
  } else if (isNamespaceLoaded("quellix")) {
    "quellix was loaded in this R session already, maybe before step 6: start a new R session."
  } else if (.Call(quellix:::C_quellixBuildInfo)$cuda) {
    "CUDA is on: the GPU functions of quellix run here."
  } else if (normalizePath(dirname(path), mustWork = FALSE) != normalizePath(lib, mustWork = FALSE)) {
    paste0("R loads quellix from ", dirname(path), ", but step 6 installs into ", lib,
           ", which holds none", if (startsWith(path, "/usr/lib/R/")) paste0(": the quellix ",
             "that R loads came from your distribution; remove it with 'sudo apt remove ",
             "r-cran-quellix'"), ". If step 6 failed, ", why, ". Then repeat step 6.")
  } else {
    # R stamps a build with the time in UTC: its age is the same in every time zone.
    built <- strsplit(packageDescription("quellix", lib.loc = lib)$Built, "; ")[[1]][3]
    built <- as.POSIXct(built, tz = "UTC", format = "\%Y-\%m-\%d \%H:\%M:\%S")
    hours <- as.numeric(difftime(Sys.time(), built, units = "hours"))
    if (is.na(hours) || hours > 2) {
      paste0("The quellix in ", lib, " was built ", sprintf("\%.0f", hours), " hours ago, ",
             "not by step 6 just now: step 6 failed and left it (", why, "), or it ",
             "installed a prebuilt binary (then its output has no line 'installing *source* ",
             "package'). Repeat step 6 exactly as written.")
    } else {
      paste0("quellix was built from source ", sprintf("\%.0f", 60 * hours), " minutes ago ",
             "into ", lib, ", and still has no CUDA: the CUDA toolkit was not found while it ",
             "compiled. 'nvcc --version' must work in the shell that starts R (R started from ",
             "a desktop menu or an editor may not read ~/.bashrc): start R from such a shell ",
             "and repeat step 6.")
    }
  }
  writeLines(strwrap(verdict))
})}
  }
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
