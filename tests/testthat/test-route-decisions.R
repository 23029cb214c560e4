# Step 6's decisions, in this R process, with no build: its file's pure
# decide() walked from nothing against machines (helper-machines.R), each
# row the good machine with one named change, to its verdict and the steps
# that it took; and its looking functions on small fixtures of folders and
# programs.

step_6 <- route_functions()

lib <- machine_lib
work <- machine_work
lock <- file.path(lib, "00LOCK-quellix")
staging <- file.path(lock, "00new")
line <- step_6$this_line
# The end of a run that would fetch a toolkit but cannot ask: the line that says yes, then this line.
asked <- c(step_6$download_line, line)
again <- "run this line again"
rtx_3060 <- "NVIDIA GeForce RTX 3060"
gtx_1080 <- "NVIDIA GeForce GTX 1080"
no_smi <- on_driver()
# Where no nvidia-smi is found: the driver's library does not load either.
no_driver <- list(loads = FALSE, library = "libcuda.so.1")
no_device <- "CUDA error: no CUDA-capable device is detected"
insufficient <- "CUDA error: CUDA driver version is insufficient for CUDA runtime version"
driver_lib <- "unable to load shared object '/lib/quellix/libs/quellix.so':\n  libcuda.so.1: cannot open shared object file: No such file or directory"
held <- c(host = "node7", boot = "b", pidns = "pid:[1]", pid = "99", start = "5", since = "2026-12-17 10:10")
# The good machine as Debian 13 with its own g++ 14 and NVIDIA's 12.4, with CHANGES.
debian_13 <- function(...) {
  machine(system = system_of("debian", "13"),
          compilers = fact_with("compilers", version = "g++ (Debian 14.2.0-19) 14.2.0"), ...)
}
# The line that step 6 gives to write a toolkit's folders, in HOME, into the
# environment file FILE; and what that line leaves in a file that held LINES.
renviron_writes <- function(file, home) {
  sprintf('local({file <- "%s"; lines <- c("PATH=%s/bin:${PATH}", "CUDA_HOME=%s"); old <- if (file.exists(file)) readLines(file, warn = FALSE); writeLines(c(old, setdiff(lines, old)), file)})',
          file, home, home)
}
# A library where a new R session finds no quellix.
no_quellix <- list(ok = TRUE, late = FALSE, lines = character(), paths = lib, installed = c("base", "stats"))

test_that("step 6 takes every step of a good run in order: the checks, the lock, the build, its check, the place", {
  walked <- walk(machine())
  expect_null(walked$error)
  expect_identical(walked$verdict$id, "cuda on")
  expect_identical(vapply(walked$steps, function(step) paste(step$fact, step$call), ""),
                   c("platform look_platform", "before look_session", "toolkits look_toolkits", "gpus look_gpus",
                     "system look_system", "make look_make", "compilers look_compilers", "cache look_cache", "cran look_cran",
                     "library look_library", "seen look_session", "guard do_guard", "lock look_lock", "runs look_runs",
                     "locked do_lock", "released do_release", "work do_prepare", "download do_download", "build do_build", "staged look_session",
                     "placed do_place", "after look_session"))
  expect_identical(args_of(walked, "look_session"), list(), label = "the first session: as R starts here")
  staged <- walked$steps[[which(vapply(walked$steps, `[[`, "", "fact") == "staged")]]
  expect_identical(staged$args, list(staging, TRUE), label = "the build's session: the staging folder first, plain")
  expect_identical(args_of(walked, "do_place"), list(staging, lib))
})

