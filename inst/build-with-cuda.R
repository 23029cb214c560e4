# Builds quellix with CUDA, from CRAN's source, for the R that runs this file, and checks the build in a new R
# session. Every installed quellix holds this file; the README and the help page give the line that runs it,
# this_line below.
#
# It runs in an environment of its own (local = new.env()), so nothing is left in the user's workspace, with only
# base R attached: other packages' functions are named with their package. The file is ASCII only, so that
# source() reads it alike in every locale.
#
# Four kinds of function, kept apart:
# - looking (look_*): each gathers facts and prints nothing;
# - deciding (decide()): one pure function of the facts, which returns the next thing to look at or do, or a
#   verdict; the verdicts and notes it builds are plain data (verdict(), note());
# - doing (do_*): each installs, downloads, builds or puts in place, and returns its outcome;
# - telling (tell()): the one place that prints.
# build_with_cuda(), the entry point, asks decide() what to do next, does it, and tells the verdict. The last
# line of the file runs it; everything above it only defines, so the tests evaluate every expression but the
# last to reach the functions without running anything.

# The line that runs this file, which every way on ends with.
this_line <- 'source(system.file("build-with-cuda.R", package = "quellix", mustWork = TRUE), local = new.env())'

# How long a new R session, and a tool asked for its version, may take before it counts as not answering.
session_timeout <- 120
tool_timeout <- 10
# How long the swap that puts a build in place (two renames) may take before this step stops waiting for it.
swap_wait <- 60

# The oldest CUDA toolkit that quellix builds with.
oldest_release <- "11.7"

# The world, as data: what no program here can tell of NVIDIA's rules, and each system's commands. What a program
# can tell is asked when this runs: what an nvcc builds for (look_toolkit()), the CUDA releases that NVIDIA
# publishes (look_releases()), what the driver runs (look_gpus()). Every decision and verdict reads these tables; a
# new major or system is a row.

# Each CUDA major release: the lowest compute capability that it builds for, and the branch of the NVIDIA driver
# that it needs; within a major, CUDA's minor-version compatibility runs a newer minor's build on that driver.
# Sources: the CUDA Toolkit release notes of 11.0 (Kepler's 3.0 and 3.2 dropped), 12.0 (Kepler dropped) and 13.0
# (Maxwell, Pascal and Volta dropped), and their table "CUDA Toolkit and Corresponding Driver Versions".
cuda_majors <- data.frame(
  major = c(11, 12, 13),
  lowest_capability = c(3.5, 5.0, 7.5),
  branch = c("450", "525", "580"),
  stringsAsFactors = FALSE
)

# The last branch of the NVIDIA driver for Kepler GPUs (compute capability 3.x), which take no newer driver. Its
# nvidia-smi, as every older one, knows no query field compute_cap: the GPU's generation is then unknown. Source:
# NVIDIA's notice of Kepler's move to legacy support (the R470 driver branch).
kepler_last_branch <- 470

# NVIDIA's folder of redistributable archives: its listing names each release's manifest, redistrib_<release>.json.
# options(quellix.cuda_redist) names another (an address, or a folder here), as a mirror of it.
nvidia_redist <- "https://developer.download.nvidia.com/compute/cuda/redist/"
# The releases that this file knows NVIDIA to have published, each major's newest known, named only where that
# folder's listing is out of reach, and then said to be so. Sources: the manifests redistrib_11.8.0.json,
# redistrib_12.9.1.json (12.x's last) and redistrib_13.5.0.json (2026-11-04) in that folder.
known_releases <- c("11.8.0", "12.9.1", "13.5.0")

# What CUDA's runtime says where the driver is older than the build's toolkit, and also where the driver's library
# is absent, as on a machine with no NVIDIA driver at all.
insufficient_driver <- "driver version is insufficient for CUDA runtime version"

# The GPU call's failures that come from the toolkit that the build was made with, not from the build's code: a
# build with a toolkit that fits runs. Those of a driver older than that toolkit, first.
driver_failures <- paste(insufficient_driver, "PTX was compiled with an unsupported toolchain", sep = "|")
toolkit_failures <- paste(driver_failures, "no kernel image is available", sep = "|")

# The components of NVIDIA's redistributable archives that a build of quellix needs, by CUDA major: nvcc (with NVVM
# inside it before 13.0), the runtime, CCCL's headers (CUB, Thrust) and cuBLAS, and from 13.0 the CRT's headers and
# NVVM, which became components of their own. Sources: the manifests redistrib_11.8.0.json, redistrib_12.9.1.json
# and redistrib_13.5.0.json in NVIDIA's redistributable folder.
cuda_components <- data.frame(
  major = c(11, 12, 13),
  components = c("cuda_nvcc cuda_cudart cuda_cccl libcublas", "cuda_nvcc cuda_cudart cuda_cccl libcublas",
                 "cuda_nvcc cuda_crt libnvvm cuda_cudart cccl libcublas"),
  stringsAsFactors = FALSE
)
# NVIDIA's license of those archives, and its page for a toolkit installed for the whole system.
cuda_eula <- "https://docs.nvidia.com/cuda/eula/index.html"
cuda_downloads <- "https://developer.nvidia.com/cuda-downloads"
# The line of R, run before this_line, that says yes to the download where R cannot ask (a script, a job, an image's
# build).
download_line <- "options(quellix.download_cuda = TRUE)"
# The room that a download asks for, as a multiple of its archives' size: the archives, what they unpack to, and the
# unpacking itself.
room_needed <- 3

# The systems that NVIDIA's releases no longer serve, by ID and VERSION_ID of /etc/os-release: the newest release
# that serves each. Source: CUDA 13.0's release notes, which drop Ubuntu 20.04.
system_last <- data.frame(id = "ubuntu", version = "20.04", last = "12.9", stringsAsFactors = FALSE)

# Each family of systems (system_family()): the command that installs R's build tools, and the name under which it
# packages R packages built (Debian's r-cran-*, Fedora's and openSUSE's R-*). Sources: Debian's r-base-dev and
# build-essential; Fedora's R-devel (EPEL's on the Red Hat family); openSUSE's R-base-devel (devel:languages:R).
family_packages <- data.frame(
  family = c("debian", "rhel", "suse"),
  build_tools = c("sudo apt-get install -y r-base-dev build-essential", "sudo dnf install -y R-devel gcc-c++ make",
                  "sudo zypper install -y R-base-devel gcc-c++ make"),
  binary = c("r-cran-quellix", "R-quellix", "R-quellix"),
  stringsAsFactors = FALSE
)

# The versioned C++ compilers that each distribution packages, by major version, which nvcc may be given in place
# of R's (g++-N; the Red Hat family's gcc-toolset-N).
packaged_compilers <- data.frame(
  id = c("debian", "debian", "ubuntu", "ubuntu", "rhel", "rhel"),
  version = c("12", "13", "22.04", "24.04", "8", "9"),
  majors = c("11 12", "12 13 14", "9 10 11 12", "9 10 11 12 13 14", "9 10 11 12 13 14", "11 12 13 14"),
  stringsAsFactors = FALSE
)

# The libraries of NVIDIA's that a build of quellix may need, by their names: the driver's, and the toolkit's.
driver_library <- "^lib(cuda|nvidia-[^.]+)[.]so"
toolkit_library <- paste0("^lib(cudart|cublas|cublasLt|cufft|cufftw|curand|cusolver|cusolverMg|cusparse|",
                          "cusparseLt|nvrtc|nvrtc-builtins|nvJitLink|nvToolsExt|nvjpeg|npp[a-z]+|cupti|nvblas|",
                          "cufile|nvptxcompiler_static)[.]so")

# The line of R that puts a build in place whose GPU call stops here, for a library that machines with a GPU share
# (a cluster's GPU nodes, an image built without a GPU): run before this_line, it sets the option that says so.
elsewhere_line <- "options(quellix.gpu_elsewhere = TRUE)"
# The GPU call's failures that such a machine avoids: no GPU within R's reach here, or a GPU here of a generation
# that the build holds no code for. The option puts a build in place over these, and over the driver's library
# missing here, never over a failure that comes with the build wherever it runs (an illegal memory access).
elsewhere_failures <- "no CUDA-capable device|no kernel image is available"

# R's own lock on quellix in a library, as R CMD INSTALL and install.packages() take it: while it is there, they
# install no quellix there, and no other run of this step builds there. This step's lock holds the record of the
# run that holds it (holder), its build while it is checked (00new), the quellix that the build replaces
# (quellix), as R's installers keep it there, and, while the swap runs, the swap's own record (swapping).
lock_name <- "00LOCK-quellix"

# Where a Slurm cluster's machines keep its configuration (the last, where slurmd fetches it, "configless"):
# Slurm's programs at hand without one (SLURM_CONF unset) make no cluster.
slurm_configs <- c("/etc/slurm/slurm.conf", "/etc/slurm-llnl/slurm.conf", "/run/slurm/conf/slurm.conf")

# Programs that R's compiler variables may name before the compiler itself.
compiler_launchers <- c("ccache", "sccache")

# The new R session's code: what it loads, as R starts here (startup files, renv), and whether its GPU call
# gives the product that R gives. Its answer, a list, goes to the file <answer> as data.
probe <- paste(
  "answer <- list(paths = .libPaths(), installed = rownames(utils::installed.packages()));",
  "path <- find.package('quellix', quiet = TRUE)[1];",
  "if (!is.na(path)) {",
  "  answer$library <- dirname(path);",
  "  answer$writable <- file.access(dirname(path), 2) == 0;",
  "  answer$version <- as.character(utils::packageVersion('quellix', lib.loc = dirname(path)));",
  "  info <- tryCatch(.Call(quellix:::C_quellixBuildInfo), error = function(e) e);",
  "  if (inherits(info, 'error')) answer$error <- conditionMessage(info) else answer$cuda <- isTRUE(info$cuda)",
  "};",
  "if (isTRUE(answer$cuda)) {",
  "  a <- matrix(as.numeric(1:6), 2); b <- matrix(as.numeric(1:12), 3);",
  "  product <- tryCatch(.Call(quellix:::C_gpuMatMult, a, b), error = function(e) e);",
  "  if (inherits(product, 'error')) answer$gpu_error <- conditionMessage(product) else",
  "    answer$gpu <- isTRUE(all.equal(product, a %*% b))",
  "};",
  "saveRDS(answer, <answer>)"
)


# Looking -------------------------------------------------------------------------------------------------

# A program's output, as lines, with the attribute "status" where it did not exit with 0 (124: it did not
# answer within SECONDS); never an error.
# A program that a signal stops from here (Ctrl-C, SIGTERM, SIGHUP, which R's wait passes on to it) has not answered:
# that is told apart from its own failure, and interrupts this step as at every other step. It ends with this R,
# kill -9 included (watched()). Where WATCH is FALSE, the program runs as it is (the swap, which holds its signals).
run_tool <- function(program, args = character(), seconds = tool_timeout, env = character(), watch = TRUE) {
  line <- paste(c(shQuote(program), args), collapse = " ")
  if (!watch) {
    return(suppressWarnings(tryCatch(system2(program, args, stdout = TRUE, stderr = TRUE, timeout = seconds, env = env),
                                     error = function(e) structure(conditionMessage(e), status = 127L))))
  }
  run_line(line, seconds, env)
}
# The shell command LINE, beside a watcher of this R, with a timeout of SECONDS and the environment ENV: its output,
# as run_tool() gives it. A command with a timeout runs in a process group of its own, which R ends at the timeout,
# and on Ctrl-C, which it then does not signal: a command that neither ended nor ran out of time was stopped.
run_line <- function(line, seconds, env = character()) {
  ended <- tempfile("quellix-ended-")
  on.exit(unlink(ended))
  failed <- FALSE
  lines <- suppressWarnings(tryCatch(
    system2("sh", c("-c", shQuote(watched(line, "KILL", ended = ended))), stdout = TRUE, stderr = TRUE,
            timeout = seconds, env = env),
    error = function(e) {
      failed <<- TRUE
      structure(conditionMessage(e), status = 127L)
    }
  ))
  if (!failed && !identical(attr(lines, "status"), 124L) && !file.exists(ended)) interrupted()
  lines
}

# Where this R runs, and what it has loaded.
look_platform <- function() {
  info <- Sys.info()
  cuda <- if (isNamespaceLoaded("quellix")) {
    isTRUE(tryCatch(.Call(quellix:::C_quellixBuildInfo)$cuda, error = function(e) FALSE))
  }
  list(
    os = .Platform$OS.type, system = info[["sysname"]],
    sudo = identical(info[["effective_user"]], "root") && nzchar(Sys.getenv("SUDO_USER")),
    root = identical(info[["effective_user"]], "root"), sudo_found = nzchar(Sys.which("sudo")),
    wsl = dir.exists("/usr/lib/wsl/lib"),
    renv = if (isNamespaceLoaded("renv")) renv::project(),
    loaded = !is.null(cuda), loaded_cuda = isTRUE(cuda), elsewhere = isTRUE(getOption("quellix.gpu_elsewhere")),
    modules = if (nzchar(Sys.getenv("LMOD_CMD"))) {
      "Lmod"
    } else if (any(nzchar(Sys.getenv(c("MODULESHOME", "MODULEPATH"))))) {
      "Environment Modules"
    },
    loaded_modules = strsplit(Sys.getenv("LOADEDMODULES"), ":", fixed = TRUE)[[1]],
    slurm = any(startsWith(names(Sys.getenv()), "SLURM_")) ||
      (any(nzchar(Sys.which(c("sinfo", "srun")))) && any(file.exists(slurm_configs))),
    cran = getOption("quellix.cran", utils::getCRANmirrors(local.only = TRUE)$URL[1]),
    repos = getOption("repos"), libraries = .libPaths(), r_version = format(getRversion()),
    nvcc = getOption("quellix.nvcc"), homes = Sys.getenv(c("CUDA_HOME", "CUDA_PATH")), renviron = renviron_file(),
    redist = getOption("quellix.cuda_redist", nvidia_redist), cuda_release = getOption("quellix.cuda_release"),
    home = normalizePath("~", mustWork = FALSE), data = tools::R_user_dir("quellix", "data"),
    interactive = interactive(), download = isTRUE(getOption("quellix.download_cuda")),
    jsonlite = nzchar(system.file(package = "jsonlite")), more = as.character(getOption("quellix.cuda_components"))
  )
}

# The file of environment variables that a new R started here reads: R_ENVIRON_USER's, else .Renviron in the
# folder where R starts (a project's, which hides ~/.Renviron), else ~/.Renviron.
renviron_file <- function() {
  named <- Sys.getenv("R_ENVIRON_USER")
  if (nzchar(named)) return(named)
  here <- normalizePath(".Renviron", mustWork = FALSE)
  if (file.exists(here) && here != normalizePath("~/.Renviron", mustWork = FALSE)) here else "~/.Renviron"
}

# The system, from ROOT's /etc/os-release (ID, ID_LIKE, VERSION_ID) and the processor; the conda environment that R
# runs in, if any; whether R runs in a container (Docker's and Podman's mark it so); and whether it is a Jetson
# (NVIDIA's Linux for Tegra marks it so).
look_system <- function(root = "/") {
  release <- suppressWarnings(tryCatch(readLines(file.path(root, "etc", "os-release"), warn = FALSE),
                                       error = function(e) NULL))
  field <- function(name) {
    value <- sub(paste0("^", name, "="), "", grep(paste0("^", name, "="), release, value = TRUE))
    gsub("^[\"']|[\"']$", "", c(value, "")[1])
  }
  list(id = field("ID"), like = strsplit(field("ID_LIKE"), " ", fixed = TRUE)[[1]], version = field("VERSION_ID"),
       arch = Sys.info()[["machine"]], conda = Sys.getenv("CONDA_PREFIX"),
       container = any(file.exists(file.path(root, c(".dockerenv", "run/.containerenv")))),
       jetson = file.exists(file.path(root, "etc", "nv_tegra_release")))
}

# What a new R session, started here as R starts here, loads and what its GPU call gives: the probe's answer,
# with whether it answered (ok), did not answer in time (late), and what it printed (lines). With FIRST, it
# searches that library first. With PLAIN, it starts without this session's LD_LIBRARY_PATH, as R started from
# a menu does (R's own front end sets R's own part of it again).
look_session <- function(first = NULL, plain = FALSE) {
  answer <- tempfile("quellix-session-", fileext = ".rds")
  on.exit(unlink(answer))
  code <- c(if (length(first)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(first)),
            sub("<answer>", deparse(answer), probe, fixed = TRUE))
  rscript <- paste(shQuote(file.path(R.home("bin"), "Rscript")), "-e", shQuote(paste(code, collapse = "; ")))
  lines <- run_line(rscript, session_timeout, env = if (plain) "LD_LIBRARY_PATH=")
  late <- identical(attr(lines, "status"), 124L)
  got <- if (file.exists(answer)) tryCatch(readRDS(answer), error = function(e) NULL)
  c(list(ok = is.list(got), late = late, lines = as.vector(lines)), if (is.list(got)) got)
}

# Each nvcc that the user names first: the one that options(quellix.nvcc) names (NAMED), then those of the toolkits
# that CUDA_HOME and CUDA_PATH name (HOMES); then each on R's PATH (its folders made absolute), in order, then in
# LOCAL/cuda/bin and each LOCAL/cuda-X.Y/bin, newest first, where NVIDIA's packages put them (R started from a menu
# may not have them on its PATH); each toolkit once. A list of the toolkits, each a list: the nvcc resolved (a
# link followed, so that a toolkit reached through /usr/local/cuda or ~/bin/nvcc is its own folder, except the
# distribution's in /usr/bin, taken as it is), its home, its release (NA where it prints none), whether it did
# not answer (late), the shared libraries in its own folders, what it builds
# for (look_targets()), and whether it is the one NAMED. Last, the toolkits that this step fetched into the folders
# FETCHED (fetch_roots()) for this processor, each where its mark says it is whole.
look_toolkits <- function(path = Sys.getenv("PATH"), local = "/usr/local", homes = character(), named = NULL,
                          fetched = character()) {
  folders <- strsplit(path, ":", fixed = TRUE)[[1]]
  folders <- folders[nzchar(folders)]
  folders <- ifelse(startsWith(folders, "/"), folders, file.path(getwd(), folders))
  versions <- list.files(local, "^cuda-[0-9]+[.][0-9]+$")
  versions <- versions[order(numeric_version(substring(versions, 6)), decreasing = TRUE)]
  runs <- function(nvcc) nvcc[file.access(nvcc, 1) == 0 & !dir.exists(nvcc)]
  resolve <- function(nvcc) ifelse(normalizePath(dirname(nvcc)) == "/usr/bin", "/usr/bin/nvcc", normalizePath(nvcc))
  named <- runs(path.expand(as.character(named)))
  machine <- Sys.info()[["machine"]]
  platforms <- if (machine == "aarch64") "linux-(sbsa|aarch64)" else paste0("linux-", machine)
  whole <- list.files(fetched, paste0("^cuda-[0-9.]+-", platforms, "$"), full.names = TRUE)
  whole <- whole[file.exists(file.path(whole, whole_mark)) & file.access(file.path(whole, "bin", "nvcc"), 1) == 0]
  found <- runs(c(named, file.path(homes[nzchar(homes)], "bin", "nvcc"), file.path(folders, "nvcc"),
                  file.path(local, c("cuda", versions), "bin", "nvcc"), file.path(whole, "bin", "nvcc")))
  named <- if (length(named)) resolve(named)
  fetched <- if (length(whole)) resolve(file.path(whole, "bin", "nvcc"))
  lapply(unique(resolve(found)), function(nvcc) {
    c(look_toolkit(nvcc), named = identical(nvcc, named),
      if (is.element(nvcc, fetched)) fetched_facts(dirname(dirname(nvcc))) else list(fetched = FALSE))
  })
}
# The folders where this step keeps the toolkits that it fetches, for PLATFORM (look_platform()): quellix's data
# folder of this user's, and the folder beside each library of this R's (fetch_root()).
fetch_roots <- function(platform) unique(c(platform$data, file.path(dirname(platform$libraries), "quellix-cuda")))
# The file in a fetched toolkit's folder that says it is whole: written last, once all of it is there.
whole_mark <- ".quellix-whole"

look_toolkit <- function(nvcc) {
  output <- run_tool(nvcc, "--version")
  release <- regmatches(output, regexpr("release [0-9]+[.][0-9]+", output))
  home <- dirname(dirname(nvcc))
  # The distribution's toolkit in /usr keeps its libraries where the system's loader looks.
  folders <- if (home != "/usr") {
    targets <- list.files(file.path(home, "targets"), full.names = TRUE)
    c(file.path(home, c("lib64", "lib")), file.path(targets, "lib"))
  }
  late <- identical(attr(output, "status"), 124L)
  # The folder of its headers, the build's CUDA_HOME: its own, or, as conda-forge keeps them, targets/<platform>.
  homes <- c(home, list.files(file.path(home, "targets"), full.names = TRUE))
  headers <- homes[file.exists(file.path(homes, "include", "cuda_runtime.h"))]
  c(list(nvcc = nvcc, home = home, cuda_home = c(headers, home)[1], release = c(sub("release ", "", release), NA)[1],
         late = late,
         libraries = unlist(lapply(folders, list.files, pattern = "[.]so", full.names = TRUE))),
    if (!late) look_targets(nvcc))
}
# The CUDA_HOME of a build with TOOLKIT.
cuda_home <- function(toolkit) c(toolkit$cuda_home, toolkit$home)[1]

# What NVCC builds for, as it says: the compute capabilities, times ten (86 for 8.6), that it builds machine code
# for (codes: sm_86) and portable code for (archs: compute_86), plain, not a variant for one architecture's or
# family's own features (sm_90a, sm_100f). An nvcc that cannot list them (--list-gpu-code came with CUDA 11) names
# them in its --help, as the values of --gpu-code. Both empty where it tells neither.
look_targets <- function(nvcc) {
  listed <- function(option) {
    output <- run_tool(nvcc, option)
    if (is.null(attr(output, "status"))) output else character()
  }
  numbers <- function(lines, prefix) {
    plain <- unlist(regmatches(lines, gregexpr(paste0("(?<![[:alnum:]_])", prefix, "_[0-9]+(?![[:alnum:]_])"), lines,
                                               perl = TRUE)))
    sort(unique(as.integer(sub(".*_", "", plain))))
  }
  codes <- numbers(listed("--list-gpu-code"), "sm")
  if (length(codes)) return(list(codes = codes, archs = numbers(listed("--list-gpu-arch"), "compute")))
  help <- listed("--help")
  # The --gpu-code option's paragraph: from its line to the next option's.
  start <- grep("^--gpu-code", help)[1]
  if (is.na(start)) return(list(codes = integer(), archs = integer()))
  later <- grep("^--", help)
  section <- help[start:(c(later[later > start], length(help) + 1)[1] - 1)]
  list(codes = numbers(section, "sm"), archs = numbers(section, "compute"))
}

# The CUDA toolkits that the module system offers (Lmod's, through LMOD_CMD; Environment Modules', through its
# modulecmd.tcl), the first twelve by name: each module's name, the folder of its nvcc, which it puts first on
# the PATH, that nvcc's release (NA where none is known: a module's name does not always carry it, as EasyBuild's
# CUDA/12.4.0 or nvhpc), and what it builds for (codes and archs, as look_targets() gives them).
look_modules <- function() {
  lmod <- Sys.getenv("LMOD_CMD")
  command <- if (nzchar(lmod)) lmod else file.path(Sys.getenv("MODULESHOME"), "libexec", "modulecmd.tcl")
  listed <- run_tool(command, c("sh", "-t", "avail", "cuda"))
  names <- grep("^[^[:space:]:]*(cuda|nvhpc)[^[:space:]:]*$", trimws(listed), ignore.case = TRUE, value = TRUE)
  names <- utils::head(unique(sub("[(].*", "", names)), 12)
  bins <- vapply(names, function(name) {
    shown <- run_tool(command, c("sh", "show", name))
    path <- regmatches(shown, regexec("prepend[_-]path[(\" ]+PATH[\", ]+([^\" )]+)", shown))
    bin <- unlist(lapply(path, `[`, 2))
    c(bin[file.exists(file.path(bin, "nvcc"))], NA)[1]
  }, "", USE.NAMES = FALSE)
  toolkits <- lapply(bins, function(bin) if (!is.na(bin)) look_toolkit(file.path(bin, "nvcc")))
  modules <- data.frame(name = names, bin = bins, release = vapply(toolkits, function(toolkit) {
    c(toolkit$release, NA_character_)[1]
  }, ""), stringsAsFactors = FALSE)
  modules$codes <- lapply(toolkits, function(toolkit) toolkit$codes)
  modules$archs <- lapply(toolkits, function(toolkit) toolkit$archs)
  modules
}

