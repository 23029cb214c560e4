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
  confirm it. The error is an ordinary R error: catch it with
  \code{tryCatch} and do the work on the CPU, as \code{demo("quellix")}
  shows.

  To get working GPU functions on 'Windows', where \pkg{quellix} has no
  'CUDA' support, run R under 'WSL2' (the Windows Subsystem for Linux):
  \enumerate{
    \item Install the current NVIDIA driver for your GPU on 'Windows'
      itself; never install an NVIDIA driver inside 'WSL'.
    \item In 'PowerShell', as administrator: \code{wsl --install}, which
      installs 'WSL2' with 'Ubuntu'; restart, then open 'Ubuntu'.
    \item In the 'Ubuntu' shell: \code{nvidia-smi} must list the GPU.
    \item Install R with its development tools:
      \code{sudo apt install r-base r-base-dev build-essential}.
    \item Install the 'CUDA' toolkit, 11.7 or later, from NVIDIA's
      'WSL-Ubuntu' package (it brings no driver), put
      \file{/usr/local/cuda/bin} on the \env{PATH}, and check it with
      \code{nvcc --version}.
    \item In R started from that shell: \code{install.packages("quellix")},
      which builds \pkg{quellix} from source with the toolkit.
    \item \code{.Call(quellix:::C_quellixBuildInfo)$cuda} is now
      \code{TRUE}.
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

# The demonstration shows both, with a fallback to the CPU.
\dontrun{demo("quellix", package = "quellix")}
}
\keyword{package}