test_that("step 6 ends each machine with the verdict that it calls for, and takes only the steps that lead there", {
  cublas <- "/opt/cuda-12.4/lib64/libcublas.so.12"
  rows <- list(
    list(what = "R for Windows", machine = machine(platform = fact_with("platform", os = "windows")), does = character(),
         id = "windows", says = "This is R for Windows, where quellix has no CUDA: nothing was built", commands = line),
    list(what = "macOS", machine = machine(platform = fact_with("platform", system = "Darwin")), does = character(),
         id = "macos", says = "This is macOS, where CUDA does not run: nothing was built", commands = character()),
    list(what = "R run with sudo", machine = machine(platform = fact_with("platform", sudo = TRUE)), does = character(),
         id = "sudo", says = c("R runs as root under sudo \\('sudo R'\\): nothing was built", again)),
    list(what = "a new R session that fails", does = character(),
         machine = machine(before = list(ok = FALSE, late = FALSE, lines = "Error: a broken line")),
         id = "session failed", says = c("A new R session started here failed before it looked for quellix, and nothing was built",
                                         "Error: a broken line", "Mend what they name")),
    list(what = "a new R session that does not answer", does = character(),
         machine = machine(before = list(ok = FALSE, late = TRUE, lines = character())),
         id = "session failed", says = c("did not answer within 120 seconds before it looked for quellix",
                                         "Find what keeps it waiting")),
    list(what = "CUDA on already", machine = machine(before = fact_with("before", cuda = TRUE, gpu = TRUE)), does = character(),
         id = "cuda on already", says = c(sprintf("CUDA is on already: a new R session here loads quellix from %s", lib),
                                          "Nothing was built")),
    list(what = "CUDA on already, in a session that loaded quellix without it", does = character(),
         machine = machine(platform = fact_with("platform", loaded = TRUE), before = fact_with("before", cuda = TRUE, gpu = TRUE)),
         id = "cuda on already", says = "restart R before you use quellix at all \\(in RStudio, Session > Restart R"),
    list(what = "quellix with CUDA whose GPU call finds no device, where nvidia-smi reports none", does = character(),
         machine = machine(gpus = no_smi, before = fact_with("before", cuda = TRUE, gpu_error = no_device)),
         id = "gpu call fails", says = c("but its GPU call stops:", "no CUDA-capable device is detected",
                                         "The build has CUDA, and nothing was built"),
         commands = line),
    list(what = "no nvcc", machine = machine(toolkits = list()), does = character(), id = "download asked",
         says = c("finds no nvcc where this step looks", "For the GPU \\(NVIDIA GeForce RTX 3060, 8[.]6\\) and the driver's CUDA 13[.]0, the newest CUDA release that fits is 13[.]0[.]2[.]"),
         commands = asked),
    list(what = "nvcc 11.5", machine = machine(toolkits = list(toolkit("11.5"))), does = character(), id = "download asked",
         says = c("/usr/local/cuda-11.5/bin/nvcc: release 11\\.5, older than the 11\\.7 that quellix needs",
                  "the newest CUDA release that fits is 13[.]0")),
    list(what = "an nvcc that prints no release", machine = machine(toolkits = list(toolkit(NA, "/opt/x/bin/nvcc"))),
         does = character(), id = "download asked",
         says = "/opt/x/bin/nvcc: it prints no release \\('/opt/x/bin/nvcc --version' in a shell says why\\)"),
    list(what = "an nvcc that never answers", machine = machine(toolkits = list(toolkit(NA, late = TRUE))), does = character(),
         id = "download asked", says = "it did not answer within 10 seconds"),
    list(what = "CUDA 13.0 beside a GPU of compute capability 6.1",
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", gtx_1080)), does = character(),
         id = "download asked", says = c("release 13\\.0, which builds nothing for the GPU of compute capability below 7\\.5 that nvidia-smi reports \\(NVIDIA GeForce GTX 1080, 6\\.1\\)",
                                 "the newest CUDA release that fits is 12[.]9[.]1"),
         commands = asked),
    list(what = "CUDA 13.0, then 11.5, beside a GPU of compute capability 6.1",
         machine = machine(toolkits = list(toolkit("13.0"), toolkit("11.5")), gpus = on_driver("580.65.06", gtx_1080)),
         does = character(), id = "download asked", says = c("release 13\\.0, which builds nothing", "release 11\\.5, older than the 11\\.7",
                                                      "the newest CUDA release that fits is 12[.]9"),
         commands = asked),
    list(what = "CUDA 13.0 where the driver runs CUDA 12.2 at most",
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("535.104.05", rtx_3060)), does = character(),
         id = "download asked", says = c("release 13\\.0, newer than CUDA 12\\.2, the newest that the NVIDIA driver \\(535[.]104[.]05\\) runs: CUDA 13 needs a driver of the 580 branch or newer",
                                 "the driver's CUDA 12[.]2, the newest CUDA release that fits is 12[.]2[.]2"),
         commands = asked),
    list(what = "CUDA 12.4 beside a Tesla K80 on its last driver, which knows no compute_cap",
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("470.256.02", "Tesla K80")), does = character(),
         id = "download asked", says = c("release 12\\.4, newer than CUDA 11\\.4, the newest that the NVIDIA driver \\(470[.]256[.]02\\) runs: CUDA 12 needs a driver of the 525 branch",
                                 "Where the GPU is a Kepler \\(compute capability 3[.]x: a Tesla K40 or K80\\), that branch is its last driver, and CUDA 11 its last major, of which 11[.]8[.]0 is the newest"),
         commands = asked),
    list(what = "a driver that runs no CUDA that quellix builds with",
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("440.100", gtx_1080)), does = character(),
         id = "no fit", says = "No CUDA release that quellix builds with \\(11\\.7 or later\\) runs on the GPU and driver",
         commands = character()),
    list(what = "no make", machine = machine(make = list(program = "gmake", found = FALSE)), does = character(),
         id = "build tools missing", says = "This R's build tools are missing \\(gmake\\): nothing was built"),
    list(what = "no C++ compiler", machine = machine(compilers = fact_with("compilers", found = c(CC = "/usr/bin/gcc"))),
         does = character(), id = "build tools missing", says = "This R's build tools are missing \\(g\\+\\+\\)"),
    list(what = "a cache that is a file", does = character(),
         machine = machine(cache = list(folder = "/home/user/.cache/R/quellix", exists = FALSE, blocking = "/home/user/.cache",
                                        writable = FALSE, runs = FALSE)),
         id = "cache unusable", says = "quellix's cache folder, /home/user/[.]cache/R/quellix, where its builds run, cannot be made: /home/user/[.]cache is a file: nothing was built",
         commands = c("mkdir -p ~/build-cache", "R_USER_CACHE_DIR=~/build-cache R", line)),
    list(what = "a cache that cannot be written", machine = machine(cache = fact_with("cache", writable = FALSE, runs = FALSE)),
         does = character(), id = "cache unusable", says = "where its builds run, cannot be written: nothing was built"),
    list(what = "a cache where no program runs", machine = machine(cache = fact_with("cache", runs = FALSE)), does = character(),
         id = "cache unusable", says = "lets no program run \\(a mount with noexec\\)", not = "full"),
    # A full disk, where the test script comes out empty and so runs not, or where a little is still free.
    list(what = "a cache on a full disk", machine = machine(cache = fact_with("cache", runs = FALSE, free = 0)), does = character(),
         id = "cache unusable", says = c("where its builds run, is on a disk that is full, or your quota there is: 0 kB free \\('df -h' and, where quotas are kept, 'quota -s' show it\\), and no build fits: nothing was built[.] Make room there, or start R with R_USER_CACHE_DIR"),
         not = "noexec|found none"),
    list(what = "a cache on a disk with 40 kB free", machine = machine(cache = fact_with("cache", free = 40960)), does = character(),
         id = "cache unusable", says = "is on a disk that is full, or your quota there is: 41 kB free", not = "noexec"),
    list(what = "CRAN out of reach", machine = machine(cran = list(url = machine_cran, reachable = FALSE, serves = FALSE)),
         does = character(), id = "mirror",
         says = "CRAN, at https://cran[.]example[.]org, is out of reach from this R: it gave no list of packages: nothing was built",
         commands = c("options(quellix.cran = \"<your mirror's address>\")", line)),
    list(what = "a mirror that serves no quellix", machine = machine(cran = fact_with("cran", serves = FALSE)), does = character(),
         id = "mirror", says = "serves no quellix: nothing was built"),
    list(what = "a quellix for a newer R", machine = machine(cran = fact_with("cran", fits = FALSE, depends = "R (>= 99.0.0)")),
         does = character(), id = "newer R",
         says = "CRAN's quellix 0\\.1\\.0 needs R \\(>= 99\\.0\\.0\\), and this is R 4\\.5\\.2: nothing was built"),
    list(what = "no library to write, and no personal library", does = character(),
         machine = machine(library = list(writable = character(), personal = NA)),
         id = "no library", says = sprintf("You can write to none of this R's libraries \\(%s\\), and your personal library \\(R_LIBS_USER\\) is not set", lib),
         commands = c("mkdir -p ~/R/library", "R_LIBS_USER=~/R/library R", line)),
    list(what = "a personal library that cannot be made", does = "do_make_library",
         machine = machine(library = list(writable = character(), personal = "/R/library"),
                           made = function(lib) list(lib = lib, made = FALSE, writable = FALSE)),
         id = "no library", says = "cannot be made at /R/library"),
    list(what = "a build that a quellix searched first would hide", does = character(),
         machine = machine(seen = fact_with("seen", paths = c("/opt/R/shared", lib), library = "/opt/R/shared", writable = FALSE)),
         id = "hidden", says = sprintf("A build into %s would stay unseen: a new R session here loads the quellix in /opt/R/shared, which it searches first and which you cannot write", lib),
         commands = c(sprintf("R_LIBS='%s':\"$R_LIBS\" R", lib), sprintf("R_LIBS=\"%s:${R_LIBS}\"", lib), line)),
    list(what = "CRAN's quellix older than the one installed", does = character(),
         machine = machine(before = fact_with("before", version = "0.10.0"), cran = fact_with("cran", version = "0.9.2")),
         id = "older", says = sprintf("CRAN's quellix 0[.]9[.]2 is older than the quellix 0[.]10[.]0 that a new R session here loads from %s: nothing took its place, and it is as it was", lib),
         commands = character()),
    list(what = "another run building here", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "running", record = held)),
         id = "another run", says = sprintf("Another run of this step is building quellix into %s now, in R process 99 since 2026-12-17 10:10: nothing was built here", lib)),
    list(what = "a lock held in another PID namespace or on another host", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "elsewhere", record = held)),
         id = "locked", says = c(sprintf("R's lock on quellix in %s, %s, is held by a run of this step in R process 99 on node7, since 2026-12-17 10:10", lib, lock),
                                 "this R cannot tell whether it still runs: nothing was built here, and that lock is left as it is",
                                 "Where you know that no such run or install is going on, remove the lock with the first line below"),
         commands = c(sprintf('unlink("%s", recursive = TRUE)', lock), line)),
    list(what = "a lock without a record, holding the quellix that it moved aside, in a library that has none", does = character(),
         machine = machine(before = no_quellix, seen = no_quellix,
                           lock = function(lib) lock_in(lib, exists = TRUE, moved = TRUE, installed = FALSE, folder = FALSE)),
         id = "locked", says = "is held since 2026-12-17 10:10, by an install of quellix \\(install[.]packages\\(\\), R CMD INSTALL\\)",
         commands = c(sprintf('file.rename("%s/quellix", "%s/quellix")', lock, lib), sprintf('unlink("%s", recursive = TRUE)', lock), line)),
    list(what = "a lock without a record, holding a quellix, in a library that has its own", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, moved = TRUE)),
         id = "locked", commands = c(sprintf('unlink("%s", recursive = TRUE)', lock), line)),
    # A swap that hangs (a stalled file system): past its bound, what the files show; its lock, live while it runs.
    list(what = "a swap that has not finished within its bound", does = placed,
         machine = machine(placed = list(placed = FALSE, unfinished = TRUE, attached = FALSE, swap = list(
           lock = lock, target = file.path(lib, "quellix"), in_place = FALSE, aside = TRUE, staged = TRUE, pid = "4242", state = "running"))),
         id = "swap unfinished", says = c(sprintf("The swap that puts the new build in place in %s has not finished after 60 s \\(its process, 4242, still runs\\): the file system there may be stalled", lib),
                                          sprintf("the lock %s keeps every other run out until it ends", lock),
                                          "until the swap moves it, .* holds no quellix", "Once it has ended \\(ps -p 4242 shows it\\)"),
         commands = line),
    list(what = "a lock whose swap still runs, its run ended", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "swapping", record = held, swap = list(
           lock = lock, target = file.path(lib, "quellix"), in_place = TRUE, aside = FALSE, staged = TRUE, pid = "4242", state = "running"))),
         id = "swap going on", says = c(sprintf("R's lock on quellix in %s, %s, is held by the swap of a run of this step \\(process 4242\\), which puts a build in place and has not finished", lib, lock),
                                        "Nothing was built here, and that lock is left as it is[.] As the files are now, .* holds the quellix that was installed, as it was"),
         commands = line),
    list(what = "a run stopped by Ctrl-Z holds the lock: nothing of it cleared, and how it goes on", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "stopped", record = held)),
         id = "stopped run", says = c(sprintf("R's lock on quellix in %s, %s, is held by a run of this step, in R process 99 since 2026-12-17 10:10: nothing was built here, and nothing of that run was cleared", lib, lock),
                                      "That run is stopped .* the shell's jobs lists it, and fg lets it go on; Ctrl-C then stops it, and it gives back what it took"),
         commands = line),
    # A lock that an ended run left, which this account could not clear (do_clear() leaves it): another
    # account's, and the commands that account, or root, can run; this account's own.
    list(what = "an ended run's lock that another account made, which this one may not clear", does = c("do_clear", "do_lock"),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "ended", record = held, owner = "ada"),
                           locked = function(lib) list(locked = FALSE, lock = lock_in(lib, exists = TRUE, state = "ended", record = held, owner = "ada"))),
         id = "lock not cleared", says = c(sprintf("R's lock on quellix in %s, %s, was left by a run of this step that ended, in R process 99 since 2026-12-17 10:10, of the account ada, and this account may not remove it", lib, lock),
                                           "The account ada, or your administrators, can remove it from the shell, with:"),
         commands = c(sprintf("rm -rf '%s'", lock), line)),
    list(what = "an ended run's lock, holding the quellix it moved aside, that this account could not clear", does = c("do_clear", "do_lock"),
         machine = machine(before = no_quellix, seen = no_quellix,
                           lock = function(lib) lock_in(lib, exists = TRUE, state = "ended", record = held, owner = "ada"),
                           locked = function(lib) list(locked = FALSE, lock = lock_in(lib, exists = TRUE, state = "ended", record = held, owner = Sys.info()[["effective_user"]], moved = TRUE, installed = FALSE, folder = FALSE))),
         id = "lock not cleared", says = c("and this run could not remove it", "Where you may, remove it \\(and put back the quellix that it holds\\) from the shell"),
         commands = c(sprintf("mv '%s/quellix' '%s/quellix'", lock, lib), sprintf("rm -rf '%s'", lock), line)),
    list(what = "a lock that another run took first", does = "do_lock",
         machine = machine(locked = function(lib) list(locked = FALSE, lock = lock_in(lib, exists = TRUE, state = "running", record = held))),
         id = "another run", says = "Another run of this step is building quellix"),
    list(what = "a dependency that R could not install", does = c("do_lock", "do_prepare", "do_dependencies"),
         machine = machine(cran = fact_with("cran", needs = "quellixdep"),
                           dependencies = list(installed = character(), missing = "quellixdep", reason = "package 'quellixdep' is not available")),
         id = "dependencies failed", says = c("R could not install quellixdep, which quellix needs: nothing was built", "is not available"),
         not = "Processes of the install"),
    list(what = "a dependency whose install left processes running", does = c("do_lock", "do_prepare", "do_dependencies"),
         machine = machine(cran = fact_with("cran", needs = "quellixdep"),
                           dependencies = list(installed = character(), missing = "quellixdep", reason = "installation of package 'quellixdep' had non-zero exit status", status = 0L, left = TRUE)),
         id = "dependencies failed", says = "Processes of the install still ran as it ended"),
    list(what = "a download that failed", does = c("do_lock", "do_prepare", "do_download"),
         machine = machine(download = list(tarball = NULL, reason = "cannot open URL")),
         id = "download failed", says = "The download of quellix's source from https://cran[.]example[.]org failed, and nothing was changed",
         commands = line),
    list(what = "a build that was stopped", does = built, machine = machine(build = list(outcome = "stopped", lines = character())),
         id = "build stopped", says = sprintf("The build was stopped, and the quellix in %s is as it was[.]", lib), commands = character()),
    list(what = "a build that failed", does = built,
         machine = machine(build = list(outcome = "failed", lines = c(rep("checking...", 20), "configure: error: no cuda_runtime.h"))),
         id = "build failed", says = c(sprintf("The build failed, and the quellix in %s is as it was. From its log:", lib),
                                       "configure: error: no cuda_runtime.h", "Mend what these lines name"),
         not = "killed|Processes of the build"),
    # One process of the build killed (the kernel's out-of-memory killer): R CMD INSTALL's R, whose status says
    # so, or configure's shell, which leaves its children; run_group() ended what was left.
    list(what = "a build whose R was killed by SIGKILL, its configure left running", does = built,
         machine = machine(build = list(outcome = "failed", lines = "checking for nvcc... yes", status = 137L, left = TRUE)),
         id = "build failed", says = c("The build was killed by SIGKILL \\(its status, 137, says so\\), which the kernel sends where memory runs out \\(its out-of-memory killer\\)",
                                       "Processes of the build still ran as it ended, as where one of them is killed .*: this step ended them",
                                       "Where memory is short, close what else runs, or build where there is more")),
    list(what = "a build whose configure's shell was killed, its children left running", does = built,
         machine = machine(build = list(outcome = "failed", lines = "ERROR: configuration failed for package 'quellix'", status = 1L, left = TRUE)),
         id = "build failed", says = "Processes of the build still ran as it ended", not = "was killed by"),
    list(what = "a build ended by SIGTERM, nothing left", does = built,
         machine = machine(build = list(outcome = "failed", lines = character(), status = 143L, left = FALSE)),
         id = "build failed", says = "The build was killed by SIGTERM \\(its status, 143, says so\\)[.]", not = "memory"),
    list(what = "a build whose processes ended without a status, on a full disk", does = built,
         machine = machine(build = list(outcome = "vanished", lines = c("* installing *source* package 'quellix' ...", "cp: write error: No space left on device"))),
         id = "build vanished", says = c(sprintf("The build's processes ended without saying how it went, and the quellix in %s is as it was", lib),
                                         "No space left on device", "\"No space left\": the disk, or your quota on it, is full"),
         commands = c(file.path(work, "build.log"), line)),
    list(what = "a build whose log holds nothing, on a disk with 40 kB free", does = built,
         machine = machine(build = list(outcome = "failed", lines = character(), status = 1L, left = FALSE, free = 40960)),
         id = "build failed", says = c("[(]the log, .*/build[.]log holds nothing[)]",
                                       sprintf("The disk of %s has 41 kB free: it is full, or your quota there is", work))),
    list(what = "a build that failed where libcurl, not NVIDIA's, is missing", does = built,
         machine = machine(build = list(outcome = "failed", lines = "error: libcurl.so.4: cannot open shared object file")),
         id = "build failed", says = "Mend what these lines name", not = "CUDA toolkit's", commands = line),
    list(what = "nvcc 12.4 rejecting R's g++ 14 on Debian 13, no older g++ installed", does = built,
         machine = debian_13(build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!")),
         id = "build failed", says = c("nvcc 12\\.4 \\(/usr/local/cuda-12\\.4/bin/nvcc\\) does not support the compiler that R builds with, g\\+\\+ \\(g\\+\\+ \\(Debian 14\\.2\\.0-19\\) 14\\.2\\.0\\): nothing was built",
                                       "Or give nvcc g\\+\\+ 13, which it supports: install it from the shell"),
         commands = c("sudo apt-get install -y g++-13", 'Sys.setenv(NVCC_PREPEND_FLAGS = "-ccbin /usr/bin/g++-13")', line)),
    list(what = "the same on Rocky Linux 9, with gcc-toolset", does = built,
         machine = machine(system = system_of("rocky", "9.4", like = c("rhel", "centos", "fedora")),
                           compilers = fact_with("compilers", version = "g++ (GCC) 14.2.1"),
                           build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!")),
         id = "build failed", commands = c("sudo dnf install -y gcc-toolset-13-gcc-c++", 'Sys.setenv(NVCC_PREPEND_FLAGS = "-ccbin /opt/rh/gcc-toolset-13/root/usr/bin/g++")', line)),
    list(what = "the same under Environment Modules: a GCC module", does = built,
         machine = debian_13(platform = fact_with("platform", modules = "Environment Modules"),
                             modules = cuda_modules("cuda/12.4", "/usr/local/cuda-12.4/bin", "12.4"),
                             build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!")),
         id = "build failed", says = "Or load a GCC module of version 13 or older", commands = c("module avail gcc", line)),
    list(what = "nvcc 11.8 rejecting clang 17, with no older clang installed", does = built,
         machine = machine(toolkits = list(toolkit("11.8")), compilers = fact_with("compilers", version = "Ubuntu clang version 17.0.6", programs = c(CC = "clang", CXX = "clang++", CXX17 = "clang++", FC = "gfortran")),
                           build = list(outcome = "failed", lines = "#error -- unsupported clang version! clang version must be less than 16 and greater than 3.2 . The nvcc flag '-allow-unsupported-compiler' can be used to override this version check")),
         id = "build failed", says = "does not support the compiler that R builds with, clang\\+\\+", commands = line),
    list(what = "nvcc 12.4 rejecting R's g++ 14 on Debian 13, g++-12 and g++-13 installed", does = built,
         machine = debian_13(compilers = fact_with("compilers", version = "g++ (Debian 14.2.0-19) 14.2.0", versioned = c("/usr/bin/g++-12", "/usr/bin/g++-13", "/usr/bin/g++-14")),
                             build = list(outcome = "failed", lines = "#error -- unsupported GNU version! gcc versions later than 13 are not supported!")),
         id = "build failed", says = "Or give nvcc /usr/bin/g\\+\\+-13, installed here",
         commands = c("Sys.setenv(NVCC_PREPEND_FLAGS = \"-ccbin /usr/bin/g++-13\")", line)),
    list(what = "a build that cannot load for want of the driver's library", does = built,
         machine = machine(gpus = no_smi, staged = session(staging, error = driver_lib), staged_here = session(staging, error = driver_lib)),
         id = "cannot load", says = c(sprintf("A new R session cannot load the new build, so the quellix in %s is as it was", lib),
                                      "libcuda[.]so[.]1 is the NVIDIA driver's, and the system's loader does not find it",
                                      "Install the NVIDIA driver for your GPU")),
    list(what = "the same, in WSL", does = built,
         machine = machine(platform = fact_with("platform", wsl = TRUE), gpus = no_smi,
                           staged = session(staging, error = driver_lib), staged_here = session(staging, error = driver_lib)),
         id = "cannot load", says = "which WSL takes from the Windows driver \\(in /usr/lib/wsl/lib\\)"),
    list(what = "a build that loads only with this session's LD_LIBRARY_PATH", does = built,
         machine = machine(staged = session(staging, error = driver_lib), staged_here = session(staging, cuda = TRUE)),
         id = "cannot load", says = "The new build loads only in an R started with this session's LD_LIBRARY_PATH"),
    list(what = "a toolkit's library in a folder of the toolkit's", does = built,
         machine = machine(toolkits = list(toolkit("12.4", "/opt/cuda-12.4/bin/nvcc", libraries = cublas)),
                           staged = session(staging, error = "  libcublas.so.12: cannot open shared object file"),
                           staged_here = session(staging, error = "x")),
         id = "cannot load", says = "libcublas[.]so[.]12 is the CUDA toolkit's, in /opt/cuda-12[.]4/lib64, where the system's loader does not look",
         commands = c("echo '/opt/cuda-12.4/lib64' | sudo tee /etc/ld.so.conf.d/cuda-quellix.conf && sudo ldconfig", line)),
    list(what = "the same under Lmod: the administrators'", does = built,
         machine = machine(platform = fact_with("platform", modules = "Lmod", loaded_modules = "cuda/12.4"),
                           toolkits = list(toolkit("12.4", "/opt/cuda-12.4/bin/nvcc", libraries = cublas)),
                           modules = cuda_modules("cuda/12.4", "/opt/cuda-12.4/bin", "12.4"),
                           staged = session(staging, error = "  libcublas.so.12: cannot open shared object file"),
                           staged_here = session(staging, error = "x")),
         id = "cannot load", says = "ask them to make its loader look there", commands = line),
    list(what = "a toolkit's library that the toolkit does not hold", does = built,
         machine = machine(staged = session(staging, error = "libcufft.so.11: cannot open shared object file"),
                           staged_here = session(staging, error = "x")),
         id = "cannot load", says = "libcufft[.]so[.]11 is the CUDA toolkit's, and the toolkit in /usr/local/cuda-12[.]4 does not hold it",
         commands = line),
    list(what = "a build that loads without CUDA", does = built,
         machine = machine(build = list(outcome = "built", lines = c("checking for nvcc... /usr/local/cuda-12.4/bin/nvcc", "CUDA headers not found")),
                           staged = fact_with("staged", cuda = FALSE, gpu = NULL)),
         id = "no cuda", says = c(sprintf("The new build has no CUDA, so the quellix in %s is as it was[.] What its log says of the CUDA toolkit:", lib),
                                  "CUDA headers not found", "Make it whole the way it was installed"),
         commands = line),
    list(what = "the distribution's toolkit, without CUDA in the build", does = built,
         machine = machine(toolkits = list(toolkit("12.4", "/usr/bin/nvcc")), staged = fact_with("staged", cuda = FALSE, gpu = NULL)),
         id = "no cuda", not = "sudo", commands = line),
    list(what = "a build whose GPU call finds no device, where nvidia-smi reports none: kept back", does = c(built, "do_keep"),
         machine = machine(gpus = no_smi, staged = fact_with("staged", gpu = NULL, gpu_error = no_device)),
         id = "gpu call stops", says = c("The new build has CUDA and loads, but its GPU call stops here:",
                                         sprintf("So the quellix in %s is as it was[.] The build is kept", lib),
                                         "a cluster's GPU nodes, an image built here without a GPU"),
         commands = c(line, step_6$elsewhere_line, line)),
    list(what = "the same, with the line for machines with a GPU: put in place", does = placed,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), gpus = no_smi,
                           staged = fact_with("staged", gpu = NULL, gpu_error = no_device),
                           after = fact_with("after", gpu = NULL, gpu_error = no_device)),
         id = "cuda on elsewhere", says = c(sprintf("quellix in %s has CUDA: built with CUDA 12[.]4, it took the place of the quellix there, as options\\(quellix[.]gpu_elsewhere = TRUE\\) asks", lib),
                                            "Its GPU call was not checked here, where it stops:"),
         not = "You are done", commands = line),
    list(what = "CUDA on already, for machines with a GPU", does = character(),
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), gpus = no_smi,
                           before = fact_with("before", cuda = TRUE, gpu_error = no_device)),
         id = "cuda on elsewhere", says = "Nothing was built[.] On a machine with a GPU that shares this library, run this line there"),
    list(what = "a build whose GPU call gives another product", does = built, machine = machine(staged = fact_with("staged", gpu = FALSE)),
         id = "gpu call fails", says = sprintf("gave another product than R's %%\\*%%: the quellix in %s is as it was", lib),
         commands = 'utils::maintainer("quellix")', report = TRUE),
    list(what = "a build older than the quellix installed (CRAN changed after its index)", does = built,
         machine = machine(before = fact_with("before", version = "0.1.5"), cran = fact_with("cran", version = "0.2.0"),
                           staged = fact_with("staged", version = "0.1.0")),
         id = "older", says = "CRAN's quellix 0[.]1[.]0 is older than the quellix 0[.]1[.]5", commands = character()),
    list(what = "CUDA on", machine = machine(), does = placed, id = "cuda on", into = lib, built_with = "12.4",
         says = c(sprintf("CUDA is on: a new R session here loads quellix from %s, built with CUDA 12[.]4, and its GPU call gave the right product[.] You are done", lib),
                  "After such an install, run this line again"),
         commands = c(renviron_writes("~/.Renviron", "/usr/local/cuda-12.4"), line)),
    list(what = "the distribution's toolkit in /usr/bin: CUDA on, with nothing for ~/.Renviron", does = placed,
         machine = machine(toolkits = list(toolkit("12.0", "/usr/bin/nvcc")), system = system_of("ubuntu", "24.04", like = "debian")),
         id = "cuda on", not = "Renviron", commands = line),
    list(what = "CUDA on, in a project with its own .Renviron", does = placed,
         machine = machine(platform = fact_with("platform", renviron = "/home/user/project/.Renviron")),
         id = "cuda on", says = "into /home/user/project/[.]Renviron, which R reads as it starts here \\(it hides ~/[.]Renviron\\)",
         commands = c(renviron_writes("/home/user/project/.Renviron", "/usr/local/cuda-12.4"), line)),
    list(what = "a build that another quellix hides after all", does = placed, machine = machine(after = fact_with("after", library = "/opt/R/other")),
         id = "another quellix", says = sprintf("quellix is built, into %s, but a new R session loads another quellix first, from /opt/R/other", lib)),
    list(what = "a build that failed after a dependency was installed", does = c("do_lock", "do_prepare", "do_dependencies", "do_download", "do_build"),
         machine = machine(cran = fact_with("cran", needs = "quellixdep"), build = list(outcome = "failed", lines = "error: x")),
         id = "build failed", says = sprintf("What this run changed: it installed quellixdep into %s[.]", lib),
         notes = sprintf("quellix needs quellixdep, which this R lacks: installing it into %s, from https://cran[.]example[.]org", lib)),
    list(what = "no nvcc, under Lmod, which offers CUDA modules", does = character(),
         machine = machine(platform = fact_with("platform", modules = "Lmod"), toolkits = list(),
                           modules = cuda_modules(c("cuda/11.8", "cuda/12.4"), c("/opt/cuda/11.8/bin", "/opt/cuda/12.4/bin"), c("11.8", "12.4"))),
         id = "no module", says = c("R runs under Lmod, a module system, as on a cluster", "It offers cuda/11[.]8 \\(CUDA 11[.]8: compute capability 3[.]5 to 9[.]0\\), cuda/12[.]4 \\(CUDA 12[.]4: compute capability 5[.]0 to 9[.]0\\)",
                                    "Quit R \\(q\\(\\)\\), load cuda/12[.]4 in the shell",
                                    "name the module in its launch form"),
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.4", "R", line,
                      'Sys.setenv(PATH = paste("/opt/cuda/12.4/bin", Sys.getenv("PATH"), sep = ":"))', line)),
    list(what = "no nvcc, under Environment Modules, which list no CUDA module", does = character(),
         machine = machine(platform = fact_with("platform", modules = "Environment Modules"), toolkits = list(),
                           modules = cuda_modules(character(), character(), character())),
         id = "download asked", says = "This step can bring NVIDIA's CUDA 13[.]0[.]2", not = "sudo", commands = asked),
    list(what = "CUDA on, with the toolkit of a loaded module", does = placed,
         machine = machine(platform = fact_with("platform", modules = "Lmod", loaded_modules = c("gcc/13", "cuda/12.4")),
                           modules = cuda_modules("cuda/12.4", "/usr/local/cuda-12.4/bin", "12.4")),
         id = "cuda on", says = "The toolkit came from the module cuda/12[.]4: load it in your job scripts", not = "Renviron:",
         commands = c("module load cuda/12.4", line)),
    list(what = "a build whose GPU call finds no device, on a Slurm cluster", does = c(built, "do_keep"),
         machine = machine(platform = fact_with("platform", slurm = TRUE), gpus = no_smi,
                           staged = fact_with("staged", gpu = NULL, gpu_error = no_device)),
         id = "gpu call stops", says = c("This machine has no GPU within R's reach: on this Slurm cluster, it is a login node, or a job given no GPU",
                                         sprintf("So the quellix in %s is as it was", lib), "put this build in place for them"),
         commands = c("srun --gres=gpu:1 --pty R", line, step_6$elsewhere_line, line)),
    list(what = "quellix with CUDA whose GPU call finds no device, on a Slurm cluster", does = character(),
         machine = machine(platform = fact_with("platform", slurm = TRUE), gpus = no_smi,
                           before = fact_with("before", cuda = TRUE, gpu_error = no_device)),
         id = "gpu call fails", says = "This machine has no GPU within R's reach", not = "the NVIDIA driver is not loaded",
         commands = c("srun --gres=gpu:1 --pty R", line)),
    list(what = "a build that needs the driver's library, on a Slurm cluster", does = built,
         machine = machine(platform = fact_with("platform", slurm = TRUE), gpus = no_smi,
                           staged = session(staging, error = driver_lib), staged_here = session(staging, error = driver_lib)),
         id = "cannot load", says = c("libcuda[.]so[.]1 is the NVIDIA driver's, which this machine does not have", "to build here for the GPU nodes"),
         commands = c("srun --gres=gpu:1 --pty R", line, step_6$elsewhere_line, line)),
    list(what = "the same, with the line for the GPU nodes", does = placed,
         machine = machine(platform = fact_with("platform", slurm = TRUE, elsewhere = TRUE), gpus = no_smi,
                           staged = session(staging, error = driver_lib), after = session(lib, error = driver_lib)),
         id = "cuda on elsewhere", says = "It was not checked here, where it cannot load for want of the NVIDIA driver's library"),
    list(what = "CRAN out of reach, on a Slurm cluster's node", does = character(),
         machine = machine(platform = fact_with("platform", slurm = TRUE), cran = list(url = machine_cran, reachable = FALSE, serves = FALSE)),
         id = "mirror", says = "run this step instead on a machine of the cluster that reaches CRAN and shares this library \\(the login node\\)",
         commands = c("options(quellix.cran = \"<your mirror's address>\")", line, step_6$elsewhere_line, line)),
    list(what = "an renv project without nvcc", does = character(),
         machine = machine(platform = fact_with("platform", renv = "/home/user/project"), toolkits = list()),
         id = "download asked", says = "run this line again in R started in /home/user/project \\(the renv project whose library R uses\\)")
  )
  expect_machines(rows)
})