# The GPUs that nvidia-smi (SMI: on the PATH, else WSL's) reports, with the driver's version and the newest CUDA
# that it runs. The header is read whatever the query gives: a driver of the 470 branch or older knows no field
# compute_cap and refuses the query, but its header still names its CUDA.
look_gpus <- function(smi = find_smi()) {
  if (is.na(smi)) return(gpus_from(NA, character()))
  query <- run_tool(smi, c("--query-gpu=name,compute_cap,driver_version", "--format=csv,noheader"))
  header <- if (!identical(attr(query, "status"), 124L)) run_tool(smi)
  gpus_from(smi, query, if (is.null(attr(header, "status"))) header else character())
}
find_smi <- function() {
  smi <- c(unname(Sys.which("nvidia-smi")), "/usr/lib/wsl/lib/nvidia-smi")
  smi[nzchar(smi) & file.access(smi, 1) == 0][1]
}

# Whether the NVIDIA driver's library (LIBRARY) loads, in an R of its own: where no nvidia-smi is found, it tells a
# driver whose nvidia-smi was left out (RPM Fusion's, say) from no driver at all. dyn.load() takes a bare name for
# a file in the working folder, so the library is found first where the system's loader looks: LD_LIBRARY_PATH's
# folders, the loader's cache (ldconfig -p), WSL's folder of the Windows driver's libraries, the system's own.
look_driver <- function(library = "libcuda.so.1") {
  ldconfig <- c(unname(Sys.which("ldconfig")), "/sbin/ldconfig", "/usr/sbin/ldconfig")
  ldconfig <- ldconfig[nzchar(ldconfig) & file.exists(ldconfig)][1]
  cached <- if (!is.na(ldconfig)) run_tool(ldconfig, "-p")
  cached <- sub(".*=> *", "", grep(paste0("^[[:space:]]*", gsub(".", "[.]", library, fixed = TRUE), " "), cached,
                                   value = TRUE))
  folders <- strsplit(Sys.getenv("LD_LIBRARY_PATH"), ":", fixed = TRUE)[[1]]
  system <- c("/usr/lib/wsl/lib", paste0("/usr/lib/", Sys.info()[["machine"]], "-linux-gnu"), "/usr/lib64", "/lib64",
              "/usr/lib")
  found <- c(file.path(folders[nzchar(folders)], library), cached, file.path(system, library))
  found <- found[file.exists(found)][1]
  loads <- !is.na(found) && {
    output <- run_tool(file.path(R.home("bin"), "Rscript"),
                       c("--vanilla", "-e", shQuote(sprintf("invisible(dyn.load(%s))", deparse(found)))))
    is.null(attr(output, "status"))
  }
  list(loads = loads, library = library, path = found)
}

# The CUDA releases that NVIDIA publishes: those whose manifest, redistrib_<release>.json, the listing of its
# redistributable folder names (FROM: its address, or a folder here that holds the manifests); whether the listing
# was reached, and where from.
look_releases <- function(from = nvidia_redist) {
  lines <- if (grepl("^(https?|ftp|file)://", from)) read_lines(from) else if (dir.exists(from)) list.files(from)
  named <- unlist(regmatches(lines, gregexpr("redistrib_[0-9]+[.][0-9]+[.][0-9]+[.]json", lines)))
  releases <- unique(sub("redistrib_(.*)[.]json", "\\1", named))
  list(from = from, reached = length(releases) > 0,
       releases = releases[order(numeric_version(releases), decreasing = TRUE)])
}

# The lines at the address or in the file FROM (NULL where it is out of reach), read with the tools' timeout.
read_lines <- function(from) {
  if (!grepl("^(https?|ftp|file)://", from)) {
    return(if (file.exists(from)) tryCatch(readLines(from, warn = FALSE), error = function(e) NULL))
  }
  old <- options(timeout = tool_timeout)
  on.exit(options(old))
  connection <- url(from)
  tryCatch(suppressWarnings(readLines(connection, warn = FALSE)), error = function(e) NULL,
           finally = try(close(connection), silent = TRUE))
}

# Where FROM (an address, or a folder here) holds the file or folder PATH.
at <- function(from, path) {
  if (grepl("^(https?|ftp|file)://", from)) paste0(sub("/*$", "/", from), path) else file.path(from, path)
}

# The archives of RELEASE for PLATFORM (linux-x86_64) of the COMPONENTS, as the manifest of that release in NVIDIA's
# redistributable folder FROM lists them, read with jsonlite (from the library PARSER, if any, else this R's): each
# one's component, version, path in FROM, address, sha256, size in bytes and license. Whether the manifest was
# reached and read, and why not; the components that it lists not for PLATFORM (missing); those whose path leaves
# FROM (outside, as early-access releases' do), or whose sha256 or size is no such thing (unfit).
look_manifest <- function(from, release, platform, components, parser = NULL) {
  address <- at(from, paste0("redistrib_", release, ".json"))
  found <- list(from = from, address = address, release = release, platform = platform)
  lines <- read_lines(address)
  if (is.null(lines)) return(c(found, reached = FALSE, why = "it is out of reach"))
  manifest <- tryCatch({
    jsonlite <- loadNamespace("jsonlite", lib.loc = c(parser, .libPaths()))
    jsonlite$fromJSON(paste(lines, collapse = "\n"), simplifyVector = FALSE)
  }, error = function(e) conditionMessage(e))
  if (!is.list(manifest)) {
    return(c(found, reached = FALSE, why = paste("it is no manifest that jsonlite reads:", manifest[1])))
  }
  if (!identical(manifest$release_label, release)) {
    named <- format(c(manifest$release_label, "none")[[1]])
    return(c(found, reached = FALSE, why = paste("it names the release", named)))
  }
  entries <- lapply(components, function(component) {
    archive <- if (is.list(manifest[[component]])) manifest[[component]][[platform]]
    if (!is.list(archive)) return(NULL)
    path <- as.character(c(archive$relative_path, "")[[1]])
    data.frame(component = component, version = as.character(c(manifest[[component]]$version, "")[[1]]),
               path = path, address = at(from, path), sha256 = tolower(as.character(c(archive$sha256, "")[[1]])),
               size = suppressWarnings(as.numeric(c(archive$size, NA)[[1]])),
               license = as.character(c(manifest[[component]]$license, "")[[1]]), stringsAsFactors = FALSE)
  })
  archives <- do.call(rbind, entries)
  parts <- strsplit(c(archives$path, character()), "/", fixed = TRUE)
  outside <- vapply(parts, function(part) !length(part) || !nzchar(part[1]) || any(part %in% c("..", ".")), NA)
  unfit <- !grepl("^[0-9a-f]{64}$", c(archives$sha256, character())) | !is.finite(c(archives$size, numeric()))
  c(found, list(reached = TRUE, archives = archives, missing = components[vapply(entries, is.null, NA)],
                outside = c(archives$component[outside], character()),
                unfit = c(archives$component[unfit & !outside], character())))
}

# The room in FOLDER, or where it is missing, in the nearest folder above it that exists: whether this account may
# write there, and the bytes free there (NA where df cannot tell).
look_space <- function(folder) {
  ancestors <- Reduce(function(path, i) dirname(path), seq_len(64), folder, accumulate = TRUE)
  there <- ancestors[dir.exists(ancestors)][1]
  df <- run_tool("df", c("-Pk", shQuote(there)))
  fields <- strsplit(utils::tail(c("", df), 1), "[[:space:]]+")[[1]]
  free <- if (is.null(attr(df, "status")) && length(fields) >= 4) suppressWarnings(as.numeric(fields[4]) * 1024)
  list(folder = folder, there = there, writable = file.access(there, 2) == 0, free = c(free, NA)[1])
}

# What nvidia-smi (SMI) printed: to QUERY, the GPUs as "name, compute capability, driver", and in its HEADER
# the newest CUDA that the driver runs.
gpus_from <- function(smi, query, header = character()) {
  status <- attr(query, "status")
  fields <- if (is.null(status)) strsplit(query, ",[[:space:]]*") else list()
  field <- function(i) vapply(fields, function(row) c(row[i], NA)[1], "")
  cuda <- regmatches(header, regexpr("CUDA Version: *[0-9]+[.][0-9]+", header))
  driver <- regmatches(header, regexpr("Driver Version: *[0-9.]+", header))
  list(smi = smi, late = identical(status, 124L), failed = !is.null(status),
       gpus = data.frame(name = field(1), capability = suppressWarnings(as.numeric(field(2))),
                         stringsAsFactors = FALSE),
       driver = c(field(3), sub("Driver Version: *", "", driver), NA)[1],
       cuda = c(sub("CUDA Version: *", "", cuda), NA)[1])
}

# make, as R's builds run it: MAKE may carry flags, as in 'make -j4'. Checked before R CMD config, which runs it.
look_make <- function() {
  make <- Sys.getenv("MAKE")
  if (!nzchar(trimws(make))) make <- "make"
  program <- strsplit(trimws(make), "[[:space:]]+")[[1]][1]
  list(program = program, found = nzchar(Sys.which(program)))
}

# The program of a compiler variable's VALUE, as R CMD config gives it: past a launcher and without its flags.
program_of <- function(value) {
  words <- strsplit(trimws(value), "[[:space:]]+")[[1]]
  words <- words[cumsum(!basename(words) %in% compiler_launchers) > 0]
  c(words, "")[1]
}

# R's compilers: the programs of its build variables, where each is (Sys.which), the C++ compiler's version,
# and the versioned compilers installed in /usr/bin (g++-13, clang++-17), which nvcc may be given instead.
look_compilers <- function() {
  config <- function(name) {
    value <- run_tool(file.path(R.home("bin"), "R"), c("CMD", "config", name), seconds = 60)
    if (is.null(attr(value, "status"))) c("", value)[length(value) + 1] else ""
  }
  programs <- vapply(c(CC = "CC", CXX = "CXX", CXX17 = "CXX17", FC = "FC"), function(name) program_of(config(name)), "")
  found <- vapply(programs, function(program) if (nzchar(program)) unname(Sys.which(program)) else "", "")
  version <- if (nzchar(programs[["CXX"]])) run_tool(programs[["CXX"]], "--version")
  list(programs = programs, found = found[nzchar(found)],
       version = if (is.null(attr(version, "status"))) version[1] else NA_character_,
       versioned = list.files("/usr/bin", "^(g|clang)[+][+]-[0-9]+$", full.names = TRUE))
}

# quellix's cache folder, where builds run and keep their logs: made where it is missing, and whether a file can
# be written there and a program run there (some servers mount home folders or caches noexec; a build runs its
# configure script there), and the bytes free there. Where it cannot be made, the file that stands in its way, if
# any.
look_cache <- function(folder = tools::R_user_dir("quellix", "cache")) {
  if (!dir.exists(folder)) dir.create(folder, recursive = TRUE, showWarnings = FALSE)
  if (!dir.exists(folder)) {
    ancestors <- Reduce(function(path, i) dirname(path), seq_len(64), folder, accumulate = TRUE)
    blocking <- ancestors[file.exists(ancestors) & !dir.exists(ancestors)]
    return(list(folder = folder, exists = FALSE, blocking = c(blocking, NA)[1], writable = FALSE, runs = FALSE))
  }
  runs <- runs_here(folder)
  list(folder = folder, exists = TRUE, blocking = NA, writable = !is.na(runs), runs = isTRUE(runs),
       instead = if (isFALSE(runs)) runs_somewhere(), free = look_space(folder)$free)
}
# Whether the disk of CACHE (as look_cache() gives it) is full: less than a megabyte free, which no build fits in.
cache_full <- function(cache) isTRUE(cache$free < 1e6)

# Whether a program written in FOLDER runs there (NA where none can be written).
runs_here <- function(folder) {
  script <- tempfile("quellix-", tmpdir = folder)
  on.exit(unlink(script))
  written <- tryCatch(suppressWarnings({
    writeLines(c("#!/bin/sh", "echo runs"), script)
    TRUE
  }), error = function(e) FALSE)
  if (!written) return(NA)
  Sys.chmod(script, "0700") && identical(as.vector(run_tool(script)), "runs")
}

# A folder of the user's, on another file system than a cache where no program runs, where a program was seen
# to run: the home folder, else one of the user's own in /var/tmp or /tmp. NA where there is none.
runs_somewhere <- function() {
  user <- Sys.info()[["user"]]
  for (folder in c("~", file.path(c("/var/tmp", "/tmp"), paste0("quellix-", user)))) {
    made <- !dir.exists(folder) && dir.create(folder, showWarnings = FALSE, mode = "0700")
    runs <- isTRUE(runs_here(path.expand(folder)))
    if (made) unlink(folder, recursive = TRUE)
    if (runs) return(folder)
  }
  NA
}

# CRAN's index of source packages, at CRAN: whether it answered, serves quellix, and serves a quellix for this
# R; quellix's version there, its Depends, and the packages it needs (Depends, Imports, LinkingTo).
look_cran <- function(cran) {
  index <- function(filters) {
    suppressWarnings(tryCatch(utils::available.packages(repos = cran, type = "source", filters = filters),
                              error = function(e) NULL))
  }
  every <- index(list())
  serves <- is.element("quellix", rownames(every))
  list(url = cran, reachable = NROW(every) > 0, serves = serves,
       fits = serves && is.element("quellix", rownames(index(NULL))),
       version = if (serves) every["quellix", "Version"], depends = if (serves) every["quellix", "Depends"],
       needs = if (serves) {
         setdiff(tools::package_dependencies("quellix", db = every, which = c("Depends", "Imports", "LinkingTo"))[[1]],
                 "R")
       })
}

# This R's libraries that the user can write, as install.packages() takes them, and the personal library
# (R_LIBS_USER), which may not exist yet.
look_library <- function() {
  personal <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), ":", fixed = TRUE)[[1]][1])
  list(writable = .libPaths()[file.access(.libPaths(), 2) == 0], personal = personal)
}

# Who a run of this step is, as a record (a named character vector): the host, its boot, the PID namespace, the
# process id of its R session and that process's start time (a process id alone may be taken again by another
# process; a process that has ended but is not yet reaped, a zombie, gives none), and since when it runs.
run_record <- function() {
  first <- function(file) c(suppressWarnings(tryCatch(readLines(file, warn = FALSE), error = function(e) NULL)), "")[1]
  c(host = Sys.info()[["nodename"]], boot = first("/proc/sys/kernel/random/boot_id"),
    pidns = Sys.readlink("/proc/self/ns/pid"), pid = Sys.getpid(), start = process_start(Sys.getpid()),
    since = format(Sys.time(), "%Y-%m-%d %H:%M:%S %Z"))
}
process_start <- function(pid) process_stat(pid)[["start"]]
# The process PID's state, as /proc tells it (R running, S sleeping, T stopped, Z a zombie), and its start time.
process_stat <- function(pid) {
  stat <- suppressWarnings(tryCatch(readLines(file.path("/proc", pid, "stat")), error = function(e) ""))
  fields <- strsplit(sub(".*[)] ", "", stat[1]), " ", fixed = TRUE)[[1]]
  c(state = c(fields[1], "")[1], start = if (identical(fields[1], "Z")) "" else c(fields[20], "")[1])
}
write_record <- function(record, file) writeLines(paste0(names(record), ": ", record), file)
read_record <- function(file) {
  record <- suppressWarnings(tryCatch(read.dcf(file), error = function(e) NULL))
  if (NROW(record) == 1) record[1, ]
}

# Whether the run of RECORD is "running", "stopped" (by Ctrl-Z, or a debugger: it goes on once it resumes) or has
# "ended", where this R can tell: on this host, in this boot and this PID namespace (a run in this very R is over).
# Elsewhere (another node that shares the folder, a container), or without a record, it cannot tell: "elsewhere"
# or "unknown".
run_state <- function(record) {
  fields <- c("host", "boot", "pidns", "pid", "start")
  if (is.null(record) || !all(fields %in% names(record))) return("unknown")
  here <- run_record()
  if (!identical(record[fields[1:3]], here[fields[1:3]])) return("elsewhere")
  # This R's own: what an earlier run in this session left (an interrupt that its clean-up did not outlive).
  if (identical(record[["pid"]], here[["pid"]])) return("ended")
  stat <- process_stat(record[["pid"]])
  if (!identical(stat[["start"]], record[["start"]])) return("ended")
  if (stat[["state"]] %in% c("T", "t")) "stopped" else "running"
}

# R's lock on quellix in LIB: whether it is there, the record of the run that holds it and that run's state, the
# lock's owner, since when (the record's, else the lock's own time), whether it holds a whole quellix that it moved
# aside, and whether LIB holds a whole one (installed), or a folder of that name at all.
look_lock <- function(lib) {
  lock <- file.path(lib, lock_name)
  record <- read_record(file.path(lock, "holder"))
  list(path = lock, exists = dir.exists(lock), record = record, state = lock_state(lock, record),
       owner = file.info(lock)$uname, swap = look_swap(lock, lib),
       since = c(record[names(record) == "since"], format(file.mtime(lock), "%Y-%m-%d %H:%M"))[[1]],
       moved = file.exists(file.path(lock, "quellix", "DESCRIPTION")),
       installed = file.exists(file.path(lib, "quellix", "DESCRIPTION")), folder = present(file.path(lib, "quellix")))
}
# The state of the run that holds the lock LOCK, whose RECORD is its holder's: "swapping" where that run's swap
# still runs (or is stopped), which the lock keeps from every other run, whether the run itself has ended or not.
lock_state <- function(lock, record = read_record(file.path(lock, "holder"))) {
  if (swap_live(lock) %in% c("running", "stopped")) "swapping" else run_state(record)
}
# Whether PATH is there: a folder, or a link, as renv makes, even where it leads nowhere.
present <- function(path) dir.exists(path) || isTRUE(Sys.readlink(path) != "")

# Whether the lock's STAGING folder still holds the build, and whether the library holds a whole quellix (NULL
# where this run took no lock): after an interrupt at the swap, whether the build went in place, and the swap as
# look_swap() sees it.
look_staging <- function(staging) {
  if (!is.null(staging)) {
    list(holds = dir.exists(file.path(staging, "quellix")),
         placed = file.exists(file.path(dirname(dirname(staging)), "quellix", "DESCRIPTION")),
         swap = look_swap(dirname(staging), dirname(dirname(staging))))
  }
}

# What runs of this step left in the cache CACHE: every build folder, whose logs are kept; those that hold a
# run's record (in the file "session") until it ends, with that run's state; and the newest build that a run
# kept back (in its folder "kept"), with its record, to reuse once its cause is mended.
look_runs <- function(cache) {
  builds <- list.files(cache, "^build-", full.names = TRUE)
  marked <- builds[file.exists(file.path(builds, "session"))]
  kept <- file.path(rev(builds[dir.exists(file.path(builds, "kept", "quellix"))])[1], "kept")
  state <- vapply(marked, function(folder) run_state(read_record(file.path(folder, "session"))), "", USE.NAMES = FALSE)
  # The locks of R's installer that a run that ended left, where it was installing quellix's dependencies.
  installing <- lapply(file.path(marked[state == "ended"], "installing"), function(file) {
    if (file.exists(file)) readLines(file, warn = FALSE)
  })
  leftovers <- as.character(unlist(lapply(installing, function(lines) {
    if (length(lines) > 1) file.path(lines[1], paste0("00LOCK-", lines[-1]))
  })))
  list(builds = builds, marked = marked, marked_state = state, leftovers = leftovers[dir.exists(leftovers)],
       kept = if (dir.exists(kept)) list(folder = kept, record = read_record(file.path(kept, "record"))))
}


# Deciding ------------------------------------------------------------------------------------------------

# A verdict or a note: an identifier and its parts, each a paragraph (text), a command (cmd()) or lines shown as
# they came (shown()). NULL parts are dropped, lists of parts are spliced.
verdict <- function(id, ...) {
  parts <- list(...)
  nested <- function(part) is.list(part) && !inherits(part, "part")
  while (any(vapply(parts, nested, NA))) {
    parts <- do.call(c, lapply(parts, function(part) if (nested(part)) part else list(part)))
  }
  list(id = id, parts = Filter(Negate(is.null), parts))
}
note <- verdict
text <- function(...) structure(list(kind = "text", lines = paste0(...)), class = "part")
cmd <- function(...) structure(list(kind = "command", lines = c(...)), class = "part")
# R's MESSAGE, its lines as they came.
message_lines <- function(message) shown(strsplit(message, "\n", fixed = TRUE)[[1]])
shown <- function(lines) structure(list(kind = "shown", lines = lines), class = "part")

# The commands of a verdict, as tell() prints them, each on a line of its own.
commands <- function(verdict) {
  as.character(unlist(lapply(Filter(function(part) part$kind == "command", verdict$parts), `[[`, "lines")))
}

# VERDICT's commands as this account runs them: as root (in a container, say), without sudo; where this system has
# no sudo, without it, to run as root.
without_sudo <- function(platform, verdict) {
  if (platform$sudo || !(isTRUE(platform$root) || isFALSE(platform$sudo_found))) return(verdict)
  commands <- vapply(verdict$parts, function(part) part$kind == "command", NA)
  strip <- function(lines) gsub("(^|&& |[|] )sudo ", "\\1", lines)
  changed <- commands & vapply(verdict$parts, function(part) any(strip(part$lines) != part$lines), NA)
  if (!any(changed)) return(verdict)
  verdict$parts[changed] <- lapply(verdict$parts[changed], function(part) {
    part$lines <- strip(part$lines)
    part
  })
  if (!isTRUE(platform$root)) {
    first <- which(changed)[1]
    verdict$parts <- append(verdict$parts, list(text("This system has no sudo: run the commands below as root.")),
                            first - 1)
  }
  verdict
}

# The steps that decide() returns.
look <- function(fact, call, ...) list(fact = fact, call = call, args = list(...))
do <- look
# Whether FACT has been looked at or done: decide() reads no fact that it has not asked for, since one that it has
# not reads as nothing, whatever the machine holds.
has <- function(facts, fact) is.element(fact, names(facts))

# The end of every way on: LEAD, then the line that runs this file, after the R code BEFORE it, if any.
again <- function(facts, lead, before = character()) {
  project <- facts$platform$renv
  list(text(lead, " run this line again", if (length(project)) {
    paste0(" in R started in ", project, " (the renv project whose library R uses)")
  }, ":"), cmd(before, this_line))
}

# A session keeps the quellix that it loaded, whatever is installed after it: what to say where it loaded one
# without CUDA.
restart_advice <- function(facts) {
  if (isTRUE(facts$platform$loaded) && !isTRUE(facts$platform$loaded_cuda)) {
    paste0(" This R session still runs the quellix that it loaded, without CUDA: restart R before you use ",
           "quellix at all (in RStudio, Session > Restart R; in Jupyter, restart the kernel; in a console, quit ",
           "R and start it again).")
  }
}

# Whether a new R session's ANSWER loads quellix.
loads <- function(answer) !is.null(answer$library) && is.null(answer$error)

# The CUDA major release of RELEASE, its minor release (12.9 of 12.9.1), and its row of cuda_majors (the newest
# known, for a newer major).
major_of <- function(release) as.numeric(sub("[.].*", "", release))
minor_of <- function(release) sub("^([0-9]+[.][0-9]+).*", "\\1", release)
major_row <- function(major) cuda_majors[match(min(major, max(cuda_majors$major)), cuda_majors$major), ]
lowest_of <- function(major) {
  cuda_majors$lowest_capability[match(pmin(major, max(cuda_majors$major)), cuda_majors$major)]
}

# A compute capability as nvcc names its targets: times ten (8.6: sm_86, 12.0: sm_120).
target_of <- function(capability) as.integer(round(capability * 10))

# Whether TOOLKIT (as look_toolkit() gives it) builds for every GPU that GPUS reports, by what its nvcc lists: a GPU
# whose capability it lists in neither list is not known to it. NA where its nvcc lists nothing: the GPU call
# decides. A GPU whose capability is unknown counts as known.
knows <- function(toolkit, gpus) {
  targets <- c(toolkit$codes, toolkit$archs)
  if (!length(targets)) return(NA)
  all(target_of(gpus$gpus$capability[!is.na(gpus$gpus$capability)]) %in% targets)
}

