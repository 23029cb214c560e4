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
  call. \code{.Call(quellix:::C_quellixBuildInfo)$cuda} is \code{FALSE} to
  confirm it.

  To keep working now, let the build information choose between the GPU
  and the CPU, as the examples below and \code{demo("quellix")} do:
  \preformatted{info <- .Call(quellix:::C_quellixBuildInfo)
product <- if (info$cuda) .Call(quellix:::C_gpuMatMult, a, b) else a \%*\% b}
  Do not catch every error of the GPU call and compute on the CPU instead:
  where \pkg{quellix} has 'CUDA', a real error (arguments that do not
  conform, a device out of memory) would then silently become a CPU result.

  To get working GPU functions on 'Windows', where \pkg{quellix} has no
  'CUDA' support, run R under 'WSL2' (the Windows Subsystem for Linux):
  \enumerate{
    \item Install the current NVIDIA driver for your GPU on 'Windows'
      itself; never install an NVIDIA driver inside 'WSL'.
    \item In 'PowerShell', as administrator: \code{wsl --install}, which
      installs 'WSL2' with 'Ubuntu'; restart, then open 'Ubuntu'. Type the
      commands of the next steps in the 'Ubuntu' shell.
    \item \code{nvidia-smi} must list the GPU.
    \item Install R with its development tools:
      \code{sudo apt install r-base r-base-dev build-essential}.
    \item Install the 'CUDA' toolkit, 11.7 or later, from NVIDIA's
      'WSL-Ubuntu' package (it brings no driver), put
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
      with the toolkit; \code{bspm::disable()} stops 'bspm' from installing
      a system package instead.
    \item In a new R session, \code{.Call(quellix:::C_quellixBuildInfo)$cuda}
      is now \code{TRUE}. If it is still \code{FALSE}, see which
      \pkg{quellix} R loads and how it was made:
      \code{find.package("quellix")} and
      \code{packageDescription("quellix")$Built}.
      \itemize{
        \item \emph{A binary was installed} if the date in \code{Built} is
          not the day of step 6, the folder is not the one step 6 printed
          (\dQuote{Installing package into \dots}), or step 6 did not print
          \samp{* installing *source* package} for \pkg{quellix}. If the folder is
          under \file{/usr/lib/R}, remove the distribution's package
          (\code{sudo apt remove r-cran-quellix}); then repeat step 6 exactly
          as written.
        \item \emph{The toolkit was not found while compiling} if
          \pkg{quellix} was built from source that day into that folder.
          \code{nvcc --version} must work in the shell that starts R (R
          started from a desktop menu may not read \file{~/.bashrc}); start
          R from such a shell and repeat step 6.
      }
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