test_that("step 6 holds every GPU that nvidia-smi reports to the toolkit, and never puts a build in place for another machine over a fault of its own", {
  a100 <- "NVIDIA A100-SXM4-80GB"
  illegal <- "CUDA error: an illegal memory access was encountered"
  no_image <- "CUDA error: no kernel image is available for execution on the device"
  blas <- "unable to load shared object '/lib/quellix/libs/quellix.so':\n  libcublas.so.12: cannot open shared object file: No such file or directory"
  # An renv project: its library first on R's path, the personal library apart, on no path.
  project <- "/home/user/project"
  project_lib <- file.path(project, "renv/library/linux-debian-trixie/R-4.5/x86_64-pc-linux-gnu")
  sandbox <- "/home/user/.cache/R/renv/sandbox/R-4.5/x86_64-pc-linux-gnu/9a444a72"
  project_staging <- taken_in(project_lib)$staging
  rows <- list(
    list(what = "an RTX 3060 and a GTX 1080, CUDA 13.0 then 12.9: 12.9, which builds for both", does = placed, built_with = "12.9",
         machine = machine(toolkits = list(toolkit("13.0"), toolkit("12.9")), gpus = on_driver("580.65.06", c(rtx_3060, gtx_1080))),
         id = "cuda on"),
    list(what = "an RTX 3060 and a GTX 1080, CUDA 13.0 alone", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", c(rtx_3060, gtx_1080))),
         id = "download asked", says = c("below 7\\.5 that nvidia-smi reports \\(NVIDIA GeForce GTX 1080, 6\\.1\\)", "the newest CUDA release that fits is 12[.]9"),
         commands = asked),
    list(what = "the line for machines with a GPU, where the build lacks the toolkit's libcublas", does = built,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE),
                           staged = session(staging, error = blas), staged_here = session(staging, error = blas)),
         id = "cannot load", says = "libcublas[.]so[.]12 is the CUDA toolkit's"),
    list(what = "the line for machines with a GPU, on a login node without the driver, where the build lacks libcublas",
         does = built,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE, slurm = TRUE), gpus = no_smi,
                           staged = session(staging, error = blas), staged_here = session(staging, error = blas)),
         id = "cannot load", says = "libcublas[.]so[.]12 is the CUDA toolkit's"),
    list(what = "the line for machines with a GPU, where this GPU's call makes an illegal memory access: kept back",
         does = c(built, "do_keep"),
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), staged = fact_with("staged", gpu = NULL, gpu_error = illegal)),
         id = "gpu call stops", says = c("an illegal memory access", "options\\(quellix[.]gpu_elsewhere = TRUE\\) is set, but it does not put this build in place"),
         not = "took the place", commands = line),
    list(what = "the line for machines with a GPU, on a Tesla K80 whose driver refuses the query, where its call makes an illegal memory access: kept back",
         does = c(built, "do_keep"), built_with = "11.8",
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), toolkits = list(toolkit("11.8")),
                           gpus = on_driver("470.256.02", "Tesla K80"), staged = fact_with("staged", gpu = NULL, gpu_error = illegal)),
         id = "gpu call stops", says = c("an illegal memory access", "options\\(quellix[.]gpu_elsewhere = TRUE\\) is set, but it does not put this build in place"),
         not = "took the place", commands = line),
    list(what = "the line for machines with a GPU, where no nvidia-smi is found and the call makes an illegal memory access: kept back",
         does = c(built, "do_keep"),
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), gpus = no_smi,
                           staged = fact_with("staged", gpu = NULL, gpu_error = illegal)),
         id = "gpu call stops", not = "took the place", commands = line),
    list(what = "the line for machines with a GPU, where no driver is seen and CUDA finds none: put in place", does = placed,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), gpus = no_smi, driver = no_driver,
                           staged = fact_with("staged", gpu = NULL, gpu_error = insufficient),
                           after = fact_with("after", gpu = NULL, gpu_error = insufficient)),
         id = "cuda on elsewhere", says = "Its GPU call was not checked here, where it stops:"),
    list(what = "the line for machines with a GPU, where this driver is older than the build's toolkit: not put in place", does = built,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), gpus = on_driver("535.104.05", rtx_3060),
                           staged = fact_with("staged", gpu = NULL, gpu_error = insufficient)),
         id = "gpu call stops", says = "it is newer than the driver's CUDA, 12[.]2", not = "took the place"),
    list(what = "the line for machines with a GPU, where this GPU is of a generation that the build holds no code for",
         does = placed,
         machine = machine(platform = fact_with("platform", elsewhere = TRUE), staged = fact_with("staged", gpu = NULL, gpu_error = no_image),
                           after = fact_with("after", gpu = NULL, gpu_error = no_image)),
         id = "cuda on elsewhere", says = "It does not run on this machine's GPU \\(NVIDIA GeForce RTX 3060\\), where its GPU call stops:"),
    list(what = "an renv project, with the personal library apart from the project's", does = placed, into = project_lib,
         machine = machine(platform = fact_with("platform", renv = project, libraries = c(project_lib, sandbox)),
                           before = session(project_lib, c(project_lib, sandbox), writable = TRUE, version = "0.1.0", cuda = FALSE),
                           library = list(writable = project_lib, personal = lib),
                           seen = session(project_lib, c(project_lib, sandbox), writable = TRUE, cuda = FALSE),
                           staged = session(project_staging, c(project_staging, project_lib, sandbox), version = "0.1.0", cuda = TRUE, gpu = TRUE),
                           after = session(project_lib, c(project_lib, sandbox), version = "0.1.0", cuda = TRUE, gpu = TRUE)),
         id = "cuda on", says = sprintf("loads quellix from %s", project_lib), notes = "\\(the renv project's library\\)",
         commands = c(renviron_writes("~/.Renviron", "/usr/local/cuda-12.4"), line)),
    # The readers' machines.
    list(what = "WSL: an RTX 3060, Windows' driver 566.36, NVIDIA's 12.6 on the PATH", does = placed, built_with = "12.6",
         machine = machine(platform = fact_with("platform", wsl = TRUE), toolkits = list(toolkit("12.6")),
                           gpus = on_driver("566.36", rtx_3060, smi = "/usr/lib/wsl/lib/nvidia-smi")),
         id = "cuda on", commands = c(renviron_writes("~/.Renviron", "/usr/local/cuda-12.6"), line)),
    list(what = "Ubuntu 22.04: a GTX 1080, driver 535, NVIDIA's 13.0", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("535.104.05", gtx_1080)),
         id = "download asked", says = c("release 13\\.0, which builds nothing for the GPU of compute capability below 7\\.5",
                                 "the newest CUDA release that fits is 12[.]2[.]2"),
         commands = asked),
    list(what = "a cluster's login node, building for the GPU nodes: no GPU, no driver, the modules cuda/12.4 and cuda/13.0", does = character(),
         machine = machine(platform = fact_with("platform", modules = "Lmod", slurm = TRUE, elsewhere = TRUE), toolkits = list(),
                           gpus = no_smi, driver = no_driver,
                           modules = cuda_modules(c("cuda/12.4", "cuda/13.0"), c("/opt/apps/cuda/12.4/bin", "/opt/apps/cuda/13.0/bin"), c("12.4", "13.0"))),
         id = "no module", says = c("It offers cuda/12[.]4 \\(CUDA 12[.]4: compute capability 5[.]0 to 9[.]0\\), cuda/13[.]0 \\(CUDA 13[.]0: compute capability 7[.]5 to 12[.]1\\)",
                                    "This machine has no GPU \\(a login node\\)", "cuda/12[.]4 builds for the most generations"),
         commands = c("module avail cuda", "module spider cuda", 'sinfo -o "%P %G"',
                      "srun --gres=gpu:1 nvidia-smi --query-gpu=name,compute_cap --format=csv", "module load cuda/12.4", "R", line,
                      'Sys.setenv(PATH = paste("/opt/apps/cuda/12.4/bin", Sys.getenv("PATH"), sep = ":"))', line)),
    list(what = "a job on an A100 node, with cuda/12.4 loaded", does = placed, built_with = "12.4",
         machine = machine(platform = fact_with("platform", modules = "Lmod", loaded_modules = "cuda/12.4", slurm = TRUE),
                           toolkits = list(toolkit("12.4", "/opt/apps/cuda/12.4/bin/nvcc")), gpus = on_driver("550.54.15", a100),
                           modules = cuda_modules(c("cuda/12.4", "cuda/13.0"), c("/opt/apps/cuda/12.4/bin", "/opt/apps/cuda/13.0/bin"), c("12.4", "13.0"))),
         id = "cuda on", says = "The toolkit came from the module cuda/12[.]4", commands = c("module load cuda/12.4", line))
  )
  expect_machines(rows)
})

test_that("step 6 fetches NVIDIA's archives of the release that fits, for this processor, on every system, never with sudo", {
  yes <- fact_with("platform", download = TRUE)
  data <- "/home/user/.local/share/R/quellix"
  systems <- list(
    list("Debian 12", system_of("debian", "12"), "535.104.05", "12.2.2", "linux-x86_64"),
    list("Debian 13", system_of("debian", "13"), "550.54.15", "12.4.1", "linux-x86_64"),
    list("Ubuntu 22.04 on a 64-bit Arm server", system_of("ubuntu", "22.04", like = "debian", arch = "aarch64"), "580.65.06",
         "13.0.2", "linux-sbsa"),
    list("Ubuntu 24.04", system_of("ubuntu", "24.04", like = "debian"),
         "525.147.05", "12.0.1", "linux-x86_64"),
    list("Rocky Linux 9", system_of("rocky", "9.4", like = c("rhel", "centos", "fedora")), "580.65.06", "13.0.2", "linux-x86_64"),
    list("RHEL 10", system_of("rhel", "10.0", like = "fedora"), "580.65.06", "13.0.2", "linux-x86_64"),
    list("Fedora 41", system_of("fedora", "41"), "570.124.06", "12.8.1", "linux-x86_64"),
    list("openSUSE Leap 15.6", system_of("opensuse-leap", "15.6", like = c("suse", "opensuse")), "580.65.06", "13.0.2", "linux-x86_64"),
    list("Amazon Linux 2023", system_of("amzn", "2023", like = "fedora"), "550.54.15", "12.4.1", "linux-x86_64"),
    list("Arch Linux", system_of("arch", ""), "580.65.06", "13.0.2", "linux-x86_64"),
    list("a conda environment", system_of("ubuntu", "22.04", like = "debian", conda = "/home/user/miniconda3/envs/r"),
         "580.65.06", "13.0.2", "linux-x86_64"),
    list("Ubuntu 20.04, which CUDA 13 no longer serves", system_of("ubuntu", "20.04", like = "debian"), "580.65.06", "12.9.1",
         "linux-x86_64"))
  rows <- lapply(systems, function(system) {
    folder <- sprintf("%s/cuda-%s-%s", data, system[[4]], system[[5]])
    list(what = sprintf("no toolkit, %s, driver %s: NVIDIA's %s for %s", system[[1]], system[[3]], system[[4]], system[[5]]),
         machine = machine(platform = yes, toolkits = list(), gpus = on_driver(system[[3]], rtx_3060), system = system[[2]]),
         does = c(fetches, placed), fetched = system[[4]], built_with = sub("[.][0-9]+$", "", system[[4]]), id = "cuda on",
         notes = c(sprintf("This step can bring NVIDIA's CUDA %s for %s itself", literal(system[[4]]), system[[5]]),
                   sprintf("They unpack into %s", literal(folder)), "CUDA Toolkit End User License Agreement"),
         says = sprintf("The build links the CUDA toolkit that this step fetched from NVIDIA, in %s \\(3[.]1 GB\\): removing that folder takes CUDA from this build",
                        literal(folder)),
         not = "sudo")
  })
  rows <- c(rows, list(
    list(what = "no toolkit, WSL with Windows' driver 566.36, whose CUDA is 12.7: NVIDIA's 12.6.3, nothing of a driver", does = c(fetches, placed),
         machine = machine(platform = modifyList(yes, list(wsl = TRUE)), toolkits = list(), system = system_of("ubuntu", "22.04", like = "debian"),
                           gpus = on_driver("566.36", rtx_3060, smi = "/usr/lib/wsl/lib/nvidia-smi")),
         fetched = "12.6.3", built_with = "12.6", id = "cuda on", not = "sudo|driver\" in")))
  # A Jetson's archives are linux-aarch64's, which CUDA 13 does not publish: 12.9.1, the newest that does.
  jetson <- system_of("ubuntu", "22.04", like = "debian", arch = "aarch64", jetson = TRUE)
  no_aarch64 <- function(from, release, platform, components, parser = NULL) {
    manifest <- manifest_of(from, release, platform, components)
    if (startsWith(release, "13.")) {
      manifest$archives <- manifest$archives[0, ]
      manifest$missing <- components
    }
    manifest
  }
  rows <- c(rows, list(
    list(what = "a Jetson on a 580 driver: CUDA 13.0.2 publishes no linux-aarch64, 12.9.1 does", does = c(fetches, placed),
         machine = machine(platform = yes, toolkits = list(), system = jetson, manifest = no_aarch64), fetched = c("13.0.2", "12.9.1"),
         id = "cuda on", notes = "CUDA 13[.]0[.]2 does not serve here: NVIDIA publishes no cuda_nvcc, cuda_crt, libnvvm, cuda_cudart, cccl, libcublas of it for linux-aarch64",
         says = "cuda-12[.]9[.]1-linux-aarch64"),
    list(what = "a processor that NVIDIA's archives do not serve: a toolkit for the whole system, from NVIDIA's page", does = character(),
         machine = machine(platform = yes, toolkits = list(), system = system_of("debian", "13", arch = "riscv64")),
         id = "no nvcc", says = "This step fetches no toolkit of NVIDIA's for this machine \\(riscv64\\): install CUDA 13[.]0[.]2 for the whole system",
         not = "sudo")
  ))
  expect_machines(rows)
})

test_that("step 6 never goes on without the guard over R's lock: past its wait, a verdict", {
  busy <- list(held = FALSE)
  rows <- list(
    list(what = "another run holds the guard past the wait, before the lock", does = character(),
         machine = machine(guard = busy), id = "guard busy",
         says = sprintf("Another run of this step on this computer has held the guard over R's lock on quellix in %s for more than a minute: nothing was built or cleared", literal(machine_lib))),
    list(what = "a run stopped by Ctrl-Z holds the guard: named, and how it goes on", does = character(),
         machine = machine(guard = list(held = FALSE, holder = held, state = "stopped")), id = "guard busy",
         says = c("Another run of this step on this computer, in R process 99 since 2026-12-17 10:10, has held the guard",
                  "That run is stopped .* fg lets it go on")),
    list(what = "another run holds it as a quellix with CUDA, whose GPU call stops, would clear an ended run's lock", does = character(),
         machine = machine(before = fact_with("before", cuda = TRUE, gpu_error = no_device), gpus = no_smi, guard = busy), id = "guard busy"),
    list(what = "no flock here: no guard to wait for, and the run goes on as before", does = placed,
         machine = machine(guard = list(held = FALSE, flock = FALSE)), id = "cuda on"))
  expect_machines(rows)
})