# Why the toolkit of RELEASE (as nvcc printed it: NA where it printed none) does not fit, for the GPUs and driver
# that GPUS reports; NULL where it fits. What bounds it, the GPU or the driver, is the attribute "bound".
unfit_release <- function(release, gpus) {
  if (numeric_version(release) < oldest_release) {
    return(paste0("release ", release, ", older than the ", oldest_release, " that quellix needs"))
  }
  row <- major_row(major_of(release))
  below <- which(gpus$gpus$capability < row$lowest_capability)
  if (length(below)) {
    below <- gpus$gpus[below, ]
    return(structure(paste0("release ", release, ", which builds nothing for the GPU of compute capability below ",
                            format(row$lowest_capability, nsmall = 1), " that nvidia-smi reports (",
                            paste(below$name, format(below$capability, nsmall = 1), sep = ", ", collapse = "; "),
                            ")"), bound = "GPU"))
  }
  driver_cuda <- c(gpus$cuda, NA)[1]
  if (!is.na(driver_cuda) && major_of(release) > major_of(driver_cuda)) {
    structure(paste0("release ", release, ", newer than CUDA ", gpus$cuda, ", the newest that the NVIDIA driver",
                     if (!is.na(gpus$driver)) paste0(" (", gpus$driver, ")"), " runs: CUDA ", major_of(release),
                     " needs a driver of the ", row$branch, " branch or newer"), bound = "driver")
  }
}
unfit <- function(toolkit, gpus) {
  if (toolkit$late) return(paste("it did not answer within", tool_timeout, "seconds"))
  if (is.na(toolkit$release)) {
    return(paste0("it prints no release ('", toolkit$nvcc, " --version' in a shell says why)"))
  }
  why <- unfit_release(toolkit$release, gpus)
  if (is.null(why) && isFALSE(knows(toolkit, gpus))) {
    unknown <- gpus$gpus[!target_of(gpus$gpus$capability) %in% c(toolkit$codes, toolkit$archs), ]
    why <- structure(paste0("release ", toolkit$release, ", whose nvcc builds no code for ",
                            gpu_words(list(gpus = unknown)),
                            " (it builds for compute capability ", reach(toolkit), ")"), bound = "GPU")
  }
  why
}

# What TOOLKIT builds for, as its nvcc lists it: "5.0 to 9.0".
reach <- function(toolkit) {
  targets <- c(toolkit$codes, toolkit$archs)
  paste(vapply(range(targets) / 10, format, "", nsmall = 1), collapse = " to ")
}

# The CUDA releases to choose from, newest first: those that NVIDIA publishes, or, where its listing was out of
# reach, those that this file knows.
releases_known <- function(facts) {
  releases <- if (facts$releases$reached) facts$releases$releases else known_releases
  releases[order(numeric_version(releases), decreasing = TRUE)]
}

# The release to install for this machine's GPUs and driver, of those published (releases_known()): the newest
# that is not newer than the driver's CUDA, whose build the driver runs as it is; where that is older than the
# oldest that quellix builds with, the newest of the driver's major, which CUDA's minor-version compatibility runs
# (first, where NVIDIA's listing was out of reach: the releases that this file knows are each major's newest).
# A release does not fit where its major builds nothing for a GPU or needs a newer driver, where an nvcc of its
# minor here lists no code for a GPU (or a build with one, REFUSED, holds no code that it runs), and where NVIDIA's
# repository for this system holds no such release. Past such an nvcc, a newer release is tried first: GPUs come
# before the releases that know them. An older one is tried only past one such nvcc, as a GPU that a release no
# longer lists (renamed) is listed by the one before it. Releases EXCLUDED are not taken at all. NA where none fits.
release_for <- function(facts, refused = character(), excluded = character()) {
  gpus <- facts$gpus
  releases <- setdiff(releases_known(facts), excluded)
  releases <- releases[numeric_version(releases) >= oldest_release]
  lowest <- suppressWarnings(min(gpus$gpus$capability, na.rm = TRUE))
  driver <- c(gpus$cuda, NA)[1]
  skipped <- unknowing(facts, refused)
  fit <- releases[lowest_of(major_of(releases)) <= lowest & (is.na(driver) | major_of(releases) <= major_of(driver)) &
                    !minor_of(releases) %in% skipped & up_to(releases, system_bound(facts))]
  ways <- list(fit[up_to(fit, driver)], fit[major_of(fit) %in% major_of(driver)])
  if (!facts$releases$reached) ways <- rev(ways)
  if (length(skipped)) {
    newest <- max(numeric_version(skipped))
    newer <- lapply(ways, function(way) way[numeric_version(minor_of(way)) > newest])
    ways <- c(newer, if (length(skipped) == 1) ways)
  }
  c(unlist(ways), NA)[1]
}
# The minors of the releases whose nvcc here lists no code for a GPU, with those of the releases REFUSED.
unknowing <- function(facts, refused = character()) {
  toolkits <- Filter(function(toolkit) !is.na(toolkit$release) && isFALSE(knows(toolkit, facts$gpus)), facts$toolkits)
  unique(minor_of(c(vapply(toolkits, `[[`, "", "release"), refused)))
}
# Which RELEASES are, by their minor, not newer than the release BOUND (all, where it is NA).
up_to <- function(releases, bound) {
  if (is.na(bound)) return(rep(TRUE, length(releases)))
  numeric_version(minor_of(releases)) <= numeric_version(minor_of(bound))
}

# RELEASE, as a verdict names it: where NVIDIA's listing was out of reach, said to be one of those this file knows.
release_words <- function(facts, release) {
  paste0(release, if (!facts$releases$reached) {
    paste0(", the newest that this quellix knows of; NVIDIA may have newer (its list of releases, at ",
           facts$releases$from, ", was out of reach; options(quellix.cuda_redist = \"<address or folder>\") names a ",
           "mirror of that folder)")
  })
}

# Whether the GPU that GPUS reports may be a Kepler on its last driver: the driver of Kepler's last branch or
# older, whose nvidia-smi tells no compute capability. Such a GPU takes no newer driver.
maybe_kepler <- function(gpus) {
  !is.na(gpus$smi) && !NROW(gpus$gpus) && !is.na(gpus$cuda) && isTRUE(major_of(gpus$driver) <= kepler_last_branch)
}

# Whether an NVIDIA driver is seen here: its nvidia-smi, or, where none is found, its library loads.
driver_seen <- function(facts) {
  !is.na(facts$gpus$smi) || (has(facts, "driver") && isTRUE(facts$driver$loads))
}

# The toolkit to build with, of those installed and the one fetched: the nvcc that options(quellix.nvcc) names, where
# it fits; else the first that fits and lists every GPU's generation; else the first that fits (its nvcc lists
# nothing). Of those, first the toolkits not newer than the driver's CUDA, whose builds the driver runs as they are.
# A toolkit that this step fetched without a component that options(quellix.cuda_components) names does not fit.
# NULL where none fits.
chosen_toolkit <- function(facts) {
  toolkits <- c(facts$toolkits, if (has(facts, "fetched")) list(facts$fetched))
  lacking <- function(toolkit) isTRUE(toolkit$fetched) && !all(facts$platform$more %in% toolkit$components)
  fit <- Filter(function(toolkit) is.null(unfit(toolkit, facts$gpus)) && !lacking(toolkit), toolkits)
  under <- vapply(fit, function(toolkit) up_to(toolkit$release, c(facts$gpus$cuda, NA)[1]), NA)
  fit <- c(fit[under], fit[!under])
  named <- Filter(function(toolkit) isTRUE(toolkit$named), fit)
  knowing <- Filter(function(toolkit) isTRUE(knows(toolkit, facts$gpus)), fit)
  c(named, knowing, fit)[1][[1]]
}

# The library to build into: the first of this R's that the user can write, else the personal library.
target_library <- function(facts) {
  if (has(facts, "made")) return(facts$made$lib)
  c(facts$library$writable, facts$library$personal)[1]
}

# The folders where the toolkit holds its runtime library (NVIDIA's layout), for the build's run path.
runtime_folders <- function(toolkit) unique(dirname(grep("/libcudart[.]so", toolkit$libraries, value = TRUE)))

# This machine's family of systems, by /etc/os-release's ID and ID_LIKE: "debian" (Ubuntu among them), "rhel"
# (Fedora, Rocky, AlmaLinux), "suse", or "" for others.
system_family <- function(system) {
  ids <- c(system$id, system$like)
  families <- list(debian = c("debian", "ubuntu"), rhel = c("rhel", "fedora", "centos", "rocky", "almalinux"),
                   suse = c("suse", "sles", "opensuse", "opensuse-leap"))
  c(names(families)[vapply(families, function(family) any(ids %in% family), NA)], "")[1]
}

# The newest release that serves this system, where NVIDIA's releases no longer serve it (system_last); NA elsewhere,
# and in a conda environment, whose libraries are conda's.
system_bound <- function(facts) {
  system <- facts$system
  row <- system_last[system_last$id == system$id & system_last$version == system$version, ]
  if (nrow(row) && !nzchar(system$conda)) row$last[1] else NA
}

# The way to the whole of TOOLKIT: the one that this step fetched, fetched again; another, made whole as it was
# installed, or put out of reach, so that this step fetches NVIDIA's. Under a module system, the toolkit is the
# administrators': they make it whole, or another module that fits serves.
whole_toolkit <- function(facts, toolkit) {
  if (!is.null(facts$platform$modules)) return(whole_module(facts, toolkit))
  if (isTRUE(toolkit$fetched)) {
    return(list(text("This toolkit is the one that this step fetched, in ", toolkit$home, ": remove that folder ",
                     "with the first line below, and the next run fetches it again, whole."),
                again(facts, "Then", sprintf("unlink(%s, recursive = TRUE)", deparse(toolkit$home)))))
  }
  list(text("Make it whole the way it was installed (with its installer, or your package manager), or take it out ",
            "of R's reach (off the PATH, with CUDA_HOME unset): where no toolkit installed here fits, this step ",
            "fetches NVIDIA's own."), again(facts, "Then"))
}
whole_module <- function(facts, toolkit) {
  modules <- facts$modules
  # The module that put this nvcc first: the one whose folder it is, else a loaded one of its release.
  own <- modules$bin %in% dirname(toolkit$nvcc) |
    (modules$name %in% facts$platform$loaded_modules & modules$release %in% toolkit$release)
  whose <- if (any(own)) paste0("the module ", modules$name[own][1], "'s") else "this machine's"
  ask <- text("This toolkit, in ", toolkit$home, ", is ", whose, ", and the administrators install it: ask them ",
              "to make it whole (nvcc's headers in include, its libraries in lib64).")
  others <- modules[!own, ]
  if (!nrow(fitting_modules(others, facts$gpus))) return(list(ask, again(facts, "Once they have,")))
  facts$modules <- others
  c(list(ask, text("Or use another CUDA module that fits.")), module_way(facts, toolkit$release))
}

# What this run changed, as far as the facts tell, for a verdict that ends it otherwise.
changes <- function(facts) {
  c(if (has(facts, "made") && isTRUE(facts$made$made)) paste0("it made the library ", facts$made$lib),
    if (has(facts, "cleared") && length(facts$cleared$folders)) {
      paste0("it cleared what earlier runs left (", paste(facts$cleared$folders, collapse = ", "), ")")
    },
    if (has(facts, "cleared") && isTRUE(facts$cleared$restored)) {
      paste0("it put back the quellix in ", facts$cleared$lib, " that such a run had moved aside")
    },
    if (has(facts, "dependencies") && length(facts$dependencies$installed)) {
      paste0("it installed ", paste(facts$dependencies$installed, collapse = ", "), " into ", target_library(facts))
    },
    if (has(facts, "placed") && isTRUE(facts$placed$placed)) {
      paste0("the new build took the place of the quellix in ", target_library(facts))
    })
}

# The notes that the facts give, in the order they arose: what a run says as it goes.
notes <- function(facts) {
  before <- if (has(facts, "before")) facts$before
  needed <- if (has(facts, "work")) needed_packages(facts)
  c(list(
    if (isTRUE(before$ok) && !isTRUE(before$cuda)) {
      note("found", text(
        if (is.null(before$library)) {
          "A new R session here finds no quellix."
        } else if (loads(before)) {
          paste0("A new R session here loads quellix from ", before$library, ", which has no CUDA.")
        } else {
          paste0("A new R session here finds quellix in ", before$library, " but cannot load it:")
        }
      ), if (!is.null(before$error)) message_lines(before$error))
    },
    if (isTRUE(before$cuda) && toolkit_caused(facts, before)) {
      note("rebuild", text("A new R session here loads quellix from ", before$library, ", built with CUDA, but its ",
                           "GPU call stops:"), shown(before$gpu_error),
           text("That comes from the toolkit that it was built with: this step builds it again, with a toolkit that ",
                "fits this machine's GPU and driver."))
    },
    if (has(facts, "gpus") && isTRUE(facts$gpus$late)) {
      note("gpus late", text(facts$gpus$smi, " did not answer within ", tool_timeout, " seconds: the NVIDIA driver ",
                             "may be stuck, and running nvidia-smi in a shell shows it. The GPU's generation is ",
                             "taken as unknown."))
    },
    if (has(facts, "cache") && isTRUE(facts$cache$runs)) {
      note("asking CRAN", text("Asking CRAN, at ", facts$platform$cran, ", for quellix's source; this can take ",
                               "minutes."))
    }
  ), fetch_notes(facts), if (has(facts, "cleared")) lapply(facts$cleared$folders, function(folder) {
    note(paste("cleared", folder), text("Cleared ", folder, ", which a run of this step left when its R session ",
                                        "ended."))
  }), list(
    if (has(facts, "cleared") && isTRUE(facts$cleared$restored)) {
      note("restored", text("Put back the quellix in ", facts$cleared$lib, " that such a run had moved aside to put ",
                            "its build in place."))
    },
    if (length(needed)) {
      note("dependencies", text("quellix needs ", paste(needed, collapse = ", "), ", which this R lacks: installing ",
                                if (length(needed) > 1) "them" else "it", " into ", target_library(facts), ", from ",
                                paste(repositories(facts), collapse = ", "), "."))
    },
    if (has(facts, "reused") && isTRUE(facts$reused$reused)) {
      note("reused", text("Reusing the build that an earlier run kept back, in ", facts$runs$kept$folder, ", built ",
                          "with ", chosen_toolkit(facts)$nvcc, " for this R: no build this time."))
    },
    if (has(facts, "download") && !is.null(facts$download$tarball)) {
      toolkit <- chosen_toolkit(facts)
      runtime <- runtime_folders(toolkit)
      records <- if (length(runtime)) {
        paste0("; the build records where the toolkit's libraries are (", paste(runtime, collapse = ", "),
               "), so that any R loads it")
      }
      building <- text("Building quellix with ", toolkit$nvcc, " (CUDA ", toolkit$release, ") into ",
                       target_library(facts), if (has(facts, "made") && isTRUE(facts$made$made)) {
                         " (your personal library, made now)"
                       }, if (length(facts$platform$renv)) " (the renv project's library)",
                       ". For the build only, ", dirname(toolkit$nvcc), " is first on the PATH, after R's own ",
                       "compilers, and CUDA_HOME is ", cuda_home(toolkit), records, ". This takes minutes. Its log:")
      note("building", building, cmd(facts$work$log))
    },
    if (has(facts, "placed") && isTRUE(facts$placed$attached)) {
      note("attached", text("This R session now searches ", target_library(facts), " too: the new build is at hand ",
                            "here."))
    }
  ))
}

# The notes of a fetch: each release refused, and what is fetched, where R may fetch it (a script that cannot ask
# ends on a verdict that says it instead).
fetch_notes <- function(facts) {
  if (!has(facts, "platform")) return(NULL)
  refused <- fetch_refused(facts)
  spaces <- grep("^space ", names(facts), value = TRUE)
  c(lapply(names(refused), function(release) {
    note(paste("refused", release), text("CUDA ", release, " does not serve here: ", refused[[release]], "."))
  }), if (isTRUE(facts$platform$download) || isTRUE(facts$platform$interactive)) lapply(spaces, function(kind) {
    release <- sub("^space ", "", kind)
    offer <- fetch_offer(facts, facts[[paste("manifest", release)]], facts[[kind]])
    offer$id <- paste(offer$id, release)
    offer
  }))
}

# The repositories for quellix's dependencies: this R's own (binaries are fine for them), with CRAN for "@CRAN@"
# or where none is set.
repositories <- function(facts) {
  repos <- facts$platform$repos
  repos[repos == "@CRAN@"] <- facts$platform$cran
  if (!length(repos)) repos <- facts$platform$cran
  repos
}

# The packages that quellix needs and that a new R session here does not find.
needed_packages <- function(facts) setdiff(facts$cran$needs, facts$seen$installed)

# The next step, or the verdict, from FACTS, a list of what has been looked at and done so far. A list with the
# notes so far, and either the fact to gather next (fact, call, args) or the verdict. No system call, no
# printing.
decide <- function(facts) {
  step <- decide_step(facts)
  verdict <- step$verdict
  changed <- changes(facts)
  if (!is.null(verdict) && !verdict$id %in% c("cuda on", "cuda on already") && length(changed)) {
    verdict$parts <- c(verdict$parts, list(text("What this run changed: ", paste(changed, collapse = "; "), ".")))
  }
  if (!is.null(verdict) && has(facts, "platform")) verdict <- without_sudo(facts$platform, verdict)
  c(Filter(Negate(is.null), list(verdict = verdict)), step[names(step) != "verdict"],
    list(notes = Filter(Negate(is.null), notes(facts))))
}

decide_step <- function(facts) {
  if (!has(facts, "platform")) return(look("platform", "look_platform"))
  platform <- facts$platform
  refused <- refusal(facts)
  if (!is.null(refused)) return(list(verdict = refused))

  if (!has(facts, "before")) return(look("before", "look_session"))
  before <- facts$before
  if (!before$ok) {
    return(list(verdict = session_failed(facts, before, " before it looked for quellix, and nothing was built.")))
  }
  # A quellix with CUDA: what its GPU call gives, unless it stops for the toolkit that it was built with, which a
  # build with a toolkit that fits mends. Where its GPU call stops, the GPUs and the driver tell why.
  # The system, whose words and ways every verdict from here on speaks.
  if (isTRUE(before$cuda) && !has(facts, "system")) return(look("system", "look_system"))
  if (isTRUE(before$cuda) && !isTRUE(before$gpu)) {
    if (!has(facts, "gpus")) return(look("gpus", "look_gpus"))
    if (is.na(facts$gpus$smi) && !has(facts, "driver")) return(look("driver", "look_driver"))
  }
  if (isTRUE(before$cuda) && !toolkit_caused(facts, before)) {
    # A run killed after its swap leaves R's lock there, which keeps R's installers out: cleared where its run
    # ended, under the guard.
    if (!is.null(before$library) && !has(facts, "guard")) return(do("guard", "do_guard", before$library))
    if (!is.null(before$library) && unguarded(facts$guard)) return(list(verdict = guard_busy(facts, before$library)))
    if (!is.null(before$library) && !has(facts, "lock")) return(look("lock", "look_lock", before$library))
    if (has(facts, "lock") && isTRUE(facts$lock$exists) && facts$lock$state == "ended" && !has(facts, "cleared")) {
      return(do("cleared", "do_clear", facts$lock$path, before$library))
    }
    return(list(verdict = gpu_verdict(facts, before)))
  }

  # The CUDA toolkits, the GPUs that they must build for and the driver that must run them, and the system, whose
  # commands install one.
  if (!has(facts, "toolkits")) {
    return(look("toolkits", "look_toolkits", homes = platform$homes, named = platform$nvcc,
                fetched = fetch_roots(platform)))
  }
  if (!has(facts, "gpus")) return(look("gpus", "look_gpus"))
  if (is.na(facts$gpus$smi) && !has(facts, "driver")) return(look("driver", "look_driver"))
  if (!has(facts, "system")) return(look("system", "look_system"))
  # With no driver here, no build runs here, and no driver tells the release; unless the build is for machines
  # with a GPU that share this library.
  if (!driver_seen(facts) && !platform$elsewhere) return(list(verdict = no_driver(facts)))
  # For those machines, the CUDA that their driver runs is the one that options(quellix.cuda_release) names.
  if (!driver_seen(facts)) facts$gpus$cuda <- named_cuda(platform)
  named <- named_refused(facts)
  if (!is.null(named)) return(list(verdict = named))
  # Under a module system, its CUDA modules: a way to a toolkit that fits, whatever the verdict.
  if (!is.null(platform$modules) && !has(facts, "modules")) return(look("modules", "look_modules"))
  toolkit <- chosen_toolkit(facts)
  if (is.null(toolkit)) {
    # The releases that NVIDIA publishes, of which this step fetches one, once it knows where the build goes.
    if (!has(facts, "releases")) return(look("releases", "look_releases", platform$redist))
    if (is.na(fetching(facts))) return(list(verdict = no_fetch(facts)))
  }

  # What a build needs here: make before R CMD config, which runs it; the cache before anything is installed.
  if (!has(facts, "make")) return(look("make", "look_make"))
  if (!facts$make$found) return(list(verdict = tools_missing(facts, facts$make$program)))
  if (!has(facts, "compilers")) return(look("compilers", "look_compilers"))
  if (!is.element("CXX", names(facts$compilers$found))) {
    cxx <- facts$compilers$programs[["CXX"]]
    if (!nzchar(cxx)) cxx <- "R's C++ compiler: R CMD config CXX names none"
    return(list(verdict = tools_missing(facts, cxx)))
  }
  if (!has(facts, "cache")) return(look("cache", "look_cache"))
  if (!facts$cache$runs || cache_full(facts$cache)) return(list(verdict = cache_unusable(facts)))

  # CRAN itself, for quellix's source: a binary from another repository was built without CUDA.
  if (!has(facts, "cran")) return(look("cran", "look_cran", platform$cran))
  cran <- facts$cran
  if (!cran$reachable) return(list(verdict = mirror(facts, "is out of reach from this R: it gave no list of packages")))
  if (!cran$serves) return(list(verdict = mirror(facts, "serves no quellix")))
  if (!cran$fits) {
    newer <- paste0("CRAN's quellix ", cran$version, " needs ", cran$depends, ", and this is R ", platform$r_version,
                    ": nothing was built. Install a newer R (step 4), then")
    return(list(verdict = verdict("newer R", again(facts, newer))))
  }
  if (older(cran$version, before$version)) return(list(verdict = older_quellix(facts, cran$version)))

  # The library, and that a build there is what a new R session loads: not hidden behind a quellix in a
  # library that R searches first.
  if (!has(facts, "library")) return(look("library", "look_library"))
  lib <- target_library(facts)
  if (is.na(lib)) return(list(verdict = no_library(facts)))
  if (!length(facts$library$writable) && !has(facts, "made")) return(do("made", "do_make_library", lib))
  if (has(facts, "made") && !facts$made$writable) return(list(verdict = no_library(facts)))
  if (!has(facts, "seen")) return(look("seen", "look_session"))
  seen <- facts$seen
  if (!seen$ok) return(list(verdict = session_failed(facts, seen, ", and nothing was built.")))
  at <- match(lib, seen$paths)
  other <- if (length(seen$library)) match(seen$library, seen$paths)
  if (is.na(at) || isTRUE(other < at)) return(list(verdict = hidden(facts, lib, seen, at)))

  # Where no toolkit installed here fits: NVIDIA's own, fetched, checked and kept where the build can link it.
  if (is.null(toolkit)) {
    fetch <- fetch_step(facts)
    if (!is.null(fetch)) return(fetch)
    toolkit <- chosen_toolkit(facts)
    if (is.null(toolkit)) return(list(verdict = fetched_unfit(facts)))
  }

  # R's lock on quellix in the library, as R's installers take it: while this run holds it, no other run of this
  # step and no install of quellix puts a quellix there. A lock whose run ended here is cleared, with what that
  # run left; one whose run this R cannot see is never cleared.
  # All of it under this host's guard over that lock: two runs that find the same ended run's lock never both
  # clear it, nor does one clear the lock that the other has just taken.
  if (!has(facts, "guard")) return(do("guard", "do_guard", lib))
  if (unguarded(facts$guard)) return(list(verdict = guard_busy(facts, lib)))
  if (!has(facts, "lock")) return(look("lock", "look_lock", lib))
  lock <- facts$lock
  if (lock$exists && lock$state != "ended") return(list(verdict = locked_out(facts, lib, lock)))
  if (!has(facts, "runs")) return(look("runs", "look_runs", facts$cache$folder))
  runs <- facts$runs
  dead <- c(if (lock$exists) lock$path, runs$leftovers, runs$marked[runs$marked_state == "ended"])
  if (length(dead) && !has(facts, "cleared")) return(do("cleared", "do_clear", dead, lib))
  if (!has(facts, "locked")) return(do("locked", "do_lock", lib))
  locked <- facts$locked
  if (!has(facts, "released")) return(do("released", "do_release", facts$guard))
  if (isTRUE(locked$unwritten)) return(list(verdict = unwritten(facts, lib, locked$reason)))
  if (!locked$locked) return(list(verdict = locked_out(facts, lib, locked$lock)))

  # The build's own folder; the packages that quellix needs; a build kept back for this toolkit and this R, or its
  # source.
  if (!has(facts, "work")) {
    kept <- c(runs$marked[runs$marked_state != "ended"], if (!is.null(runs$kept)) dirname(runs$kept$folder))
    return(do("work", "do_prepare", facts$cache$folder, setdiff(runs$builds, kept)))
  }
  needed <- needed_packages(facts)
  if (length(needed) && !has(facts, "dependencies")) {
    return(do("dependencies", "do_dependencies", needed, lib, c(lib, seen$paths), repositories(facts),
              facts$work$folder))
  }
  if (has(facts, "dependencies") && length(facts$dependencies$missing)) {
    return(list(verdict = dependencies_failed(facts)))
  }
  if (!has(facts, "reused") && identical(runs$kept$record, kept_record(facts, cran$version, lib, toolkit))) {
    return(do("reused", "do_reuse", runs$kept$folder, locked$staging))
  }
  if (!(has(facts, "reused") && isTRUE(facts$reused$reused))) {
    if (!has(facts, "download")) return(do("download", "do_download", facts$work$folder, cran$url))
    if (is.null(facts$download$tarball)) {
      failed <- text("The download of quellix's source from ", cran$url, " failed, and nothing was changed. R says:")
      return(list(verdict = verdict("download failed", failed, shown(facts$download$reason),
                                    again(facts, "Mend what it names, then"))))
    }

    # The build, into the lock's staging folder.
    if (!has(facts, "build")) {
      return(do("build", "do_build", facts$download$tarball, facts$work, locked$staging, toolkit,
                facts$compilers$found, c(lib, seen$paths)))
    }
    build <- facts$build
    if (build$outcome == "stopped") {
      return(list(verdict = verdict("build stopped", text("The build was stopped, and the quellix in ", lib,
                                                          " is as it was."))))
    }
    if (build$outcome == "vanished") return(list(verdict = build_vanished(facts, lib)))
    if (build$outcome == "failed") {
      wanted <- wanted_components(facts$build$lines, toolkit)
      if (length(wanted) && !has(facts, "more")) {
        return(look("more", "look_manifest", platform$redist, toolkit$label, redist_platform(facts$system), wanted,
                    if (has(facts, "parser")) facts$parser$lib))
      }
      return(list(verdict = build_failed(facts, lib, toolkit)))
    }
  }

  # The build's check, in a new R session started as R started from a menu starts: it takes the installed
  # quellix's place only where it loads, has CUDA, gives R's product from its GPU call (or is meant for machines
  # with a GPU that share this library), and is not older.
  if (!has(facts, "staged")) return(look("staged", "look_session", locked$staging, TRUE))
  staged <- facts$staged
  if (!staged$ok) {
    return(list(verdict = session_failed(facts, staged, paste0(" as it loaded the new build, and the quellix in ",
                                                               lib, " is as it was."))))
  }
  # A build for machines with a GPU may miss the driver's library here, where there is no driver (a login node).
  driverless <- !loads(staged) && platform$elsewhere && wants_driver(staged$error)
  if (!loads(staged) && !driverless) {
    if (!has(facts, "staged_here")) return(look("staged_here", "look_session", locked$staging))
    return(list(verdict = staged_cannot_load(facts, lib, toolkit)))
  }
  if (!driverless) {
    if (!isTRUE(staged$cuda)) return(list(verdict = no_cuda(facts, lib, toolkit)))
    if (isFALSE(staged$gpu)) return(list(verdict = gpu_verdict(facts, staged, toolkit)))
    if (older(staged$version, before$version)) return(list(verdict = older_quellix(facts, staged$version)))
    if (!isTRUE(staged$gpu) && !for_elsewhere(facts, staged)) {
      # A build that stops for its toolkit is not kept: a build with one that fits replaces it, of a release that
      # NVIDIA publishes.
      if (!toolkit_caused(facts, staged) && !has(facts, "kept")) {
        return(do("kept", "do_keep", locked$staging, facts$work$folder,
                  kept_record(facts, staged$version, lib, toolkit)))
      }
      if (toolkit_caused(facts, staged) && !has(facts, "releases")) {
        return(look("releases", "look_releases", platform$redist))
      }
      return(list(verdict = gpu_verdict(facts, staged, toolkit)))
    }
  }
  if (!has(facts, "placed")) return(do("placed", "do_place", locked$staging, lib))
  if (isTRUE(facts$placed$unfinished)) return(list(verdict = swap_unfinished(facts, lib, facts$placed$swap)))
  if (!facts$placed$placed) {
    return(list(verdict = verdict("not placed", text("The new build could not take the place of the quellix in ",
                                                     lib, ", which is as it was."),
                                  again(facts, "Check that you can write to that library, then"))))
  }

  # The build, as a new R session loads it.
  if (!has(facts, "after")) return(look("after", "look_session"))
  after <- facts$after
  if (isTRUE(after$cuda) && toolkit_caused(facts, after) && !has(facts, "releases")) {
    return(look("releases", "look_releases", platform$redist))
  }
  list(verdict = after_verdict(facts, after, lib, toolkit))
}

