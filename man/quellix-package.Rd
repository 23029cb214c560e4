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
  rebuild \pkg{quellix} from source with the line of R of step 6 below. On
  'macOS' there are none: NVIDIA's 'CUDA' has not supported 'macOS' since
  'CUDA' 10.2; use the CPU, as above.

  The error speaks of 'Windows', but on 'Linux' it means the same, and
  the steps below are for 'Linux' too. Where you end up: on 'Windows', the
  GPU functions run only in R inside 'WSL2' (the Windows Subsystem for
  Linux); 'RStudio Desktop' and any R started in 'Windows' never get them.
  R in 'WSL' is R typed in the 'Ubuntu' shell, or an editor that runs R in
  'WSL' once step 4 has installed R there: install 'Visual Studio Code' in
  'Windows' and add its extension named 'WSL'; after step 4, type
  \code{code .} in the 'Ubuntu' shell, add the R extension in the window
  that opens, and start R in its terminal; or 'RStudio Server' in 'WSL'.
  The packages used with \pkg{quellix}, \pkg{quellix} among them, are
  installed again in the R of 'WSL';
  files on the 'Windows' drives are under \file{/mnt/c}, \file{/mnt/d},
  and so on. Take every step below. On
  'Linux' itself, your steps are 3, 4, the toolkit of step 5 and 6. On a
  shared machine (a cluster), see the paragraph after the steps.
  \enumerate{
    \item Install the current NVIDIA driver for your GPU on 'Windows'
      itself (for a GPU of compute capability below 7.5, NVIDIA's 580
      branch is the last); never install an NVIDIA driver inside 'WSL'.
      Once it is installed, \code{nvidia-smi --query-gpu=name,compute_cap --format=csv}
      in 'PowerShell' prints the GPU's compute capability.
    \item In 'PowerShell', as administrator: \code{wsl --install}, which
      installs 'WSL2' with 'Ubuntu'; restart, then open 'Ubuntu'. Type the
      commands of the next steps in the 'Ubuntu' shell.
    \item \code{nvidia-smi} must list the GPU and the driver's version
      ('CUDA' 13 needs NVIDIA's 580 branch or newer), and
      \code{nvidia-smi --query-gpu=name,compute_cap --format=csv} prints its
      compute capability. Where it does not: in 'WSL', update the
      'Windows' driver (step 1) and run \code{wsl --shutdown} in
      'PowerShell'; on 'Linux' itself, install the distribution's NVIDIA
      driver and restart the computer (with Secure Boot, enroll its key,
      \sQuote{Enroll MOK}, at that restart); for a GPU below 7.5, NVIDIA's
      proprietary driver, not its open kernel modules (\code{-open}), which
      serve 7.5 and up only.
    \item Install R with its development tools:
      \code{sudo apt update}, then
      \code{sudo apt install -y r-base r-base-dev build-essential}.
      \pkg{quellix} needs R 4.2 or later, and \code{R --version} prints the
      version; where 'Ubuntu' has an older R ('Ubuntu' 22.04 has R 4.1),
      CRAN's instructions for 'Ubuntu' install the current one. Then
      install \pkg{quellix} in this R, without 'CUDA' for now:
      \code{install.packages("quellix")}, which on 'Linux' builds from
      source; in 'WSL', in the R of 'WSL'.
    \item Choose the 'CUDA' toolkit's release, 11.7 or later, by the
      compute capability of step 3: for 7.5 or higher, any ('CUDA' 13
      with a driver of the 580 branch or newer); below 7.5, from 5.0
      (NVIDIA's Maxwell, Pascal and Volta GPUs, among them the GeForce GTX
      900 and 10 series), 12.x, 12.9 at most: 'CUDA' 13 builds for none of
      these GPUs (NVIDIA's \emph{CUDA Toolkit Release Notes}); below 5.0
      (Kepler, 3.5 and 3.7), 11.8, for 'CUDA' 12 builds for none of them.
      The driver bounds it too: the first line of \command{nvidia-smi}
      names the newest 'CUDA' it runs, and a release of that major
      version or an older one runs on it. Where a
      toolkit of that release is installed already (\code{nvcc --version}),
      go on to step 6, which finds it. In 'WSL',
      only NVIDIA's 'WSL-Ubuntu' packages, which bring no driver: on
      \url{https://developer.nvidia.com/cuda-downloads} choose Linux,
      x86_64, WSL-Ubuntu, 2.0, deb (network), run the commands shown but
      the last, then \code{sudo apt-get -y install cuda-toolkit} (7.5 or
      higher) or \code{sudo apt-get -y install cuda-toolkit-12-9} (below
      7.5). On 'Linux' itself, your distribution's own where its release
      serves ('Debian' 12: 11.8; 'Debian' 13: 12.4; 'Ubuntu' 24.04: 12.0;
      'Ubuntu' 22.04's 11.5 is too old),
      \code{sudo apt install nvidia-cuda-toolkit}, from the non-free
      component of 'Debian' or the multiverse of 'Ubuntu', whose
      \command{nvcc} is in \file{/usr/bin}; or NVIDIA's packages for your distribution from
      the same page. Where NVIDIA's repository is not set up, 12.9 comes
      from NVIDIA's runfile on
      \url{https://developer.nvidia.com/cuda-toolkit-archive}, toolkit
      only: \code{sudo sh cuda_12.9.*_linux.run --silent --toolkit}.
      NVIDIA's toolkits install into \file{/usr/local/cuda-X.Y}
      (\code{ls -d /usr/local/cuda*}), and its packages make the link
      \file{/usr/local/cuda} to the newest, which a runfile may not: put
      the one of your release first on the \env{PATH}, by its own folder,
      as for 12.9
      \code{echo 'export PATH=/usr/local/cuda-12.9/bin:$PATH' >> ~/.bashrc},
      then \code{source ~/.bashrc} and \code{nvcc --version}.
    \item Start R as yourself (\command{R}, not \command{sudo R}, which
      has a \env{PATH} of its own and installs into the system's library),
      where you will use \pkg{quellix} (in 'WSL', the 'Ubuntu' shell or an
      editor that runs R in 'WSL', such as 'RStudio Server' in 'WSL'; on
      'Linux' itself, a shell, 'RStudio', 'Jupyter'; in a project of
      'renv', in the project's folder), and type
      or paste this one line into it:
      \preformatted{source(system.file("build-with-cuda.R", package = "quellix", mustWork = TRUE), local = new.env())}
      It runs \file{build-with-cuda.R}, an R file that \pkg{quellix}
      installs (\file{inst/build-with-cuda.R} in its repository), in an
      environment of its own, which leaves nothing in your workspace;
      \code{file.show(system.file("build-with-cuda.R", package = "quellix"))}
      shows it first. From a shell, \command{Rscript -e} runs the same line
      in single quotes. Where R stops with an error of
      \code{system.file()} (\dQuote{no file found}), this R has no
      \pkg{quellix} installed (in 'WSL', the R of 'WSL'), or one older than
      the file: install the current one first, as step 4 ends, then run the
      line again.
      The file starts a new R session, as R starts here; where the
      \pkg{quellix} it loads has 'CUDA', it calls its \code{gpuMatMult}
      and compares the product with R's: a right product is 'CUDA' on, and
      nothing is built. It looks for a toolkit that fits (each
      \command{nvcc} on R's \env{PATH}, then \file{/usr/local/cuda/bin},
      then each \file{/usr/local/cuda-X.Y/bin}, newest first, each by the
      folder where it really is, past links; one that builds for the GPUs
      that \command{nvidia-smi} reports and whose major release their
      driver runs), R's build tools (\command{make} first), the cache
      folder, CRAN, a library that you can write, and that a new R would
      load a build there; where one is missing, it builds nothing and says
      what it found; so too where CRAN's \pkg{quellix} is older than the one
      a new R loads. It then takes R's own lock on \pkg{quellix} in that
      library, \file{00LOCK-quellix}, as \code{install.packages()} takes
      it, naming the run that holds it: where another run holds it, it
      builds nothing; what a run whose R session died on this machine
      left, it clears, putting back a \pkg{quellix} that it had moved
      aside; a lock held on another machine or in another container is
      never cleared, and it says who holds it and how to remove it. It installs the packages that \pkg{quellix}
      needs and R lacks, from your repositories (or CRAN where none is
      set). It downloads \pkg{quellix}'s source from CRAN (a binary of
      \pkg{quellix} was built without 'CUDA'; binaries stay fine for other
      packages) and builds it in a process of its own, which ends with
      this R session, whose \env{PATH} has the toolkit's folder first
      after R's own compilers, whose \env{CUDA_HOME} names the toolkit, and
      which records the toolkit's own library folder, so that any R loads
      the build with no \env{LD_LIBRARY_PATH}; your \file{~/.R/Makevars}
      and \env{NVCC_PREPEND_FLAGS} still apply. It says every 30 seconds
      where it is; Ctrl-C stops it. The build and its log are in
      \code{tools::R_user_dir("quellix", "cache")}, which keeps the ten
      newest logs; where the build's processes end without a status, the
      wait ends, and it names the log and a full disk (\dQuote{No space
      left}). The new build takes the place of the installed
      \pkg{quellix} only where it is better: a new R session, started
      without this session's \env{LD_LIBRARY_PATH}, loads it, it has
      'CUDA', its GPU call gives R's product, and it is not older;
      otherwise the installed \pkg{quellix} stays as it was. The swap has
      no interrupt between its two renames. Where the GPU call stops here,
      the build is kept, and the next run puts it in place without
      building once that is mended; for other machines, with a GPU, that
      share the library (a cluster's GPU nodes), run
      \code{options(quellix.gpu_elsewhere = TRUE)} before the line, and the
      build takes the place without its GPU call passing here. This
      session's libraries gain that library where no \pkg{quellix} is
      loaded here. A new R session
      then loads it and calls its GPU function: 'CUDA' is on, with what
      undoes it (an update from a repository of binaries, or a source
      install by an R that finds no \command{nvcc}: run the line again
      then) and the lines for \file{~/.Renviron} with which any R of yours
      finds the toolkit; or the build failed, with its log's lines, and
      where \command{nvcc} rejects R's compiler, that compiler and the ways
      on; or it does not load, with the loader's line and whose library it
      misses, the driver's (in 'WSL', step 1) or the toolkit's; or it has
      no 'CUDA', with its log's lines and the command for the whole
      toolkit; or its GPU call stops, with the error and what it means.
      Where this session had \pkg{quellix}
      loaded, it says to restart R before you use \pkg{quellix} at all.
      Each way on that it gives ends with the line to run again; where an
      error that no case foresaw stops it, it shows R's message and what
      it had changed, and asks for a report, never ending in an R error. Where CRAN is reachable only through a mirror
      of your organisation, name it first, as in
      \code{options(quellix.cran = "https://cran.example.org")}. Run the
      line again to check later, in another editor, or in another project
      of 'renv': where 'CUDA' is on already, it builds nothing. In each
      other project of 'renv' that uses \pkg{quellix}, run it in R
      started in its folder, and again after \code{renv::restore()} or
      \code{renv::install()} there, which take renv's cached build.
  }

  On a shared machine (a cluster: no root, environment modules, 'Slurm'
  jobs), steps 1 to 5 are the administrators': load R's module and a
  'CUDA' toolkit's (\code{module avail cuda}, with 'Lmod' also
  \code{module spider cuda}; then \code{module load cuda/12.4}, say)
  before you start R, never \command{sudo}, and load the same module in
  your job scripts, with no toolkit's folder in \file{~/.Renviron}. Run
  step 6 in a GPU job (\code{srun --gres=gpu:1 --pty R}, then the line);
  or on the login node, which has no GPU, for the GPU nodes that share
  your library, after \code{options(quellix.gpu_elsewhere = TRUE)}, and
  check it once in a GPU job. R started by 'Jupyter' or a web portal has
  the modules that its launch form or its kernel names; in that R, the
  line of R that step 6 gives where it finds no \command{nvcc} puts the
  module's folder first on R's \env{PATH}. Your home, and its library,
  is the same on every node: a second run in another job builds nothing
  while R's lock is held, and names who holds it.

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