test_that("step 6's fetch asks first, checks every archive, and takes a toolkit for whole only once it is marked so", {
  yes <- fact_with("platform", download = TRUE)
  none <- list()
  folder <- "/home/user/.local/share/R/quellix/cuda-13.0.2-linux-x86_64"
  archive <- "https://developer.download.nvidia.com/compute/cuda/redist/cuda_nvcc/linux-x86_64/cuda_nvcc-linux-x86_64-13.0.2-archive.tar.xz"
  refused <- function(why, component = "cuda_nvcc") list(outcome = "refused", component = component, archive = archive, why = why)
  rows <- list(
    list(what = "a script without the option: the offer, and the two lines", does = character(),
         machine = machine(toolkits = none), id = "download asked",
         says = c("the newest CUDA release that fits is 13[.]0[.]2", "cuda_nvcc \\(81[.]1 MB\\), cuda_crt \\(109 kB\\), libnvvm \\(61[.]2 MB\\), cuda_cudart \\(1[.]5 MB\\), cccl \\(1[.]5 MB\\), libcublas \\(912[.]3 MB\\); 1[.]1 GB in all",
                  literal(folder), "3[.]2 GB of room is needed there, where 200[.]0 GB is free", "https://docs[.]nvidia[.]com/cuda/eula/index[.]html",
                  "This R cannot ask"),
         commands = asked),
    list(what = "R that asks, and a yes: fetched", does = c("do_ask", fetches, placed), fetched = "13.0.2",
         machine = machine(platform = fact_with("platform", interactive = TRUE), toolkits = none), id = "cuda on",
         notes = "This step can bring NVIDIA's CUDA 13[.]0[.]2"),
    list(what = "R that asks, and a no: nothing fetched", does = "do_ask",
         machine = machine(platform = fact_with("platform", interactive = TRUE), toolkits = none, consent = list(yes = FALSE)),
         id = "download declined", says = c("Nothing was fetched or built", "https://developer[.]nvidia[.]com/cuda-downloads")),
    list(what = "too little room: three times the archives", does = character(),
         machine = machine(platform = yes, toolkits = none, space = function(folder) list(folder = folder, there = dirname(folder), writable = TRUE, free = 2e9)),
         id = "no room", says = c("take 1[.]1 GB, and their unpacking 3[.]2 GB of room in /home/user/[.]local/share/R/quellix, where 2[.]0 GB is free",
                                  "R_USER_DATA_DIR=/path/with/room R")),
    list(what = "a data folder that this account cannot write", does = character(),
         machine = machine(platform = yes, toolkits = none, space = function(folder) list(folder = folder, there = "/home/user/.local", writable = FALSE, free = 2e11)),
         id = "fetch unwritable", says = "this account cannot write to /home/user/[.]local"),
    list(what = "NVIDIA's folder out of reach for the manifest", does = character(),
         machine = machine(platform = yes, toolkits = none, manifest = function(from, release, ...) list(from = from, address = paste0(from, "redistrib_", release, ".json"), release = release, reached = FALSE, why = "it is out of reach")),
         id = "manifest out of reach", says = "redistrib_13[.]0[.]2[.]json, could not be read: it is out of reach",
         commands = c("options(quellix.cuda_redist = \"<your mirror's address>\")", line)),
    list(what = "an archive whose sha256 is not the manifest's: refused, kept nothing", does = c("do_hold", "do_fetch"),
         machine = machine(platform = yes, toolkits = none, nvcc = refused("its sha256 is 00, and NVIDIA's manifest says ab")),
         id = "fetch failed", says = c("The archive of cuda_nvcc of CUDA 13[.]0[.]2, .*cuda_nvcc-linux-x86_64-13[.]0[.]2-archive[.]tar[.]xz, was refused: its sha256 is 00",
                                       "Nothing of it was kept", "nothing in .*cuda-13[.]0[.]2-linux-x86_64 is taken for whole")),
    list(what = "an archive of another size: refused", does = c("do_hold", "do_fetch", "do_fetch"),
         machine = machine(platform = yes, toolkits = none, rest = refused("it holds 10 bytes, and NVIDIA's manifest says 912,345,678", "libcublas")),
         id = "fetch failed", says = "libcublas of CUDA 13[.]0[.]2, .*, was refused: it holds 10 bytes"),
    list(what = "an archive entry outside its own folder: refused", does = c("do_hold", "do_fetch", "do_fetch"),
         machine = machine(platform = yes, toolkits = none, rest = refused("its entry ../outside would land outside its own folder", "cccl")),
         id = "fetch failed", says = "would land outside its own folder"),
    list(what = "a download that failed on a full disk", does = c("do_hold", "do_fetch", "do_fetch"),
         machine = machine(platform = yes, toolkits = none, rest = list(outcome = "failed", component = "libcublas", archive = archive, lines = "Error: No space left on device")),
         id = "fetch failed", says = c("The download or unpacking of libcublas of CUDA 13[.]0[.]2 failed", "\"No space left\"", "the next run goes on from the archives that are whole and checked")),
    list(what = "a mark that could not be written: not whole", does = c(fetches),
         machine = machine(platform = yes, toolkits = none, whole = list(whole = FALSE, reason = "cannot open file: No space left on device", lines = "No space left on device")),
         id = "fetch failed", says = "could not be marked whole"),
    list(what = "an early-access manifest, its paths outside NVIDIA's folder: not taken, 12.9.1, the newest release before it", does = c(fetches, placed),
         machine = machine(platform = yes, toolkits = none, "manifest 13.0.2" = modifyList(manifest_of(listing$from, "13.0.2", "linux-x86_64", "cuda_nvcc"), list(outside = "cuda_nvcc"))),
         fetched = c("13.0.2", "12.9.1"), id = "cuda on", notes = "CUDA 13[.]0[.]2 does not serve here: its manifest puts cuda_nvcc outside NVIDIA's folder"),
    list(what = "a GPU of 10.7: 13.0.2's nvcc fetched lists no code for it, its turn let go, 13.5.0 fetched", does = c("do_hold", "do_fetch", fetches, placed),
         machine = machine(platform = yes, toolkits = none, gpus = on_driver("580.65.06", "NVIDIA B107")),
         fetched = c("13.0.2", "13.5.0"), built_with = "13.5", id = "cuda on", notes = "CUDA 13[.]0[.]2 does not serve here: its nvcc lists no code for the GPU \\(NVIDIA B107, 10[.]7\\)"),
    list(what = "no flock, with which runs take turns: a verdict that names it", does = "do_hold",
         machine = machine(platform = yes, toolkits = none, turn = list(held = FALSE, flock = FALSE)), id = "no flock",
         says = "flock, with which runs of this step take turns at a toolkit, is missing here: nothing was fetched or built. Install util-linux"),
    list(what = "no release that NVIDIA publishes for this processor: each refused, and why", does = character(),
         machine = machine(platform = yes, toolkits = none, manifest = function(from, release, platform, components, parser = NULL) {
           manifest <- manifest_of(from, release, platform, components)
           manifest$archives <- manifest$archives[0, ]
           manifest$missing <- components
           manifest
         }),
         id = "no fetch", says = c("none of NVIDIA's that this step tried fits: CUDA 13[.]0[.]2: NVIDIA publishes no cuda_nvcc, .* of it for linux-x86_64; CUDA 12[.]9[.]1: NVIDIA publishes no",
                                   "Nothing was built")),
    list(what = "another run fetching the same release for half an hour", does = "do_hold",
         machine = machine(platform = yes, toolkits = none, turn = list(held = FALSE)), id = "fetch busy",
         says = "Another run of this step has been fetching CUDA 13[.]0[.]2 into .*cuda-13[.]0[.]2-linux-x86_64 for more than 30 minutes"),
    list(what = "a run stopped by Ctrl-Z holds the turn: it is named, and how it goes on", does = "do_hold",
         machine = machine(platform = yes, toolkits = none, turn = list(held = FALSE, holder = held, state = "stopped")),
         id = "fetch busy", says = c("Another run of this step, in R process 99 since 2026-12-17 10:10, has been fetching CUDA 13[.]0[.]2",
                                     "That run is stopped \\(by Ctrl-Z in its terminal, say\\), and keeps what it holds while it is[.] In that terminal, the shell's jobs lists it, and fg lets it go on")),
    list(what = "another run fetched it while this one waited: nothing fetched again", does = c("do_hold", "do_fetch", "do_fetch", placed),
         machine = machine(platform = yes, toolkits = none, nvcc = list(outcome = "whole"), rest = list(outcome = "whole")), id = "cuda on"),
    # A build that needs a component that the fetch did not bring: named, with its size, and fetched by the next run after it asks.
    list(what = "a build with the fetched toolkit that lacks cusparse.h: libcusparse named, its size, the line that fetches it",
         does = c(placed[1:4]), built_with = "13.0",
         machine = machine(toolkits = list(fetched_toolkit(folder)),
                           build = list(outcome = "failed", lines = c("src/solve.cu:3:10: fatal error: cusparse.h: No such file or directory", "compilation terminated.")),
                           more = function(from, release, platform, components, parser) {
                             modifyList(manifest_of(from, release, platform, "libcusparse"), list(release = release))
                           }),
         id = "build failed", says = c("The build needs what NVIDIA's libcusparse \\(.* MB\\) of CUDA 13[.]0[.]2 holds, which this step did not fetch",
                                       "it asks first, as before"),
         commands = c('options(quellix.cuda_components = "libcusparse")', line)),
    list(what = "the line that names libcusparse: the fetched toolkit lacks it, so only it is fetched, after consent, and the mark says so",
         does = c("do_hold", "do_fetch", "do_fetch", "do_whole", placed), fetched = "13.0.2",
         machine = machine(platform = modifyList(yes, list(more = "libcusparse")), toolkits = list(fetched_toolkit(folder)),
                           nvcc = list(outcome = "whole"),
                           fetched = function(folder) modifyList(fetched_toolkit(folder), list(components = c(fetched_toolkit(folder)$components, "libcusparse")))),
         id = "cuda on"),
    list(what = "a toolkit fetched before, whole: nothing fetched", does = placed, built_with = "13.0",
         machine = machine(toolkits = list(fetched_toolkit(folder))), id = "cuda on",
         says = sprintf("fetched from NVIDIA, in %s", literal(folder))),
    list(what = "an R without jsonlite: installed into the run's own folder first", does = c("do_parser", fetches, placed),
         machine = machine(platform = fact_with("platform", download = TRUE, jsonlite = FALSE), toolkits = none), id = "cuda on"),
    list(what = "jsonlite that will not install", does = "do_parser",
         machine = machine(platform = fact_with("platform", download = TRUE, jsonlite = FALSE), toolkits = none,
                           parser = function(folder, repos) list(lib = NULL, folder = folder, reason = "package 'jsonlite' is not available")),
         id = "no parser", says = "package 'jsonlite' is not available"),
    list(what = "a library that is not the user's own: the toolkit beside it", does = c(fetches, placed),
         machine = machine(platform = yes, toolkits = none, library = list(writable = "/usr/local/lib/R/site-library", personal = machine_lib),
                           seen = session("/usr/local/lib/R/site-library", writable = TRUE, cuda = FALSE),
                           after = session("/usr/local/lib/R/site-library", version = "0.1.0", cuda = TRUE, gpu = TRUE)),
         id = "cuda on", says = "in /usr/local/lib/R/quellix-cuda/cuda-13[.]0[.]2-linux-x86_64 \\(")
  )
  expect_machines(rows)
  # The steps of a fetch, in order, each with its release.
  walked <- walk(machine(platform = yes, toolkits = none))
  steps <- vapply(walked$steps, function(step) paste(step$fact, step$call), "")
  fetch <- steps[seq(which(steps == "manifest 13.0.2 look_manifest"), which(steps == "fetched look_fetched"))]
  expect_identical(fetch, c("manifest 13.0.2 look_manifest", "space 13.0.2 look_space", "turn 13.0.2 do_hold", "nvcc 13.0.2 do_fetch",
                            "listed 13.0.2 look_toolkit", "rest 13.0.2 do_fetch", "whole 13.0.2 do_whole", "let go 13.0.2 do_release",
                            "fetched look_fetched"))
  expect_identical(args_of(walked, "do_fetch")[[1]]$component, "cuda_nvcc")
  expect_identical(args_of(walked, "do_hold")[[1]], paste0(folder, ".lock"))
})