# Whether GUARD, which do_guard() took, is not held though flock is there: another run has held it past the wait.
# No run goes on without it.
unguarded <- function(guard) !isTRUE(guard$held) && !isFALSE(guard$flock)
guard_busy <- function(facts, lib) {
  guard <- facts$guard
  verdict("guard busy",
          text("Another run of this step on this computer", holding_run(guard$holder, ","), " has held the guard ",
               "over R's lock on quellix in ", lib, " for more than a minute: nothing was built or cleared.",
               stopped_run(guard$state)),
          again(facts, "Once that run has ended,"))
}
# The run of RECORD, which holds a lock, a guard or a turn, as words after "run": its R process and since when,
# where its record tells them, and then AFTER.
holding_run <- function(record, after = "") {
  if (all(c("pid", "since") %in% names(record))) {
    paste0(", in R process ", record[["pid"]], " since ", record[["since"]], after)
  }
}
# Where a run is stopped (its STATE, as run_state() gives it: by Ctrl-Z), and so holds what it took until it goes
# on: how its user lets it.
stopped_run <- function(state) {
  if (identical(state, "stopped")) {
    paste0(" That run is stopped (by Ctrl-Z in its terminal, say), and keeps what it holds while it is. In that ",
           "terminal, the shell's jobs lists it, and fg lets it go on; Ctrl-C then stops it, and it gives back ",
           "what it took.")
  }
}

# Whether the quellix of VERSION is older than the one of THAN; FALSE where either is not known.
older <- function(version, than) {
  length(version) == 1 && length(than) == 1 && isTRUE(package_version(version, strict = FALSE) <
                                                        package_version(than, strict = FALSE))
}

# The record of a build that a run keeps back: what a later run must match to reuse it.
kept_record <- function(facts, version, lib, toolkit) {
  c(version = version, lib = lib, nvcc = toolkit$nvcc, release = toolkit$release, r = facts$platform$r_version)
}

# Where quellix cannot have CUDA, or where R must not build it.
refusal <- function(facts) {
  platform <- facts$platform
  if (platform$os == "windows") {
    windows <- text("This is R for Windows, where quellix has no CUDA: nothing was built. No R started in Windows, ",
                    "RStudio Desktop among them, gets the GPU functions. Take the steps for Windows (WSL2, steps 1 ",
                    "to 4, which end with quellix installed in WSL's own R), and run this line in R inside WSL: in ",
                    "the Ubuntu shell, or in an editor that runs R in WSL (VS Code with its WSL extension, or ",
                    "RStudio Server in WSL).")
    return(verdict("windows", windows, cmd(this_line)))
  }
  if (platform$system == "Darwin") {
    return(verdict("macos", text("This is macOS, where CUDA does not run: nothing was built. Keep working with the ",
                                 "CPU.")))
  }
  if (platform$sudo) {
    verdict("sudo", again(facts, paste("R runs as root under sudo ('sudo R'): nothing was built. Quit R, start it as",
                                       "yourself ('R', not 'sudo R') in the same folder, and")))
  }
}

session_failed <- function(facts, session, then) {
  found <- text("A new R session started here ",
                if (session$late) paste("did not answer within", session_timeout, "seconds") else "failed", then,
                " Its last lines:")
  lead <- paste0(if (session$late) "Find what keeps it waiting (" else "Mend what they name (",
                 "a startup file: ~/.Rprofile, or .Rprofile in this folder), then")
  verdict("session failed", found, shown(utils::tail(session$lines, 20)), again(facts, lead))
}

# Where a new R session loads a quellix built with CUDA (SESSION): what its GPU call gave. Where this run built
# it, with the toolkit of the build: kept back where its GPU call does not pass here, unless it is meant for
# machines with a GPU that share this library.
gpu_verdict <- function(facts, session, toolkit = NULL) {
  built <- !is.null(toolkit)
  placed <- has(facts, "placed") && isTRUE(facts$placed$placed)
  lib <- if (built) target_library(facts)
  restart <- restart_advice(facts)
  # The toolkit's module, where a loaded module names CUDA; or its conda environment.
  module <- c(grep("cuda", facts$platform$loaded_modules, ignore.case = TRUE, value = TRUE), NA)[1]
  conda <- built && nzchar(facts$system$conda) && startsWith(toolkit$home, facts$system$conda)
  if (isTRUE(session$gpu)) {
    return(verdict(
      if (built) "cuda on" else "cuda on already",
      text("CUDA is on", if (!built) " already", ": a new R session here loads quellix from ", session$library,
           ", built with CUDA", if (built) paste0(" ", toolkit$release), ", and its GPU call gave the right product. ",
           if (built) "You are done." else "Nothing was built.", restart),
      if (built && isTRUE(toolkit$fetched)) {
        text("The build links the CUDA toolkit that this step fetched from NVIDIA, in ", toolkit$home, " (",
             size_words(toolkit$bytes), "): removing that folder takes CUDA from this build, and from every build ",
             "of quellix that links it.")
      },
      text("A later install of quellix that is not built here with the toolkit brings back a quellix without ",
           "CUDA: an update from a repository of binaries (", binaries(facts$system), "), a source install by an R ",
           "that finds no nvcc (R started from a menu, Jupyter), or a new version of R, which starts with a new ",
           "library.", if (built && isTRUE(facts$system$container)) {
             paste0(" In a container, the build lives in the container's own files and goes with it: in an image, ",
                    "run this line in the image's build (README, step 6).")
           }, if (built && conda) {
             paste0(" The toolkit came from the conda environment ", facts$system$conda, ": activate it before you ",
                    "start R for a later install of quellix, so that R finds it (a line in ~/.Renviron would put it ",
                    "first for every R of yours, the system's too):")
           } else if (built && !is.na(module)) {
             paste0(" The toolkit came from the module ", module, ": load it in your job scripts, and before you ",
                    "start R for a later install of quellix, so that R finds it (a line in ~/.Renviron would pin this ",
                    "toolkit, and a later module load would no longer reach R):")
           } else if (built && toolkit$home != "/usr") {
             renviron <- facts$platform$renviron
             paste0(" So that a source install by any R of yours finds this toolkit, this line writes its folders ",
                    "into ", renviron, ", which R reads as it starts",
                    if (renviron != "~/.Renviron") " here (it hides ~/.Renviron)", ":")
           }),
      if (built && conda) {
        cmd(paste("conda activate", facts$system$conda))
      } else if (built && !is.na(module)) {
        cmd(paste("module load", module))
      } else if (built && toolkit$home != "/usr") {
        cmd(renviron_line(facts$platform$renviron,
                          c(paste0("PATH=", dirname(toolkit$nvcc), ":${PATH}"), paste0("CUDA_HOME=", toolkit$home))))
      },
      again(facts, "After such an install,")
    ))
  }
  if (isFALSE(session$gpu)) {
    found <- if (built) "The new build" else paste0("A new R session here loads quellix from ", session$library,
                                                    ", which")
    return(verdict("gpu call fails",
                   text(found, " has CUDA, but its GPU call gave another product than R's %*%",
                        if (built) paste0(": the quellix in ", lib, " is as it was"),
                        ". Please report this to quellix's maintainer, whom this line names:"),
                   cmd("utils::maintainer(\"quellix\")")))
  }
  stops <- message_lines(c(session$gpu_error, session$error, "")[1])
  here <- facts$gpus$gpus$name
  if (for_elsewhere(facts, session)) {
    return(verdict("cuda on elsewhere",
                   text("quellix in ", session$library, " has CUDA", if (placed) {
                     paste0(": built with CUDA ", toolkit$release, ", it took the place of the quellix there, as ",
                            elsewhere_line, " asks, for machines with a GPU that share this library")
                   }, if (!is.null(session$error)) {
                     ". It was not checked here, where it cannot load for want of the NVIDIA driver's library:"
                   } else if (length(here)) {
                     paste0(". It does not run on this machine's GPU (", paste(here, collapse = ", "), "), where ",
                            "its GPU call stops:")
                   } else {
                     ". Its GPU call was not checked here, where it stops:"
                   }),
                   stops,
                   text(if (!built) "Nothing was built. ", if (isTRUE(facts$system$container)) {
                     "Where this image or container runs with a GPU (docker run --gpus all), run "
                   } else {
                     "On a machine with a GPU that shares this library, run "
                   }, "this line there, in R without that option: it checks the GPU call, and builds nothing more.",
                   restart),
                   cmd(this_line)))
  }
  meaning <- text("Where it says that no CUDA-capable device is detected, R reaches no GPU here: this machine has ",
                  "none (a login node, a job given no GPU), the NVIDIA driver is not loaded (nvidia-smi in a shell ",
                  "says so), in WSL the Windows driver is missing (step 1), or R runs in a container started without ",
                  "the GPU. Where it names the driver's version, update the driver",
                  if (facts$platform$wsl) " in Windows (step 1): WSL has none of its own", ".")
  job <- if (grepl("no CUDA-capable device", c(session$gpu_error, "")[1])) gpu_job(facts)
  if (!built) {
    absent <- !driver_seen(facts)
    return(verdict("gpu call fails",
                   text("A new R session here loads quellix from ", session$library, ", built with CUDA, but its GPU ",
                        "call stops:"),
                   stops, if (!absent && is.null(job)) meaning,
                   text("The build has CUDA, and nothing was built.", restart),
                   if (absent) driver_way(facts) else if (is.null(job)) again(facts, "Mend that, then") else job))
  }
  cause <- if (toolkit_caused(facts, session)) toolkit_advice(facts, session$gpu_error, toolkit)
  if (!is.null(cause)) {
    return(verdict("gpu call stops", text("The new build has CUDA and loads, but its GPU call stops here:"), stops,
                   text("So the quellix in ", lib, " is as it was."), cause))
  }
  verdict("gpu call stops",
          text("The new build has CUDA and loads, but its GPU call stops here:"), stops, if (is.null(job)) meaning,
          text("So the quellix in ", lib, " is as it was.", if (has(facts, "kept") && isTRUE(facts$kept$kept)) {
            " The build is kept: once that is mended, the next run puts it in place without building again."
          } else {
            " The build could not be kept, and the next run builds again."
          }, if (facts$platform$elsewhere) {
            paste0(" ", elsewhere_line, " is set, but it does not put this build in place: this failure comes with ",
                   "the build to any machine, as far as this step can tell.")
          }),
          if (has(facts, "kept")) full_disk(facts$kept$reason),
          if (is.null(job)) again(facts, "Mend that, then") else job,
          if (!facts$platform$elsewhere) {
            again(facts, paste0("Where you mean to use quellix on other machines, with a GPU, that share this ",
                                "library (a cluster's GPU nodes, an image built here without a GPU), put this build ",
                                "in place for them with the first line below, then"), elsewhere_line)
          })
}

# Whether options(quellix.gpu_elsewhere = TRUE) puts the build that SESSION loaded, or could not load, in place:
# only over a failure that a machine with a GPU that the build targets avoids. An insufficient driver counts only
# where no driver is seen at all; where one is, it is that driver's age, which the build meets on any machine with
# it.
for_elsewhere <- function(facts, session) {
  error <- c(session$gpu_error, "")[1]
  facts$platform$elsewhere &&
    (wants_driver(session$error) || grepl(elsewhere_failures, error) ||
       (!driver_seen(facts) && grepl(insufficient_driver, error)))
}

# A line of R that adds LINES to the environment file FILE, each once, whatever the file's last line ends with.
renviron_line <- function(file, lines) {
  sprintf(paste("local({file <- %s; lines <- %s; old <- if (file.exists(file)) readLines(file, warn = FALSE);",
                "writeLines(c(old, setdiff(lines, old)), file)})"), deparse(file), paste(deparse(lines), collapse = ""))
}

# Whether the GPU call of SESSION stopped for the toolkit that its quellix was built with.
# With no driver's CUDA known (no nvidia-smi), a driver older than the build's toolkit tells no release that fits,
# and where no driver is seen at all, "driver version is insufficient" is the driver's absence.
toolkit_caused <- function(facts, session) {
  error <- c(session$gpu_error, "")[1]
  grepl(toolkit_failures, error) &&
    !(grepl(driver_failures, error) && !(has(facts, "gpus") && !is.na(facts$gpus$cuda)))
}

# Where a GPU call stopped for the toolkit that its build was made with (ERROR, TOOLKIT): the release to install,
# for the GPU's generation ("no kernel image", which no build of TOOLKIT's release mends) or the driver's CUDA.
toolkit_advice <- function(facts, error, toolkit) {
  gpus <- facts$gpus
  no_image <- grepl("no kernel image", error)
  release <- release_for(facts, if (no_image) toolkit$release)
  if (is.na(release)) return(NULL)
  why <- if (no_image) {
    paste0("it holds no code that ", gpu_words(gpus), " runs")
  } else {
    paste0("it is newer than the driver's CUDA, ", gpus$cuda)
  }
  way <- if (!is.null(facts$platform$modules)) {
    module_way(facts, release)
  } else {
    list(text("Where no toolkit installed here fits, this step fetches NVIDIA's CUDA ", release, " itself: take the ",
              "toolkit in ", toolkit$home, " out of its reach (", if (isTRUE(toolkit$fetched)) {
                "it is the one that this step fetched: remove that folder"
              } else {
                "off the PATH, with CUDA_HOME unset"
              }, "), or name another nvcc with options(quellix.nvcc)."))
  }
  c(list(text("That comes from the toolkit that it was built with, CUDA ", toolkit$release, ": ", why, ". A build ",
              "with CUDA ", release_words(facts, release), " fits.")), way, list(again(facts, "Then")))
}

# On a Slurm cluster, where R reaches no GPU: this machine has none, and the way to one is a GPU job. NULL
# elsewhere.
gpu_job <- function(facts) {
  if (!facts$platform$slurm) return(NULL)
  list(text("This machine has no GPU within R's reach: on this Slurm cluster, it is a login node, or a job given no ",
            "GPU (--gres=gpu:1, or --gpus=1). Start R in a GPU job, from the shell (your cluster may want a ",
            "partition or an account too, as -p gpu or -A project):"),
       cmd("srun --gres=gpu:1 --pty R"),
       again(facts, "Then, in that R,"))
}

# Whether a loader's MESSAGE names a library of the NVIDIA driver's as missing.
wants_driver <- function(message) {
  needed <- missing_library(paste(message, collapse = "\n"))
  !is.na(needed) && grepl(driver_library, needed)
}

# Where options(quellix.nvcc) names an nvcc that is not there or does not fit: why, and the way on. NULL where it
# names none, or one that fits.
named_refused <- function(facts) {
  nvcc <- facts$platform$nvcc
  if (is.null(nvcc)) return(NULL)
  named <- Filter(function(toolkit) isTRUE(toolkit$named), facts$toolkits)
  why <- if (length(named)) unfit(named[[1]], facts$gpus) else "no such program runs here"
  if (!is.null(why)) {
    verdict("named nvcc",
            text("options(quellix.nvcc) names ", nvcc, ", which this step cannot build with: ", why, ". Nothing was ",
                 "built."),
            again(facts, "Name another there, or remove the option with the first line below, then",
                  "options(quellix.nvcc = NULL)"))
  }
}

# The GPUs that nvidia-smi reports, as words: "the GPU (name, compute capability)" or "no GPU".
gpu_words <- function(gpus) {
  if (!NROW(gpus$gpus)) {
    if (is.na(gpus$smi)) return("a GPU that no nvidia-smi here reports")
    return("a GPU whose generation nvidia-smi does not tell")
  }
  paste0("the GPU", if (NROW(gpus$gpus) > 1) "s", " (",
         paste(gpus$gpus$name, format(gpus$gpus$capability, nsmall = 1), sep = ", ", collapse = "; "), ")")
}

# The CUDA that options(quellix.cuda_release) names (12.4, or 12.4.1) as the driver's of the machines with a GPU
# that a build here is for, where no driver here tells one; NA where it names none.
named_cuda <- function(platform) {
  named <- as.character(c(platform$cuda_release, NA)[1])
  if (is.na(named) || !grepl("^[0-9]+([.][0-9]+)*$", named)) return(NA_character_)
  if (!grepl(".", named, fixed = TRUE)) named <- paste0(named, ".0")
  minor_of(named)
}
# The line of R that names the release for a build here for machines with a GPU, its number in place of this.
release_placeholder <- "<release>"
release_line <- sprintf("options(quellix.cuda_release = \"%s\")", release_placeholder)

# The release to install, for this machine's GPUs and driver, and how: the module that fits, under a module
# system; else this system's commands. Where nothing fits the GPU and driver, what bounds them. Where no driver is
# seen (a build for machines with a GPU), the release that options(quellix.cuda_release) names.
way_to_toolkit <- function(facts) {
  gpus <- facts$gpus
  driverless <- !driver_seen(facts)
  release <- if (!driverless || !is.na(gpus$cuda)) release_for(facts) else NA
  if (!is.null(facts$platform$modules)) return(module_way(facts, release))
  if (driverless && is.na(release)) {
    named <- facts$platform$cuda_release
    lead <- paste0("No NVIDIA driver is seen here, to tell the CUDA release for the machines with a GPU that this ",
                   "build is for", if (!is.null(named)) {
                     paste0(", and options(quellix.cuda_release) names ", format(named), if (is.na(gpus$cuda)) {
                       ", which is no CUDA release"
                     } else {
                       paste0(", on whose driver no CUDA release that quellix builds with (", oldest_release,
                              " or later) runs")
                     })
                   }, ". Name the CUDA that their driver runs (their nvidia-smi's header names it, as \"CUDA ",
                   "Version\") in place of ", release_placeholder, " in the first line below, then")
    return(again(facts, lead, release_line))
  }
  if (is.na(release)) return(list(text(no_release(facts))))
  c(list(text(release_found(facts, release))), list(kepler_words(facts)), system_toolkit(facts, release),
    list(again(facts, "Then")))
}
# Where the GPU may be a Kepler on its last driver: what that means for the release.
kepler_words <- function(facts) {
  gpus <- facts$gpus
  if (maybe_kepler(gpus)) {
    known <- releases_known(facts)
    last <- known[major_of(known) == 11][1]
    text("This driver (", gpus$driver, ") is of the ", kepler_last_branch, " branch or older, whose nvidia-smi ",
         "tells no GPU's generation. Where the GPU is a Kepler (compute capability 3.x: a Tesla K40 or K80), that ",
         "branch is its last driver, and CUDA 11 its last major, of which ", last, " is the newest. A newer GPU ",
         "takes a newer driver instead (", if (facts$platform$wsl) "in Windows, step 1" else "step 3", "), and then ",
         "a newer CUDA.")
  }
}

# Why RELEASE is the one for this machine: the GPUs and the driver's CUDA, or what stands for them.
release_found <- function(facts, release) {
  if (!driver_seen(facts)) {
    paste0("For the machines with a GPU that this build is for, whose driver runs CUDA ", facts$gpus$cuda, " as ",
           "options(quellix.cuda_release) says, the newest CUDA release that fits is ", release_words(facts, release),
           ".")
  } else if (is.na(facts$gpus$smi)) {
    paste0("No nvidia-smi is found here, but the NVIDIA driver's library loads: the GPU's generation and the CUDA ",
           "that the driver runs are unknown here (nvidia-smi, where its package is installed, tells them",
           if (system_family(facts$system) == "rhel") ": with RPM Fusion's driver, xorg-x11-drv-nvidia-cuda holds it",
           "). The newest CUDA release is ", release_words(facts, release), "; the build's GPU call decides whether ",
           "it runs.")
  } else {
    cuda <- facts$gpus$cuda
    paste0("For ", gpu_words(facts$gpus), if (!is.na(cuda)) paste0(" and the driver's CUDA ", cuda),
           ", the newest CUDA release that fits is ", release_words(facts, release), ".")
  }
}

