# Step 6's decisions, in this R process, with no build: its file's
# functions (step_6_functions()), its pure decide() fed tables of facts, and
# its looking functions on small fixtures of folders and programs.

step_6 <- step_6_functions()

# A toolkit as look_toolkits() reports one: of RELEASE, its nvcc at NVCC.
toolkit <- function(release, nvcc = sprintf("/usr/local/cuda-%s/bin/nvcc", release), libraries = character(),
                    late = FALSE, runfile = FALSE) {
  list(nvcc = nvcc, home = dirname(dirname(nvcc)), release = release, late = late, runfile = runfile,
       libraries = libraries)
}
# What nvidia-smi reports: its answer to the query, and its header's line.
gpus <- function(query = character(), cuda = NULL) {
  step_6$gpus_from(if (length(query)) "/usr/bin/nvidia-smi" else NA, query,
                   if (!is.null(cuda)) sprintf("| NVIDIA-SMI 535.104.05   Driver Version: 535.104.05   CUDA Version: %s |", cuda))
}
gtx_1080 <- "NVIDIA GeForce GTX 1080, 6.1, 535.104.05"
tesla_k80 <- "Tesla K80, 3.7, 470.256.02"
rtx_3060 <- "NVIDIA GeForce RTX 3060, 8.6, 580.65.06"

lib <- "/home/user/R/library"
work <- "/home/user/.cache/R/quellix/build-20261217-101010"
lock <- file.path(lib, "00LOCK-quellix")
staging <- file.path(lock, "00new")

# The facts of a run that goes well, in the order in which they are
# gathered: up to a build that a new R session loads, with CUDA, and whose
# GPU call gives R's product.
good_run <- list(
  platform = list(os = "unix", system = "Linux", sudo = FALSE, wsl = FALSE, renv = NULL, loaded = FALSE,
                  loaded_cuda = FALSE, cran = "https://cloud.r-project.org", repos = c(CRAN = "@CRAN@"),
                  libraries = lib, r_version = "4.5.2", elsewhere = FALSE, modules = NULL, loaded_modules = character(),
                  slurm = FALSE),
  before = list(ok = TRUE, late = FALSE, lines = character(), paths = lib, installed = c("base", "stats"),
                library = lib, writable = TRUE, version = "0.1.0", cuda = FALSE),
  toolkits = list(toolkit("12.4")),
  gpus = gpus(),
  make = list(program = "make", found = TRUE),
  compilers = list(programs = c(CC = "gcc", CXX = "g++", CXX17 = "g++", FC = "gfortran"),
                   found = c(CC = "/usr/bin/gcc", CXX = "/usr/bin/g++", CXX17 = "/usr/bin/g++", FC = "/usr/bin/gfortran"),
                   version = "g++ (Debian 14.2.0-19) 14.2.0", versioned = character()),
  cache = list(folder = dirname(work), exists = TRUE, blocking = NA, writable = TRUE, runs = TRUE),
  cran = list(url = "https://cloud.r-project.org", reachable = TRUE, serves = TRUE, fits = TRUE, version = "0.1.0",
              depends = "R (>= 4.2.0)", needs = character()),
  library = list(writable = lib, personal = lib),
  seen = list(ok = TRUE, late = FALSE, lines = character(), paths = lib, installed = c("base", "stats"),
              library = lib, writable = TRUE, cuda = FALSE),
  lock = list(path = lock, exists = FALSE, record = NULL, state = "unknown", since = "2026-12-17 10:10", moved = FALSE),
  runs = list(builds = character(), marked = character(), marked_state = character(), kept = NULL),
  locked = list(locked = TRUE, path = lock, staging = staging),
  work = list(folder = work, log = file.path(work, "build.log")),
  download = list(tarball = file.path(work, "quellix_0.1.0.tar.gz"), reason = character()),
  build = list(outcome = "built", lines = c("* installing *source* package 'quellix' ...", "* DONE (quellix)")),
  staged = list(ok = TRUE, late = FALSE, lines = character(), paths = c(staging, lib), library = staging,
                version = "0.1.0", cuda = TRUE, gpu = TRUE),
  placed = list(placed = TRUE, attached = FALSE),
  after = list(ok = TRUE, late = FALSE, lines = character(), paths = lib, library = lib, cuda = TRUE, gpu = TRUE)
)
# The facts of the good run up to and with UPTO, then CHANGES (a list,
# whose elements replace the facts of their names).
facts <- function(upto, changes = list()) {
  kept <- good_run[seq_len(match(upto, names(good_run)))]
  kept[names(changes)] <- changes
  kept
}
# The same fact with some of its elements changed.
fact_with <- function(fact, ...) modifyList(good_run[[fact]], list(...))
# A verdict's text: its paragraphs, commands and lines, one string.
said <- function(verdict) paste(unlist(lapply(verdict$parts, `[[`, "lines")), collapse = " ")
again <- c("run this line again", step_6$this_line)