test_that("step 6 names the toolkit that fits each machine, in that machine's own commands, and rebuilds where the toolkit is the cause", {
  rtx_5090 <- "NVIDIA GeForce RTX 5090"
  rtx_4090 <- "NVIDIA GeForce RTX 4090"
  a100 <- "NVIDIA A100-SXM4-80GB"
  p100 <- "Tesla P100-PCIE-16GB"
  no_image <- "CUDA error: no kernel image is available for execution on the device"
  ubuntu_2204 <- system_of("ubuntu", "22.04", like = "debian")
  keyring <- function(repo, arch = "x86_64") {
    c(sprintf("wget https://developer.download.nvidia.com/compute/cuda/repos/%s/%s/cuda-keyring_1.1-1_all.deb", repo, arch),
      "sudo dpkg -i cuda-keyring_1.1-1_all.deb", "sudo apt-get update")
  }
  lmod <- fact_with("platform", modules = "Lmod", slurm = TRUE)
  lmod_job <- modifyList(lmod, list(loaded_modules = "cuda/12.4"))
  modules <- cuda_modules(c("cuda/12.4", "cuda/13.0"), c("/opt/apps/cuda/12.4/bin", "/opt/apps/cuda/13.0/bin"),
                        release = c("12.4", "13.0"))
  rows <- list(
    # GPUs that a release knows only from its own version on.
    list(what = "an RTX 5090, CUDA 12.4 then 12.8: 12.8, which knows its generation", does = placed, built_with = "12.8",
         machine = machine(toolkits = list(toolkit("12.4"), toolkit("12.8")), gpus = on_driver("570.124.06", rtx_5090)), id = "cuda on"),
    list(what = "an RTX 5090, CUDA 12.8 then 12.4", does = placed, built_with = "12.8",
         machine = machine(toolkits = list(toolkit("12.8"), toolkit("12.4")), gpus = on_driver("570.124.06", rtx_5090)), id = "cuda on"),
    list(what = "an RTX 4090, CUDA 11.7 then 12.4: 12.4", does = placed, built_with = "12.4",
         machine = machine(toolkits = list(toolkit("11.7"), toolkit("12.4")), gpus = on_driver("550.54.15", rtx_4090)), id = "cuda on"),
    list(what = "an RTX 5090 with only CUDA 12.4, whose nvcc lists no code for it: no build, 12.8.1, the newest that the driver's 12.8 runs",
         does = character(),
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("570.124.06", rtx_5090)),
         id = "download asked", says = c("/usr/local/cuda-12[.]4/bin/nvcc: release 12[.]4, whose nvcc builds no code for the GPU \\(NVIDIA GeForce RTX 5090, 12[.]0\\) \\(it builds for compute capability 5[.]0 to 9[.]0\\)",
                                 "the newest CUDA release that fits is 12[.]8[.]1"),
         commands = asked),
    list(what = "an RTX 5090 with only CUDA 12.4, whose nvcc lists nothing and whose build holds no code for it: not kept, and the release named",
         does = built, built_with = "12.4",
         machine = machine(toolkits = list(toolkit("12.4", lists = FALSE)), gpus = on_driver("570.124.06", rtx_5090),
                           staged = fact_with("staged", gpu = NULL, gpu_error = no_image)),
         id = "gpu call stops", says = c("That comes from the toolkit that it was built with, CUDA 12[.]4: it holds no code that the GPU \\(NVIDIA GeForce RTX 5090, 12[.]0\\) runs[.] A build with CUDA 12[.]8[.]1 fits",
                                         "this step fetches NVIDIA's CUDA 12[.]8[.]1 itself: take the toolkit in /usr/local/cuda-12[.]4 out of its reach"),
         not = "The build is kept", commands = line),
    # A quellix built with CUDA 13.0 beside a driver of CUDA 12.2: rebuilt with a 12.x where one is installed.
    list(what = "quellix built with 13.0 beside a 535 driver, with 12.4 installed: rebuilt with 12.4", does = placed, built_with = "12.4",
         machine = machine(before = fact_with("before", cuda = TRUE, gpu_error = insufficient), toolkits = list(toolkit("13.0"), toolkit("12.4")),
                           gpus = on_driver("535.104.05", rtx_3060)),
         id = "cuda on", notes = "That comes from the toolkit that it was built with: this step builds it again"),
    list(what = "quellix built with 13.0 beside a 535 driver, with no 12.x", does = character(),
         machine = machine(before = fact_with("before", cuda = TRUE, gpu_error = insufficient), toolkits = list(toolkit("13.0")),
                           gpus = on_driver("535.104.05", rtx_3060)),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]2[.]2", commands = asked),
    # Module systems: the module that fits, never sudo.
    list(what = "a job on an A100 node with no module loaded: cuda/12.4, which the driver runs", does = character(),
         machine = machine(platform = lmod, toolkits = list(), gpus = on_driver("550.54.15", a100), modules = modules),
         id = "no module", not = "sudo",
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.4", "R", line,
                      'Sys.setenv(PATH = paste("/opt/apps/cuda/12.4/bin", Sys.getenv("PATH"), sep = ":"))', line)),
    list(what = "a job on a P100 node with cuda/13.0 loaded: cuda/12.4", does = character(),
         machine = machine(platform = fact_with("platform", modules = "Lmod", slurm = TRUE, loaded_modules = "cuda/13.0"),
                           toolkits = list(toolkit("13.0", "/opt/apps/cuda/13.0/bin/nvcc")), gpus = on_driver("580.65.06", p100), modules = modules),
         id = "no fit", says = "Quit R \\(q\\(\\)\\), load cuda/12[.]4 in the shell", not = "sudo",
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.4", "R", line,
                      'Sys.setenv(PATH = paste("/opt/apps/cuda/12.4/bin", Sys.getenv("PATH"), sep = ":"))', line)),
    list(what = "a job on an RTX 5090 node with cuda/12.4 loaded and cuda/12.8 offered, whose build holds no code for it: cuda/12.8",
         does = built, built_with = "12.4",
         machine = machine(platform = lmod_job,
                           toolkits = list(toolkit("12.4", "/opt/apps/cuda/12.4/bin/nvcc", lists = FALSE)), gpus = on_driver("570.124.06", rtx_5090),
                           modules = cuda_modules(c("cuda/12.4", "cuda/12.8"), c("/opt/apps/cuda/12.4/bin", "/opt/apps/cuda/12.8/bin"), c("12.4", "12.8")),
                           staged = fact_with("staged", gpu = NULL, gpu_error = no_image)),
         id = "gpu call stops", says = c("it holds no code that the GPU \\(NVIDIA GeForce RTX 5090, 12[.]0\\) runs", "Quit R \\(q\\(\\)\\), load cuda/12[.]8 in the shell"),
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.8", "R", line,
                      'Sys.setenv(PATH = paste("/opt/apps/cuda/12.8/bin", Sys.getenv("PATH"), sep = ":"))', line, line)),
    list(what = "a job on an A100 node with cuda/12.4 loaded, whose toolkit lacks its headers: the administrators'", does = built,
         machine = machine(platform = lmod_job,
                           toolkits = list(toolkit("12.4", "/opt/apps/cuda/12.4/bin/nvcc")), gpus = on_driver("550.54.15", a100),
                           modules = modules, staged = fact_with("staged", cuda = FALSE, gpu = NULL)),
         id = "no cuda", says = "This toolkit, in /opt/apps/cuda/12[.]4, is the module cuda/12[.]4's, and the administrators install it: ask them",
         commands = line),
    list(what = "the same, with cuda/12.6 offered too: that module", does = built,
         machine = machine(platform = lmod_job,
                           toolkits = list(toolkit("12.4", "/opt/apps/cuda/12.4/bin/nvcc")), gpus = on_driver("550.54.15", a100),
                           modules = cuda_modules(c("cuda/12.4", "cuda/12.6"), c("/opt/apps/cuda/12.4/bin", "/opt/apps/cuda/12.6/bin"), c("12.4", "12.6")),
                           staged = fact_with("staged", cuda = FALSE, gpu = NULL)),
         id = "no cuda", says = c("ask them to make it whole", "Or use another CUDA module that fits", "load cuda/12[.]6 in the shell"), not = "cuda/12[.]4 \\(",
         commands = c("module avail cuda", "module spider cuda", "module load cuda/12.6", "R", line,
                      'Sys.setenv(PATH = paste("/opt/apps/cuda/12.6/bin", Sys.getenv("PATH"), sep = ":"))', line)),
    list(what = "a module system whose modules fit no GPU here", does = character(),
         machine = machine(platform = lmod, toolkits = list(), gpus = on_driver("470.256.02", "Tesla K80"), modules = modules),
         id = "download asked", says = c("This step can bring NVIDIA's CUDA 11[.]8[.]0", "/home/user/[.]local/share/R/quellix/cuda-11[.]8[.]0-linux-x86_64"),
         commands = asked),
    list(what = "WSL, where the GPU call finds no device: the driver is Windows'", does = c(built, "do_keep"),
         machine = machine(platform = fact_with("platform", wsl = TRUE), gpus = no_smi, system = ubuntu_2204,
                           staged = fact_with("staged", gpu = NULL, gpu_error = no_device)),
         id = "gpu call stops", says = "update the driver in Windows \\(step 1\\): WSL has none of its own"),
    # The user's own choice.
    list(what = "options(quellix.nvcc) naming 12.4, past the newer 12.8", does = placed, built_with = "12.4",
         machine = machine(platform = fact_with("platform", nvcc = "~/cuda-12.4/bin/nvcc"), gpus = on_driver("570.124.06", rtx_4090),
                           toolkits = list(toolkit("12.8"), toolkit("12.4", "/home/user/cuda-12.4/bin/nvcc", named = TRUE))),
         id = "cuda on"),
    list(what = "options(quellix.nvcc) naming 13.0 beside a GTX 1080: refused", does = character(),
         machine = machine(platform = fact_with("platform", nvcc = "/usr/local/cuda-13.0/bin/nvcc"), gpus = on_driver("580.65.06", gtx_1080),
                           toolkits = list(toolkit("13.0", named = TRUE), toolkit("12.9"))),
         id = "named nvcc", says = "options\\(quellix[.]nvcc\\) names /usr/local/cuda-13[.]0/bin/nvcc, which this step cannot build with: release 13[.]0, which builds nothing for the GPU",
         commands = c("options(quellix.nvcc = NULL)", line)),
    list(what = "options(quellix.nvcc) naming a program that is not there", does = character(),
         machine = machine(platform = fact_with("platform", nvcc = "/opt/none/nvcc")),
         id = "named nvcc", says = "no such program runs here"),
    # The cache, the library.
    list(what = "a cache on a home mounted noexec, with /var/tmp where programs run", does = character(),
         machine = machine(cache = fact_with("cache", runs = FALSE, instead = "/var/tmp/quellix-user")),
         id = "cache unusable", says = "such as one in /var/tmp/quellix-user, where one was seen to run",
         commands = c("mkdir -p /var/tmp/quellix-user/cache", "R_USER_CACHE_DIR=/var/tmp/quellix-user/cache R", line)),
    list(what = "a cache where no program runs, and nowhere else either", does = character(),
         machine = machine(cache = fact_with("cache", runs = FALSE, instead = NA)),
         id = "cache unusable", says = "this step found none"),
    list(what = "a personal library made since R started, which cannot be written", does = "do_make_library",
         machine = machine(library = list(writable = character(), personal = "/R/library"),
                           made = function(lib) list(lib = lib, made = FALSE, exists = TRUE, writable = FALSE)),
         id = "no library", says = "your personal library \\(R_LIBS_USER\\) at /R/library cannot be written", not = "cannot be made")
  )
  expect_machines(rows)
})

test_that("step 6 names only releases that NVIDIA publishes, by what the driver runs and what each nvcc lists, and where no driver is seen, the driver", {
  t4 <- "Tesla T4"
  v100 <- "Tesla V100-SXM2-16GB"
  b107 <- "NVIDIA B107"
  ubuntu_2404 <- system_of("ubuntu", "24.04", like = "debian")
  no_smi_machine <- function(...) machine(gpus = no_smi, ...)
  elsewhere <- function(...) fact_with("platform", elsewhere = TRUE, ...)
  rows <- list(
    # Each major's lowest capability, and a GPU just below it.
    list(what = "a Tesla T4 (7.5, CUDA 13's lowest) on a 580 driver: 13.0.2", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("580.65.06", t4)),
         id = "download asked", says = "the newest CUDA release that fits is 13[.]0[.]2", commands = asked),
    list(what = "a Tesla V100 (7.0, below CUDA 13's lowest) on a 580 driver: 12.9.1", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", v100)),
         id = "download asked", says = c("release 13[.]0, which builds nothing for the GPU of compute capability below 7[.]5", "the newest CUDA release that fits is 12[.]9[.]1"),
         commands = asked),
    # The driver's CUDA, which no release need match.
    list(what = "a 566 driver, whose CUDA is 12.7, which NVIDIA never released: 12.6.3", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("566.36", rtx_3060)),
         id = "download asked", says = "the driver's CUDA 12[.]7, the newest CUDA release that fits is 12[.]6[.]3", not = "12[.]7[.][0-9]|12-7",
         commands = asked),
    list(what = "quellix built with 12.8 beside a 566 driver: rebuilt, and 12.6.3 named, not 12.7", does = built,
         machine = machine(toolkits = list(toolkit("12.8")), gpus = on_driver("566.36", rtx_3060),
                           staged = fact_with("staged", gpu = NULL, gpu_error = insufficient)),
         id = "gpu call stops", says = c("That comes from the toolkit that it was built with, CUDA 12[.]8: it is newer than the driver's CUDA, 12[.]7[.] A build with CUDA 12[.]6[.]3 fits"),
         not = "12[.]7[.][0-9]|12-7", commands = line),
    list(what = "a Tesla K80 on driver 470 (CUDA 11.4, below quellix's oldest): 11.8.0, by minor-version compatibility", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("470.256.02", "Tesla K80")),
         id = "download asked", says = "the driver's CUDA 11[.]4, the newest CUDA release that fits is 11[.]8[.]0",
         commands = asked),
    list(what = "CUDA 12.8 then 12.4 beside a 550 driver (CUDA 12.4): 12.4, which the driver runs as it is", does = placed, built_with = "12.4",
         machine = machine(toolkits = list(toolkit("12.8"), toolkit("12.4")), gpus = on_driver("550.54.15", rtx_3060)), id = "cuda on"),
    list(what = "quellix built with 12.8 beside a 566 driver, with 12.8 then 12.6 installed: rebuilt with 12.6, not 12.8 again", does = placed,
         built_with = "12.6",
         machine = machine(before = fact_with("before", cuda = TRUE, gpu_error = insufficient), toolkits = list(toolkit("12.8"), toolkit("12.6")),
                           gpus = on_driver("566.36", rtx_3060)),
         id = "cuda on"),
    list(what = "quellix's oldest release, 11.7, fits; 11.5 before it does not", does = placed, built_with = "11.7",
         machine = machine(toolkits = list(toolkit("11.5"), toolkit("11.7")), gpus = on_driver("550.54.15", rtx_3060)), id = "cuda on"),
    # A GPU that an installed nvcc does not list.
    list(what = "a GPU of 10.7 on Ubuntu 24.04, no toolkit: 13.0.2, not Ubuntu's own 12.0", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("580.65.06", b107), system = ubuntu_2404),
         id = "download asked", says = "the newest CUDA release that fits is 13[.]0[.]2", not = "distribution's own",
         commands = asked),
    list(what = "a GPU of 10.7 with CUDA 13.0, whose nvcc does not list it: no build, and 13.5.0, newer, which the 580 driver runs", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", b107), system = ubuntu_2404),
         id = "download asked", says = c("release 13[.]0, whose nvcc builds no code for the GPU \\(NVIDIA B107, 10[.]7\\) \\(it builds for compute capability 7[.]5 to 12[.]1\\)",
                                 "the newest CUDA release that fits is 13[.]5[.]0"),
         commands = asked),
    list(what = "a GPU of 10.7 with CUDA 13.0 and 13.5: 13.5, whose nvcc lists it", does = placed, built_with = "13.5",
         machine = machine(toolkits = list(toolkit("13.0"), toolkit("13.5")), gpus = on_driver("580.65.06", b107), system = ubuntu_2404),
         id = "cuda on"),
    # The listing out of reach, and Ubuntu 20.04, which NVIDIA's 13.x no longer serves.
    list(what = "NVIDIA's listing out of reach: a release that this file knows, said so", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("580.65.06", gtx_1080), releases = no_listing),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]9[.]1, the newest that this quellix knows of; NVIDIA may have newer \\(its list of releases, at https://developer[.]download[.]nvidia[.]com/compute/cuda/redist/, was out of reach; options\\(quellix[.]cuda_redist = \"<address or folder>\"\\) names a mirror of that folder\\)"),
    list(what = "Ubuntu 20.04 on a 580 driver: 12.9.1, the newest that NVIDIA's ubuntu2004 holds", does = character(),
         machine = machine(toolkits = list(), system = system_of("ubuntu", "20.04", like = "debian")),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]9[.]1", not = "13[.][0-9][.]|13-",
         commands = asked),
    # No nvidia-smi: with the driver's library, and without.
    list(what = "no nvidia-smi, but the driver's library loads, no toolkit: the newest release, the GPU call to decide", does = character(),
         machine = no_smi_machine(toolkits = list()),
         id = "download asked", says = c("No nvidia-smi is found here, but the NVIDIA driver's library loads: the GPU's generation and the CUDA that the driver runs are unknown here",
                                  "The newest CUDA release is 13[.]5[.]0; the build's GPU call decides whether it runs"), not = "fits"),
    list(what = "no nvidia-smi, the driver's library loads, a build with 12.4 whose PTX the driver cannot take: kept, and no release named", does = c(built, "do_keep"),
         machine = no_smi_machine(staged = fact_with("staged", gpu = NULL, gpu_error = "CUDA error: the provided PTX was compiled with an unsupported toolchain.")),
         id = "gpu call stops", says = "The build is kept", not = "A build with CUDA|cuda-toolkit-|NA"),
    list(what = "no nvidia-smi, the driver's library loads, a build with 12.4 whose driver is older: kept, and no release named", does = c(built, "do_keep"),
         machine = no_smi_machine(staged = fact_with("staged", gpu = NULL, gpu_error = insufficient)),
         id = "gpu call stops", says = "The build is kept", not = "A build with CUDA|cuda-toolkit-"),
    list(what = "no driver at all, with CUDA 13.0 installed: no build, and the driver, never 13.0 again", does = character(),
         machine = no_smi_machine(toolkits = list(toolkit("13.0")), driver = no_driver),
         id = "no driver", says = c("No NVIDIA driver is seen here: no nvidia-smi is found, and the driver's library, libcuda[.]so[.]1, does not load[.] Nothing was built",
                                    "Install the NVIDIA driver for your GPU \\(step 3\\)"),
         not = "fits|cuda-toolkit-", commands = c(line, "options(quellix.gpu_elsewhere = TRUE)", "options(quellix.cuda_release = \"<release>\")", line)),
    list(what = "no driver, in WSL: Windows' driver", does = character(),
         machine = no_smi_machine(platform = fact_with("platform", wsl = TRUE), driver = no_driver),
         id = "no driver", says = "install or update the NVIDIA driver in Windows \\(step 1\\)"),
    list(what = "no driver, in a container started without the GPU", does = character(),
         machine = no_smi_machine(driver = no_driver, system = system_of("ubuntu", "22.04", like = "debian", container = TRUE)),
         id = "no driver", says = "start it with --gpus all"),
    list(what = "no driver, on a cluster's login node: a GPU job", does = character(),
         machine = no_smi_machine(platform = fact_with("platform", slurm = TRUE), driver = no_driver),
         id = "no driver", says = "Start R in a GPU job", commands = c("srun --gres=gpu:1 --pty R", line, "options(quellix.gpu_elsewhere = TRUE)", "options(quellix.cuda_release = \"<release>\")", line)),
    list(what = "quellix with CUDA, no driver, its GPU call insufficient: the driver's absence, not the toolkit's", does = character(),
         machine = no_smi_machine(before = fact_with("before", cuda = TRUE, gpu_error = insufficient), driver = no_driver),
         id = "gpu call fails", says = c("No NVIDIA driver is seen here", "The build has CUDA, and nothing was built"), not = "builds it again|fits"),
    # A build here for machines with a GPU, where no driver tells the release.
    list(what = "building for machines with a GPU, no driver, no toolkit, options(quellix.cuda_release) naming 12.4: 12.4.1", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = "12.4"), toolkits = list(), driver = no_driver),
         id = "download asked", says = "whose driver runs CUDA 12[.]4 as options\\(quellix[.]cuda_release\\) says, the newest CUDA release that fits is 12[.]4[.]1",
         commands = asked),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming 12.7, as a 566 driver's header does: 12.6.3", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = "12.7"), toolkits = list(), driver = no_driver),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]6[.]3", not = "12[.]7[.][0-9]|12-7",
         commands = asked),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming 11.4, below quellix's oldest: 11.8.0", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = 11.4), toolkits = list(), driver = no_driver),
         id = "download asked", says = "the newest CUDA release that fits is 11[.]8[.]0"),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming 13 as a number: 13.0.2", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = 13), toolkits = list(), driver = no_driver),
         id = "download asked", says = "the newest CUDA release that fits is 13[.]0[.]2"),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming 12.4, with 13.0 and 12.4 installed: 12.4", does = placed,
         built_with = "12.4",
         machine = no_smi_machine(platform = elsewhere(cuda_release = "12.4"), toolkits = list(toolkit("13.0"), toolkit("12.4")), driver = no_driver,
                                  staged = fact_with("staged", gpu = NULL, gpu_error = insufficient), after = fact_with("after", gpu = NULL, gpu_error = insufficient)),
         id = "cuda on elsewhere"),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming 12.4, with only 13.0 installed: no build, 12.4.1", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = "12.4"), toolkits = list(toolkit("13.0")), driver = no_driver),
         id = "download asked", says = c("release 13[.]0, newer than CUDA 12[.]4", "the newest CUDA release that fits is 12[.]4[.]1")),
    list(what = "building for machines with a GPU, no driver, options(quellix.cuda_release) naming no release", does = character(),
         machine = no_smi_machine(platform = elsewhere(cuda_release = "latest"), toolkits = list(), driver = no_driver),
         id = "no nvcc", says = "options\\(quellix[.]cuda_release\\) names latest, which is no CUDA release", not = "cuda-toolkit-",
         commands = c("options(quellix.cuda_release = \"<release>\")", line, "PATH=/opt/cuda/bin:\"$PATH\" R", line)),
    list(what = "building for machines with a GPU, no driver, no toolkit, no release named: asked for", does = character(),
         machine = no_smi_machine(platform = elsewhere(), toolkits = list(), driver = no_driver),
         id = "no nvcc", says = "Name the CUDA that their driver runs", not = "cuda-toolkit-"),
    # Out of reach of NVIDIA's listing, each major's newest that this file knows: the driver's major first.
    list(what = "NVIDIA's listing out of reach, an RTX 5090 on a 570 driver: 12.9.1, not 11.8.0", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("570.124.06", "NVIDIA GeForce RTX 5090"), releases = no_listing),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]9[.]1, the newest that this quellix knows of"),
    # A GPU that two nvccs do not list: no older release named, one a run.
    list(what = "a GPU of 10.7, NVIDIA's listing up to 13.0.2, with 13.0 and 12.9 installed: no release, the GPU named as the bound", does = character(),
         machine = machine(toolkits = list(toolkit("13.0"), toolkit("12.9")), gpus = on_driver("580.65.06", b107),
                           releases = modifyList(listing, list(releases = rev(published_releases[numeric_version(published_releases) <= "13.0.2"])))),
         id = "no fit", says = "No CUDA release that NVIDIA publishes is known here to build for the GPU \\(NVIDIA B107, 10[.]7\\): the nvcc of CUDA 13[.]0 and 12[.]9 lists no code for it",
         not = "cuda-toolkit-", commands = character()),
    list(what = "a GPU of 10.7, NVIDIA's listing up to 13.0.2, with 13.0 installed: 12.9.1, the one before it", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", b107),
                           releases = modifyList(listing, list(releases = rev(published_releases[numeric_version(published_releases) <= "13.0.2"])))),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]9[.]1")
  )
  expect_machines(rows)
})