# Where this step fetches no toolkit of RELEASE for this machine (NVIDIA's archives serve no such processor, or the
# release is older than the major below the driver's): a toolkit for the whole system, from NVIDIA's download page.
system_toolkit <- function(facts, release) {
  list(text("This step fetches no toolkit of NVIDIA's for this machine (", facts$system$arch, "): install CUDA ",
            release, " for the whole system with one of NVIDIA's installers, from its download page, ",
            cuda_downloads, "; this step then finds it."))
}

# Where no CUDA release fits: what bounds it, the GPU (a generation that no nvcc here lists) or the driver.
no_release <- function(facts) {
  gpus <- facts$gpus
  skipped <- unknowing(facts)
  if (length(skipped) && NROW(gpus$gpus)) {
    return(paste0("No CUDA release that NVIDIA publishes is known here to build for ", gpu_words(gpus), ": the nvcc ",
                  "of CUDA ", paste(skipped, collapse = " and "), " lists no code for it, and no release newer than ",
                  "that fits the driver", if (!is.na(gpus$cuda)) paste0("'s CUDA, ", gpus$cuda), ". A newer driver, ",
                  "and then a newer release, may: NVIDIA's release notes say which builds for this GPU (steps 1 and ",
                  "3); until then, keep working with the CPU."))
  }
  paste0("No CUDA release that quellix builds with (", oldest_release, " or later) runs on the GPU and driver that ",
         "nvidia-smi reports", if (!is.na(gpus$driver)) paste0(" (driver ", gpus$driver, ")"), ": quellix's GPU ",
         "functions cannot run here. Where the driver is what bounds it, update the NVIDIA driver (steps 1 and 3); ",
         "otherwise keep working with the CPU.")
}

# Where no NVIDIA driver is seen: no nvidia-smi is found, and the driver's library does not load. What is seen, and
# the way to the driver, in this machine's terms; THEN follows what is seen.
driver_way <- function(facts, then = "") {
  platform <- facts$platform
  seen <- text("No NVIDIA driver is seen here: no nvidia-smi is found, and the driver's library, ",
               facts$driver$library, ", does not load.", then)
  c(list(seen), if (platform$slurm) {
    gpu_job(facts)
  } else if (platform$wsl) {
    list(text("In WSL, the driver is Windows': install or update the NVIDIA driver in Windows (step 1), run ",
              "'wsl --shutdown' in PowerShell, and open Ubuntu again."), again(facts, "Then"))
  } else if (isTRUE(facts$system$container)) {
    list(text("R runs in a container, which reaches the GPU and its driver only where it was started with them: ",
              "start it with --gpus all (docker run --gpus all, with NVIDIA's Container Toolkit on the host)."),
         again(facts, "Then, in R in that container,"))
  } else {
    list(text("Install the NVIDIA driver for your GPU (step 3); 'nvidia-smi' in a shell then lists the GPU."),
         again(facts, "Then"))
  })
}
# The same, before a build, and, for a build here for machines with a GPU, the options that say so.
no_driver <- function(facts) {
  verdict("no driver",
          driver_way(facts, paste(" Nothing was built: without a driver, no build runs here, and none tells the CUDA",
                                  "release to build with.")),
          again(facts, paste0("Where you build here, with no GPU, for machines with a GPU that share this library or ",
                              "this image, name the CUDA release that their driver runs (their nvidia-smi's header ",
                              "names it) in place of ", release_placeholder, " in the first lines below, then"),
                c(elsewhere_line, release_line)))
}

no_nvcc <- function(facts) {
  found <- text("This R finds no nvcc where this step looks: ", if (!is.null(facts$platform$modules)) {
    paste0("R runs under ", facts$platform$modules, ", a module system, as on a cluster, where the CUDA toolkit is a ",
           "module to load, and it finds none on its PATH, in /usr/local/cuda/bin or in /usr/local/cuda-*/bin")
  } else {
    "on its PATH, in CUDA_HOME, in /usr/local/cuda/bin and in /usr/local/cuda-*/bin"
  }, ". Nothing was built.")
  elsewhere <- if (is.null(facts$platform$modules)) {
    list(text("Where a toolkit is installed elsewhere (in /opt, say), start R with its bin folder first on the PATH, ",
              "from the shell, as in:"), cmd("PATH=/opt/cuda/bin:\"$PATH\" R"), again(facts, "Then, in that R,"))
  }
  verdict(if (is.null(facts$platform$modules)) "no nvcc" else "no module", found, way_to_toolkit(facts), elsewhere)
}

# The toolkit fetched does not fit after all: why.
fetched_unfit <- function(facts) {
  lacks <- setdiff(facts$platform$more, facts$fetched$components)
  why <- c(unfit(facts$fetched, facts$gpus), paste0("it lacks ", paste(lacks, collapse = ", ")))[1]
  verdict("no fit", text("The CUDA toolkit that this step fetched, in ", facts$fetched$home, ", does not fit: ", why,
                         ". Nothing was built."))
}

# No toolkit fits: why each does not, and the release to install.
no_fit <- function(facts) {
  why <- vapply(facts$toolkits, function(toolkit) paste0(toolkit$nvcc, ": ", unfit(toolkit, facts$gpus)), "")
  verdict("no fit", text("This R finds no CUDA toolkit that fits, and nothing was built: ", paste(why, collapse = "; "),
                         "."), way_to_toolkit(facts))
}

# Fetching a toolkit -----------------------------------------------------------------------------------------

# This processor's name among NVIDIA's archives: 64-bit Arm servers are linux-sbsa, a Jetson linux-aarch64; NA for
# one that NVIDIA's archives do not serve.
redist_platform <- function(system) {
  switch(system$arch, x86_64 = "linux-x86_64", ppc64le = "linux-ppc64le",
         aarch64 = if (isTRUE(system$jetson)) "linux-aarch64" else "linux-sbsa", NA_character_)
}
# The components that a build needs of RELEASE (its major's row of cuda_components, the newest's for a newer major),
# with those that options(quellix.cuda_components) names (MORE), which a build's log showed it to need.
components_of <- function(release, more = character()) {
  row <- match(min(major_of(release), max(cuda_components$major)), cuda_components$major)
  unique(c(strsplit(cuda_components$components[row], " ", fixed = TRUE)[[1]], more))
}

# Where this step keeps the toolkits that it fetches for a build into the library of this run: quellix's data
# folder of the user's, for a library of the user's own; else beside that library, where every user of the library
# (root's site library, an image's) may read it. The toolkit of RELEASE is a folder of its own there.
fetch_root <- function(facts) {
  lib <- target_library(facts)
  own <- identical(lib, facts$library$personal) || startsWith(lib, paste0(facts$platform$home, "/"))
  if (own) facts$platform$data else file.path(dirname(lib), "quellix-cuda")
}
fetch_folder <- function(facts, release) {
  file.path(fetch_root(facts), paste0("cuda-", release, "-", redist_platform(facts$system)))
}

# The release whose toolkit this step fetches: where no module fits (under a module system), the release for the
# GPUs and driver (release_for()), past those that it refused (fetch_refused()), and not older than the major below
# the driver's. NA where there is none, where NVIDIA's archives serve no such processor, or where no driver is seen
# and none is named.
fetching <- function(facts) {
  if (is.na(redist_platform(facts$system))) return(NA_character_)
  if (!is.null(facts$platform$modules) && nrow(fitting_modules(facts$modules, facts$gpus))) return(NA_character_)
  driver <- c(facts$gpus$cuda, NA)[1]
  if (!driver_seen(facts) && is.na(driver)) return(NA_character_)
  refused <- fetch_refused(facts)
  unknowing <- names(refused)[vapply(refused, function(why) isTRUE(attr(why, "nvcc")), NA)]
  release <- release_for(facts, unknowing, setdiff(names(refused), unknowing))
  if (!is.na(release) && !is.na(driver) && major_of(release) < major_of(driver) - 1) return(NA_character_)
  release
}
# The releases that this run looked at and refused, each with why: its manifest lists no archive of a component for
# this processor, or one outside its folder or without a sha256 and size; or its nvcc lists no code for a GPU (the
# attribute "nvcc"), which release_for() reads as it reads an installed nvcc's.
fetch_refused <- function(facts) {
  why <- list()
  for (kind in grep("^manifest ", names(facts), value = TRUE)) {
    manifest <- facts[[kind]]
    if (!manifest$reached) next
    why[[manifest$release]] <- if (length(manifest$outside)) {
      paste0("its manifest puts ", paste(manifest$outside, collapse = ", "), " outside NVIDIA's folder, as an ",
             "early-access release's does")
    } else if (length(manifest$unfit)) {
      paste0("its manifest gives no sha256 and size of ", paste(manifest$unfit, collapse = ", "))
    } else if (length(manifest$missing)) {
      paste0("NVIDIA publishes no ", paste(manifest$missing, collapse = ", "), " of it for ", manifest$platform)
    }
  }
  for (kind in grep("^listed ", names(facts), value = TRUE)) {
    listed <- facts[[kind]]
    release <- sub("^listed ", "", kind)
    if (!isTRUE(knows(listed, facts$gpus))) {
      why[[release]] <- structure(if (is.na(listed$release)) {
        "its nvcc prints no release here"
      } else {
        paste0("its nvcc lists no code for ", gpu_words(facts$gpus))
      }, nvcc = TRUE)
    }
  }
  why
}

# The next step of fetching the toolkit of the release that fetching() names, or its verdict; NULL once it is
# fetched (the fact "fetched"). Each step's fact is named with its release, as a later release is fetched where an
# earlier one is refused: the parser of its manifest (jsonlite, where this R lacks it), the manifest, the room, the
# user's consent, the turn among runs that fetch it, its nvcc, what that nvcc lists, the rest, the mark that says it
# is whole, and the turn let go.
fetch_step <- function(facts) {
  if (has(facts, "fetched")) return(NULL)
  platform <- facts$platform
  # A refused release's turn is let go before the next release is fetched.
  for (kind in grep("^turn ", names(facts), value = TRUE)) {
    done <- sub("^turn", "let go", kind)
    if (isTRUE(facts[[kind]]$held) && !has(facts, done)) {
      if (!is.element(sub("^turn ", "", kind), names(fetch_refused(facts)))) break
      return(do(done, "do_release", facts[[kind]]))
    }
  }
  release <- fetching(facts)
  if (is.na(release)) return(list(verdict = no_fetch(facts)))
  key <- function(kind) paste(kind, release)
  if (!platform$jsonlite && !has(facts, "parser")) {
    return(do("parser", "do_parser", file.path(facts$cache$folder, paste0("parser-", minor_of(platform$r_version))),
              repositories(facts)))
  }
  if (has(facts, "parser") && is.null(facts$parser$lib)) return(list(verdict = parser_failed(facts)))
  if (!has(facts, key("manifest"))) {
    return(look(key("manifest"), "look_manifest", platform$redist, release, redist_platform(facts$system),
                components_of(release, platform$more), if (has(facts, "parser")) facts$parser$lib))
  }
  manifest <- facts[[key("manifest")]]
  if (!manifest$reached) return(list(verdict = manifest_unreached(facts, manifest)))
  folder <- fetch_folder(facts, release)
  if (!has(facts, key("space"))) return(look(key("space"), "look_space", folder))
  space <- facts[[key("space")]]
  total <- sum(manifest$archives$size)
  if (!space$writable) return(list(verdict = fetch_unwritable(facts, release, space)))
  if (!is.na(space$free) && space$free < room_needed * total) {
    return(list(verdict = no_room(facts, release, manifest, space)))
  }
  if (!platform$download) {
    if (!platform$interactive) return(list(verdict = download_asked(facts, manifest, space)))
    if (!has(facts, key("consent"))) {
      question <- sprintf("Download CUDA %s (%s) into %s?", release, size_words(total), folder)
      return(do(key("consent"), "do_ask", question))
    }
    if (!isTRUE(facts[[key("consent")]]$yes)) return(list(verdict = download_declined(facts, manifest, space)))
  }
  if (!has(facts, key("turn"))) return(do(key("turn"), "do_hold", paste0(folder, ".lock"), fetch_wait))
  if (isFALSE(facts[[key("turn")]]$flock)) return(list(verdict = no_flock(facts)))
  if (!facts[[key("turn")]]$held) return(list(verdict = fetch_busy(facts, release, folder)))
  archives <- manifest$archives
  if (!has(facts, key("nvcc"))) {
    return(do(key("nvcc"), "do_fetch", archives[archives$component == "cuda_nvcc", ], folder))
  }
  got <- facts[[key("nvcc")]]
  if (!got$outcome %in% c("fetched", "whole")) return(list(verdict = fetch_failed(facts, release, folder, got)))
  if (!has(facts, key("listed"))) return(look(key("listed"), "look_toolkit", file.path(folder, "bin", "nvcc")))
  if (is.element(release, names(fetch_refused(facts)))) return(fetch_step(facts))
  if (!has(facts, key("rest"))) {
    return(do(key("rest"), "do_fetch", archives[archives$component != "cuda_nvcc", ], folder))
  }
  rest <- facts[[key("rest")]]
  if (!rest$outcome %in% c("fetched", "whole")) return(list(verdict = fetch_failed(facts, release, folder, rest)))
  if (rest$outcome == "fetched") {
    if (!has(facts, key("whole"))) return(do(key("whole"), "do_whole", folder, archives))
    if (!facts[[key("whole")]]$whole) {
      return(list(verdict = fetch_failed(facts, release, folder, c(facts[[key("whole")]], outcome = "unmarked"))))
    }
  }
  if (!has(facts, key("let go"))) return(do(key("let go"), "do_release", facts[[key("turn")]]))
  look("fetched", "look_fetched", folder)
}
# How long a run waits for its turn, while another fetches the same toolkit, in seconds.
fetch_wait <- 1800

# Bytes as words: "81.1 MB", "1.2 GB".
size_words <- function(bytes) {
  if (is.na(bytes)) return("an unknown size")
  if (bytes >= 1e9) sprintf("%.1f GB", bytes / 1e9) else if (bytes >= 1e6) sprintf("%.1f MB", bytes / 1e6) else
    sprintf("%.0f kB", bytes / 1e3)
}

# What this step fetches, from where, into where, with what room, under which license: told before it asks.
fetch_offer <- function(facts, manifest, space) {
  archives <- manifest$archives
  licenses <- unique(archives$license[nzchar(archives$license)])
  found <- if (length(facts$toolkits)) {
    paste0("This R finds no CUDA toolkit that fits: ", paste(vapply(facts$toolkits, function(toolkit) {
      paste0(toolkit$nvcc, ": ", unfit(toolkit, facts$gpus))
    }, ""), collapse = "; "), ".")
  } else {
    "This R finds no nvcc where this step looks, nor a toolkit that it fetched before."
  }
  note("offer", text(found, " ", release_found(facts, manifest$release)), kepler_words(facts),
       text("This step can bring NVIDIA's CUDA ", manifest$release, " for ", manifest$platform, " itself, from ",
            manifest$from,
            ", the archives that a build of quellix needs: ",
            paste0(archives$component, " (", vapply(archives$size, size_words, ""), ")", collapse = ", "), "; ",
            size_words(sum(archives$size)), " in all. They unpack into ", fetch_folder(facts, manifest$release),
            ", which this build then links, and which holds them for as long as you use quellix; ",
            size_words(room_needed * sum(archives$size)), " of room is needed there, where ",
            size_words(space$free), " is free. NVIDIA's license of them is the CUDA Toolkit End User License ",
            "Agreement", if (length(licenses)) paste0(" (", paste(licenses, collapse = ", "), ")"), ", at ",
            cuda_eula, "."))
}

# Where no toolkit is fetched: why each release was refused, or why none is named; the way on.
no_fetch <- function(facts) {
  refused <- fetch_refused(facts)
  if (!length(refused)) return(if (length(facts$toolkits)) no_fit(facts) else no_nvcc(facts))
  why <- paste0("CUDA ", names(refused), ": ", unlist(refused), collapse = "; ")
  unknowing <- any(vapply(refused, function(why) isTRUE(attr(why, "nvcc")), NA))
  verdict("no fetch", text("No CUDA toolkit that fits is installed here, and none of NVIDIA's that this step tried ",
                           "fits: ", why, ". Nothing was built."),
          if (unknowing) {
            text(no_release(facts))
          } else {
            list(text("For a toolkit installed for the whole system, NVIDIA's download page gives its installers: ",
                      cuda_downloads, "; this step then finds it."), again(facts, "Then"))
          })
}
parser_failed <- function(facts) {
  verdict("no parser",
          text("jsonlite, with which this step reads NVIDIA's list of a release's archives, could not be installed ",
               "into ", dirname(facts$parser$folder), ", and nothing was fetched or built. R says:"),
          shown(utils::tail(c(facts$parser$reason, "(nothing)"), 10)),
          again(facts, "Install jsonlite (install.packages(\"jsonlite\")), or mend what R says, then"))
}
manifest_unreached <- function(facts, manifest) {
  verdict("manifest out of reach",
          text("NVIDIA's list of the archives of CUDA ", manifest$release, ", ", manifest$address, ", could not be ",
               "read: ", manifest$why, ". Nothing was fetched or built."),
          again(facts, paste0("Where this computer reaches NVIDIA only through a mirror of its folder, name it in ",
                              "place of ", mirror_placeholder, " in the first line below, then"),
                sprintf("options(quellix.cuda_redist = \"%s\")", mirror_placeholder)))
}
fetch_unwritable <- function(facts, release, space) {
  verdict("fetch unwritable",
          text("The toolkit of CUDA ", release, " would go into ", space$folder, ", but this account cannot write ",
               "to ", space$there, ": nothing was fetched or built."), room_way(facts))
}
no_room <- function(facts, release, manifest, space) {
  total <- sum(manifest$archives$size)
  verdict("no room",
          text("The archives of CUDA ", release, " take ", size_words(total), ", and their unpacking ",
               size_words(room_needed * total), " of room in ", space$there, ", where ", size_words(space$free),
               " is free: nothing was fetched or built. 'df -h' and, where quotas are kept, 'quota -s' in a shell ",
               "show it."), room_way(facts))
}
# The way to room elsewhere: for the user's own library, another data folder; for another, the library's own.
room_way <- function(facts) {
  if (identical(fetch_root(facts), facts$platform$data)) {
    return(list(text("Make room there, or start R with R_USER_DATA_DIR naming a folder of yours with room, from the ",
                     "shell, as in:"), cmd("R_USER_DATA_DIR=/path/with/room R"), again(facts, "Then, in that R,")))
  }
  again(facts, paste0("Make room there, or run this step as an account that may write beside ",
                      target_library(facts), ", then"))
}
download_asked <- function(facts, manifest, space) {
  verdict("download asked", fetch_offer(facts, manifest, space)$parts,
          text("This R cannot ask (it runs a script, a job or an image's build), and options(quellix.download_cuda) ",
               "does not say yes: nothing was fetched or built."),
          again(facts, "To have it fetched, say yes with the first line below, then", download_line))
}
download_declined <- function(facts, manifest, space) {
  verdict("download declined",
          text("Nothing was fetched or built. For a toolkit installed for the whole system instead, NVIDIA's ",
               "download page gives its installers: ", cuda_downloads, "; this step then finds it."),
          again(facts, "To have this step fetch it after all,"))
}
no_flock <- function(facts) {
  lead <- paste("flock, with which runs of this step take turns at a toolkit, is missing here: nothing was fetched",
                "or built. Install util-linux, which holds it, then")
  verdict("no flock", again(facts, lead))
}
fetch_busy <- function(facts, release, folder) {
  turn <- facts[[paste("turn", release)]]
  verdict("fetch busy",
          text("Another run of this step", holding_run(turn$holder, ","), " has been fetching CUDA ", release, " into ",
               folder, " for more than ", fetch_wait %/% 60, " minutes: nothing was fetched or built.",
               stopped_run(turn$state)),
          again(facts, "Once it has ended,"))
}
# A fetch that did not end whole: the component, and why, in the user's terms.
fetch_failed <- function(facts, release, folder, got) {
  what <- if (!is.null(got$component)) paste0(got$component, " of CUDA ", release) else paste0("CUDA ", release)
  lead <- switch(got$outcome,
                 refused = paste0("The archive of ", what, ", ", got$archive, ", was refused: ", got$why, ". Nothing ",
                                  "of it was kept."),
                 unmarked = paste0("The toolkit of CUDA ", release, " could not be marked whole in ", folder, "."),
                 paste0("The download or unpacking of ", what, " failed", if (!is.null(got$why)) {
                   paste0(": ", got$why)
                 }, "."))
  verdict("fetch failed", text(lead, " Nothing was built, and nothing in ", folder, " is taken for whole."),
          if (length(got$lines)) shown(utils::tail(got$lines, 10)), full_disk(got$lines),
          again(facts, if (got$outcome == "refused") {
            paste0("An archive that is not as NVIDIA's manifest says may come from a proxy or mirror that changed ",
                   "it; where the next run is refused the same way, tell quellix's maintainer. Otherwise")
          } else {
            "Mend what it names; the next run goes on from the archives that are whole and checked, so"
          }))
}

# Under a module system, as on a cluster: the CUDA module that fits the GPUs and driver (for a login node, whose
# GPU is not the GPU nodes', the one that builds for the most generations, with what each builds for and how to
# learn the GPU nodes'), to load in the shell before R starts, or, for R started by a web portal or Jupyter, in
# the launch form or the kernel, or in R before this step. Never sudo: the toolkit is the administrators'.
module_way <- function(facts, release) {
  modules <- facts$modules
  gpus <- facts$gpus
  system <- facts$platform$modules
  login <- !NROW(gpus$gpus) && facts$platform$slurm
  fits <- fitting_modules(modules, gpus)
  knowing <- fits[vapply(seq_len(nrow(fits)), function(i) isTRUE(knows(module_toolkit(fits, i), gpus)), NA), ]
  lowest <- vapply(seq_len(nrow(fits)), function(i) {
    targets <- c(fits$codes[[i]], fits$archs[[i]])
    if (length(targets)) min(targets) / 10 else lowest_of(major_of(fits$release[i]))
  }, 0)
  broadest <- fits[order(lowest), ]
  chosen <- if (login) broadest[1, ] else rbind(knowing, fits)[1, ]
  offers <- if (nrow(modules)) {
    releases <- ifelse(is.na(modules$release), "", paste0(" (CUDA ", modules$release, builds_for(modules), ")"))
    paste0("It offers ", paste0(modules$name, releases, collapse = ", "), ".")
  } else {
    paste("It lists no CUDA module here: 'module spider cuda' may find one behind another module; else ask your",
          "administrators.")
  }
  listing <- cmd(c("module avail cuda", if (system == "Lmod") "module spider cuda"))
  if (!nrow(modules)) {
    return(list(text(offers, " List them, load one, and start R from that shell:"),
                cmd(listing$lines, "module load cuda", "R"), again(facts, "Then, in that R,")))
  }
  if (is.na(chosen$name)) {
    ask <- if (!is.na(release)) paste0(" Ask your administrators for a module of CUDA ", release, ", which fits ",
                                       gpu_words(gpus), ".")
    return(list(text(offers, " None of them fits ", gpu_words(gpus), ", or tells its release.", ask), listing,
                again(facts, "Once you have one, load it, start R from that shell, and")))
  }
  nodes <- if (login) {
    list(text("This machine has no GPU (a login node): the module to load depends on the GPU nodes' generation. ",
              "Where the cluster names its GPU types, the first line lists them; the second asks a GPU node, ",
              "through a job, which may wait in the queue:"),
         cmd("sinfo -o \"%P %G\"", "srun --gres=gpu:1 nvidia-smi --query-gpu=name,compute_cap --format=csv"),
         text(chosen$name, " builds for the most generations."))
  }
  portal <- paste0("For R started by a web portal (Open OnDemand, say) or Jupyter, name the module in its launch ",
                   "form, or load it in the kernel's start-up; or put its bin folder first on the PATH of that R ",
                   "with the first line below, then")
  path <- sprintf("Sys.setenv(PATH = paste(%s, Sys.getenv(\"PATH\"), sep = \":\"))", deparse(chosen$bin))
  list(text(offers), listing, nodes, text("Quit R (q()), load ", chosen$name, " in the shell, and start R from there:"),
       cmd(paste("module load", chosen$name), "R"), again(facts, "Then, in that R,"), again(facts, portal, path))
}