test_that("step 6 ends with the verdict that the facts call for, and with no other", {
  driver_lib <- "unable to load shared object '/lib/quellix/libs/quellix.so':\n  libcuda.so.1: cannot open shared object file: No such file or directory"
  cublas <- "/opt/cuda-12.4/lib64/libcublas.so.12"
  no_device <- "CUDA error: no CUDA-capable device is detected"
  held <- c(host = "node7", boot = "b", pidns = "pid:[1]", pid = "99", start = "5", since = "2026-12-17 10:10")
  rows <- list(
    list(what = "R for Windows", facts = facts("platform", list(platform = fact_with("platform", os = "windows"))),
         id = "windows", says = "This is R for Windows, where quellix has no CUDA: nothing was built",
         commands = step_6$this_line),
    list(what = "macOS", facts = facts("platform", list(platform = fact_with("platform", system = "Darwin"))),
         id = "macos", says = "This is macOS, where CUDA does not run: nothing was built", commands = character()),
    list(what = "R run with sudo", facts = facts("platform", list(platform = fact_with("platform", sudo = TRUE))),
         id = "sudo", says = c("R runs as root under sudo \\('sudo R'\\): nothing was built", again[1])),
    list(what = "a new R session that fails",
         facts = facts("before", list(before = list(ok = FALSE, late = FALSE, lines = "Error: a broken line"))),
         id = "session failed", says = c("A new R session started here failed before it looked for quellix, and nothing was built",
                                         "Error: a broken line", "Mend what they name")),
    list(what = "a new R session that does not answer",
         facts = facts("before", list(before = list(ok = FALSE, late = TRUE, lines = character()))),
         id = "session failed", says = c("did not answer within 120 seconds before it looked for quellix",
                                         "Find what keeps it waiting")),
    list(what = "CUDA on already", facts = facts("before", list(before = fact_with("before", cuda = TRUE, gpu = TRUE))),
         id = "cuda on already", says = c(sprintf("CUDA is on already: a new R session here loads quellix from %s", lib),
                                          "Nothing was built")),
    list(what = "CUDA on already, in a session that loaded quellix without it",
         facts = facts("before", list(platform = fact_with("platform", loaded = TRUE),
                                      before = fact_with("before", cuda = TRUE, gpu = TRUE))),
         id = "cuda on already", says = "restart R before you use quellix at all \\(in RStudio, Session > Restart R"),
    list(what = "a build with CUDA whose GPU call stops",
         facts = facts("before", list(before = fact_with("before", cuda = TRUE, gpu_error = "CUDA error: no CUDA-capable device is detected"))),
         id = "gpu call fails", says = c("but its GPU call stops:", "no CUDA-capable device is detected",
                                         "The build has CUDA, and nothing was built"),
         commands = c("CUDA error: no CUDA-capable device is detected", step_6$this_line)),
    list(what = "no nvcc", facts = facts("toolkits", list(toolkits = list())), id = "no nvcc",
         says = "finds no nvcc where this step looks", commands = c("PATH=/opt/cuda/bin:\"$PATH\" R", step_6$this_line)),
    list(what = "nvcc 11.5", facts = facts("gpus", list(toolkits = list(toolkit("11.5")))), id = "no fit",
         says = c("/usr/local/cuda-11.5/bin/nvcc: release 11\\.5, older than the 11\\.7 that quellix needs",
                  "toolkit that step 5 names")),
    list(what = "an nvcc that prints no release", facts = facts("gpus", list(toolkits = list(toolkit(NA, "/opt/x/bin/nvcc")))),
         id = "no fit", says = "/opt/x/bin/nvcc: it prints no release \\('/opt/x/bin/nvcc --version' in a shell says why\\)"),
    list(what = "an nvcc that never answers", facts = facts("gpus", list(toolkits = list(toolkit(NA, late = TRUE)))),
         id = "no fit", says = "it did not answer within 10 seconds"),
    list(what = "CUDA 13.0 beside a GPU of compute capability 6.1",
         facts = facts("gpus", list(toolkits = list(toolkit("13.0")), gpus = gpus(gtx_1080))), id = "no fit",
         says = c("release 13\\.0, which builds nothing for the GPU of compute capability below 7\\.5 that nvidia-smi reports \\(NVIDIA GeForce GTX 1080, 6\\.1\\)",
                  "For that GPU, install CUDA 12\\.9 beside the others"),
         commands = c("sudo apt-get install -y cuda-toolkit-12-9", step_6$this_line)),
    list(what = "CUDA 13.0, then 11.5, beside a GPU of compute capability 6.1",
         facts = facts("gpus", list(toolkits = list(toolkit("13.0"), toolkit("11.5")), gpus = gpus(gtx_1080))),
         id = "no fit", says = c("release 13\\.0, which builds nothing", "release 11\\.5, older than the 11\\.7",
                                 "For that GPU, install CUDA 12\\.9"),
         commands = c("sudo apt-get install -y cuda-toolkit-12-9", step_6$this_line)),
    list(what = "CUDA 13.0 where the driver runs CUDA 12.2 at most",
         facts = facts("gpus", list(toolkits = list(toolkit("13.0")), gpus = gpus(rtx_3060, cuda = "12.2"))),
         id = "no fit", says = c("release 13\\.0, newer than CUDA 12\\.2, the newest that the NVIDIA driver \\(580[.]65[.]06\\) runs: CUDA 13 needs a driver of the 580 branch or newer",
                                 "For that driver, install CUDA 12\\.9", "Or update the NVIDIA driver: CUDA 13 needs its 580 branch"),
         commands = c("sudo apt-get install -y cuda-toolkit-12-9", step_6$this_line)),
    list(what = "CUDA 12.4 beside a Kepler GPU (3.7)",
         facts = facts("gpus", list(toolkits = list(toolkit("12.4")), gpus = gpus(tesla_k80))), id = "no fit",
         says = c("release 12\\.4, which builds nothing for the GPU of compute capability below 5\\.0 that nvidia-smi reports \\(Tesla K80, 3\\.7\\)",
                  "For that GPU, install CUDA 11\\.8 beside the others"),
         commands = c("sudo apt-get install -y cuda-toolkit-11-8", step_6$this_line)),
    list(what = "a GPU that no release of 11.7 or later builds for (3.0)",
         facts = facts("gpus", list(toolkits = list(toolkit("12.4")), gpus = gpus("NVIDIA GeForce GTX 680, 3.0, 470.1"))),
         id = "no fit", says = "No CUDA release that quellix builds with \\(11\\.7 or later\\) runs on the GPU",
         commands = character()),
    list(what = "no make", facts = facts("make", list(make = list(program = "gmake", found = FALSE))),
         id = "build tools missing", says = "This R's build tools are missing \\(gmake\\): nothing was built"),
    list(what = "no C++ compiler",
         facts = facts("compilers", list(compilers = fact_with("compilers", found = c(CC = "/usr/bin/gcc")))),
         id = "build tools missing", says = "This R's build tools are missing \\(g\\+\\+\\)"),
    list(what = "a cache that is a file",
         facts = facts("cache", list(cache = list(folder = "/home/user/.cache/R/quellix", exists = FALSE,
                                                  blocking = "/home/user/.cache", writable = FALSE, runs = FALSE))),
         id = "cache unusable", says = "quellix's cache folder, /home/user/[.]cache/R/quellix, where its builds run, cannot be made: /home/user/[.]cache is a file: nothing was built",
         commands = c("mkdir -p ~/build-cache", "R_USER_CACHE_DIR=~/build-cache R", step_6$this_line)),
    list(what = "a cache that cannot be written", facts = facts("cache", list(cache = fact_with("cache", writable = FALSE, runs = FALSE))),
         id = "cache unusable", says = "where its builds run, cannot be written: nothing was built"),
    list(what = "a cache where no program runs", facts = facts("cache", list(cache = fact_with("cache", runs = FALSE))),
         id = "cache unusable", says = "lets no program run \\(a mount with noexec\\)"),
    list(what = "CRAN out of reach", facts = facts("cran", list(cran = list(url = "https://cloud.r-project.org", reachable = FALSE, serves = FALSE))),
         id = "mirror", says = "CRAN, at https://cloud.r-project.org, is out of reach from this R: it gave no list of packages: nothing was built",
         commands = c("options(quellix.cran = \"https://cran.example.org\")", step_6$this_line)),
    list(what = "a mirror that serves no quellix", facts = facts("cran", list(cran = fact_with("cran", serves = FALSE))),
         id = "mirror", says = "serves no quellix: nothing was built"),
    list(what = "a quellix for a newer R", facts = facts("cran", list(cran = fact_with("cran", fits = FALSE, depends = "R (>= 99.0.0)"))),
         id = "newer R", says = "CRAN's quellix 0\\.1\\.0 needs R \\(>= 99\\.0\\.0\\), and this is R 4\\.5\\.2: nothing was built"),
    list(what = "no library to write, and no personal library",
         facts = facts("library", list(library = list(writable = character(), personal = NA))),
         id = "no library", says = "You can write to none of this R's libraries \\(/home/user/R/library\\), and your personal library \\(R_LIBS_USER\\) is not set",
         commands = c("mkdir -p ~/R/library", "R_LIBS_USER=~/R/library R", step_6$this_line)),
    list(what = "a personal library that cannot be made",
         facts = facts("library", list(library = list(writable = character(), personal = "/R/library"),
                                       made = list(lib = "/R/library", made = FALSE, writable = FALSE))),
         id = "no library", says = "cannot be made at /R/library"),
    list(what = "a build that a quellix searched first would hide",
         facts = facts("seen", list(seen = fact_with("seen", paths = c("/opt/R/shared", lib), library = "/opt/R/shared", writable = FALSE))),
         id = "hidden", says = sprintf("A build into %s would stay unseen: a new R session here loads the quellix in /opt/R/shared, which it searches first and which you cannot write", lib),
         commands = c(sprintf("R_LIBS='%s':\"$R_LIBS\" R", lib), sprintf("R_LIBS=\"%s:${R_LIBS}\"", lib), step_6$this_line)),
    list(what = "CRAN's quellix older than the one installed",
         facts = facts("cran", list(before = fact_with("before", version = "0.10.0"), cran = fact_with("cran", version = "0.9.2"))),
         id = "older", says = sprintf("CRAN's quellix 0[.]9[.]2 is older than the quellix 0[.]10[.]0 that a new R session here loads from %s: nothing took its place, and it is as it was", lib),
         commands = character()),
    list(what = "another run building here", facts = facts("lock", list(lock = fact_with("lock", exists = TRUE, state = "running", record = held))),
         id = "another run", says = sprintf("Another run of this step is building quellix into %s now, in R process 99 since 2026-12-17 10:10: nothing was built here", lib)),
    list(what = "a lock held in another PID namespace or on another host",
         facts = facts("lock", list(lock = fact_with("lock", exists = TRUE, state = "elsewhere", record = held))),
         id = "locked", says = c(sprintf("R's lock on quellix in %s, %s, is held by a run of this step in R process 99 on node7, since 2026-12-17 10:10", lib, lock),
                                 "this R cannot tell whether it still runs: nothing was built here, and that lock is left as it is",
                                 "Where you know that no such run or install is going on, remove the lock with the first line below"),
         commands = c(sprintf('unlink("%s", recursive = TRUE)', lock), step_6$this_line)),
    list(what = "a lock without a record, holding the quellix that it moved aside, in a library that has none",
         facts = facts("lock", list(lock = fact_with("lock", exists = TRUE, moved = TRUE))),
         id = "locked", says = "is held since 2026-12-17 10:10, by an install of quellix \\(install[.]packages\\(\\), R CMD INSTALL\\)",
         commands = c(sprintf('file.rename("%s/quellix", "%s/quellix")', lock, lib), sprintf('unlink("%s", recursive = TRUE)', lock), step_6$this_line)),
    list(what = "a lock that another run took first", facts = facts("locked", list(locked = list(locked = FALSE, lock = fact_with("lock", exists = TRUE, state = "running", record = held)))),
         id = "another run", says = "Another run of this step is building quellix"),
    list(what = "a dependency that R could not install",
         facts = facts("work", list(cran = fact_with("cran", needs = "quellixdep"),
                                    dependencies = list(installed = character(), missing = "quellixdep", reason = "package 'quellixdep' is not available"))),
         id = "dependencies failed", says = c("R could not install quellixdep, which quellix needs: nothing was built", "is not available")),
    list(what = "a download that failed", facts = facts("work", list(download = list(tarball = NULL, reason = "cannot open URL"))),
         id = "download failed", says = "The download of quellix's source from https://cloud.r-project.org failed, and nothing was changed",
         commands = c("cannot open URL", step_6$this_line)),
    list(what = "a build that was stopped", facts = facts("download", list(build = list(outcome = "stopped", lines = character()))),
         id = "build stopped", says = sprintf("The build was stopped, and the quellix in %s is as it was[.]", lib), commands = character()),
    list(what = "a build that failed", facts = facts("download", list(build = list(outcome = "failed", lines = c(rep("checking...", 20), "configure: error: no cuda_runtime.h")))),
         id = "build failed", says = c(sprintf("The build failed, and the quellix in %s is as it was. From its log:", lib),
                                       "configure: error: no cuda_runtime.h", "Mend what these lines name")),
    list(what = "a build whose processes ended without a status, on a full disk",
         facts = facts("download", list(build = list(outcome = "vanished", lines = c("* installing *source* package 'quellix' ...", "cp: write error: No space left on device")))),
         id = "build vanished", says = c(sprintf("The build's processes ended without saying how it went, and the quellix in %s is as it was", lib),
                                         "No space left on device", "\"No space left\": the disk, or your quota on it, is full"),
         commands = c(file.path(work, "build.log"), step_6$this_line)),
    list(what = "a build that failed where libcurl, not NVIDIA's, is missing",
         facts = facts("download", list(build = list(outcome = "failed", lines = "error: libcurl.so.4: cannot open shared object file"))),
         id = "build failed", says = "Mend what these lines name", not = "CUDA toolkit's", commands = step_6$this_line),
    list(what = "nvcc rejecting R's compiler, no older g++ installed",
         facts = facts("download", list(build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!"))),
         id = "build failed", says = c("nvcc 12\\.4 \\(/usr/local/cuda-12\\.4/bin/nvcc\\) does not support the compiler that R builds with, g\\+\\+ \\(g\\+\\+ \\(Debian 14\\.2\\.0-19\\) 14\\.2\\.0\\): nothing was built",
                                       "Then run this line again"), commands = step_6$this_line),
    list(what = "nvcc rejecting R's compiler, g++-12 and g++-13 installed",
         facts = facts("download", list(compilers = fact_with("compilers", versioned = c("/usr/bin/g++-12", "/usr/bin/g++-13", "/usr/bin/g++-14")),
                                        build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!"))),
         id = "build failed", says = "Or give nvcc /usr/bin/g\\+\\+-13, installed here",
         commands = c("Sys.setenv(NVCC_PREPEND_FLAGS = \"-ccbin /usr/bin/g++-13\")", step_6$this_line)),
    list(what = "a build that cannot load for want of the driver's library",
         facts = facts("staged", list(staged = list(ok = TRUE, late = FALSE, library = staging, error = driver_lib),
                                      staged_here = list(ok = TRUE, library = staging, error = driver_lib))),
         id = "cannot load", says = c(sprintf("A new R session cannot load the new build, so the quellix in %s is as it was", lib),
                                      "libcuda[.]so[.]1 is the NVIDIA driver's, and the system's loader does not find it",
                                      "Install the NVIDIA driver for your GPU")),
    list(what = "the same, in WSL",
         facts = facts("staged", list(platform = fact_with("platform", wsl = TRUE),
                                      staged = list(ok = TRUE, late = FALSE, library = staging, error = driver_lib),
                                      staged_here = list(ok = TRUE, library = staging, error = driver_lib))),
         id = "cannot load", says = "which WSL takes from the Windows driver \\(in /usr/lib/wsl/lib\\)"),
    list(what = "a build that loads only with this session's LD_LIBRARY_PATH",
         facts = facts("staged", list(staged = list(ok = TRUE, late = FALSE, library = staging, error = driver_lib),
                                      staged_here = list(ok = TRUE, library = staging, cuda = TRUE))),
         id = "cannot load", says = "The new build loads only in an R started with this session's LD_LIBRARY_PATH"),
    list(what = "a toolkit's library in a folder of the toolkit's",
         facts = facts("staged", list(toolkits = list(toolkit("12.4", "/opt/cuda-12.4/bin/nvcc", libraries = cublas)),
                                      staged = list(ok = TRUE, library = staging, error = "  libcublas.so.12: cannot open shared object file"),
                                      staged_here = list(ok = TRUE, library = staging, error = "x"))),
         id = "cannot load", says = "libcublas[.]so[.]12 is the CUDA toolkit's, in /opt/cuda-12[.]4/lib64, where the system's loader does not look",
         commands = c("  libcublas.so.12: cannot open shared object file",
                      "echo '/opt/cuda-12.4/lib64' | sudo tee /etc/ld.so.conf.d/cuda-quellix.conf && sudo ldconfig", step_6$this_line)),
    list(what = "a toolkit's library that the toolkit does not hold",
         facts = facts("staged", list(staged = list(ok = TRUE, library = staging, error = "libcufft.so.11: cannot open shared object file"),
                                      staged_here = list(ok = TRUE, library = staging, error = "x"))),
         id = "cannot load", says = "libcufft[.]so[.]11 is the CUDA toolkit's, and the toolkit in /usr/local/cuda-12[.]4 does not hold it",
         commands = c("libcufft.so.11: cannot open shared object file", "sudo apt install cuda-toolkit-12-4", step_6$this_line)),
    list(what = "a build that loads without CUDA",
         facts = facts("staged", list(build = list(outcome = "built", lines = c("checking for nvcc... /usr/local/cuda-12.4/bin/nvcc", "CUDA headers not found")),
                                      staged = fact_with("staged", cuda = FALSE, gpu = NULL))),
         id = "no cuda", says = c(sprintf("The new build has no CUDA, so the quellix in %s is as it was[.] What its log says of the CUDA toolkit:", lib),
                                  "CUDA headers not found"),
         commands = c("sudo apt install cuda-toolkit-12-4", step_6$this_line)),
    list(what = "the distribution's toolkit, without CUDA in the build",
         facts = facts("staged", list(toolkits = list(toolkit("12.4", "/usr/bin/nvcc")), staged = fact_with("staged", cuda = FALSE, gpu = NULL))),
         id = "no cuda", commands = c("sudo apt install nvidia-cuda-toolkit", step_6$this_line)),
    list(what = "a build whose GPU call stops, kept back", facts = facts("staged", list(staged = fact_with("staged", gpu = NULL, gpu_error = no_device), kept = list(kept = TRUE))),
         id = "gpu call stops", says = c("The new build has CUDA and loads, but its GPU call stops here:",
                                         sprintf("So the quellix in %s is as it was[.] The build is kept", lib),
                                         "a cluster's GPU nodes, an image built here without a GPU"),
         commands = c(no_device, step_6$this_line, step_6$elsewhere_line, step_6$this_line)),
    list(what = "a build whose GPU call stops, put in place for machines with a GPU",
         facts = facts("after", list(platform = fact_with("platform", elsewhere = TRUE), staged = fact_with("staged", gpu = NULL, gpu_error = no_device),
                                     after = fact_with("after", gpu = NULL, gpu_error = no_device))),
         id = "cuda on elsewhere", says = c(sprintf("quellix in %s has CUDA: built with CUDA 12[.]4, it took the place of the quellix there, as options\\(quellix[.]gpu_elsewhere = TRUE\\) asks", lib),
                                            "Its GPU call was not checked here, where it stops:"),
         not = "You are done", commands = c(no_device, step_6$this_line)),
    list(what = "CUDA on already, for machines with a GPU", facts = facts("before", list(platform = fact_with("platform", elsewhere = TRUE), before = fact_with("before", cuda = TRUE, gpu_error = no_device))),
         id = "cuda on elsewhere", says = "Nothing was built[.] On a machine with a GPU that shares this library, run this line there"),
    list(what = "a build whose GPU call gives another product", facts = facts("staged", list(staged = fact_with("staged", gpu = FALSE))),
         id = "gpu call fails", says = sprintf("gave another product than R's %%\\*%%: the quellix in %s is as it was", lib),
         commands = 'utils::maintainer("quellix")', report = TRUE),
    list(what = "a build older than the quellix installed", facts = facts("staged", list(before = fact_with("before", version = "0.2.0"))),
         id = "older", says = "CRAN's quellix 0[.]1[.]0 is older than the quellix 0[.]2[.]0", commands = character()),
    list(what = "CUDA on", facts = facts("after"), id = "cuda on",
         says = c(sprintf("CUDA is on: a new R session here loads quellix from %s, built with CUDA 12[.]4, and its GPU call gave the right product[.] You are done", lib),
                  "After such an install, run this line again"),
         commands = c("PATH=/usr/local/cuda-12.4/bin:${PATH}", "CUDA_HOME=/usr/local/cuda-12.4", step_6$this_line)),
    list(what = "a build that another quellix hides after all", facts = facts("after", list(after = fact_with("after", library = "/opt/R/other"))),
         id = "another quellix", says = sprintf("quellix is built, into %s, but a new R session loads another quellix first, from /opt/R/other", lib)),
    list(what = "a build that failed after a dependency was installed",
         facts = facts("download", list(cran = fact_with("cran", needs = "quellixdep"), dependencies = list(installed = "quellixdep", missing = character()),
                                        build = list(outcome = "failed", lines = "error: x"))),
         id = "build failed", says = sprintf("What this run changed: it installed quellixdep into %s[.]", lib)),
    list(what = "no nvcc, under Lmod, which offers CUDA modules",
         facts = facts("toolkits", list(platform = fact_with("platform", modules = "Lmod"), toolkits = list(),
                                        modules = list(names = c("cuda/11.8", "cuda/12.4"), newest = "cuda/12.4", bin = "/opt/cuda/12.4/bin"))),
         id = "no module", says = c("R runs under Lmod, a module system, as on a cluster", "It offers cuda/11[.]8, cuda/12[.]4",
                                    "name the module in its launch form"),
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.4", "R", step_6$this_line,
                      'Sys.setenv(PATH = paste("/opt/cuda/12.4/bin", Sys.getenv("PATH"), sep = ":"))', step_6$this_line)),
    list(what = "no nvcc, under Environment Modules, which list no CUDA module",
         facts = facts("toolkits", list(platform = fact_with("platform", modules = "Environment Modules"), toolkits = list(),
                                        modules = list(names = character(), newest = NA, bin = NA))),
         id = "no module", says = "It lists none named cuda here",
         commands = c("module avail cuda", "module load cuda", "R", step_6$this_line)),
    list(what = "CUDA on, with the toolkit of a loaded module",
         facts = facts("after", list(platform = fact_with("platform", modules = "Lmod", loaded_modules = c("gcc/13", "cuda/12.4")))),
         id = "cuda on", says = "The toolkit came from the module cuda/12[.]4: load it in your job scripts", not = "Renviron:",
         commands = c("module load cuda/12.4", step_6$this_line)),
    list(what = "a build whose GPU call finds no device, on a Slurm cluster",
         facts = facts("staged", list(platform = fact_with("platform", slurm = TRUE), kept = list(kept = TRUE),
                                      staged = fact_with("staged", gpu = NULL, gpu_error = "CUDA error: no CUDA-capable device is detected"))),
         id = "gpu call stops", says = c("This machine has no GPU within R's reach: on this Slurm cluster, it is a login node, or a job given no GPU",
                                         sprintf("So the quellix in %s is as it was", lib), "put this build in place for them"),
         commands = c("CUDA error: no CUDA-capable device is detected", "srun --gres=gpu:1 --pty R", step_6$this_line,
                      step_6$elsewhere_line, step_6$this_line)),
    list(what = "quellix with CUDA whose GPU call finds no device, on a Slurm cluster",
         facts = facts("before", list(platform = fact_with("platform", slurm = TRUE),
                                      before = fact_with("before", cuda = TRUE, gpu_error = "CUDA error: no CUDA-capable device is detected"))),
         id = "gpu call fails", says = "This machine has no GPU within R's reach", not = "the NVIDIA driver is not loaded",
         commands = c("CUDA error: no CUDA-capable device is detected", "srun --gres=gpu:1 --pty R", step_6$this_line)),
    list(what = "a build that needs the driver's library, on a Slurm cluster",
         facts = facts("staged", list(platform = fact_with("platform", slurm = TRUE),
                                      staged = list(ok = TRUE, late = FALSE, library = staging, error = driver_lib),
                                      staged_here = list(ok = TRUE, library = staging, error = driver_lib))),
         id = "cannot load", says = c("libcuda[.]so[.]1 is the NVIDIA driver's, which this machine does not have", "to build here for the GPU nodes"),
         commands = c(strsplit(driver_lib, "\n")[[1]], "srun --gres=gpu:1 --pty R", step_6$this_line, step_6$elsewhere_line, step_6$this_line)),
    list(what = "the same, with the line for the GPU nodes",
         facts = facts("after", list(platform = fact_with("platform", slurm = TRUE, elsewhere = TRUE),
                                     staged = list(ok = TRUE, late = FALSE, library = staging, error = driver_lib),
                                     after = list(ok = TRUE, late = FALSE, library = lib, error = driver_lib))),
         id = "cuda on elsewhere", says = "It was not checked here, where it cannot load for want of the NVIDIA driver's library"),
    list(what = "CRAN out of reach, on a Slurm cluster's node",
         facts = facts("cran", list(platform = fact_with("platform", slurm = TRUE),
                                    cran = list(url = "https://cloud.r-project.org", reachable = FALSE, serves = FALSE))),
         id = "mirror", says = "run this step instead on a machine of the cluster that reaches CRAN and shares this library \\(the login node\\)",
         commands = c("options(quellix.cran = \"https://cran.example.org\")", step_6$this_line, step_6$elsewhere_line, step_6$this_line)),
    list(what = "an renv project", facts = facts("toolkits", list(platform = fact_with("platform", renv = "/home/user/project"), toolkits = list())),
         id = "no nvcc", says = "run this line again in R started in /home/user/project \\(the renv project whose library R uses\\)")
  )
  for (row in rows) {
    step <- step_6$decide(row$facts)
    # A verdict that keeps the build back comes once the build is kept.
    if (identical(step$call, "do_keep")) step <- step_6$decide(c(row$facts, list(kept = list(kept = TRUE))))
    verdict <- step$verdict
    expect_identical(verdict$id, row$id, label = sprintf("%s: the verdict (the step was %s)", row$what, deparse(step$call)))
    if (is.null(verdict)) next
    text <- said(verdict)
    expect_says(text, row$says, sprintf("%s: the verdict says", row$what))
    if (!is.null(row$not)) expect_false(grepl(row$not, text), label = sprintf("%s: \"%s\" in\n%s", row$what, row$not, text))
    if (!is.null(row$commands)) {
      expect_identical(step_6$commands(verdict), row$commands, label = sprintf("%s: the verdict's commands", row$what))
    }
    # A way on ends with the line that runs step 6 again.
    if (!identical(row$commands, character()) && !isTRUE(row$report)) {
      expect_identical(utils::tail(step_6$commands(verdict), 1), step_6$this_line,
                       label = sprintf("%s: the verdict's last command", row$what))
    }
  }
})

test_that("step 6 takes the first toolkit that builds for the GPU and that the driver runs, whatever the order", {
  rows <- list(
    list(what = "13.0 then 12.4, a driver that runs 12.2", toolkits = c("13.0", "12.4"), gpus = gpus(rtx_3060, cuda = "12.2"), chosen = "12.4"),
    list(what = "12.4 then 13.0, a driver that runs 12.2", toolkits = c("12.4", "13.0"), gpus = gpus(rtx_3060, cuda = "12.2"), chosen = "12.4"),
    list(what = "12.8 on a driver that runs 12.2 (minor-version compatibility)", toolkits = "12.8", gpus = gpus(rtx_3060, cuda = "12.2"), chosen = "12.8"),
    list(what = "13.0 beside a GPU of 8.6 whose driver runs 13.0", toolkits = "13.0", gpus = gpus(rtx_3060, cuda = "13.0"), chosen = "13.0"),
    list(what = "13.0 where nvidia-smi cannot tell", toolkits = "13.0", gpus = gpus(), chosen = "13.0"),
    list(what = "12.4 then 11.8, Kepler", toolkits = c("12.4", "11.8"), gpus = gpus(tesla_k80), chosen = "11.8"),
    list(what = "11.8 then 12.4, Kepler", toolkits = c("11.8", "12.4"), gpus = gpus(tesla_k80), chosen = "11.8"),
    list(what = "13.0 then 12.9, a GPU of 6.1", toolkits = c("13.0", "12.9"), gpus = gpus(gtx_1080), chosen = "12.9")
  )
  for (row in rows) {
    run <- facts("gpus", list(toolkits = lapply(row$toolkits, toolkit), gpus = row$gpus))
    expect_identical(step_6$decide(run)$fact, "make", label = sprintf("%s: the step after the toolkit", row$what))
    expect_identical(step_6$chosen_toolkit(run)$release, row$chosen, label = sprintf("%s: the release taken", row$what))
  }
})

test_that("step 6 asks for make before R's compilers, and checks the cache before anything is installed", {
  expect_identical(step_6$decide(facts("gpus"))$fact, "make")
  expect_identical(step_6$decide(facts("make"))$fact, "compilers")
  expect_identical(step_6$decide(facts("compilers"))$fact, "cache")
  expect_identical(step_6$decide(facts("cache"))$fact, "cran")
  # The lock, after the checks and before anything is installed; a lock and a build folder of runs that ended
  # here: cleared, then the lock taken, then the build's folder made.
  expect_identical(step_6$decide(facts("seen"))[c("fact", "call")], list(fact = "lock", call = "look_lock"))
  ended <- facts("runs", list(lock = fact_with("lock", exists = TRUE, state = "ended"),
                              runs = fact_with("runs", builds = file.path(dirname(work), c("build-1", "build-2")),
                                               marked = file.path(dirname(work), c("build-1", "build-2")),
                                               marked_state = c("ended", "elsewhere"))))
  step <- step_6$decide(ended)
  expect_identical(step$call, "do_clear")
  expect_identical(step$args, list(c(lock, file.path(dirname(work), "build-1")), lib))
  cleared <- c(ended, list(cleared = list(folders = step$args[[1]], restored = TRUE)))
  step <- step_6$decide(cleared)
  expect_identical(step[c("call", "args")], list(call = "do_lock", args = list(lib)))
  expect_says(paste(unlist(lapply(step$notes, said)), collapse = " "),
              c(sprintf("Cleared %s, which a run of this step left", lock),
                sprintf("Put back the quellix in %s that such a run had moved aside", lib)), "the notes")
  step <- step_6$decide(c(cleared, list(locked = good_run$locked)))
  expect_identical(step$call, "do_prepare")
  expect_identical(step$args, list(dirname(work), file.path(dirname(work), "build-1")),
                   label = "the build folders that may be pruned: not a run's that this R cannot see")
})

test_that("step 6 reuses a build that it kept back for the same quellix, library, toolkit and R, and keeps one back again", {
  record <- step_6$kept_record(good_run, "0.1.0", lib, good_run$toolkits[[1]])
  kept <- file.path(dirname(work), "build-1", "kept")
  for (row in list(list(what = "the same", record = record, call = "do_reuse"),
                   list(what = "another toolkit", record = replace(record, "release", "12.2"), call = "do_download"),
                   list(what = "another R", record = replace(record, "r", "4.4.1"), call = "do_download"))) {
    step <- step_6$decide(facts("work", list(runs = fact_with("runs", kept = list(folder = kept, record = row$record)))))
    expect_identical(step$call, row$call, label = sprintf("%s: the step", row$what))
  }
  reused <- facts("staged", list(runs = fact_with("runs", kept = list(folder = kept, record = record)), reused = list(reused = TRUE),
                                 download = NULL, build = NULL))
  reused <- reused[!vapply(reused, is.null, NA)]
  step <- step_6$decide(reused)
  expect_identical(step$call, "do_place")
  expect_says(paste(unlist(lapply(step$notes, said)), collapse = " "), "Reusing the build that an earlier run kept back", "the notes")
  stops <- reused
  stops$staged <- fact_with("staged", gpu = NULL, gpu_error = "no CUDA-capable device")
  step <- step_6$decide(stops)
  expect_identical(step[c("call", "args")], list(call = "do_keep", args = list(staging, work, record)))
})

test_that("step 6 tells each command whole, on a line of its own, however narrow the console", {
  long <- paste0("R_LIBS='", strrep("a", 80), "':\"$R_LIBS\" R")
  verdict <- step_6$verdict("x", step_6$text(strrep("word ", 40)), step_6$cmd(long), step_6$again(list(), "Then"))
  old <- options(width = 30)
  on.exit(options(old))
  lines <- utils::capture.output(step_6$tell(verdict))
  expect_true(paste0("    ", long) %in% lines, label = paste(lines, collapse = "\n"))
  expect_true(paste0("    ", step_6$this_line) %in% lines, label = paste(lines, collapse = "\n"))
  expect_true(all(nchar(lines[!startsWith(lines, "    ")]) <= 30), label = paste(lines, collapse = "\n"))
})

test_that("step 6 ends with a verdict of its own on an error that no verdict foresaw, and on an interrupt", {
  cases <- list(
    list(what = "an R error", fault = function(...) stop("a fault in the file"), says = c("did not foresee", "a fault in the file")),
    list(what = "a warning, where R turns warnings into errors", warn = 2, fault = function(...) as.integer("x"),
         says = "did not foresee"),
    list(what = "an interrupt", fault = function(...) {
      signalCondition(structure(class = c("interrupt", "condition"), list(message = "", call = NULL)))
    }, says = "Stopped: nothing was built")
  )
  for (case in cases) {
    run <- step_6_functions()
    run$look_platform <- function() good_run$platform
    run$look_session <- case$fault
    old <- options(warn = if (is.null(case$warn)) getOption("warn") else case$warn)
    output <- NULL
    expect_error(output <- utils::capture.output(run$build_with_cuda()), NA, label = case$what)
    options(old)
    expect_says(paste(output, collapse = " "), case$says, sprintf("%s: step 6 says", case$what))
  }
})

test_that("step 6 looks at nvcc where it resolves: past links, from relative folders, and by the folder of its release", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # A toolkit of NVIDIA's layout, in LOCAL/cuda-12.9, with /usr/local/cuda's link to it, and 13.0 beside it.
  local <- file.path(folder, "local")
  for (release in c("12.9", "13.0")) {
    bin <- file.path(local, paste0("cuda-", release), "bin")
    dir.create(bin, recursive = TRUE)
    writeLines(nvcc_of_release(release), file.path(bin, "nvcc"))
    Sys.chmod(file.path(bin, "nvcc"), "0755", use_umask = FALSE)
  }
  dir.create(file.path(local, "cuda-12.9", "lib64"))
  file.create(file.path(local, "cuda-12.9", "lib64", "libcudart.so.12"))
  file.symlink(file.path(local, "cuda-12.9"), file.path(local, "cuda"))
  # ~/bin/nvcc, a link to the toolkit's; and a relative folder on the PATH.
  home_bin <- file.path(folder, "home", "bin")
  dir.create(home_bin, recursive = TRUE)
  file.symlink(file.path(local, "cuda-13.0", "bin", "nvcc"), file.path(home_bin, "nvcc"))
  old <- setwd(file.path(local, "cuda-12.9"))
  on.exit(setwd(old), add = TRUE)
  toolkits <- step_6$look_toolkits(paste(home_bin, "bin", sep = ":"), local)
  expect_identical(vapply(toolkits, `[[`, "", "nvcc"),
                   normalizePath(file.path(local, c("cuda-13.0", "cuda-12.9"), "bin", "nvcc")), label = "the nvccs, resolved, each once")
  expect_identical(vapply(toolkits, `[[`, "", "home"), normalizePath(file.path(local, c("cuda-13.0", "cuda-12.9"))),
                   label = "the toolkits' homes")
  expect_identical(vapply(toolkits, `[[`, "", "release"), c("13.0", "12.9"))
  expect_identical(step_6$runtime_folders(toolkits[[2]]), normalizePath(file.path(local, "cuda-12.9", "lib64")),
                   label = "the run path of the toolkit reached through the link cuda")
  # The build's environment names the toolkit by its own folder.
  build <- file.path(folder, "build")
  dir.create(build)
  env <- step_6$build_environment(toolkits[[2]], c(CXX = Sys.which("sh")), build, "/lib")
  expect_identical(env[["CUDA_HOME"]], normalizePath(file.path(local, "cuda-12.9")))
  expect_match(readLines(env[["R_MAKEVARS_USER"]]), sprintf("-Wl,-rpath,%s/cuda-12.9/lib64", normalizePath(local)), all = FALSE)
  # Through /usr/local/cuda alone.
  toolkits <- step_6$look_toolkits("", local)
  expect_identical(vapply(toolkits, `[[`, "", "nvcc"), normalizePath(file.path(local, c("cuda-12.9", "cuda-13.0"), "bin", "nvcc")))
})

test_that("step 6 finds R's compiler past a launcher, and make before R CMD config", {
  expect_identical(step_6$program_of("ccache g++ -std=gnu++17"), "g++")
  expect_identical(step_6$program_of("/usr/bin/sccache clang++-19"), "clang++-19")
  expect_identical(step_6$program_of("g++-14 -std=gnu++17"), "g++-14")
  restore <- set_env(c(MAKE = "no-such-make -j4"))
  on.exit(restore())
  expect_identical(step_6$look_make()[c("program", "found")], list(program = "no-such-make", found = FALSE))
})

test_that("step 6 reads nvidia-smi's GPUs, driver and CUDA, and the library that a loader's line names", {
  smi <- gpus(c("NVIDIA GeForce GTX 1080, 6.1, 535.104.05", "Tesla K80, 3.7, 535.104.05"), cuda = "12.2")
  expect_identical(smi$gpus, data.frame(name = c("NVIDIA GeForce GTX 1080", "Tesla K80"), capability = c(6.1, 3.7)))
  expect_identical(smi[c("driver", "cuda")], list(driver = "535.104.05", cuda = "12.2"))
  failing <- step_6$gpus_from("/usr/bin/nvidia-smi", structure("NVIDIA-SMI has failed", status = 9L))
  expect_identical(nrow(failing$gpus), 0L)
  expect_true(failing$failed)
  for (case in list(c("unable to load shared object 'x.so':\n  libcurl.so.4: cannot open shared object file", "libcurl.so.4"),
                    c("impossible de charger l'objet partag\u00e9 'x.so':\n  libcuda.so.1: ne peut ouvrir", "libcuda.so.1"),
                    c("no loader line here", NA))) {
    expect_identical(step_6$missing_library(case[1]), case[2], label = case[1])
  }
  owner <- function(library) c(driver = grepl(step_6$driver_library, library), toolkit = grepl(step_6$toolkit_library, library))
  expect_identical(owner("libcurl.so.4"), c(driver = FALSE, toolkit = FALSE))
  expect_identical(owner("libnvidia-ml.so.1"), c(driver = TRUE, toolkit = FALSE))
  expect_identical(owner("libcudart.so.12"), c(driver = FALSE, toolkit = TRUE))
  expect_identical(owner("libnvJitLink.so.12"), c(driver = FALSE, toolkit = TRUE))
})

test_that("step 6 lists its folders where a path holds [ or ], and tells runs that ended here from runs it cannot see", {
  scratch <- route_folder()
  on.exit(remove_route_folder(scratch), add = TRUE)
  folder <- file.path(scratch, "home [old]")
  cache <- file.path(folder, "cache")
  lib <- file.path(folder, "lib")
  dir.create(cache, recursive = TRUE)
  dir.create(lib)
  builds <- file.path(cache, sprintf("build-20200101-0000%02d", 1:13))
  for (build in builds) dir.create(build)
  here <- step_6$run_record()
  # A run that ended here (its process gone), one in another PID namespace, one on another host, one that runs.
  records <- list(replace(here, c("pid", "start"), c("999999999", "1")), replace(here, "pidns", "pid:[1]"),
                  replace(here, "host", "node7"), here)
  for (i in seq_along(records)) step_6$write_record(records[[i]], file.path(builds[i], "session"))
  dir.create(file.path(builds[3], "kept", "quellix"), recursive = TRUE)
  runs <- step_6$look_runs(cache)
  expect_identical(runs$builds, builds)
  expect_identical(runs$marked, builds[1:4])
  expect_identical(runs$marked_state, c("ended", "elsewhere", "elsewhere", "running"))
  expect_identical(runs$kept$folder, file.path(builds[3], "kept"))
  work <- step_6$do_prepare(cache, builds[-(2:4)])
  expect_identical(sort(list.files(cache)), sort(c(basename(builds[2:13]), basename(work$folder))),
                   label = "the build folders kept: the nine newest, the runs' that go on or that this R cannot see, and the new one")
  expect_identical(step_6$run_state(step_6$read_record(file.path(work$folder, "session"))), "running")

  # R's lock: taken once; a run that ended here left it, with the quellix that it moved aside.
  taken <- step_6$do_lock(lib)
  expect_true(taken$locked)
  again <- step_6$do_lock(lib)
  expect_identical(c(again$locked, again$lock$state), c("FALSE", "running"))
  step_6$write_record(records[[1]], file.path(taken$path, "holder"))
  dir.create(file.path(taken$path, "quellix"))
  writeLines("the old build", file.path(taken$path, "quellix", "DESCRIPTION"))
  lock <- step_6$look_lock(lib)
  expect_identical(lock[c("exists", "state", "moved")], list(exists = TRUE, state = "ended", moved = TRUE))
  cleared <- step_6$do_clear(c(lock$path, builds[1]), lib)
  expect_identical(cleared, list(folders = c(lock$path, builds[1]), restored = TRUE))
  expect_identical(readLines(file.path(lib, "quellix", "DESCRIPTION")), "the old build", label = "the quellix put back")
  expect_identical(list.files(lib, all.files = TRUE, no.. = TRUE), "quellix")

  file <- file.path(folder, "a file")
  writeLines("", file)
  found <- step_6$look_cache(file.path(file, "R", "quellix"))
  expect_identical(found[c("exists", "blocking")], list(exists = FALSE, blocking = file))
  expect_identical(step_6$decide(facts("cache", list(cache = found)))$verdict$id, "cache unusable")
  expect_true(step_6$look_cache(cache)$runs, label = "programs run in a cache where they may")
})

test_that("step 6 tells CRAN out of reach from its index", {
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  found <- step_6$look_cran(paste0("file://", folder, "/nowhere"))
  expect_identical(found[c("reachable", "serves")], list(reachable = FALSE, serves = FALSE))
})

test_that("a new R session answers as data, with a library searched first", {
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  first <- file.path(folder, "first 'library'")
  dir.create(first)
  answer <- step_6$look_session(first)
  expect_true(answer$ok, label = paste(answer$lines, collapse = "\n"))
  expect_identical(answer$paths[1], normalizePath(first))
  expect_true(is.element("base", answer$installed))
})