test_that("step 6 speaks each reader's system: Fedora and the Red Hat family, openSUSE, conda, a container as root", {
  fedora <- system_of("fedora", "41")
  rocky <- system_of("rocky", "9.4", like = c("rhel", "centos", "fedora"))
  leap <- system_of("opensuse-leap", "15.6", like = c("suse", "opensuse"))
  conda_env <- "/home/user/miniforge3/envs/r"
  conda <- system_of("ubuntu", "22.04", like = "debian", conda = conda_env)
  container <- system_of("ubuntu", "24.04", like = "debian", container = TRUE)
  no_cxx <- fact_with("compilers", found = c(CC = "/usr/bin/gcc"))
  as_root <- fact_with("platform", root = TRUE, sudo_found = FALSE)
  site <- "/usr/local/lib/R/site-library"
  rtx_4090 <- "NVIDIA GeForce RTX 4090"
  rejected <- "#error -- unsupported GNU version! gcc versions later than 13 are not supported!"
  rows <- list(
    # R's build tools, in each family's manager.
    list(what = "Fedora 41, no C++ compiler: dnf", machine = machine(system = fedora, compilers = no_cxx), does = character(),
         id = "build tools missing", not = "apt|Debian", commands = c("sudo dnf install -y R-devel gcc-c++ make", line)),
    list(what = "Rocky 9, no C++ compiler: dnf", machine = machine(system = rocky, compilers = no_cxx), does = character(),
         id = "build tools missing", commands = c("sudo dnf install -y R-devel gcc-c++ make", line)),
    list(what = "openSUSE Leap 15.6, no C++ compiler: zypper", machine = machine(system = leap, compilers = no_cxx), does = character(),
         id = "build tools missing", commands = c("sudo zypper install -y R-base-devel gcc-c++ make", line)),
    list(what = "Debian 12, no C++ compiler: apt", machine = machine(system = system_of("debian", "12"), compilers = no_cxx), does = character(),
         id = "build tools missing", commands = c("sudo apt-get install -y r-base-dev build-essential", line)),
    list(what = "a conda environment, no C++ compiler: conda-forge's, into it", machine = machine(system = conda, compilers = no_cxx), does = character(),
         id = "build tools missing", says = sprintf("into the conda environment that R runs in, %s", conda_env), not = "sudo",
         commands = c("conda install -y -c conda-forge compilers make", line)),
    list(what = "a system of no family that this step knows, no C++ compiler: in words", machine = machine(system = system_of("arch", ""), compilers = no_cxx),
         does = character(), id = "build tools missing", says = "as your system packages them: step 4", commands = line),
    # Each family's binary packages, by their names.
    list(what = "Fedora 41 with an RTX 4090 and CUDA 12.4: CUDA on, and Fedora's R-quellix named", does = placed,
         machine = machine(system = fedora, gpus = on_driver("580.65.06", rtx_4090)),
         id = "cuda on", says = "your distribution's R-quellix", not = "r-cran|r2u"),
    list(what = "openSUSE: CUDA on, and openSUSE's R-quellix named", does = placed, machine = machine(system = leap),
         id = "cuda on", says = "your distribution's R-quellix", not = "r-cran"),
    list(what = "Fedora 41 with RPM Fusion's driver and no nvidia-smi, whose package is optional: the package named", does = character(),
         machine = machine(system = fedora, gpus = no_smi, toolkits = list()),
         id = "download asked", says = "with RPM Fusion's driver, xorg-x11-drv-nvidia-cuda holds it"),
    # nvcc rejecting R's compiler: the distribution's own toolkit only where it has one.
    list(what = "Fedora 41, where nvcc rejects R's g++ 14: no distribution's toolkit named", does = built,
         machine = machine(system = fedora, build = list(outcome = "failed", lines = rejected)),
         id = "build failed", says = "does not support the compiler that R builds with", not = "distribution's own toolkit"),
    list(what = "Debian 13, where nvcc rejects R's g++ 14: no toolkit of the distribution's named", does = built,
         machine = debian_13(build = list(outcome = "failed", lines = rejected)),
         id = "build failed", says = "a CUDA toolkit release that supports this compiler", not = "distribution's own toolkit"),
    list(what = "Ubuntu: r2u and r-cran-quellix named", does = placed, machine = machine(), id = "cuda on", says = "r2u, your distribution's r-cran-quellix"),
    # conda: its toolkit, activated before R, never pinned for every R.
    list(what = "a conda environment with conda-forge's CUDA 12.4: CUDA on, the environment to activate, nothing pinned", does = placed,
         machine = machine(system = conda, toolkits = list(toolkit("12.4", file.path(conda_env, "bin", "nvcc")))),
         id = "cuda on", says = c(sprintf("The toolkit came from the conda environment %s: activate it", conda_env), "conda-forge's r-quellix"),
         not = "Renviron, which|local[(][{]file", commands = c(sprintf("conda activate %s", conda_env), line)),
    # A container, as root, where sudo is not: no sudo in a command; the build in the container's own files.
    list(what = "a container as root with no toolkit: NVIDIA's repository, without sudo", does = character(),
         machine = machine(platform = as_root, system = container, toolkits = list()),
         id = "download asked", not = "sudo", commands = asked),
    list(what = "a container as root, no C++ compiler: apt without sudo", does = character(),
         machine = machine(platform = as_root, system = container, compilers = no_cxx),
         id = "build tools missing", commands = c("apt-get install -y r-base-dev build-essential", line)),
    list(what = "a container as root: CUDA on, into the site library, and the build said to go with the container", does = placed, into = site,
         machine = machine(platform = modifyList(as_root, list(libraries = site)), system = container,
                           before = session(site, writable = TRUE, version = "0.1.0", cuda = FALSE), library = list(writable = site, personal = NA),
                           seen = session(site, writable = TRUE, cuda = FALSE), after = session(site, version = "0.1.0", cuda = TRUE, gpu = TRUE)),
         id = "cuda on", says = c(sprintf("CUDA is on: a new R session here loads quellix from %s", site),
                                  "In a container, the build lives in the container's own files and goes with it"),
         not = "personal library|sudo"),
    list(what = "a container as root, no toolkit, an image's build that says yes: NVIDIA's 13.0.2 beside the site library, no sudo",
         does = c(fetches, placed), into = site, fetched = "13.0.2",
         machine = machine(platform = modifyList(as_root, list(libraries = site, download = TRUE)), system = container, toolkits = list(),
                           before = session(site, writable = TRUE, version = "0.1.0", cuda = FALSE), library = list(writable = site, personal = NA),
                           seen = session(site, writable = TRUE, cuda = FALSE), after = session(site, version = "0.1.0", cuda = TRUE, gpu = TRUE)),
         id = "cuda on", says = "fetched from NVIDIA, in /usr/local/lib/R/quellix-cuda/cuda-13[.]0[.]2-linux-x86_64 ", not = "sudo"),
    list(what = "an account with no sudo on the system, no toolkit: nothing to run as root", does = character(),
         machine = machine(platform = fact_with("platform", sudo_found = FALSE), system = container, toolkits = list()),
         id = "download asked", not = "sudo|as root", commands = asked),
    list(what = "an account with no sudo on the system, no C++ compiler: the command to run as root", does = character(),
         machine = machine(platform = fact_with("platform", sudo_found = FALSE), system = container, compilers = no_cxx),
         id = "build tools missing", says = "This system has no sudo: run the commands below as root",
         commands = c("apt-get install -y r-base-dev build-essential", line))
  )
  expect_machines(rows)
})

test_that("step 6 clears what a run that ended left, even where CUDA is on already, and claims only what the facts show", {
  full <- "cannot open file '/home/user/.cache/R/quellix/build-1/kept/record': No space left on device"
  rows <- list(
    list(what = "CUDA on already, beside the lock of a run killed after its swap: cleared", does = "do_clear",
         machine = machine(before = fact_with("before", cuda = TRUE, gpu = TRUE), lock = function(lib) lock_in(lib, exists = TRUE, state = "ended", moved = TRUE)),
         id = "cuda on already", notes = sprintf("Cleared %s, which a run of this step left when its R session ended", literal(lock))),
    list(what = "CUDA on already, beside another run's lock: left be", does = character(),
         machine = machine(before = fact_with("before", cuda = TRUE, gpu = TRUE), lock = function(lib) lock_in(lib, exists = TRUE, state = "running", record = held)),
         id = "cuda on already"),
    list(what = "a run that ended as R installed a dependency: its lock cleared with the rest", does = c("do_clear", placed),
         machine = machine(runs = fact_with("runs", builds = dirname(work), marked = dirname(work), marked_state = "ended",
                                            leftovers = file.path(lib, "00LOCK-quellixdep"))),
         id = "cuda on", notes = sprintf("Cleared %s/00LOCK-quellixdep, which a run of this step left", literal(lib))),
    list(what = "a dependency that R could not install for the lock that another install left", does = c("do_lock", "do_prepare", "do_dependencies"),
         machine = machine(cran = fact_with("cran", needs = "quellixdep"),
                           dependencies = list(installed = character(), missing = "quellixdep",
                                               reason = c("ERROR: failed to lock directory '/lib/R' for modifying", "Try removing '/lib/R/00LOCK-quellixdep'"))),
         id = "dependencies failed", says = "Try removing '/lib/R/00LOCK-quellixdep'"),
    list(what = "a lock whose record could not be written", does = "do_lock",
         machine = machine(locked = list(locked = FALSE, unwritten = TRUE, reason = "No space left on device")),
         id = "lock unwritten", says = c(sprintf("This run could not write its record into R's lock on quellix in %s", literal(lib)),
                                        "\"No space left\": the disk, or your quota on it, is full")),
    list(what = "a build whose GPU call stops, which could not be kept", does = c(built, "do_keep"),
         machine = machine(gpus = no_smi, staged = fact_with("staged", gpu = NULL, gpu_error = no_device), kept = list(kept = FALSE, reason = full)),
         id = "gpu call stops", says = c("The build could not be kept, and the next run builds again", "\"No space left\""),
         not = "The build is kept"),
    list(what = "R's installer killed: a half-written quellix in the library, the whole one in the lock", does = character(),
         machine = machine(lock = function(lib) lock_in(lib, exists = TRUE, moved = TRUE, installed = FALSE, folder = TRUE)),
         id = "locked", says = "those before the last put back the quellix that it holds",
         commands = c(sprintf('unlink("%s/quellix", recursive = TRUE)', lib), sprintf('file.rename("%s/quellix", "%s/quellix")', lock, lib),
                      sprintf('unlink("%s", recursive = TRUE)', lock), line))
  )
  expect_machines(rows)

  # An interrupt: the build took the place only where it came during the swap and the library holds it.
  facts <- list(platform = good_machine()$platform, library = good_machine()$library, locked = taken_in(lib),
                build = good_machine()$build, staged = good_machine()$staged)
  for (case in list(list(during = "do_place", staging = list(holds = FALSE, placed = TRUE), says = "the new build took the place of the quellix"),
                    list(during = "do_keep", staging = list(holds = FALSE, placed = TRUE),
                         says = sprintf("the new build did not take the place of the quellix in %s", literal(lib))),
                    list(during = "do_place", staging = list(holds = TRUE, placed = TRUE), says = "did not take the place"),
                    list(during = "do_build", staging = list(holds = FALSE, placed = TRUE), says = "did not take the place"),
                    # Ctrl-C cuts short the wait for a swap that hangs, which goes on by itself.
                    list(during = "do_place", staging = list(holds = TRUE, placed = FALSE, swap = list(
                      lock = lock, target = file.path(lib, "quellix"), in_place = FALSE, aside = TRUE, staged = TRUE, pid = "4242", state = "running")),
                      says = c(sprintf("Stopped: the swap that puts the new build in place goes on by itself[.] As the files are now, the quellix that was installed is aside in %1$s, and the new build still in %1$s/00new: until the swap moves it, %2$s holds no quellix[.]", literal(lock), literal(lib)),
                               "Once it has ended \\(ps -p 4242 shows it\\), run this line again", "That run clears what is left of it"),
                      not = "took the place"))) {
    stopped <- step_6$stopped(c(facts, list(interrupted = case$during, staging = case$staging)))
    expect_says(said(stopped), case$says, sprintf("stopped during %s: step 6 says", case$during))
    if (!is.null(case$not)) expect_false(grepl(case$not, said(stopped)), label = sprintf("stopped during %s: %s", case$during, said(stopped)))
  }
  expect_says(said(step_6$stopped(list(platform = good_machine()$platform))), "Stopped: nothing was built", "stopped before a build")
})

test_that("step 6 decides at each boundary: a major's lowest GPU and the one below it, the oldest release, the driver's CUDA, each toolkit failure, each system by its likeness", {
  t4 <- "Tesla T4"
  v100 <- "Tesla V100-SXM2-16GB"
  gtx_750 <- "NVIDIA GeForce GTX 750 Ti"
  no_toolchain <- "CUDA error: the provided PTX was compiled with an unsupported toolchain."
  no_image <- "CUDA error: no kernel image is available for execution on the device"
  no_cxx <- fact_with("compilers", found = c(CC = "/usr/bin/gcc"))
  rows <- list(
    # CUDA 13's lowest, 7.5, and the generation below it; CUDA 12's lowest, 5.0, and Kepler below it.
    list(what = "a Tesla T4 (7.5) and CUDA 13.0 alone: 13.0 builds for it", does = placed, built_with = "13.0",
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", t4)), id = "cuda on"),
    list(what = "a Tesla T4 (7.5) and no toolkit: a CUDA 13 to fetch", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("580.65.06", t4)),
         id = "download asked", says = "the newest CUDA release that fits is 13[.]0[.]2", commands = asked),
    list(what = "a Tesla V100 (7.0) and no toolkit: not CUDA 13, but 12.9", does = character(),
         machine = machine(toolkits = list(), gpus = on_driver("580.65.06", v100)),
         id = "download asked", says = "the newest CUDA release that fits is 12[.]9[.]1", commands = asked),
    list(what = "a Tesla V100 (7.0) and CUDA 13.0 alone: not 13.0, but 12.9", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("580.65.06", v100)),
         id = "download asked", says = c("below 7\\.5 that nvidia-smi reports \\(Tesla V100-SXM2-16GB, 7\\.0\\)", "the newest CUDA release that fits is 12[.]9"),
         commands = asked),
    list(what = "a GTX 750 Ti (5.0) and CUDA 12.4 alone: 12.4 builds for it", does = placed, built_with = "12.4",
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("550.54.15", gtx_750)), id = "cuda on"),
    # Below 5.0, a Kepler, whose last driver's nvidia-smi tells no generation: CUDA 11, by that driver.
    list(what = "a Tesla K80 (3.7) and CUDA 12.4 alone: not 12.4, but 11.8", does = character(),
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("470.256.02", "Tesla K80")),
         id = "download asked", says = c("release 12[.]4, newer than CUDA 11[.]4", "the newest CUDA release that fits is 11[.]8[.]0"),
         commands = asked),
    # The oldest release that quellix builds with, and the one before it.
    list(what = "CUDA 11.7, the oldest that quellix builds with", does = placed, built_with = "11.7",
         machine = machine(toolkits = list(toolkit("11.7")), gpus = on_driver("535.104.05", rtx_3060)), id = "cuda on"),
    list(what = "CUDA 11.6 alone, older than that", does = character(),
         machine = machine(toolkits = list(toolkit("11.6")), gpus = on_driver("535.104.05", rtx_3060)),
         id = "download asked", says = "release 11[.]6, older than the 11[.]7 that quellix needs", commands = asked),
    # The driver's CUDA equal to the toolkit's major release, and a major below it.
    list(what = "a driver that runs CUDA 12.4, and CUDA 12.4", does = placed, built_with = "12.4",
         machine = machine(toolkits = list(toolkit("12.4")), gpus = on_driver("550.54.15", rtx_3060)), id = "cuda on"),
    list(what = "a driver that runs CUDA 12.8, and CUDA 13.0 alone: a major newer than the driver's", does = character(),
         machine = machine(toolkits = list(toolkit("13.0")), gpus = on_driver("570.124.06", rtx_3060)),
         id = "download asked", says = c("release 13[.]0, newer than CUDA 12[.]8, the newest that the NVIDIA driver \\(570[.]124[.]06\\) runs",
                                         "the newest CUDA release that fits is 12[.]8[.]1"), commands = asked),
    # Each GPU call's failure that counts as the toolkit's: the build is kept back, and the release that fits named.
    list(what = "a build whose GPU call says no kernel image: the toolkit's", does = built,
         machine = machine(staged = fact_with("staged", gpu = NULL, gpu_error = no_image)), id = "gpu call stops",
         says = "That comes from the toolkit that it was built with, CUDA 12[.]4", not = "The build is kept"),
    list(what = "a build whose GPU call says its PTX's toolchain is unsupported, the driver's CUDA known", does = built,
         machine = machine(staged = fact_with("staged", gpu = NULL, gpu_error = no_toolchain)), id = "gpu call stops",
         says = "That comes from the toolkit that it was built with, CUDA 12[.]4", not = "The build is kept"),
    # Systems known only by their likeness (ID_LIKE), each in its family's manager.
    list(what = "Linux Mint, like Ubuntu: apt", machine = machine(system = system_of("linuxmint", "22", like = c("ubuntu", "debian")), compilers = no_cxx),
         does = character(), id = "build tools missing", commands = c("sudo apt-get install -y r-base-dev build-essential", line)),
    list(what = "Oracle Linux, like Fedora: dnf", machine = machine(system = system_of("ol", "9.4", like = "fedora"), compilers = no_cxx),
         does = character(), id = "build tools missing", commands = c("sudo dnf install -y R-devel gcc-c++ make", line)),
    list(what = "openSUSE Tumbleweed, like openSUSE: zypper", machine = machine(system = system_of("opensuse-tumbleweed", "20261201", like = c("opensuse", "suse")), compilers = no_cxx),
         does = character(), id = "build tools missing", commands = c("sudo zypper install -y R-base-devel gcc-c++ make", line))
  )
  expect_machines(rows)
})