# The MODULES (as look_modules() gives them) whose release is known and fits the GPUs and driver that GPUS
# reports, newest first.
fitting_modules <- function(modules, gpus) {
  known <- modules[!is.na(modules$release), ]
  fits <- known[vapply(seq_len(nrow(known)), function(i) is.null(unfit(module_toolkit(known, i), gpus)), NA), ]
  fits[order(numeric_version(fits$release), decreasing = TRUE), ]
}
# The Ith of MODULES as a toolkit, as look_toolkit() gives one.
module_toolkit <- function(modules, i) {
  list(nvcc = file.path(modules$bin[i], "nvcc"), release = modules$release[i], late = FALSE,
       codes = modules$codes[[i]], archs = modules$archs[[i]])
}

# What each of MODULES builds for, as words: ": compute capability 5.0 to 9.0", as its nvcc lists it; else its
# major's lowest, "from compute capability 5.0".
builds_for <- function(modules) {
  vapply(seq_len(nrow(modules)), function(i) {
    toolkit <- module_toolkit(modules, i)
    if (is.na(toolkit$release)) return("")
    if (length(c(toolkit$codes, toolkit$archs))) return(paste0(": compute capability ", reach(toolkit)))
    paste0(": from compute capability ", format(lowest_of(major_of(toolkit$release)), nsmall = 1))
  }, "")
}

# SYSTEM's row of family_packages (its family NA where it has none).
family_row <- function(system) family_packages[match(system_family(system), family_packages$family), ]

# The repositories of binaries that replace a quellix built here, in this system's terms.
binaries <- function(system) {
  if (nzchar(system$conda)) return("conda-forge's r-quellix, Posit Package Manager")
  row <- family_row(system)
  paste0("Posit Package Manager, ", if (identical(row$family, "debian")) "r2u, ", "your distribution's ",
         if (is.na(row$family)) "quellix package" else row$binary)
}

# R's build tools, in this system's commands: the conda environment's, else the family's (step 4).
tools_missing <- function(facts, absent) {
  system <- facts$system
  row <- family_row(system)
  found <- paste0("This R's build tools are missing (", paste(absent, collapse = ", "), "): nothing was built. ")
  if (nzchar(system$conda)) {
    return(verdict("build tools missing",
                   text(found, "Install them into the conda environment that R runs in, ", system$conda, ", from the ",
                        "shell where it is active:"),
                   cmd("conda install -y -c conda-forge compilers make"), again(facts, "Then")))
  }
  if (is.na(row$family)) {
    lead <- paste0(found, "Install them (a C, C++ and Fortran compiler and make, as your system packages them: ",
                   "step 4), then")
    return(verdict("build tools missing", again(facts, lead)))
  }
  verdict("build tools missing", text(found, "Install them, from the shell (step 4):"), cmd(row$build_tools),
          again(facts, "Then"))
}

cache_unusable <- function(facts) {
  cache <- facts$cache
  verdict("cache unusable",
          text("quellix's cache folder, ", cache$folder, ", where its builds run, ",
               if (!cache$exists) {
                 paste0("cannot be made", if (!is.na(cache$blocking)) paste0(": ", cache$blocking, " is a file"))
               } else if (cache_full(cache)) {
                 paste0("is on a disk that is full, or your quota there is: ", size_words(cache$free), " free ",
                        "('df -h' and, where quotas are kept, 'quota -s' show it), and no build fits")
               } else if (!cache$writable) {
                 "cannot be written"
               } else {
                 "lets no program run (a mount with noexec), and the build runs its configure script there"
               },
               ": nothing was built. ", if (cache_full(cache)) "Make room there, or start" else "Start",
               " R with R_USER_CACHE_DIR naming a folder of yours that you can write and ",
               "where programs run", if (is.character(cache$instead)) {
                 paste0(", such as one in ", cache$instead, ", where one was seen to run, from the shell:")
               } else if (!cache_full(cache) && !cache$runs && cache$writable) {
                 paste0(": this step found none (your home folder, /var/tmp and /tmp let no program run either); ",
                        "ask your administrators for one, then, from the shell, as in:")
               } else {
                 ", from the shell, as in:"
               }),
          cmd(paste("mkdir -p", cache_folder(cache)), paste0("R_USER_CACHE_DIR=", cache_folder(cache), " R")),
          again(facts, "Then, in that R,"))
}

# The cache folder to name instead of CACHE's: in the folder where a program was seen to run, else in the home.
cache_folder <- function(cache) {
  if (is.character(cache$instead) && cache$instead != "~") file.path(cache$instead, "cache") else "~/build-cache"
}

mirror <- function(facts, found) {
  lead <- paste0("CRAN, at ", facts$cran$url, ", ", found, ": nothing was built. If this computer reaches CRAN ",
                 "only through a mirror (your organisation's, or one behind your proxy), name one that serves ",
                 "CRAN's source packages with the first line below, its address in place of ", mirror_placeholder,
                 ", then")
  node <- if (facts$platform$slurm && !facts$cran$reachable) {
    again(facts, paste0("On a cluster's GPU node, which may not reach the internet, run this step instead on a ",
                        "machine of the cluster that reaches CRAN and shares this library (the login node), in R ",
                        "started with the same modules, with the first line below, which puts the build in place ",
                        "for the GPU nodes; so"), elsewhere_line)
  }
  verdict("mirror", again(facts, lead, sprintf("options(quellix.cran = \"%s\")", mirror_placeholder)), node)
}
# What the user puts their mirror's address in place of: no address of its own, so that a line copied unchanged
# reaches nothing.
mirror_placeholder <- "<your mirror's address>"

no_library <- function(facts) {
  personal <- facts$library$personal
  verdict("no library",
          text("You can write to none of this R's libraries (", paste(facts$platform$libraries, collapse = ", "),
               "), and your personal library (R_LIBS_USER) ",
               if (is.na(personal)) {
                 "is not set"
               } else if (has(facts, "made") && isTRUE(facts$made$exists)) {
                 paste0("at ", personal, " cannot be written")
               } else {
                 paste0("cannot be made at ", personal)
               },
               ": nothing was built. Quit R, and start it with R_LIBS_USER naming a folder that you can write and ",
               "that is kept (in a container, on a mounted volume), from the shell, as in:"),
          cmd("mkdir -p ~/R/library", "R_LIBS_USER=~/R/library R"),
          text("For R started from a menu, the line R_LIBS_USER=${HOME}/R/library in ~/.Renviron."),
          again(facts, "Then, in that R,"))
}

hidden <- function(facts, lib, seen, at) {
  verdict("hidden",
          text("A build into ", lib, " would stay unseen: a new R session here ", if (is.na(at)) {
            "does not search that library"
          } else {
            paste0("loads the quellix in ", seen$library, ", which it searches first",
                   if (!isTRUE(seen$writable)) " and which you cannot write",
                   ". Whoever installed that one (with sudo, an administrator, a module, an image) can remove it")
          }, ". Nothing was built. Or start R with ", lib, " first, from the shell:"),
          cmd(paste0("R_LIBS=", shQuote(lib), ":\"$R_LIBS\" R")),
          text("For R started from a menu, add this line to ~/.Renviron, and start R again:"),
          cmd(paste0("R_LIBS=\"", lib, ":${R_LIBS}\"")),
          again(facts, "Then, in that R,"))
}

# Where R's lock on quellix in LIB (LOCK, as look_lock() gives it) is held by another run, or by an install.
locked_out <- function(facts, lib, lock) {
  record <- lock$record
  if (lock$state == "running") {
    return(verdict("another run", text("Another run of this step is building quellix into ", lib, " now, in R ",
                                       "process ", record[["pid"]], " since ", lock$since, ": nothing was built here, ",
                                       "and that run goes on."),
                   again(facts, "Once it has ended,")))
  }
  if (lock$state == "swapping") {
    return(verdict("swap going on",
                   text("R's lock on quellix in ", lib, ", ", lock$path, ", is held by the swap of a run of this ",
                        "step", if (!is.null(lock$swap$pid)) paste0(" (process ", lock$swap$pid, ")"), ", which puts ",
                        "a build in place and has not finished: the file system there may be stalled. Nothing was ",
                        "built here, and that lock is left as it is. ", swap_words(lock$swap)),
                   again(facts, paste0("Once it has ended", swap_shown(lock$swap), ","))))
  }
  if (lock$state == "stopped") {
    return(verdict("stopped run", text("R's lock on quellix in ", lib, ", ", lock$path, ", is held by a run of this ",
                                       "step", holding_run(record), ": nothing was built here, and nothing of that ",
                                       "run was cleared.", stopped_run(lock$state)),
                   again(facts, "Once it has ended,")))
  }
  holder <- if (lock$state == "elsewhere") {
    paste0("by a run of this step in R process ", record[["pid"]], " on ", record[["host"]], ", since ", lock$since,
           ". That run is on another machine, or in another container or PID namespace here (a job on a node that ",
           "shares this library, say), so this R cannot tell whether it still runs")
  } else {
    paste0("since ", lock$since, ", by an install of quellix (install.packages(), R CMD INSTALL) that is going on, ",
           "or that stopped and left it")
  }
  # The quellix that the lock holds goes back first where the library has none whole (R's installer, killed as it
  # wrote one, leaves an empty or half-written folder): never removed with the lock.
  target <- file.path(lib, "quellix")
  removal <- c(if (lock$moved && !isTRUE(lock$installed)) {
    c(if (isTRUE(lock$folder)) sprintf("unlink(%s, recursive = TRUE)", deparse(target)),
      sprintf("file.rename(%s, %s)", deparse(file.path(lock$path, "quellix")), deparse(target)))
  }, sprintf("unlink(%s, recursive = TRUE)", deparse(lock$path)))
  # A lock that a run which ended left, and that this account could not clear: another account's, in a library
  # that both share. unlink() says nothing where it may not remove: the way is that account's, or root's.
  if (lock$state == "ended") {
    other <- !is.na(lock$owner) && !identical(lock$owner, Sys.info()[["effective_user"]])
    shell <- c(if (lock$moved && !isTRUE(lock$installed)) {
      c(if (isTRUE(lock$folder)) paste("rm -rf", shQuote(target)),
        paste("mv", shQuote(file.path(lock$path, "quellix")), shQuote(target)))
    }, paste("rm -rf", shQuote(lock$path)))
    return(verdict("lock not cleared",
                   text("R's lock on quellix in ", lib, ", ", lock$path, ", was left by a run of this step that ",
                        "ended", holding_run(record), if (other) paste0(", of the account ", lock$owner), ", and ",
                        if (other) "this account may not remove it" else "this run could not remove it",
                        ": nothing was built here, and that lock is left as it is. ",
                        if (other) paste0("The account ", lock$owner, ", or your administrators, can remove it ") else
                          "Where you may, remove it ",
                        if (length(shell) > 1) "(and put back the quellix that it holds) ",
                        "from the shell, with:"),
                   cmd(shell), again(facts, "Then")))
  }
  verdict("locked",
          text("R's lock on quellix in ", lib, ", ", lock$path, ", is held ", holder, ": nothing was built here, and ",
               "that lock is left as it is."),
          again(facts, paste0("Where you know that no such run or install is going on, remove the lock with the ",
                              if (length(removal) > 1) {
                                "first lines below (those before the last put back the quellix that it holds)"
                              } else {
                                "first line below"
                              }, ", then"), removal))
}

# Where the swap into LIB (SWAP, as look_swap() gives it) has not finished within swap_wait seconds.
swap_unfinished <- function(facts, lib, swap) {
  verdict("swap unfinished",
          text("The swap that puts the new build in place in ", lib, " has not finished after ", swap_wait, " s",
               if (!is.null(swap$pid)) paste0(" (its process, ", swap$pid, ", still runs)"), ": the file system ",
               "there may be stalled. It goes on by itself, and the lock ", swap$lock, " keeps every other run ",
               "out until it ends. ", swap_words(swap)),
          again(facts, paste0("Once it has ended", swap_shown(swap), ",")),
          text("That run clears what is left of it."))
}
# The command that shows the process of SWAP while it runs, in words.
swap_shown <- function(swap) if (!is.null(swap$pid)) paste0(" (ps -p ", swap$pid, " shows it)")
# What the files of an unfinished swap (SWAP, as look_swap() gives it) show, in words.
swap_words <- function(swap) {
  if (swap$in_place && !swap$staged) {
    return(paste0("As the files are now, the new build is in place in ", swap$target, "."))
  }
  if (swap$aside && swap$staged) {
    return(paste0("As the files are now, the quellix that was installed is aside in ", swap$lock, ", and the new ",
                  "build still in ", file.path(swap$lock, "00new"), ": until the swap moves it, ",
                  dirname(swap$target), " holds no quellix."))
  }
  paste0("As the files are now, ", swap$target, " holds the quellix that was installed, as it was.")
}

# Where this run's record could not be written into R's lock in LIB: R's REASON.
unwritten <- function(facts, lib, reason) {
  verdict("lock unwritten",
          text("This run could not write its record into R's lock on quellix in ", lib, " (the disk there, or your ",
               "quota on it, may be full), so it took no lock, and nothing was built.", if (length(reason)) " R says:"),
          if (length(reason)) shown(reason), full_disk(reason),
          again(facts, "Mend that, then"))
}

dependencies_failed <- function(facts) {
  outcome <- facts$dependencies
  verdict("dependencies failed",
          text("R could not install ", paste(outcome$missing, collapse = ", "), ", which quellix needs: nothing was ",
               "built. R says:"),
          shown(if (length(outcome$reason)) outcome$reason else "(nothing)"),
          killed(outcome, "install"), full_disk(outcome$reason),
          again(facts, "Mend what it names, then"))
}

build_failed <- function(facts, lib, toolkit) {
  lines <- facts$build$lines
  # The lines that name an error, and the log's last lines.
  why <- sort(unique(c(grep("error", lines, ignore.case = TRUE), utils::tail(seq_along(lines), 8))))
  shows <- if (length(lines)) utils::tail(lines[why], 40) else paste("(the log,", facts$work$log, "holds nothing)")
  head <- list(text("The build failed, and the quellix in ", lib, " is as it was. From its log:"), shown(shows))
  advice <- compiler_advice(facts, lines, toolkit)
  if (is.null(advice) && has(facts, "more")) advice <- more_components(facts, lines, toolkit)
  if (is.null(advice)) advice <- loader_advice(facts, lines[why], toolkit)
  if (is.null(advice)) advice <- again(facts, "Mend what these lines name, then")
  verdict("build failed", head, killed(facts$build, "build"), full_disk(lines, facts$build$free, facts$work$folder),
          advice)
}

# Where a signal ended the command of a group (OUTCOME, as do_build() gives it), or its processes ran on after it
# ended: a paragraph that says so, and that they were ended, for WHAT (the build, the install).
killed <- function(outcome, what) {
  status <- outcome$status
  signal <- if (length(status) && !is.na(status) && status > 128 && status < 160) status - 128
  if (is.null(signal) && !isTRUE(outcome$left)) return(NULL)
  names <- c("1" = "SIGHUP", "2" = "SIGINT", "9" = "SIGKILL", "15" = "SIGTERM")
  text(if (!is.null(signal)) {
    paste0("The ", what, " was killed by ", c(names[as.character(signal)], paste("signal", signal))[1], " (its ",
           "status, ", status, ", says so)", if (signal == 9) {
             paste(", which the kernel sends where memory runs out (its out-of-memory killer), as kill -9 and a job's",
                   "limits do")
           }, ". ")
  }, if (isTRUE(outcome$left)) {
    paste0("Processes of the ", what, " still ran as it ended, as where one of them is killed (by the kernel, short ",
           "of memory, say) and what it started is left: this step ended them. ")
  }, if (identical(signal, 9) || isTRUE(outcome$left)) {
    "Where memory is short, close what else runs, or build where there is more (a compute node), then try again."
  })
}

# The components of NVIDIA's that may hold what a build with the fetched TOOLKIT found missing, by the names that
# its log's LINES give (a header, "cusparse.h"; a library, "-lcufft" or "libnvrtc.so.12"): NVIDIA names a
# component after them (libcusparse, cuda_nvrtc). None for a toolkit that this step did not fetch.
wanted_components <- function(lines, toolkit) {
  if (!isTRUE(toolkit$fetched)) return(character())
  captured <- function(pattern) {
    unlist(lapply(regmatches(lines, regexec(pattern, lines)), function(match) match[2]))
  }
  names <- c(captured("([[:alnum:]_]+)[.]h: No such file"), captured("cannot find -l([[:alnum:]_]+)"),
             captured("lib([[:alnum:]_]+)[.]so[.0-9]*: cannot open"))
  names <- names[!is.na(names)]
  if (!length(names)) return(character())
  names <- unique(c(names, sub("_.*", "", names)))
  setdiff(c(paste0("lib", names), paste0("cuda_", names)), toolkit$components)
}
# Where the manifest (the fact "more") lists a component that holds what the build's LINES name as missing: which,
# its size, and the line that has the next run fetch it too, after it asks.
more_components <- function(facts, lines, toolkit) {
  more <- facts$more
  if (!isTRUE(more$reached) || !NROW(more$archives)) return(NULL)
  archives <- more$archives
  them <- if (nrow(archives) > 1) "them" else "it"
  sizes <- vapply(archives$size, size_words, "")
  lead <- paste0("The build needs what NVIDIA's ", paste0(archives$component, " (", sizes, ")", collapse = ", "),
                 " of CUDA ", toolkit$label, " holds, which this step did not fetch: it fetched only what a build of ",
                 "quellix needs. To have the next run fetch ", them, " too, into ", toolkit$home, " (it asks first, ",
                 "as before), name ", them, " with the first line below, then")
  named <- paste(deparse(unique(c(facts$platform$more, archives$component))), collapse = "")
  again(facts, lead, sprintf("options(quellix.cuda_components = %s)", named))
}

staged_cannot_load <- function(facts, lib, toolkit) {
  staged <- facts$staged
  lead <- if (loads(facts$staged_here)) {
    text("The new build loads only in an R started with this session's LD_LIBRARY_PATH: an R started without ",
         "it, from a menu say, could not load it. So the quellix in ", lib, " is as it was. Without it, R says:")
  } else {
    text("A new R session cannot load the new build, so the quellix in ", lib, " is as it was. R says:")
  }
  error <- c(staged$error, "(no quellix found)")[1]
  advice <- loader_advice(facts, error, toolkit)
  verdict("cannot load", lead, message_lines(error),
          if (is.null(advice)) again(facts, "Mend what it names, then") else advice)
}

after_verdict <- function(facts, after, lib, toolkit) {
  if (!after$ok) return(session_failed(facts, after, paste0(" after the build into ", lib, ".")))
  if (is.null(after$library) || after$library != lib) {
    found <- text("quellix is built, into ", lib, ", but a new R session loads ",
                  if (is.null(after$library)) "none" else paste0("another quellix first, from ", after$library), ".")
    return(verdict("another quellix", found, again(facts, "Mend that, then")))
  }
  if (!loads(after) && facts$platform$elsewhere && wants_driver(after$error)) return(gpu_verdict(facts, after, toolkit))
  if (!loads(after)) {
    advice <- loader_advice(facts, after$error, toolkit)
    return(verdict("cannot load", text("quellix is built, into ", lib, ", but a new R session cannot load it:"),
                   message_lines(after$error),
                   if (is.null(advice)) again(facts, "Mend what it names, then") else advice))
  }
  if (isTRUE(after$cuda)) return(gpu_verdict(facts, after, toolkit))
  no_cuda(facts, lib, toolkit)
}

# A build that loads without CUDA: kept back, as the quellix in LIB is as it was (or, where a new R session finds
# none after all, in place).
no_cuda <- function(facts, lib, toolkit) {
  found <- grep("cuda|nvcc", facts$build$lines, ignore.case = TRUE, value = TRUE)
  verdict("no cuda",
          text("The new build has no CUDA, so ",
               if (has(facts, "placed") && isTRUE(facts$placed$placed)) {
                 "it is in place, but"
               } else {
                 paste0("the quellix in ", lib, " is as it was.")
               },
               " What its log says of the CUDA toolkit:"),
          shown(if (length(found)) utils::tail(found, 20) else "  (nothing)"),
          text("The build had ", toolkit$nvcc, " but did not use it. Where these lines name a part of the toolkit ",
               "that is missing, the toolkit is not whole."),
          whole_toolkit(facts, toolkit))
}

# Where CRAN's quellix, or its build, of VERSION is older than the quellix that a new R session loads.
older_quellix <- function(facts, version) {
  before <- facts$before
  verdict("older",
          text("CRAN's quellix ", version, " is older than the quellix ", before$version, " that a new R session here ",
               "loads from ", before$library, ": nothing took its place, and it is as it was. This step builds ",
               "CRAN's quellix only; where quellix ", before$version, " came from, ask for a build with CUDA."))
}

# A build whose processes ended without a status: the system stopped them (out of memory, a job's time limit), or
# the status could not be written.
build_vanished <- function(facts, lib) {
  lines <- facts$build$lines
  verdict("build vanished",
          text("The build's processes ended without saying how it went, and the quellix in ", lib, " is as it was. ",
               "Something outside R stopped them (the system, short of memory; a job's time limit), or the disk ",
               "was full. Its log:"),
          cmd(facts$work$log),
          shown(if (length(lines)) utils::tail(lines, 20) else "(the log holds nothing)"),
          full_disk(lines, facts$build$free, facts$work$folder),
          again(facts, "Mend that, then"))
}

# Where LINES (a log's, R's) say that no space is left, or where the FOLDER that a step wrote has less than a
# megabyte FREE (a log that holds nothing may be all that a full disk lets be written): a paragraph that says what
# that means, else NULL.
full_disk <- function(lines, free = NA, folder = NULL) {
  if (isTRUE(free < 1e6)) {
    return(text("The disk of ", folder, " has ", size_words(free), " free: it is full, or your quota there is. ",
                "'df -h' and, where quotas are kept, 'quota -s' in a shell show it. Make room there first."))
  }
  if (any(grepl("No space left|Disk quota exceeded|Failed writing", lines))) {
    text("\"No space left\": the disk, or your quota on it, is full where this step writes (quellix's cache, its ",
         "library, or the temporary folder). 'df -h' and, where quotas are kept, 'quota -s' in a shell show it. ",
         "Make room there first.")
  }
}

# The library that a loader's TEXT names as not found, by the shape of its name: the loader's own words are in
# the user's language; the library's name, before a colon, is not. NA where it names none.
missing_library <- function(message) {
  c(regmatches(message, regexpr("lib[^ /:']*[.]so[.0-9]*(?=:)", message, perl = TRUE)), NA)[1]
}

# Where a loader's TEXT names a library of NVIDIA's that the system's loader does not find: whose it is, the
# driver's or the toolkit's, and the way on. NULL where it names none of NVIDIA's.
loader_advice <- function(facts, message, toolkit) {
  needed <- missing_library(paste(message, collapse = "\n"))
  if (is.na(needed)) return(NULL)
  if (grepl(driver_library, needed) && facts$platform$slurm) {
    return(list(text(needed, " is the NVIDIA driver's, which this machine does not have."), gpu_job(facts),
                again(facts, paste0("Or, to build here for the GPU nodes that share this library, put the build in ",
                                    "place for them with the first line below, then"), elsewhere_line)))
  }
  if (grepl(driver_library, needed)) {
    return(list(if (facts$platform$wsl) {
      text(needed, " is the NVIDIA driver's, which WSL takes from the Windows driver (in /usr/lib/wsl/lib), and the ",
           "system's loader does not find it. Install or update the NVIDIA driver in Windows (step 1), run ",
           "'wsl --shutdown' in PowerShell, and open Ubuntu again.")
    } else {
      text(needed, " is the NVIDIA driver's, and the system's loader does not find it: the NVIDIA driver is not ",
           "installed, or not whole. Install the NVIDIA driver for your GPU (your distribution's, or NVIDIA's); ",
           "'nvidia-smi' in a shell then lists the GPU (step 3).")
    }, again(facts, "Then")))
  }
  if (!grepl(toolkit_library, needed)) return(NULL)
  folder <- dirname(toolkit$libraries[basename(toolkit$libraries) == needed])[1]
  if (is.na(folder)) {
    return(c(list(text(needed, " is the CUDA toolkit's, and the toolkit in ", toolkit$home, " does not hold it.")),
             whole_toolkit(facts, toolkit)))
  }
  where <- paste0(needed, " is the CUDA toolkit's, in ", folder, ", where the system's loader does not look.")
  if (!is.null(facts$platform$modules)) {
    return(list(text(where, " The administrators install this machine's software: ask them to make its loader look ",
                     "there (a file in /etc/ld.so.conf.d), or the module of this toolkit put that folder on ",
                     "LD_LIBRARY_PATH."), again(facts, "Once they have,")))
  }
  list(text(where, " Make it look there for every R, as root, once:"),
       cmd(paste0("echo ", shQuote(folder), " | sudo tee /etc/ld.so.conf.d/cuda-quellix.conf && sudo ldconfig")),
       again(facts, "Then"))
}

