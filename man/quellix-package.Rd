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

  To get working GPU functions, rebuild \pkg{quellix} from source with
  NVIDIA's 'CUDA' toolkit: the line of R of step 6 below does it, and names
  what your machine lacks. On 'macOS' there are none: NVIDIA's 'CUDA' has
  not supported 'macOS' since 'CUDA' 10.2; use the CPU, as above.

  The error speaks of 'Windows', but on 'Linux' it means the same. On
  'Windows', take every step: the GPU functions run only in R inside
  'WSL2'; 'RStudio Desktop' and any R started in 'Windows' never get them.
  On 'Linux' itself, start at step 3. On a cluster, see the paragraph
  after the steps.
  \enumerate{
    \item 'Windows': install the current NVIDIA driver for your GPU in
      'Windows'. It serves 'WSL' too: never install an NVIDIA driver, or a
      package with \dQuote{driver} in its name, inside 'WSL'.
    \item 'Windows': in 'PowerShell', as administrator, \code{wsl --install};
      restart, open 'Ubuntu', and type the next steps' commands there. An
      editor that runs R in 'WSL': 'Visual Studio Code' with its 'WSL'
      extension (\code{code .} in the 'Ubuntu' shell).
    \item \code{nvidia-smi --query-gpu=name,compute_cap,driver_version --format=csv}
      prints the GPU, its compute capability and the driver (a driver of
      the 470 branch or older knows no \code{compute_cap}). Where it fails:
      in 'WSL', update the driver in 'Windows' and run \code{wsl --shutdown};
      on 'Linux', install the distribution's NVIDIA driver and restart
      (with Secure Boot, \sQuote{Enroll MOK}; on 'Fedora', RPM Fusion's
      \code{akmod-nvidia} with \code{xorg-x11-drv-nvidia-cuda}, which holds
      \command{nvidia-smi}); in a container, start it with
      \code{--gpus all}.
    \item \code{sudo apt install -y r-base r-base-dev build-essential}
      (on 'Fedora', \code{sudo dnf install -y R-devel gcc-c++ make}, with
      EPEL and CRB on its rebuilds; on 'openSUSE',
      \code{sudo zypper install -y R-base R-base-devel gcc-c++ make}; in a
      conda environment, \code{conda install -y -c conda-forge r-base
      compilers make}; as root, without \command{sudo}) (R 4.2 or later),
      then, in R, \code{install.packages("quellix")}; on a first install as
      yourself, answer \code{yes} to R's two questions on a personal
      library, and choose the first CRAN mirror.
    \item The 'CUDA' toolkit: where none installed here fits your GPU and
      driver, step 6 fetches the release that fits from NVIDIA's own
      archives (about 1 GB), after it asks, or, where R cannot ask, after
      \code{options(quellix.download_cuda = TRUE)}; it checks each archive
      against NVIDIA's sha256 and keeps the toolkit where the build links
      it. NVIDIA's license of the archives is the 'CUDA' Toolkit End User
      License Agreement (\url{https://docs.nvidia.com/cuda/eula/index.html});
      for a toolkit for the whole system, NVIDIA's download page
      (\url{https://developer.nvidia.com/cuda-downloads}) gives its
      installers.
    \item Start R as yourself (not \command{sudo R}) where you will use
      \pkg{quellix} (in a project of 'renv', in its folder), and run:
      \preformatted{source(system.file("build-with-cuda.R", package = "quellix", mustWork = TRUE), local = new.env())}
      Read what it prints, do what it says, and run it again until it says
      \dQuote{CUDA is on}. It builds \pkg{quellix} from CRAN's source into
      the library where a new R finds it, and the build takes the
      installed one's place only where a new R session loads it and its
      GPU call gives the right product. Ctrl-C stops it. Restart R before
      you use \pkg{quellix}. A later install of \pkg{quellix} from
      binaries, or a new version of R, undoes it: run the line again. Its
      value says how it ended: \code{source(...)$value$cuda} where 'CUDA'
      is on here, \code{$elsewhere} where a build for machines with a GPU
      is in place (with \code{options(quellix.gpu_elsewhere = TRUE)}, as in
      an image's build, which has no GPU), and \code{$done} where either
      is so. Where R says \dQuote{no file found},
      this R has no \pkg{quellix}, or a run was killed as it put its build
      in place; this line puts back the \pkg{quellix} that it moved aside:
      \preformatted{for (lib in .libPaths()) if (file.exists(file.path(lib, "00LOCK-quellix", "quellix", "DESCRIPTION")) && !file.exists(file.path(lib, "quellix", "DESCRIPTION"))) print(file.rename(file.path(lib, "00LOCK-quellix", "quellix"), file.path(lib, "quellix")))}
  }

  On a cluster, steps 1 to 5 are the administrators': quit R, then
  \code{module avail cuda} and \code{module load R cuda/12.4}, say, in the
  shell, never \command{sudo}; the GPU nodes' generation decides the
  module (\code{sinfo -o "\%P \%G"}, or
  \code{srun --gres=gpu:1 nvidia-smi --query-gpu=name,compute_cap --format=csv}).
  Run the line in a GPU job (\code{srun --gres=gpu:1 --pty R}), and load
  the same modules in your job scripts. The package README gives each
  step in full.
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