test_that("step 6 builds with the first toolkit that builds for the GPU and that the driver runs, whatever the order", {
  rows <- list(
    list(what = "13.0 then 12.4, a driver that runs 12.2", toolkits = c("13.0", "12.4"), gpus = on_driver("535.104.05", rtx_3060), chosen = "12.4"),
    list(what = "12.4 then 13.0, a driver that runs 12.2", toolkits = c("12.4", "13.0"), gpus = on_driver("535.104.05", rtx_3060), chosen = "12.4"),
    list(what = "12.8 on a driver that runs 12.2 (minor-version compatibility)", toolkits = "12.8", gpus = on_driver("535.104.05", rtx_3060), chosen = "12.8"),
    list(what = "13.0 beside a GPU of 8.6 whose driver runs 13.0", toolkits = "13.0", gpus = on_driver("580.65.06", rtx_3060), chosen = "13.0"),
    list(what = "13.0 where no nvidia-smi tells", toolkits = "13.0", gpus = no_smi, chosen = "13.0"),
    list(what = "12.4 then 11.8, a Tesla K80 on its last driver", toolkits = c("12.4", "11.8"), gpus = on_driver("470.256.02", "Tesla K80"), chosen = "11.8"),
    list(what = "11.8 then 12.4, a Tesla K80 on its last driver", toolkits = c("11.8", "12.4"), gpus = on_driver("470.256.02", "Tesla K80"), chosen = "11.8"),
    list(what = "13.0 then 12.9, a GPU of 6.1", toolkits = c("13.0", "12.9"), gpus = on_driver("580.65.06", gtx_1080), chosen = "12.9")
  )
  expect_machines(lapply(rows, function(row) {
    list(what = row$what, machine = machine(toolkits = lapply(row$toolkits, toolkit), gpus = row$gpus),
         id = "cuda on", does = placed, built_with = row$chosen)
  }))
})

test_that("step 6 clears what runs that ended here left, before it takes the lock, and keeps what it cannot see", {
  cache <- dirname(work)
  folders <- file.path(cache, c("build-1", "build-2"))
  walked <- walk(machine(lock = function(lib) lock_in(lib, exists = TRUE, state = "ended"),
                         runs = fact_with("runs", builds = folders, marked = folders, marked_state = c("ended", "elsewhere")),
                         cleared = function(folders, lib) list(folders = folders, restored = TRUE, lib = lib)))
  expect_null(walked$error)
  expect_identical(did(walked), c("do_clear", placed))
  expect_identical(args_of(walked, "do_clear"), list(c(lock, folders[1]), lib))
  expect_identical(args_of(walked, "do_prepare"), list(cache, folders[1]),
                   label = "the build folders that may be pruned: not a run's that this R cannot see")
  expect_says(paste(unlist(lapply(walked$notes, said)), collapse = " "),
              c(sprintf("Cleared %s, which a run of this step left", literal(lock)),
                sprintf("Put back the quellix in %s that such a run had moved aside", literal(lib))), "the notes")
})

test_that("step 6 reuses a build that it kept back for the same quellix, library, toolkit and R, and keeps one back again", {
  record <- c(version = "0.1.0", lib = lib, nvcc = "/usr/local/cuda-12.4/bin/nvcc", release = "12.4", r = "4.5.2")
  kept <- file.path(dirname(work), "build-1", "kept")
  with_kept <- function(record, ...) {
    machine(runs = fact_with("runs", builds = dirname(kept), kept = list(folder = kept, record = record)), ...)
  }
  rows <- list(
    list(what = "the same", machine = with_kept(record), id = "cuda on", does = c("do_lock", "do_prepare", "do_reuse", "do_place"),
         notes = "Reusing the build that an earlier run kept back"),
    list(what = "another toolkit", machine = with_kept(replace(record, "release", "12.2")), id = "cuda on", does = placed),
    list(what = "another R", machine = with_kept(replace(record, "r", "4.4.1")), id = "cuda on", does = placed),
    list(what = "the same, whose GPU call still stops", id = "gpu call stops", does = c("do_lock", "do_prepare", "do_reuse", "do_keep"),
         machine = with_kept(record, gpus = no_smi, staged = fact_with("staged", gpu = NULL, gpu_error = no_device)))
  )
  expect_machines(rows)
  walked <- walk(rows[[4]]$machine)
  expect_identical(args_of(walked, "do_keep"), list(staging, work, record), label = "the build kept, with its record")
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
    run$look_platform <- function() good_machine()$platform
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
  # The user's choice first: the nvcc that the option names, then CUDA_HOME's toolkit, then the PATH's.
  toolkits <- step_6$look_toolkits(home_bin, local, homes = c(CUDA_HOME = file.path(local, "cuda-12.9"), CUDA_PATH = ""),
                                   named = file.path(local, "cuda-13.0", "bin", "nvcc"))
  expect_identical(vapply(toolkits, `[[`, "", "release"), c("13.0", "12.9"))
  expect_identical(vapply(toolkits, `[[`, NA, "named"), c(TRUE, FALSE), label = "the toolkit that the option names")
  toolkits <- step_6$look_toolkits(home_bin, local, homes = c(CUDA_HOME = file.path(local, "cuda-12.9")))
  expect_identical(vapply(toolkits, `[[`, "", "release"), c("12.9", "13.0"), label = "CUDA_HOME's toolkit before the PATH's")
  # Without the link cuda: each release's folder, newest first by number, whatever order the folder lists them in.
  bare <- file.path(folder, "bare")
  for (release in c("11.8", "12.4", "12.10")) {
    bin <- file.path(bare, paste0("cuda-", release), "bin")
    dir.create(bin, recursive = TRUE)
    writeLines(nvcc_of_release(release), file.path(bin, "nvcc"))
    Sys.chmod(file.path(bin, "nvcc"), "0755", use_umask = FALSE)
  }
  toolkits <- step_6$look_toolkits("", bare)
  expect_identical(vapply(toolkits, `[[`, "", "home"), normalizePath(file.path(bare, c("cuda-12.10", "cuda-12.4", "cuda-11.8"))),
                   label = "the toolkits of /usr/local without its link cuda, in the order looked at")
})

test_that("step 6 asks each nvcc what it builds for, NVIDIA's folder which releases exist, and the loader whether the driver's library loads", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # Stand-ins for nvcc: each answers the options that its release knows, as
  # that release does, and fails on the others.
  stand_in <- function(name, answers) {
    nvcc <- file.path(folder, name, "bin", "nvcc")
    dir.create(dirname(nvcc), recursive = TRUE)
    cases <- vapply(names(answers), function(option) {
      sprintf("  %s) cat <<'EOF'\n%s\nEOF\n  ;;", option, paste(answers[[option]], collapse = "\n"))
    }, "")
    writeLines(c("#!/bin/sh", "case \"$1\" in", cases,
                 "  *) echo \"nvcc fatal   : Unknown option '$1'\"; exit 1 ;;", "esac"), nvcc)
    Sys.chmod(nvcc, "0755", use_umask = FALSE)
    nvcc
  }
  version <- function(release) sprintf("Cuda compilation tools, release %s, V%s.0", release, release)
  lists <- stand_in("cuda-13.5", list(
    "--version" = version("13.5"),
    "--list-gpu-code" = c("sm_75", "sm_80", "sm_86", "sm_90", "sm_90a", "sm_100", "sm_100f", "sm_107", "sm_120"),
    "--list-gpu-arch" = c("compute_75", "compute_80", "compute_90", "compute_100", "compute_107", "compute_120")))
  # An nvcc that cannot list them names them in its --help, as the values of
  # --gpu-code; those of --gpu-architecture, the option before, are others.
  help_only <- stand_in("cuda-10.2", list(
    "--version" = version("10.2"),
    "--help" = c("--gpu-architecture <arch>                  (-arch)",
                 "        Allowed values for this option:  'compute_30','compute_35','sm_30','sm_35'.",
                 "",
                 "--gpu-code <code>,...                      (-code)",
                 "        Allowed values for this option:  'compute_50','compute_52',",
                 "        'compute_60','sm_50','sm_52','sm_60','sm_60a'.",
                 "",
                 "--generate-code arch=<arch>,code=<code>    (-gencode)",
                 "        Allowed keywords for this option:  'arch','code'.")))
  silent <- stand_in("cuda-9.0", list("--version" = version("9.0")))
  # Each release's nvcc, found where NVIDIA's packages put it, as it lists its targets.
  releases <- c("11.8", "12.4", "12.9", "13.0")
  for (release in releases) {
    nvcc <- stand_in(file.path("local", paste0("cuda-", release)), list(
      "--version" = version(release), "--list-gpu-code" = sprintf("sm_%d", nvcc_targets(release)),
      "--list-gpu-arch" = sprintf("compute_%d", nvcc_targets(release))))
  }
  found <- step_6$look_toolkits(path = "", local = file.path(folder, "local"))
  expect_identical(vapply(found, `[[`, "", "release"), rev(releases))
  for (toolkit in found) {
    expect_identical(toolkit$codes, nvcc_targets(toolkit$release), label = sprintf("what %s's nvcc builds machine code for", toolkit$release))
    expect_identical(toolkit$archs, nvcc_targets(toolkit$release), label = sprintf("what %s's nvcc builds portable code for", toolkit$release))
  }
  got <- lapply(c(lists = lists, help = help_only, silent = silent), step_6$look_toolkit)
  expect_identical(got$lists$codes, c(75L, 80L, 86L, 90L, 100L, 107L, 120L))
  expect_identical(got$lists$archs, c(75L, 80L, 90L, 100L, 107L, 120L))
  expect_identical(got$help$codes, c(50L, 52L, 60L))
  expect_identical(got$help$archs, c(50L, 52L, 60L))
  expect_identical(got$silent[c("codes", "archs")], list(codes = integer(), archs = integer()))
  # What the lists say of a GPU: known where its capability is listed, in
  # either list; unknown where the nvcc lists nothing.
  gpus <- function(capability) list(gpus = data.frame(name = "GPU", capability = capability))
  expect_identical(vapply(c(8.6, 10.7, 8.9, 10.3), function(cap) step_6$knows(got$lists, gpus(cap)), NA), c(TRUE, TRUE, FALSE, FALSE))
  expect_identical(step_6$knows(got$silent, gpus(8.6)), NA)

  # NVIDIA's folder, as a web server lists it: manifests and component
  # folders, and an early-access manifest that names no release.
  redist <- file.path(folder, "redist")
  dir.create(file.path(redist, "cuda_nvcc"), recursive = TRUE)
  manifests <- c("redistrib_11.8.0.json", "redistrib_12.9.1.json", "redistrib_12.10.0.json", "redistrib_13.5.0.json",
                 "redistrib_13.0.0_ea.json")
  file.create(file.path(redist, manifests))
  server <- serve_folder(redist)
  on.exit(server$stop(), add = TRUE, after = FALSE)
  served <- step_6$look_releases(server$url)
  expect_identical(served, list(from = server$url, reached = TRUE, releases = c("13.5.0", "12.10.0", "12.9.1", "11.8.0")))
  expect_identical(step_6$look_releases(redist)$releases, served$releases, label = "the same folder, here")
  server$stop()
  expect_identical(step_6$look_releases(server$url)[c("reached", "releases")], list(reached = FALSE, releases = character()),
                   label = "the listing once its server has stopped")
  expect_false(step_6$look_releases(file.path(folder, "none"))$reached)

  # The driver's library: where the loader finds it, and where it does not.
  restore <- set_env(c(LD_LIBRARY_PATH = driver_stand_in()))
  on.exit(restore(), add = TRUE, after = FALSE)
  expect_identical(step_6$look_driver(), list(loads = TRUE, library = "libcuda.so.1",
                                              path = file.path(driver_stand_in(), "libcuda.so.1")))
  expect_identical(step_6$look_driver("libquellix-no-such-driver.so.1")[c("loads", "path")], list(loads = FALSE, path = NA_character_))
  # A file of that name that is no library does not load.
  broken <- file.path(folder, "broken")
  dir.create(broken)
  writeLines("not a library", file.path(broken, "libcuda.so.1"))
  restore_broken <- set_env(c(LD_LIBRARY_PATH = broken))
  expect_false(step_6$look_driver()$loads)
  restore_broken()
})

test_that("step 6 reads the system from its root", {
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  root <- function(name, files) {
    for (file in names(files)) {
      path <- file.path(folder, name, file)
      dir.create(dirname(path), recursive = TRUE, showWarnings = FALSE)
      writeLines(files[[file]], path)
    }
    step_6$look_system(file.path(folder, name))
  }
  rocky <- root("rocky", list("etc/os-release" = c('NAME="Rocky Linux"', 'ID="rocky"', 'ID_LIKE="rhel centos fedora"', 'VERSION_ID="9.4"')))
  expect_identical(rocky[c("id", "like", "version")], list(id = "rocky", like = c("rhel", "centos", "fedora"), version = "9.4"))
  debian <- root("debian", list("etc/os-release" = c("ID=debian", 'VERSION_ID="12"')))
  expect_identical(debian[c("id", "like", "version")], list(id = "debian", like = character(), version = "12"))
  expect_identical(step_6$look_system(file.path(folder, "none"))[c("id", "version", "container")], list(id = "", version = "", container = FALSE))
  # Fedora and openSUSE as their os-release gives them, each to its family; a container by its runtime's mark.
  fedora <- root("fedora", list("etc/os-release" = c("NAME=\"Fedora Linux\"", "VERSION_ID=41", "ID=fedora")))
  expect_identical(fedora[c("id", "like", "version")], list(id = "fedora", like = character(), version = "41"))
  leap <- root("leap", list("etc/os-release" = c('NAME="openSUSE Leap"', 'VERSION_ID="15.6"', 'ID="opensuse-leap"', 'ID_LIKE="suse opensuse"')))
  expect_identical(leap[c("id", "like", "version")], list(id = "opensuse-leap", like = c("suse", "opensuse"), version = "15.6"))
  expect_identical(vapply(list(fedora, rocky, leap, debian), step_6$system_family, ""), c("rhel", "rhel", "suse", "debian"))
  docker <- root("docker", list("etc/os-release" = "ID=ubuntu", ".dockerenv" = character()))
  podman <- root("podman", list("etc/os-release" = "ID=ubuntu", "run/.containerenv" = character()))
  expect_identical(c(docker$container, podman$container, fedora$container), c(TRUE, TRUE, FALSE))
  # A Jetson by the mark of NVIDIA's Linux for Tegra, whose archives are linux-aarch64's, not a server's linux-sbsa.
  jetson <- root("jetson", list("etc/os-release" = "ID=ubuntu", "etc/nv_tegra_release" = "# R36 (release), REVISION: 4.0"))
  expect_identical(c(jetson$jetson, fedora$jetson), c(TRUE, FALSE))
  arm <- function(system) step_6$redist_platform(modifyList(system, list(arch = "aarch64")))
  expect_identical(c(arm(jetson), arm(fedora), step_6$redist_platform(fedora)), c("linux-aarch64", "linux-sbsa", paste0("linux-", fedora$arch)))
})