# Where the LINES of a build's log say that nvcc rejects the host compiler: which, that R builds with, and the
# ways on. NULL where they do not.
compiler_advice <- function(facts, lines, toolkit) {
  rejected <- grep("unsupported (GNU|clang) version", lines, value = TRUE)[1]
  if (is.na(rejected)) return(NULL)
  compilers <- facts$compilers
  first <- text("nvcc ", toolkit$release, " (", toolkit$nvcc, ") does not support the compiler that R builds with, ",
                compilers$programs[["CXX"]], " (", c(compilers$version, "version unknown")[1], "): nothing was built. ",
                "The ways on: a CUDA toolkit release that supports this compiler (NVIDIA's release notes list ",
                "them).")
  # The newest major that nvcc takes, from its own words: gcc's "later than 13", clang's "must be less than 16".
  clang <- grepl("clang", rejected)
  newest <- suppressWarnings(if (clang) {
    as.numeric(sub(".*less than ([0-9]+).*", "\\1", rejected)) - 1
  } else {
    as.numeric(sub(".*later than ([0-9]+).*", "\\1", rejected))
  })
  if (is.na(newest)) return(list(first, again(facts, "Then")))
  older <- grep(if (clang) "/clang[+][+]-" else "/g[+][+]-", compilers$versioned, value = TRUE)
  majors <- as.numeric(sub(".*-", "", older))
  older <- older[majors <= newest][order(-majors[majors <= newest])][1]
  setting <- function(compiler) paste0("Sys.setenv(NVCC_PREPEND_FLAGS = \"-ccbin ", compiler, "\")")
  if (!is.na(older)) {
    return(list(first, again(facts, paste0("Or give nvcc ", older, ", installed here, which it supports, in this R, ",
                                           "with the first line below; then"), setting(older))))
  }
  # Else, under a module system, a GCC module; else a g++ that the distribution packages, of the newest major that
  # nvcc takes.
  if (!is.null(facts$platform$modules) && !clang) {
    return(list(first, text("Or load a GCC module of version ", newest, " or older, which nvcc supports, in the ",
                            "shell, and start R from there: the first line lists them."),
                cmd("module avail gcc"), again(facts, "Then, in that R,")))
  }
  system <- facts$system
  family <- system_family(system)
  id <- if (family == "rhel") "rhel" else system$id
  key <- if (family == "rhel") sub("[.].*", "", system$version) else system$version
  row <- packaged_compilers[packaged_compilers$id == id & packaged_compilers$version == key, ]
  packaged <- if (nrow(row) && !clang) as.numeric(strsplit(row$majors, " ", fixed = TRUE)[[1]])
  major <- c(rev(sort(packaged[packaged <= newest])), NA)[1]
  if (is.na(major)) return(list(first, again(facts, "Then")))
  if (family == "rhel") {
    install <- paste0("sudo dnf install -y gcc-toolset-", major, "-gcc-c++")
    compiler <- paste0("/opt/rh/gcc-toolset-", major, "/root/usr/bin/g++")
  } else {
    install <- paste0("sudo apt-get install -y g++-", major)
    compiler <- paste0("/usr/bin/g++-", major)
  }
  list(first, text("Or give nvcc g++ ", major, ", which it supports: install it from the shell,"), cmd(install),
       again(facts, "then, in this R, set it for nvcc with the first line below, and", setting(compiler)))
}

# The verdicts for an end that no step foresaw: an interrupt outside the build, and an R error.
stopped <- function(facts) {
  # An interrupt that cut short the wait for the swap, which goes on by itself.
  swap <- facts$staging$swap
  if (identical(facts$interrupted, "do_place") && isTRUE(swap$state %in% c("running", "stopped", "pending"))) {
    said <- c(changes(facts), "the swap that puts the new build in place goes on by itself")
    return(verdict("stopped", text("Stopped: ", paste(said, collapse = "; "), ". ", swap_words(swap)),
                   again(facts, paste0("Once it has ended", swap_shown(swap), ",")),
                   text("That run clears what is left of it.")))
  }
  # An interrupt that came at the swap's end: the build took the place, where the staging folder no longer holds it
  # and the library holds a quellix.
  swapped <- identical(facts$interrupted, "do_place") && isFALSE(facts$staging$holds) && isTRUE(facts$staging$placed)
  if (swapped) facts$placed <- list(placed = TRUE)
  changed <- changes(facts)
  built <- has(facts, "build") || (has(facts, "reused") && isTRUE(facts$reused$reused))
  unchanged <- if (swapped) NULL else if (built) {
    paste0("the new build did not take the place of the quellix in ", target_library(facts))
  } else {
    "nothing was built"
  }
  verdict("stopped", text("Stopped: ", paste(c(changed, unchanged), collapse = "; "), "."))
}
unforeseen <- function(facts, error, warned = character()) {
  changed <- changes(facts)
  changed <- if (length(changed)) paste0("Before it, ", paste(changed, collapse = "; "), ".") else "Nothing changed."
  verdict("unforeseen",
          text("This step stopped on an error that it did not foresee. R says:"),
          message_lines(conditionMessage(error)),
          full_disk(c(conditionMessage(error), warned)),
          text(changed, if (has(facts, "work")) " The build's log, if any, is below."),
          if (has(facts, "work")) cmd(facts$work$log),
          text("Please report this, with these lines, to quellix's maintainer, whom this line names:"),
          cmd("utils::maintainer(\"quellix\")"))
}


# Doing ---------------------------------------------------------------------------------------------------

# Makes the personal library LIB. The library, as R names it, and whether it was made and can be written.
do_make_library <- function(lib) {
  made <- dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  there <- dir.exists(lib) # made now, or since R started (by another R, say)
  list(lib = if (there) normalizePath(lib) else lib, made = made, exists = there,
       writable = there && file.access(lib, 2) == 0)
}

# Removes the FOLDERS that runs whose session died left: a lock among them first puts back the quellix that it
# moved aside, where LIB has none. The folders removed, whether a quellix was put back, and LIB.
do_clear <- function(folders, lib) {
  # Each as it is now: a run stopped (Ctrl-Z) after it looked resumes here, and another may have taken a lock since.
  recorded <- basename(folders) == lock_name | startsWith(basename(folders), "build-")
  records <- file.path(folders, ifelse(basename(folders) == lock_name, "holder", "session"))
  ended <- vapply(seq_along(folders), function(i) {
    state <- if (basename(folders[i]) == lock_name) lock_state(folders[i]) else run_state(read_record(records[i]))
    identical(state, "ended")
  }, NA)
  folders <- folders[!recorded | ended]
  locks <- folders[startsWith(basename(folders), "00LOCK-")]
  put <- vapply(locks, function(lock) put_back(lock, dirname(lock)), NA)
  unlink(folders, recursive = TRUE)
  list(folders = folders[!file.exists(folders)], restored = any(put[basename(locks) == lock_name]), lib = lib)
}

# Where the lock LOCK of R's installer (00LOCK-<package>) holds the package that an install was to replace and LIB
# holds none whole (a run that ended between the swap's two renames; an install stopped at its start, which leaves
# an empty folder), puts it back. Whether it did.
put_back <- function(lock, lib) {
  package <- sub("^00LOCK-", "", basename(lock))
  moved <- file.path(lock, package)
  target <- file.path(lib, package)
  if (dir.exists(target) && !length(list.files(target, all.files = TRUE, no.. = TRUE))) unlink(target, recursive = TRUE)
  file.exists(file.path(moved, "DESCRIPTION")) && !present(target) && file.rename(moved, target)
}

# This host's guard over R's lock on quellix in LIB: a file of this host's named after LIB as the file system knows
# it (its device and inode, so that two paths to one library, a link or a bind mount, are one; its path where stat
# cannot tell them), held as do_hold() holds one, for a minute at most (another run holds it only while it clears
# or takes the lock).
do_guard <- function(lib) {
  id <- run_tool("stat", c("-L", "-c", "%d-%i", shQuote(lib)))
  name <- if (is.null(attr(id, "status")) && length(id) == 1 && grepl("^[0-9]+-[0-9]+$", id)) {
    paste0("-", id)
  } else {
    gsub("[^[:alnum:]._]+", "-", lib)
  }
  do_hold(file.path("/tmp", paste0("quellix-lock", name)), 60)
}

# Holds the FILE: an exclusive flock(1) on it, held by a process of its own until this R session ends, or the file
# "release" appears in the holder's folder, or R removes that folder as it stops waiting, after WAIT seconds. R has
# no file locks of its own; the kernel frees this one with its holder, whatever ends it. The holder removes the file
# as it lets go, so that none is left behind: a run that waited on the file it removed, or that found it gone as it
# opened it, finds another file, or none, at that name, and locks the one there now. The file is made where it is
# missing, by a command that the shell survives where another account made it, and opened to read, which any
# account may, whoever made it. A holder that waits asks every second whether this R and its folder are still
# there. It runs in a session of its own (setsid), so that Ctrl-Z, which stops this R, does not stop it as it lets
# go; a run stopped while it holds the guard keeps it, as its holder sees this R still there. Whether it is held
# (not where flock is missing, when flock is FALSE, or another run kept it for WAIT seconds: the record that the
# file then holds, if any, and that run's state), its folder, and the file locked.
do_hold <- function(file, wait) {
  if (!nzchar(Sys.which("flock"))) return(list(held = FALSE, flock = FALSE))
  dir.create(dirname(file), recursive = TRUE, showWarnings = FALSE)
  folder <- tempfile("quellix-guard-")
  dir.create(folder)
  held <- FALSE
  on.exit(if (!held) unlink(folder, recursive = TRUE))
  holding <- c(alive_function(), 'while [ -d "$2" ]; do { true >> "$1"; } 2> /dev/null',
               'if command exec 9< "$1"; then',
               '  until flock -w 1 9; do alive && [ -d "$2" ] || exit 1; done',
               '  [ /proc/self/fd/9 -ef "$1" ] && break',
               'else sleep 0.2; fi; done; [ -d "$2" ] && touch "$2/held" || exit 1',
               'while alive && [ -d "$2" ] && [ ! -e "$2/release" ]; do sleep 0.2; done',
               'rm -f "$1"; rm -rf "$2"')
  system2("setsid", c("sh", "-c", shQuote(paste(holding, collapse = "\n")), "sh", shQuote(c(file, folder))),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  started <- Sys.time()
  told <- 30
  repeat {
    if (file.exists(file.path(folder, "held"))) break
    seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
    if (seconds > wait + 5) {
      holder <- read_record(file)
      return(list(held = FALSE, holder = holder, state = run_state(holder)))
    }
    if (wait > 60 && seconds >= told) {
      tell(note("waiting", text("Another run of this step holds ", file, ": waiting for its turn, ", told, " s so ",
                                "far.")))
      told <- told + 30
    }
    Sys.sleep(0.2)
  }
  held <- TRUE
  # Who holds it, for a run that waits in vain to name: in the file itself, where this account may write it.
  try(suppressWarnings(write_record(run_record(), file)), silent = TRUE)
  list(held = TRUE, folder = folder, file = file)
}
# Lets the guard go: its holder ends, and removes its folder.
do_release <- function(guard) {
  if (isTRUE(guard$held) && dir.exists(guard$folder)) suppressWarnings(file.create(file.path(guard$folder, "release")))
  list(released = TRUE)
}

# Takes R's lock on quellix in LIB, with this run's record, where no one holds it. Whether it did, the lock, and
# the staging folder in it for the build; where another took it first, the lock as look_lock() sees it.
do_lock <- function(lib) {
  lock <- file.path(lib, lock_name)
  if (!dir.create(lock, showWarnings = FALSE)) return(list(locked = FALSE, lock = look_lock(lib)))
  # A record that a full disk leaves empty would make the lock look like R's own installer's, never cleared: the
  # record is read back, and without it the lock is given up.
  record <- run_record()
  reason <- collecting(write_record(record, file.path(lock, "holder")))
  if (!identical(read_record(file.path(lock, "holder")), record)) {
    unlink(lock, recursive = TRUE)
    return(list(locked = FALSE, unwritten = TRUE, reason = reason))
  }
  list(locked = TRUE, path = lock, staging = file.path(lock, "00new"))
}

# The build's folder in the cache CACHE, which keeps the logs of the ten newest builds: this one and the nine
# newest of the BUILDS before it (the folders' names sort by time). It holds this run's record while the run goes
# on. The folder and its log.
do_prepare <- function(cache, builds) {
  unlink(utils::tail(rev(sort(builds)), -9), recursive = TRUE)
  folder <- file.path(cache, format(Sys.time(), "build-%Y%m%d-%H%M%S"))
  if (!dir.create(folder, showWarnings = FALSE)) dir.create(folder <- paste0(folder, "-", Sys.getpid()))
  write_record(run_record(), file.path(folder, "session"))
  list(folder = folder, log = file.path(folder, "build.log"))
}

# Moves the folder FROM into the folder INTO (made where missing): a rename where both are on one file system,
# else a copy. Whether it did.
move_into <- function(from, into) {
  dir.create(into, showWarnings = FALSE)
  suppressWarnings(file.rename(from, file.path(into, basename(from)))) ||
    (file.copy(from, into, recursive = TRUE) && unlink(from, recursive = TRUE) == 0)
}

# Keeps the checked build in STAGING back, in the build's FOLDER, with its RECORD, for a later run to reuse.
do_keep <- function(staging, folder, record) {
  kept <- file.path(folder, "kept")
  reason <- collecting({
    moved <- move_into(file.path(staging, "quellix"), kept)
    if (moved) write_record(record, file.path(kept, "record"))
  })
  whole <- file.exists(file.path(kept, "quellix", "DESCRIPTION")) &&
    identical(read_record(file.path(kept, "record")), record)
  list(kept = whole, reason = reason)
}

# Takes the build kept back in KEPT into STAGING, to be checked again. Whether it did.
do_reuse <- function(kept, staging) {
  reused <- move_into(file.path(kept, "quellix"), staging)
  if (reused) unlink(kept, recursive = TRUE)
  list(reused = reused)
}

# Calls EXPR's installer; what it warned and signalled, as R's reason, is collected and returned.
collecting <- function(expr) {
  reason <- character()
  withCallingHandlers(
    tryCatch(expr, error = function(e) reason <<- c(reason, conditionMessage(e))),
    warning = function(w) {
      reason <<- c(reason, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  reason
}

# Installs the packages NEEDED into LIB from REPOS, with the build's temporary folder in its FOLDER, where
# programs run (a configure script among them; /tmp may be mounted noexec), and each install's output kept there.
# install.packages() runs in an R of its own, in a process group of its own beside a watcher, as the build does:
# it ends with this R session, and Ctrl-C stops it. The build's folder records what it installs where (the file
# "installing"), so that a later run clears what R's installer leaves of it if this R dies. Which were installed,
# which are still missing from the libraries PATHS, and R's reason: what it signalled, and the lines of a missing
# package's install output that name an error or the lock to remove; its R's status, and whether processes of
# the install ran on after it (left), as do_build() gives them.
do_dependencies <- function(needed, lib, paths, repos, folder) {
  tmp <- file.path(folder, "tmp")
  outputs <- file.path(folder, "dependencies")
  dir.create(tmp, showWarnings = FALSE)
  dir.create(outputs, showWarnings = FALSE)
  writeLines(c(lib, needed), file.path(folder, "installing"))
  result <- file.path(outputs, "reason.rds")
  # R's reason, as collecting() gathers it, in that R.
  literal <- function(x) paste(deparse(x), collapse = " ")
  install <- sprintf("utils::install.packages(%s, lib = %s, repos = %s, quiet = TRUE, keep_outputs = %s)",
                     literal(needed), literal(lib), literal(repos), literal(outputs))
  code <- c(sprintf(".libPaths(%s)", literal(paths)), "reason <- character()",
            paste("withCallingHandlers(tryCatch(", install, ", error = function(e) reason <<- c(reason,",
                  "conditionMessage(e))), warning = function(w) {reason <<- c(reason, conditionMessage(w));",
                  "invokeRestart('muffleWarning')})"),
            sprintf("saveRDS(reason, %s)", literal(result)))
  command <- sprintf("%s --no-echo -e %s > install.log 2>&1", shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(paste(code, collapse = "; ")))
  outcome <- run_group(outputs, command, c(TMPDIR = tmp), function(seconds) {
    tell(note("progress", text("Still installing ", paste(needed, collapse = ", "), ", ", seconds %/% 60, " min ",
                               seconds %% 60, " s so far.")))
  })
  if (outcome == "stopped") {
    # What R's installer left, stopped with its group: its locks, a package that it had moved aside put back.
    locks <- file.path(lib, paste0("00LOCK-", needed))
    for (lock in locks[dir.exists(locks)]) put_back(lock, lib)
    unlink(locks, recursive = TRUE)
    unlink(file.path(folder, "installing"))
    interrupted()
  }
  unlink(file.path(folder, "installing"))
  reason <- if (file.exists(result)) tryCatch(readRDS(result), error = function(e) character())
  log <- file.path(outputs, "install.log")
  if (!file.exists(result)) {
    reason <- c(reason, if (outcome == "vanished") "The install's processes ended without saying how it went.",
                utils::tail(if (file.exists(log)) readLines(log, warn = FALSE), 10))
  }
  missing <- setdiff(needed, rownames(utils::installed.packages(lib.loc = paths)))
  said <- unlist(lapply(file.path(outputs, paste0(missing, ".out")), function(output) {
    lines <- if (file.exists(output)) readLines(output, warn = FALSE)
    grep("error|Try removing", lines, ignore.case = TRUE, value = TRUE)
  }))
  list(installed = setdiff(needed, missing), missing = missing, reason = c(utils::tail(said, 20), reason),
       status = attr(outcome, "status"), left = isTRUE(attr(outcome, "left")))
}

# Downloads quellix's source from CRAN into FOLDER. The tarball (NULL where it failed), and R's reason.
do_download <- function(folder, cran) {
  got <- NULL
  reason <- collecting(got <- utils::download.packages("quellix", folder, repos = cran, type = "source", quiet = TRUE))
  list(tarball = if (is.matrix(got) && NROW(got)) got[1, 2], reason = reason)
}

# Installs jsonlite, which reads NVIDIA's manifests, into a library of its own in FOLDER (for this R's minor
# release), from REPOS, as quellix's dependencies are installed (do_dependencies()). The library (NULL where it
# failed), the folder, and R's reason.
do_parser <- function(folder, repos) {
  lib <- file.path(folder, "library")
  dir.create(lib, recursive = TRUE, showWarnings = FALSE)
  installed <- do_dependencies("jsonlite", lib, c(lib, .libPaths()), repos, folder)
  list(lib = if (!length(installed$missing)) lib, folder = folder, reason = installed$reason)
}

# Asks QUESTION as R asks before it installs: whether the user said yes.
do_ask <- function(question) list(yes = isTRUE(utils::askYesNo(question, default = FALSE)))

# Fetches the ARCHIVES (rows of look_manifest()'s) into the toolkit's FOLDER: each downloaded into the folder of
# archives beside it (archives_folder()), checked against its size and sha256, and unpacked, static libraries aside.
# Of a FOLDER that its mark says is whole, only the components that the mark does not list are fetched ("whole",
# where there are none). Before nvcc, the first, what a stopped run left in an unmarked FOLDER is cleared; archives
# that are whole and checked are not fetched again. The outcome ("fetched", "whole",
# "refused", "failed"), and for one that is not fetched, the component, its archive, why, and the lines that say so.
do_fetch <- function(archives, folder) {
  marked <- marked_components(folder)
  if (!is.null(marked)) {
    archives <- archives[!archives$component %in% marked, ]
    if (!nrow(archives)) return(list(outcome = "whole"))
  } else if (is.element("cuda_nvcc", archives$component)) {
    unlink(folder, recursive = TRUE)
  }
  store <- archives_folder(folder)
  # Readable by every user of the library beside which it may be kept.
  umask <- Sys.umask("022")
  on.exit(Sys.umask(umask))
  reason <- collecting(for (made in c(store, folder)) dir.create(made, recursive = TRUE, showWarnings = FALSE))
  if (!dir.exists(store) || !dir.exists(folder)) {
    return(list(outcome = "failed", why = paste("could not make", folder), lines = reason))
  }
  for (i in seq_len(nrow(archives))) {
    archive <- archives[i, ]
    got <- fetch_archive(archive, store)
    if (got$outcome == "checked") got <- unpack_archive(got$file, archive, folder)
    if (got$outcome != "unpacked") return(c(got, component = archive$component, archive = archive$address))
  }
  list(outcome = "fetched")
}
archives_folder <- function(folder) paste0(folder, ".archives")
# The components that the mark of the toolkit in FOLDER lists; NULL where it has none, and is not whole.
marked_components <- function(folder) {
  mark <- file.path(folder, whole_mark)
  if (file.exists(mark)) sub(" .*", "", utils::tail(readLines(mark, warn = FALSE), -1))
}

# The ARCHIVE in the folder STORE, downloaded unless it is there, whole and checked already: its file.
fetch_archive <- function(archive, store) {
  file <- file.path(store, basename(archive$path))
  if (file.exists(file)) {
    fault <- archive_fault(file, archive)
    if (is.null(fault)) return(list(outcome = "checked", file = file))
    if (isTRUE(attr(fault, "unchecked"))) return(list(outcome = "failed", why = fault))
  }
  part <- paste0(file, ".part")
  unlink(c(file, part))
  got <- download_archive(archive, part, store)
  fault <- if (got$outcome == "downloaded") archive_fault(part, archive)
  if (got$outcome != "downloaded" || !is.null(fault)) {
    unlink(part)
    if (is.null(fault)) return(got)
    return(list(outcome = if (isTRUE(attr(fault, "unchecked"))) "failed" else "refused", why = fault))
  }
  if (!file.rename(part, file)) return(list(outcome = "failed", why = paste("could not keep it in", store)))
  list(outcome = "checked", file = file)
}

# Why FILE is not ARCHIVE as the manifest says: its size, or its sha256; NULL where it is. Where its sha256 cannot
# be computed, why, with the attribute "unchecked".
archive_fault <- function(file, archive) {
  size <- file.size(file)
  if (!identical(size, archive$size)) {
    return(sprintf("it holds %.0f bytes, and NVIDIA's manifest says %.0f", size, archive$size))
  }
  sha256 <- sha256_of(file)
  # What tells no sha256 (sha256sum stopped, or missing) refuses nothing: the archive is not checked.
  if (!grepl("^[0-9a-f]{64}$", c(sha256, "")[1])) {
    return(structure("its sha256 could not be computed", unchecked = TRUE))
  }
  if (!identical(sha256, archive$sha256)) {
    paste0("its sha256 is ", sha256, ", and NVIDIA's manifest says ", archive$sha256)
  }
}
# FILE's sha256: R's own from R 4.5, else the system's sha256sum. NA where neither tells it.
sha256_of <- function(file) {
  if (getRversion() >= "4.5.0") return(unname(getExportedValue("tools", "sha256sum")(file)))
  output <- run_tool("sha256sum", shQuote(file), seconds = 600)
  if (!is.null(attr(output, "status"))) return(NA_character_)
  sub(" .*", "", output[1])
}

# Downloads ARCHIVE to the file PART, in an R of its own in a process group of its own beside a watcher
# (run_group()), in a folder of STORE's: it ends with this R session, and Ctrl-C stops it. R's download timeout is
# set for the size, at 100 kB/s or faster. A folder here is copied. Its progress is told every few seconds. Only
# over HTTPS, from a folder, or from this machine.
download_archive <- function(archive, part, store) {
  from <- archive$address
  if (!grepl("^[a-z]+://", from)) {
    copied <- file.exists(from) && file.copy(from, part, overwrite = TRUE)
    return(if (copied) list(outcome = "downloaded") else list(outcome = "failed", why = paste(from, "is not there")))
  }
  if (!grepl("^(https://|file://|http://(127[.]0[.]0[.]1|localhost|\\[::1\\])(:[0-9]+)?/)", from)) {
    return(list(outcome = "refused", why = "its address is not HTTPS, and nothing else from the internet is taken"))
  }
  work <- file.path(store, paste0(".", archive$component))
  unlink(work, recursive = TRUE)
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  code <- sprintf("options(timeout = %.0f); utils::download.file(%s, %s, mode = 'wb', quiet = TRUE)",
                  max(60, archive$size / 1e5), deparse(from), deparse(part))
  command <- sprintf("%s --vanilla -e %s > download.log 2>&1", shQuote(file.path(R.home("bin"), "Rscript")),
                     shQuote(code))
  tell(note("downloading", text("Downloading ", archive$component, " (", size_words(archive$size), ").")))
  outcome <- run_group(work, command, character(), function(seconds) {
    tell(note("progress", text("  ", archive$component, ": ", size_words(c(file.size(part), 0)[1]), " of ",
                               size_words(archive$size), ", ", seconds, " s so far.")))
  }, every = 5)
  if (outcome == "stopped") {
    unlink(part)
    interrupted()
  }
  if (outcome == "done") return(list(outcome = "downloaded"))
  log <- file.path(work, "download.log")
  list(outcome = "failed", why = if (outcome == "vanished") "its processes ended without saying how it went",
       lines = if (file.exists(log)) readLines(log, warn = FALSE))
}

# Unpacks the checked FILE of ARCHIVE into FOLDER, its own folder's contents merged there, static libraries aside,
# readable by every user of that folder: only where tar lists every entry in its own folder, and every link within
# it. Listing and unpacking run as the download does (run_group()), and tell their progress.
unpack_archive <- function(file, archive, folder) {
  top <- sub("[.]tar[.]xz$", "", basename(archive$path))
  work <- file.path(dirname(folder), paste0(".", basename(folder), "-", archive$component))
  unlink(work, recursive = TRUE)
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE))
  # Names and link targets quoted, so that no part of a name passes for a link's arrow.
  command <- sprintf("tar --warning=none --quoting-style=c -tvJf %s > listing 2> tar.log", shQuote(file))
  listed <- tar_step(work, command, "Reading", archive$component)
  listing <- if (file.exists(file.path(work, "listing"))) readLines(file.path(work, "listing"), warn = FALSE)
  log <- file.path(work, "tar.log")
  said <- function() if (file.exists(log)) readLines(log, warn = FALSE)
  if (listed != "done" || !length(listing)) return(list(outcome = "failed", why = "tar cannot read it", lines = said()))
  outside <- outside_entries(listing, top)
  if (length(outside)) {
    return(list(outcome = "refused", why = paste0("its entry ", outside[1], " would land outside its own folder, ",
                                                  top)))
  }
  command <- sprintf(paste("umask 022; tar --warning=none -xJf %s -C %s --strip-components=1 --no-same-owner",
                           "--exclude='*.a' > tar.log 2>&1"), shQuote(file), shQuote(folder))
  if (tar_step(work, command, "Unpacking", archive$component) == "done") return(list(outcome = "unpacked"))
  list(outcome = "failed", why = "tar could not unpack it", lines = said())
}
# Runs tar's COMMAND in WORK (run_group()), telling what it is DOING to COMPONENT every few seconds; its outcome.
tar_step <- function(work, command, doing, component) {
  tell(note(doing, text(doing, " ", component, ".")))
  outcome <- run_group(work, command, character(), function(seconds) {
    tell(note("progress", text("  ", doing, " ", component, ", ", seconds, " s so far.")))
  }, every = 5)
  if (outcome == "stopped") interrupted()
  outcome
}

# The entries of an archive, as tar lists them verbosely with names quoted (LISTING), that would land outside its
# own folder TOP: a name outside it or with "..", a symbolic link whose target is absolute or has "..", a hard
# link to a name outside it, and a line whose name tar does not quote.
outside_entries <- function(listing, top) {
  quoted <- regmatches(listing, gregexpr('"(?:[^"\\\\]|\\\\.)*"', listing, perl = TRUE))
  bad <- character()
  for (i in seq_along(listing)) {
    strings <- substring(quoted[[i]], 2, nchar(quoted[[i]]) - 1)
    if (!length(strings)) {
      bad <- c(bad, listing[i])
      next
    }
    name <- strsplit(strings[1], "/", fixed = TRUE)[[1]]
    target <- if (length(strings) > 1) strings[2] else ""
    parts <- strsplit(target, "/", fixed = TRUE)[[1]]
    kind <- substr(listing[i], 1, 1)
    leaves <- !identical(name[1], top) || any(name == "..") ||
      (kind == "l" && (startsWith(target, "/") || any(parts == ".."))) ||
      (kind == "h" && (!identical(parts[1], top) || any(parts == "..")))
    if (leaves) bad <- c(bad, strings[1])
  }
  bad
}

# Marks the toolkit in FOLDER whole, last, once its ARCHIVES are all there: lib64 a link to lib, as NVIDIA's
# toolkits have it; then the mark, written whole and renamed into place; then the archives go. Whether it is whole.
do_whole <- function(folder, archives) {
  mark <- file.path(folder, whole_mark)
  reason <- collecting({
    lib64 <- file.path(folder, "lib64")
    if (dir.exists(file.path(folder, "lib")) && !present(lib64)) file.symlink("lib", lib64)
    before <- if (file.exists(mark)) utils::tail(readLines(mark, warn = FALSE), -1)
    now <- paste(archives$component, archives$version, archives$sha256)
    writeLines(c(basename(folder), before[!sub(" .*", "", before) %in% archives$component], now), paste0(mark, ".new"))
    file.rename(paste0(mark, ".new"), mark)
  })
  written <- if (file.exists(mark)) readLines(mark, warn = FALSE)
  whole <- !length(reason) && all(paste(archives$component, archives$version, archives$sha256) %in% written)
  if (whole) unlink(archives_folder(folder), recursive = TRUE)
  list(whole = whole, reason = reason, lines = reason)
}

# The toolkit fetched into FOLDER, as look_toolkits() gives one, with how much it holds.
look_fetched <- function(folder) {
  c(look_toolkit(file.path(folder, "bin", "nvcc")), named = FALSE, fetched_facts(folder))
}
# What a toolkit that this step fetched into FOLDER holds, as its mark says: its release (12.4.1), its components,
# and its size.
fetched_facts <- function(folder) {
  list(fetched = TRUE, label = sub("^cuda-([0-9.]+)-.*", "\\1", basename(folder)),
       components = marked_components(folder), bytes = folder_bytes(folder))
}
folder_bytes <- function(folder) {
  files <- list.files(folder, recursive = TRUE, full.names = TRUE, all.files = TRUE)
  sum(file.size(files[!nzchar(Sys.readlink(files))]), na.rm = TRUE)
}

# Builds TARBALL into STAGING, in WORK's folder, with TOOLKIT, R's COMPILERS and the LIBRARIES. The outcome
# ("built", "failed", "stopped", or "vanished" where its processes ended without a status), the log's lines, the
# install's exit status (128 and a signal's number, where a signal ended it), whether processes of the build
# still ran as it ended, which were ended then (left), and the bytes free in WORK's folder then.
do_build <- function(tarball, work, staging, toolkit, compilers, libraries) {
  env <- build_environment(toolkit, compilers, work$folder, libraries)
  dir.create(staging)
  outcome <- run_build(tarball, work, staging, env)
  lines <- if (file.exists(work$log)) readLines(work$log, warn = FALSE) else character()
  list(outcome = as.vector(outcome), lines = lines, status = attr(outcome, "status"),
       left = isTRUE(attr(outcome, "left")), free = look_space(work$folder)$free)
}

# The build's own PATH, CUDA_HOME, compilers and link flags, in FOLDER, for TOOLKIT: the toolkit's bin folder
# first, but after a folder that holds links to R's own COMPILERS, so that a gcc or g++ beside nvcc (a conda
# environment's, a distribution's wrapper) never takes their place; and, where the toolkit holds its runtime
# libraries in its own folders, which the system's loader may not search, those folders recorded in the build as
# its run path, so that any R loads it. The user's own Makevars still applies: it is read first.
build_environment <- function(toolkit, compilers, folder, libraries) {
  links <- file.path(folder, "compilers")
  dir.create(links)
  for (found in unique(compilers)) {
    link <- file.path(links, basename(found))
    if (!file.exists(link)) file.symlink(found, link)
  }
  env <- c(PATH = paste(links, dirname(toolkit$nvcc), Sys.getenv("PATH"), sep = ":"), CUDA_HOME = cuda_home(toolkit),
           R_LIBS = paste(libraries, collapse = ":"), TMPDIR = file.path(folder, "tmp"))
  runtime <- runtime_folders(toolkit)
  if (!length(runtime)) return(env)
  user <- Sys.getenv("R_MAKEVARS_USER")
  if (!nzchar(user)) {
    user <- path.expand(file.path("~", ".R", paste0("Makevars", c(paste0("-", R.version$platform), ""))))
  }
  user <- user[file.exists(user)][1]
  makevars <- file.path(folder, "Makevars")
  writeLines(c(if (!is.na(user)) readLines(user, warn = FALSE), "",
               paste0("LDFLAGS += ", shQuote(paste0("-Wl,-rpath,", runtime)))), makevars)
  c(env, R_MAKEVARS_USER = makevars)
}

# A shell command line that runs COMMAND beside a watcher that ends their process group with SIGNAL where this R
# session ends first (a kernel restart, a closed terminal, a kill), where the shell itself is ended (system2()'s
# timeout, or this R's Ctrl-C, which a background watcher does not hear), or where the condition UNTIL holds:
# nothing that it started runs on. Its status is COMMAND's; where COMMAND ended, of itself, the file ENDED (if any)
# says so. The shell must run in a process group of its own, not this session's: setsid gives it one, and so does
# system2() with a timeout.
watched <- function(command, signal = "TERM", until = "false", ended = NULL) {
  sprintf(paste("%s (while alive && kill -0 $$ 2> /dev/null && ! %s; do sleep 1; done; kill -%s 0)",
                "> /dev/null 2>&1 & watcher=$!; %s; status=$?; kill $watcher 2> /dev/null; %s exit $status"),
          alive_function(), until, signal, command, if (length(ended)) paste(":", ">", shQuote(ended), ";") else "")
}
# A shell function, alive, that holds while this R session runs: its process, known by its id and its start time,
# as run_state() knows a run. Its id alone may be another process's once this R has ended (in a container, say,
# where ids are few). Where /proc gives no start time, by its id alone.
alive_function <- function() {
  start <- process_start(Sys.getpid())
  if (!nzchar(start)) return(sprintf("alive() { kill -0 %d 2> /dev/null; };", Sys.getpid()))
  sprintf(paste('alive() { { read -r s < /proc/%d/stat; } 2> /dev/null || return 1; s=${s##*") "}; set -- $s;',
                '[ "$1" != Z ] && [ "${20}" = %s ]; };'), Sys.getpid(), start)
}

# Signals an interrupt, as Ctrl-C does: where a wait that R cut short on Ctrl-C returned as though it had ended.
interrupted <- function() {
  signalCondition(structure(list(message = "", call = NULL), class = c("interrupt", "condition")))
}

# Whether a process of the process group GROUP still runs: zombies, which have ended and wait only to be reaped,
# aside.
group_running <- function(group) {
  for (stat in file.path(list.files("/proc", "^[0-9]+$", full.names = TRUE), "stat")) {
    line <- suppressWarnings(tryCatch(readLines(stat, warn = FALSE), error = function(e) ""))
    fields <- strsplit(sub(".*[)] ", "", line[1]), " ", fixed = TRUE)[[1]]
    if (length(fields) >= 3 && identical(fields[3], group) && fields[1] != "Z") return(TRUE)
  }
  FALSE
}

# The part of a build that R's own installers do not give. install.packages() runs R CMD INSTALL in this
# session and waits: no progress, and Ctrl-C may leave the build running. R CMD INSTALL stages its install,
# but puts it in place as soon as it loads in the build's own process, whose PATH and CUDA_HOME name the
# toolkit. So the build runs in a process group of its own (setsid), in WORK's folder, its temporary files
# included, into STAGING, and this session says every 30 seconds where it is. The group's watcher ends it where
# this session dies or where the file "stop" appears, which an interrupt here makes, even before the group has
# said who it is. The wait ends with the group: its status, written whole, says how the build went; without one,
# the group's processes were stopped from outside.
run_build <- function(tarball, work, staging, env) {
  folder <- work$folder
  dir.create(file.path(folder, "tmp"), showWarnings = FALSE)
  on.exit(unlink(file.path(folder, c("tmp", if (dirname(tarball) == folder) basename(tarball))), recursive = TRUE))
  install <- sprintf("%s CMD INSTALL --no-test-load --library=%s %s > build.log 2>&1",
                     shQuote(file.path(R.home("bin"), "R")), shQuote(staging), shQuote(tarball))
  outcome <- run_group(folder, install, env, function(seconds) {
    log <- if (file.exists(work$log)) readLines(work$log, warn = FALSE)
    stage <- grep("^(\\*|checking|configure|nvcc|g\\+\\+|gcc|installing)", log, value = TRUE)
    tell(note("progress", text("Still building, ", seconds %/% 60, " min ", seconds %% 60, " s so far: ",
                               substr(utils::tail(c("starting", stage), 1), 1, 60))))
  })
  if (outcome == "done") structure("built", left = attr(outcome, "left")) else outcome
}

# Runs the shell COMMAND in FOLDER with the environment ENV, in a process group of its own (setsid) beside a watcher
# that ends the group where this session dies or where the file "stop" appears, which an interrupt here makes,
# even before the group has said who it is; every EVERY seconds, PROGRESS is told the seconds so far. The wait ends
# with the group: its status, written whole, says how it went ("done" or "failed"); without one, the group's
# processes were stopped from outside ("vanished"); "stopped" on an interrupt. A group whose command ended while
# others of its processes ran on (a process killed, by the kernel short of memory, say, and its children left) is
# ended whole, then: the outcome's attributes are the command's status and whether any were left ("left").
run_group <- function(folder, command, env, progress, every = 30) {
  unlink(file.path(folder, c("pid", "pid.new", "status", "status.new", "stop")))
  script <- paste(sprintf("cd %s && echo $$ > pid.new && mv pid.new pid || exit;", shQuote(folder)),
                  watched(paste(command, "; echo $? > status.new && mv status.new status"), until = "[ -e stop ]"))
  system2("setsid", c("sh", "-c", shQuote(script)), env = if (length(env)) paste0(names(env), "=", shQuote(env)),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  started <- Sys.time()
  report <- every
  status <- file.path(folder, "status")
  pid <- function() {
    group <- if (file.exists(file.path(folder, "pid"))) readLines(file.path(folder, "pid"), warn = FALSE)
    if (length(group) && grepl("^[0-9]+$", group[1])) group[1]
  }
  tryCatch({
    outcome <- NULL
    polls <- 0
    while (is.null(outcome)) {
      Sys.sleep(0.25)
      polls <- polls + 1
      seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
      if (file.exists(status)) {
        code <- readLines(status, warn = FALSE)
        outcome <- structure(if (identical(code, "0")) "done" else "failed",
                             status = suppressWarnings(as.integer(code[1])))
      } else if (polls %% 20 == 0 && (if (is.null(pid())) seconds > 60 else !group_running(pid())) &&
                   !file.exists(status)) {
        outcome <- "vanished" # the group gone, or never said who it is, without a status
      } else if (seconds >= report) {
        progress(report)
        report <- report + every
      }
    }
    left <- !is.null(pid()) && group_running(pid())
    if (left) end_group(pid())
    structure(outcome, left = left)
  }, interrupt = function(i) {
    file.create(file.path(folder, "stop"))
    if (!is.null(pid())) end_group(pid())
    "stopped"
  })
}
# Ends the process group GROUP: SIGTERM, and SIGKILL to what still runs ten seconds after. tools::pskill() refuses
# a negative process id, which names a group: kill(1) takes it. The wait is short, and bounded.
end_group <- function(group) {
  for (signal in c("-TERM", "-KILL")) {
    system2("kill", c(signal, paste0("-", group)), stdout = FALSE, stderr = FALSE)
    for (i in seq_len(20)) {
      if (!group_running(group)) return(invisible(TRUE))
      Sys.sleep(0.5)
    }
  }
  invisible(!group_running(group))
}

# The build in STAGING takes quellix's place in LIB; the old one goes into the lock that holds STAGING, as R's
# installers keep it, until the run ends. The two renames run in a process of their own, in a session of its own
# (setsid) and deaf to SIGINT, SIGTERM and SIGHUP: neither Ctrl-C, a closed terminal, nor this R's death (even
# kill -9) comes between them; only a kill of that process itself can. While it runs, its record in the lock
# (swapping) keeps the lock live: no run clears it, this one's end included (clean_up()). This R waits for it
# swap_wait seconds at most, and Ctrl-C cuts the wait short: only its start, which writes that record, is waited
# for with interrupts held. Whether it took the place, as the files show it; whether the swap had not finished
# (unfinished), with the files as they are then (look_swap()); and whether this session now searches LIB, where
# it has no quellix loaded.
do_place <- function(staging, lib) {
  target <- file.path(lib, "quellix")
  lock <- dirname(staging)
  old <- file.path(lock, "quellix")
  new <- file.path(staging, "quellix")
  swapped <- file.path(lock, "swapped")
  unlink(c(swapped, paste0(swapped, ".new")))
  record <- run_record()
  suspendInterrupts({
    # This R's record first, which the swap's own takes the place of as it starts.
    write_record(record, file.path(lock, "swapping"))
    head <- paste0(names(record), ": ", record)[names(record) %in% c("host", "boot", "pidns", "since")]
    system2("setsid", c("sh", "-c", shQuote(swap_script), "swap", shQuote(c(target, old, new, lock)),
                        shQuote(paste(head, collapse = "\n"))), wait = FALSE, stdout = FALSE, stderr = FALSE)
    for (i in seq_len(200)) if (file.exists(swapped) || swap_live(lock) != "pending") break else Sys.sleep(0.05)
  })
  started <- Sys.time()
  while (!file.exists(swapped) && difftime(Sys.time(), started, units = "secs") < swap_wait) Sys.sleep(0.1)
  unfinished <- !file.exists(swapped)
  placed <- !unfinished && !dir.exists(new) && file.exists(file.path(target, "DESCRIPTION"))
  attached <- placed && !isNamespaceLoaded("quellix") && !is.element(lib, .libPaths())
  if (attached) .libPaths(c(lib, .libPaths()))
  list(placed = placed, unfinished = unfinished, swap = if (unfinished) look_swap(lock, lib), attached = attached)
}
# The swap: TARGET (a folder, or a link as renv makes) aside to OLD, then NEW to TARGET; OLD back where NEW could
# not go. Its record (the lines HEAD, its process id and its start time) goes into the LOCK as it starts, and its
# status, then, as it ends, where it has ended (swapped).
swap_script <- paste(
  "trap '' INT TERM HUP",
  "read -r s < /proc/$$/stat 2> /dev/null; s=${s##*\") \"}",
  "start=$(set -- $s; echo \"${20}\")",
  "printf '%s\\npid: %s\\nstart: %s\\n' \"$5\" $$ \"$start\" > \"$4/swapping.new\"",
  "mv \"$4/swapping.new\" \"$4/swapping\"",
  "swap() {",
  "  if [ -e \"$1\" ] || [ -L \"$1\" ]; then mv \"$1\" \"$2\" || return 1; moved=1; fi",
  "  mv \"$3\" \"$1\" && return 0",
  "  [ -n \"$moved\" ] && mv \"$2\" \"$1\"",
  "  return 1",
  "}",
  "swap \"$1\" \"$2\" \"$3\"; echo $? > \"$4/swapped.new\" && mv \"$4/swapped.new\" \"$4/swapped\"",
  "rm -f \"$4/swapping\"",
  sep = "\n"
)
# Whether the swap into the lock LOCK is "running" (or "stopped"), "pending" (this R's record, which the swap's
# takes the place of as it starts), "ended", or "none" (no record: no swap runs there).
swap_live <- function(lock) {
  record <- read_record(file.path(lock, "swapping"))
  if (is.null(record)) return("none")
  if (identical(record[c("pid", "start")], run_record()[c("pid", "start")])) return("pending")
  run_state(record)
}
# A swap into LOCK that has not finished, as the files show it: where the installed quellix is (in LIB still, or
# aside in the lock), whether the new build is still in the lock's staging folder, and the swap's process.
look_swap <- function(lock, lib) {
  record <- read_record(file.path(lock, "swapping"))
  list(lock = lock, target = file.path(lib, "quellix"),
       in_place = file.exists(file.path(lib, "quellix", "DESCRIPTION")),
       aside = file.exists(file.path(lock, "quellix", "DESCRIPTION")),
       staged = file.exists(file.path(lock, "00new", "quellix", "DESCRIPTION")),
       pid = if (!is.null(record)) record[["pid"]], state = swap_live(lock))
}

# What a run leaves at its end, however it ends: no record of a run going on; no lock, the quellix that it moved
# aside put back where the library has none; and no personal library that it made and left empty.
clean_up <- function(facts) {
  if (!has(facts, "released")) do_release(facts$guard)
  for (turn in grep("^turn ", names(facts), value = TRUE)) do_release(facts[[turn]])
  if (has(facts, "work")) unlink(file.path(facts$work$folder, "session"))
  locked <- facts$locked
  # A swap that goes on, or may yet start, keeps the lock: the next run clears it once the swap has ended.
  if (isTRUE(locked$locked) && swap_live(locked$path) %in% c("running", "stopped", "pending")) return(invisible())
  if (isTRUE(locked$locked)) {
    put_back(locked$path, dirname(locked$path))
    unlink(locked$path, recursive = TRUE)
  } else if (is.null(locked) && has(facts, "lock")) {
    # An interrupt while the lock was taken, before this run knew it: the lock is this run's where its record is.
    own <- read_record(file.path(facts$lock$path, "holder"))
    if (identical(own[c("pid", "start")], run_record()[c("pid", "start")])) unlink(facts$lock$path, recursive = TRUE)
  }
  lib <- facts$made$lib
  if (isTRUE(facts$made$made) && !length(list.files(lib, all.files = TRUE, no.. = TRUE))) unlink(lib, recursive = TRUE)
}


# Telling -------------------------------------------------------------------------------------------------

# Prints a verdict or a note: paragraphs wrapped, a command on a line of its own and never wrapped, so that a
# copy of it runs, and lines shown as they came. Each line reaches the user as it is printed, in a terminal,
# RStudio and Jupyter alike.
tell <- function(verdict) {
  for (part in verdict$parts) {
    writeLines(switch(part$kind, text = strwrap(part$lines), command = paste0("    ", part$lines), part$lines))
  }
  utils::flush.console()
  invisible(verdict)
}


# The entry point ---------------------------------------------------------------------------------------------

# Asks decide() for the next step until it gives a verdict, gathers or does what it asks, and tells the notes as
# they arise and the verdict at the end. Whatever happens, it ends with a verdict, never an R error.
build_with_cuda <- function() {
  facts <- list()
  told <- character()
  warned <- character() # R's warnings, which may say why an error came ("No space left")
  doing <- NULL # the step under way, which an interrupt cuts short
  on.exit(clean_up(facts))
  verdict <- tryCatch(withCallingHandlers({
    repeat {
      step <- decide(facts)
      for (said in step$notes) if (!is.element(said$id, told)) told <- c(told, tell(said)$id)
      if (!is.null(step$verdict)) break
      doing <- step$call
      facts[[step$fact]] <- do.call(step$call, step$args)
      doing <- NULL
    }
    step$verdict
  }, warning = function(w) warned <<- c(warned, conditionMessage(w))),
  interrupt = function(i) stopped(c(facts, list(interrupted = doing, staging = look_staging(facts$locked$staging)))),
  error = function(e) unforeseen(facts, e, warned))
  tell(verdict)
  outcome(verdict)
}

# The line's value (source()'s $value), for a script, a job or an image's build to test: the verdict's identifier;
# whether CUDA is on, as a new R session here measured it; whether a build with CUDA is in place for machines with
# a GPU that share this library, as options(quellix.gpu_elsewhere = TRUE) asks (elsewhere); and whether either is
# so (done), where nothing is left to do.
outcome <- function(verdict) {
  cuda <- verdict$id %in% c("cuda on", "cuda on already")
  elsewhere <- identical(verdict$id, "cuda on elsewhere")
  invisible(list(id = verdict$id, cuda = cuda, elsewhere = elsewhere, done = cuda || elsewhere))
}

build_with_cuda()