test_that("the line's value is the verdict: its identifier, and whether CUDA is on", {
  # Step 6's entry point on a machine: each looking and doing function answers in turn as the walk took it.
  run_on <- function(machine) {
    steps <- walk(machine)$steps
    run <- step_6_functions()
    taken <- 0
    for (call in unique(vapply(steps, `[[`, "", "call"))) {
      run[[call]] <- function(...) {
        taken <<- taken + 1
        answer_of(machine, steps[[taken]])
      }
    }
    value <- NULL
    output <- utils::capture.output(value <- run$build_with_cuda())
    list(value = value, output = output)
  }
  value <- function(id, cuda = FALSE, elsewhere = FALSE) list(id = id, cuda = cuda, elsewhere = elsewhere, done = cuda || elsewhere)
  for (row in list(list(what = "CUDA on", machine = machine(), value = value("cuda on", cuda = TRUE)),
                   list(what = "CUDA on already", machine = machine(before = fact_with("before", cuda = TRUE, gpu = TRUE)),
                        value = value("cuda on already", cuda = TRUE)),
                   list(what = "no nvcc", machine = machine(toolkits = list()), value = value("download asked")),
                   list(what = "a GPU call that stops", machine = machine(gpus = no_smi, staged = fact_with("staged", gpu = NULL, gpu_error = no_device)),
                        value = value("gpu call stops")),
                   list(what = "an image's build with no GPU, for machines with one: put in place", value = value("cuda on elsewhere", elsewhere = TRUE),
                        machine = machine(platform = fact_with("platform", elsewhere = TRUE, root = TRUE), gpus = no_smi, driver = no_driver,
                                          system = system_of("ubuntu", "24.04", like = "debian", container = TRUE),
                                          staged = fact_with("staged", gpu = NULL, gpu_error = insufficient),
                                          after = fact_with("after", gpu = NULL, gpu_error = insufficient)),
                        says = "Where this image or container runs with a GPU \\(docker run --gpus all\\), run this line there"))) {
    ran <- run_on(row$machine)
    expect_identical(ran$value, row$value, label = sprintf("%s: the line's value", row$what))
    expect_says(paste(ran$output, collapse = " "), c(row$says, "run this line again")[1], sprintf("%s: step 6 says", row$what))
  }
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
  smi <- on_driver("580.65.06", c(rtx_3060, gtx_1080))
  expect_identical(smi$gpus, data.frame(name = c(rtx_3060, gtx_1080), capability = c(8.6, 6.1)))
  expect_identical(smi[c("driver", "cuda", "failed")], list(driver = "580.65.06", cuda = "13.0", failed = FALSE))
  # The 470 branch knows no compute_cap: the GPU's generation unknown, the driver's CUDA from the header.
  kepler <- on_driver("470.256.02", "Tesla K80")
  expect_identical(list(nrow(kepler$gpus), kepler$cuda, kepler$failed), list(0L, "11.4", TRUE))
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
  # A run that ended here (its process gone), one in another PID namespace, one on another host, one that runs
  # (as process 1 does), and one of this very R, which is over.
  records <- list(replace(here, c("pid", "start"), c("999999999", "1")), replace(here, "pidns", "pid:[1]"),
                  replace(here, "host", "node7"), replace(here, c("pid", "start"), c("1", step_6$process_start(1))), here)
  for (i in seq_along(records)) step_6$write_record(records[[i]], file.path(builds[i], "session"))
  dir.create(file.path(builds[3], "kept", "quellix"), recursive = TRUE)
  runs <- step_6$look_runs(cache)
  expect_identical(runs$builds, builds)
  expect_identical(runs$marked, builds[1:5])
  expect_identical(runs$marked_state, c("ended", "elsewhere", "elsewhere", "running", "ended"))
  expect_identical(runs$kept$folder, file.path(builds[3], "kept"))
  work <- step_6$do_prepare(cache, builds[-(2:4)])
  expect_identical(sort(list.files(cache)), sort(c(basename(builds[2:13]), basename(work$folder))),
                   label = "the build folders kept: the nine newest, the runs' that go on or that this R cannot see, and the new one")
  expect_identical(step_6$read_record(file.path(work$folder, "session"))[c("host", "pid", "start")],
                   here[c("host", "pid", "start")], label = "the new build folder's record: this run's")

  # R's lock: taken once, with its record read back; in this same R, it is a leftover of an earlier run. Then a
  # run that ended here left it, with the quellix that it moved aside.
  taken <- step_6$do_lock(lib)
  expect_true(taken$locked)
  expect_identical(step_6$read_record(file.path(taken$path, "holder"))[c("pid", "start")], here[c("pid", "start")])
  again <- step_6$do_lock(lib)
  expect_identical(c(again$locked, again$lock$state), c("FALSE", "ended"))
  step_6$write_record(records[[1]], file.path(taken$path, "holder"))
  dir.create(file.path(taken$path, "quellix"))
  writeLines("the old build", file.path(taken$path, "quellix", "DESCRIPTION"))
  lock <- step_6$look_lock(lib)
  expect_identical(lock[c("exists", "state", "moved", "installed")], list(exists = TRUE, state = "ended", moved = TRUE, installed = FALSE))
  # What a run saw as it stopped (Ctrl-Z), as it is once it resumes: a run that goes on, or that is stopped, has
  # taken the lock and a build folder since, which are not cleared.
  dir.create(builds[1])
  sleeping <- system2("sh", c("-c", shQuote("sleep 120 > /dev/null 2>&1 & echo $!")), stdout = TRUE)
  on.exit(tools::pskill(as.integer(sleeping), tools::SIGKILL), add = TRUE)
  tools::pskill(as.integer(sleeping), tools::SIGSTOP)
  stopped <- replace(here, c("pid", "start"), c(sleeping, step_6$process_start(sleeping)))
  expect_true(holds_within(function() identical(step_6$run_state(stopped), "stopped"), 10), label = "a stopped process, as a run")
  for (live in list(records[[4]], stopped)) {
    step_6$write_record(live, file.path(builds[1], "session"))
    step_6$write_record(live, file.path(lock$path, "holder"))
    expect_identical(step_6$do_clear(c(lock$path, builds[1]), lib)$folders, character())
    expect_true(all(dir.exists(c(lock$path, builds[1]))), label = "the lock and the build folder that a live run took")
  }
  step_6$write_record(records[[1]], file.path(builds[1], "session"))
  step_6$write_record(records[[1]], file.path(lock$path, "holder"))
  cleared <- step_6$do_clear(c(lock$path, builds[1]), lib)
  expect_identical(cleared, list(folders = c(lock$path, builds[1]), restored = TRUE, lib = lib))
  expect_identical(readLines(file.path(lib, "quellix", "DESCRIPTION")), "the old build", label = "the quellix put back")
  expect_identical(list.files(lib, all.files = TRUE, no.. = TRUE), "quellix")

  # A run that ended as R installed a dependency: its lock, the copy it holds, and the empty folder R left.
  dir.create(builds[1])
  writeLines(c(lib, "quellixdep"), file.path(builds[1], "installing"))
  step_6$write_record(records[[1]], file.path(builds[1], "session"))
  dir.create(file.path(lib, "00LOCK-quellixdep", "quellixdep"), recursive = TRUE)
  writeLines("the dependency as it was", file.path(lib, "00LOCK-quellixdep", "quellixdep", "DESCRIPTION"))
  dir.create(file.path(lib, "quellixdep"))
  runs <- step_6$look_runs(cache)
  expect_identical(runs$leftovers, file.path(lib, "00LOCK-quellixdep"))
  cleared <- step_6$do_clear(c(runs$leftovers, builds[1]), lib)
  expect_identical(cleared$restored, FALSE, label = "no quellix put back")
  expect_identical(readLines(file.path(lib, "quellixdep", "DESCRIPTION")), "the dependency as it was", label = "the dependency put back")
  expect_identical(sort(list.files(lib, all.files = TRUE, no.. = TRUE)), c("quellix", "quellixdep"))

  file <- file.path(folder, "a file")
  writeLines("", file)
  found <- step_6$look_cache(file.path(file, "R", "quellix"))
  expect_identical(found[c("exists", "blocking")], list(exists = FALSE, blocking = file))
  expect_identical(walk(machine(cache = found))$verdict$id, "cache unusable")
  expect_true(step_6$look_cache(cache)$runs, label = "programs run in a cache where they may")
})

test_that("a run's record holds its process's start time, which neither moves as the process runs nor matches a later process's", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  # A process that allocates memory and uses the processor as it runs, and one started a second after it.
  started <- function(code) system2("sh", c("-c", shQuote(sprintf("python3 -c %s > /dev/null 2>&1 & echo $!", shQuote(code)))), stdout = TRUE)
  growing <- started("import time\na = []\nfor i in range(300):\n    a.append(bytearray(4 * 10**6)); sum(range(10**5)); time.sleep(0.02)")
  on.exit(tools::pskill(as.integer(growing), tools::SIGKILL), add = TRUE)
  Sys.sleep(1.2)
  later <- started("import time; time.sleep(30)")
  on.exit(tools::pskill(as.integer(later), tools::SIGKILL), add = TRUE)
  record <- replace(step_6$run_record(), c("pid", "start"), c(growing, step_6$process_start(growing)))
  expect_match(record[["start"]], "^[0-9]+$")
  readings <- character()
  for (i in 1:5) {
    Sys.sleep(0.4)
    readings <- c(readings, step_6$process_start(growing))
    expect_identical(step_6$run_state(record), "running", label = sprintf("the growing process's run, read %d", i))
  }
  expect_identical(unique(readings), record[["start"]], label = "its start time, read as it allocates memory")
  expect_true(as.numeric(step_6$process_start(later)) > as.numeric(record[["start"]]),
              label = "the start time of a process started a second later, beside it")
})

test_that("step 6's guard is one for a library reached by two paths, and the environment file is named by the path it is", {
  skip_on_os(c("windows", "mac"))
  require_tool("flock")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  lib <- file.path(folder, "library")
  dir.create(lib)
  link <- file.path(folder, "another way")
  file.symlink(lib, link)
  guard <- step_6$do_guard(lib)
  expect_true(guard$held)
  step_6$do_release(guard)
  expect_true(holds_within(function() !file.exists(guard$file), 10), label = "the guard's file, once let go")
  other <- step_6$do_guard(link)
  on.exit(step_6$do_release(other), add = TRUE, after = FALSE)
  expect_identical(other$file, guard$file, label = "the guard's file through a link to the library")
  # R started in the home folder reads ~/.Renviron, which hides nothing; in a project, the project's own.
  home <- file.path(folder, "home")
  project <- file.path(home, "project")
  dir.create(project, recursive = TRUE)
  for (file in file.path(c(home, project), ".Renviron")) writeLines("A=1", file)
  restore <- set_env(c(HOME = home, R_ENVIRON_USER = NA))
  on.exit(restore(), add = TRUE, after = FALSE)
  wd <- setwd(home)
  on.exit(setwd(wd), add = TRUE, after = FALSE)
  expect_identical(step_6$renviron_file(), "~/.Renviron")
  setwd(project)
  expect_identical(step_6$renviron_file(), normalizePath(file.path(project, ".Renviron")))
})

test_that("step 6's guard over R's lock is this host's, held until let go or until its R ends, and leaves no file", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  require_tool("flock")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  lib <- file.path(folder, "a library")
  dir.create(lib)
  waited <- function(condition) {
    for (i in seq_len(50)) if (condition()) return(TRUE) else Sys.sleep(0.2)
    FALSE
  }
  guard <- step_6$do_guard(lib)
  expect_true(guard$held)
  file <- guard$file
  # The file at the guard's name is there and locked: opened to read, never made, as another run opens it.
  locked <- function() system2("sh", c("-c", shQuote('exec 9< "$1" && ! flock -n 9'), "sh", shQuote(file)),
                               stderr = FALSE) == 0
  gone <- function() !file.exists(file)
  expect_true(locked(), label = "the guard's file, while the guard is held")
  step_6$do_release(guard)
  expect_true(waited(gone), label = "the guard's file gone, once let go")
  # Another R's guard, taken while this one holds it: it waits on the file that this one removes as it lets go,
  # then holds the file at the guard's name, which a third run would find locked. The other R runs as this
  # account, and, for a tester who is root, as another, which may not write the file that this one made.
  other_r <- function(holder, runner, wait = "guard <- do_guard(%s); cat('held', Sys.getpid(), sep = '\\n')") {
    # The functions that the guard calls, defined in that R as in step 6's file.
    called <- c("run_tool", "run_line", "watched", "alive_function", "process_start", "process_stat", "interrupted",
                "do_hold", "do_guard", "run_record", "write_record", "read_record")
    defined <- vapply(called, function(name) paste(name, "<-", paste(deparse(step_6[[name]]), collapse = "\n")), "")
    code <- sprintf(paste0("cat('started\\n'); tool_timeout <- 10; %s; ", wait, "; Sys.sleep(60)"),
                    paste(defined, collapse = ";\n"), deparse(lib))
    command <- c(runner, file.path(R.home("bin"), "Rscript"), "-e", shQuote(code))
    system2(command[1], command[-1], stdout = holder, wait = FALSE)
  }
  lines_of <- function(holder) if (file.exists(holder)) readLines(holder, warn = FALSE) else character()
  # A guard's holder that waits on the file: flock, run by a shell whose command line names the file.
  waiting <- function() {
    table <- processes()
    any(table$program == "flock" & table$parent %in% table$pid[grepl(file, table$command, fixed = TRUE)])
  }
  said <- function(holder, word) identical(lines_of(holder)[2], word)
  accounts <- list("this account" = character(), "another account" = as_ordinary_account())
  for (account in names(accounts)[c(TRUE, running_as_root())]) {
    guard <- step_6$do_guard(lib)
    holder <- tempfile("holder-", tmpdir = folder)
    other_r(holder, accounts[[account]])
    expect_true(waited(function() identical(lines_of(holder)[1], "started")),
                label = sprintf("the other R, as %s, started", account))
    expect_true(holds_within(waiting, 30), label = sprintf("the other R's guard, as %s, waiting on the file", account))
    expect_false(said(holder, "held"), label = sprintf("the other R's guard, as %s, while this one holds it", account))
    step_6$do_release(guard)
    expect_true(waited(function() said(holder, "held")),
                label = sprintf("the other R, as %s, holds the guard, once this one let it go", account))
    expect_true(locked(), label = sprintf("the guard's file, while the other R, as %s, holds the guard", account))
    # Held by another R, which is killed: the kernel lets it go with its holder, which removes the file.
    tools::pskill(as.integer(lines_of(holder)[3]), tools::SIGKILL)
    expect_true(waited(gone), label = sprintf("the guard's file gone, once the other R, as %s, was killed", account))
  }
  # Another R that stops waiting on Ctrl-C, and lives on: its holder ends with the wait, and never takes the guard
  # once this one lets it go.
  guard <- step_6$do_guard(lib)
  holder <- tempfile("holder-", tmpdir = folder)
  other_r(holder, character(), paste("cat(Sys.getpid(), sep = '\\n');",
                                     "tryCatch(do_guard(%s), interrupt = function(i) cat('stopped waiting\\n'))"))
  expect_true(holds_within(waiting, 30), label = "the other R's guard, waiting on the file")
  tools::pskill(as.integer(lines_of(holder)[2]), tools::SIGINT)
  on.exit(tools::pskill(as.integer(lines_of(holder)[2]), tools::SIGKILL), add = TRUE)
  expect_true(waited(function() said(holder, "stopped waiting") || identical(lines_of(holder)[3], "stopped waiting")),
              label = "the other R, after Ctrl-C as it waits")
  expect_true(holds_within(Negate(waiting), 10), label = "the other R's holder, once that R stopped waiting")
  step_6$do_release(guard)
  expect_true(waited(gone), label = "the guard's file gone once this one let it go, taken by no other")
})

test_that("on a full disk, step 6 takes no lock whose record it could not write, and says why, nor claims a build kept", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  lib <- file.path(folder, "a library")
  dir.create(lib)
  # The library on a small tmpfs, filled, in a mount namespace of its own: a folder can still be made there, and
  # an empty file, but nothing written into it. A checked build is there too, to keep back in a build folder
  # there, as where the cache is on the same disk.
  full <- if_it_runs(c(private_mounts(), "sh", "-c", shQuote(paste(
    'mount -t tmpfs -o size=16k tmpfs "$1" && mkdir -p "$1/00new/quellix" "$1/build-1" && echo "Package: quellix" > "$1/00new/quellix/DESCRIPTION"',
    '&& { dd if=/dev/zero of="$1/filler" bs=4k 2> /dev/null; true; } && shift && exec "$@"')), "sh", shQuote(lib)))
  if (is.null(full)) skip("needs root, on Linux, to fill a disk of its own")
  staging <- file.path(lib, "00new")
  answer <- file.path(folder, "answer.rds")
  code <- sprintf(paste("exprs <- parse(%s); for (expr in exprs[-length(exprs)]) eval(expr);",
                        "saveRDS(c(do_lock(%s), lock = dir.exists(%s), kept = do_keep(%s, %s, run_record())$kept), %s)"),
                  deparse(step_6_source()), deparse(lib), deparse(file.path(lib, "00LOCK-quellix")), deparse(staging),
                  deparse(file.path(lib, "build-1")), deparse(answer))
  # In English, for the system's words that the test looks for.
  output <- system2(full[1], c(full[-1], "env", "LC_ALL=C", "LANGUAGE=en", file.path(R.home("bin"), "Rscript"), "-e", shQuote(code)),
                    stdout = TRUE, stderr = TRUE)
  expect_true(file.exists(answer), label = paste(output, collapse = "\n"))
  taken <- readRDS(answer)
  expect_identical(taken[c("locked", "unwritten", "lock")], list(locked = FALSE, unwritten = TRUE, lock = FALSE))
  expect_match(paste(taken$reason, collapse = " "), "No space left on device", label = "R's reason")
  expect_false(taken$kept, label = "a build kept back where its record could not be written")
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
