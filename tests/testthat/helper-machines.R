# Step 6's decisions are tested on machines. A machine is data: what each
# of step 6's looking functions would return there, and what each of its
# doing functions would, under the name of the fact that decide() gives it
# (a function of the step's arguments where the answer depends on them).
# walk() drives decide() from nothing against a machine, up to its verdict,
# and returns the verdict with the steps that it took. Nothing here touches
# the file system or starts a process.

# The functions of step 6's file, read once for the tables, with the
# accessors of the facts that walk() gathers.
route_functions <- local({
  read <- NULL
  function() {
    if (is.null(read)) {
      read <<- step_6_functions()
      read[["$.asked_facts"]] <- asked_fact
      read[["[[.asked_facts"]] <- asked_fact
    }
    read
  }
})

# The facts as walk() gathers them: a fact that decide() has not asked for
# cannot be read (a function that reads one would read NULL in a real run,
# whatever the machine holds), and the error names it and the function of
# step 6's that read it. decide() tells what it has gathered by has().
asked_fact <- function(x, name) {
  if (!is.element(name, names(x))) {
    step_6 <- route_functions()
    callers <- vapply(rev(sys.calls())[-1], function(call) {
      head <- call[[1]]
      if (is.name(head) && exists(as.character(head), envir = step_6, inherits = FALSE)) as.character(head) else NA_character_
    }, "")
    reader <- c(callers[!is.na(callers)], "a function outside step 6's file")[1]
    stop(structure(class = c("unasked_fact", "error", "condition"), list(
      message = sprintf("%s() reads the fact %s, which decide() has not asked for", reader, name), call = NULL)))
  }
  .subset2(x, name, exact = TRUE)
}

# NVIDIA's drivers as the tests know them, apart from the file's own tables,
# so that a wrong table there cannot make its own rows pass: a version of
# each branch; the newest CUDA that nvidia-smi's header names; whether
# nvidia-smi knows the query field compute_cap (the 470 branch, Kepler's
# last, and older do not); and the lowest and highest compute capability of
# the GPUs that the branch runs. 566.36 is a driver for Windows, which WSL
# reports.
drivers <- data.frame(
  version = c("440.100", "470.256.02", "525.147.05", "535.104.05", "550.54.15", "566.36", "570.124.06", "580.65.06"),
  cuda = c("10.2", "11.4", "12.0", "12.2", "12.4", "12.7", "12.8", "13.0"),
  compute_cap = c(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE),
  lowest = c(3.0, 3.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0),
  highest = c(7.5, 8.6, 9.0, 9.0, 9.0, 9.0, 12.0, 12.1),
  stringsAsFactors = FALSE
)
# GPUs, by the name that nvidia-smi gives, and their compute capability.
# The "NVIDIA B107" stands for a GPU of a generation that CUDA 13.0's nvcc
# does not list, 10.7, which 13.1 is the first to.
gpu_models <- c("NVIDIA GeForce RTX 5090" = 12.0, "NVIDIA GeForce RTX 4090" = 8.9, "NVIDIA GeForce RTX 3060" = 8.6,
                "NVIDIA A100-SXM4-80GB" = 8.0, "Tesla T4" = 7.5, "Tesla V100-SXM2-16GB" = 7.0,
                "NVIDIA GeForce GTX 1080" = 6.1, "Tesla P100-PCIE-16GB" = 6.0, "NVIDIA GeForce GTX 750 Ti" = 5.0,
                "Tesla K80" = 3.7,
                "NVIDIA B107" = 10.7)

# The CUDA releases that NVIDIA publishes, as the tests' listing of its
# redistributable folder names them (no 12.7: NVIDIA never released one).
published_releases <- c("11.7.1", "11.8.0", "12.0.1", "12.1.1", "12.2.2", "12.3.2", "12.4.1", "12.5.1", "12.6.3",
                        "12.8.1", "12.9.1", "13.0.2", "13.1.1", "13.2.0", "13.3.0", "13.4.1", "13.5.0")
# The listing, as look_releases() gives it: reached, or out of reach.
listing <- list(from = "https://developer.download.nvidia.com/compute/cuda/redist/", reached = TRUE,
                releases = rev(published_releases))
no_listing <- modifyList(listing, list(reached = FALSE, releases = character()))

# What each release's nvcc lists with --list-gpu-code, by its minor
# release, as the tests know it apart from the file: the compute
# capabilities times ten that it builds machine code for (its
# --list-gpu-arch lists the same for portable code).
nvcc_targets <- function(release) {
  minor <- numeric_version(sub("^([0-9]+[.][0-9]+).*", "\\1", release))
  base_11 <- c(35L, 37L, 50L, 52L, 53L, 60L, 61L, 62L, 70L, 72L, 75L, 80L, 86L, 87L)
  base_12 <- c(50L, 52L, 53L, 60L, 61L, 62L, 70L, 72L, 75L, 80L, 86L, 87L, 89L, 90L)
  if (minor < "11.8") return(base_11)
  if (minor < "12.0") return(c(base_11, 89L, 90L))
  if (minor < "12.8") return(base_12)
  if (minor < "12.9") return(c(base_12, 100L, 101L, 120L))
  if (minor < "13.0") return(c(base_12, 100L, 101L, 103L, 120L, 121L))
  base_13 <- c(75L, 80L, 86L, 87L, 88L, 89L, 90L, 100L, 103L, 110L, 120L, 121L)
  if (minor < "13.1") return(base_13)
  sort(c(base_13, 107L))
}

# What look_gpus() gives on a machine whose nvidia-smi, at SMI, belongs to
# the driver VERSION and sees the GPUs MODELS: the file's own look_gpus(),
# with nvidia-smi's answers as that driver gives them. Without VERSION, a
# machine with no nvidia-smi. A GPU that the driver does not run makes no
# machine: an error.
on_driver <- function(version = NULL, models = character(), smi = "/usr/bin/nvidia-smi") {
  step_6 <- route_functions()
  if (is.null(version)) return(step_6$look_gpus(NA))
  driver <- drivers[drivers$version == version, ]
  if (nrow(driver) != 1) stop("the tests know no NVIDIA driver ", version, call. = FALSE)
  capability <- unname(gpu_models[models])
  if (anyNA(capability)) stop("the tests know no GPU ", paste(models[is.na(capability)], collapse = ", "), call. = FALSE)
  unrun <- capability < driver$lowest | capability > driver$highest
  if (any(unrun)) {
    stop(sprintf("no such machine: the driver %s does not run %s", version, paste(models[unrun], collapse = ", ")),
         call. = FALSE)
  }
  answers <- function(program, args = character(), ...) {
    stopifnot(identical(program, smi))
    if (!length(args)) {
      return(c("+-----------------------------------------------------------------------------------------+",
               sprintf("| NVIDIA-SMI %-23s Driver Version: %-14s CUDA Version: %-9s|", version, version, driver$cuda),
               "|-----------------------------------------+------------------------+----------------------+"))
    }
    if (any(grepl("compute_cap", args)) && !driver$compute_cap) {
      return(structure('Field "compute_cap" is not a valid field to query.', status = 2L))
    }
    sprintf("%s, %.1f, %s", models, capability, version)
  }
  look <- step_6$look_gpus
  environment(look) <- list2env(list(run_tool = answers), parent = step_6)
  look(smi)
}

# A toolkit as look_toolkits() reports one: of RELEASE, its nvcc at NVCC,
# which lists what that release builds for (LISTS FALSE: an nvcc that
# lists nothing).
toolkit <- function(release, nvcc = sprintf("/usr/local/cuda-%s/bin/nvcc", release), libraries = character(),
                    late = FALSE, named = FALSE, lists = !is.na(release) && !late) {
  targets <- if (lists) nvcc_targets(release) else integer()
  list(nvcc = nvcc, home = dirname(dirname(nvcc)), release = release, late = late,
       libraries = libraries, codes = targets, archs = targets, named = named)
}

# The CUDA modules that look_modules() reports: each one's NAME, the folder
# of its nvcc (BIN), its RELEASE, and what that nvcc lists.
cuda_modules <- function(name, bin, release) {
  modules <- data.frame(name = name, bin = bin, release = release, stringsAsFactors = FALSE)
  modules$codes <- lapply(release, nvcc_targets)
  modules$archs <- modules$codes
  modules
}

# A new R session's answer, as look_session() gives it.
session <- function(library, paths = library, ...) {
  c(list(ok = TRUE, late = FALSE, lines = character(), paths = paths, installed = c("base", "stats"),
         library = library), list(...))
}

# R's lock on quellix in LIB, as look_lock() and do_lock() give it.
lock_in <- function(lib, ...) {
  modifyList(list(path = file.path(lib, "00LOCK-quellix"), exists = FALSE, record = NULL, state = "unknown",
                  since = "2026-12-17 10:10", moved = FALSE, installed = TRUE, folder = TRUE), list(...))
}
taken_in <- function(lib) {
  list(locked = TRUE, path = file.path(lib, "00LOCK-quellix"), staging = file.path(lib, "00LOCK-quellix", "00new"))
}

machine_lib <- "/home/user/R/x86_64-pc-linux-gnu-library/4.5"
machine_work <- "/home/user/.cache/R/quellix/build-20261217-101010"
machine_cran <- "https://cran.example.org"

# The system as look_system() gives it: /etc/os-release's ID, ID_LIKE and
# VERSION_ID, the processor, whether NVIDIA's repository is set up, the
# components that apt's sources name, the conda environment, and whether R
# runs in a container.
system_of <- function(id, version, like = character(), arch = "x86_64", conda = "", container = FALSE,
                      jetson = FALSE) {
  list(id = id, like = like, version = version, arch = arch, conda = conda, container = container, jetson = jetson)
}

# The archives of NVIDIA's that the tests know a release by: each
# component's size in bytes (cuBLAS the largest by far), as look_manifest()
# gives them from a manifest in NVIDIA's folder that lists every COMPONENT
# for PLATFORM.
archive_sizes <- c(cuda_nvcc = 81100244, cuda_cudart = 1514676, cuda_cccl = 997888, cccl = 1486800,
                   cuda_crt = 109348, libnvvm = 61234560, libcublas = 912345678, libcusparse = 243456789)
manifest_of <- function(from, release, platform, components, parser = NULL) {
  paths <- sprintf("%1$s/%2$s/%1$s-%2$s-%3$s-archive.tar.xz", components, platform, release)
  archives <- data.frame(component = components, version = release, path = paths, address = paste0(from, paths),
                         sha256 = strrep("ab", 32), size = unname(archive_sizes[components]),
                         license = "CUDA Toolkit", stringsAsFactors = FALSE)
  list(from = from, address = paste0(from, "redistrib_", release, ".json"), release = release, platform = platform,
       reached = TRUE, archives = archives, missing = character(), outside = character(), unfit = character())
}
# The toolkit that step 6 fetched into FOLDER (cuda-<release>-<platform>), as
# look_fetched() gives it.
fetched_toolkit <- function(folder) {
  release <- sub("^cuda-([0-9.]+)-.*", "\\1", basename(folder))
  minor <- sub("^([0-9]+[.][0-9]+).*", "\\1", release)
  major <- sub("[.].*", "", release)
  components <- if (major == "13") {
    c("cuda_nvcc", "cuda_crt", "libnvvm", "cuda_cudart", "cccl", "libcublas")
  } else {
    c("cuda_nvcc", "cuda_cudart", "cuda_cccl", "libcublas")
  }
  c(toolkit(minor, nvcc = file.path(folder, "bin", "nvcc"), libraries = file.path(folder, "lib", "libcudart.so")),
    fetched = TRUE, label = release, components = list(components), bytes = 3.1e9)
}

# An Ubuntu 22.04 workstation where all goes well: quellix installed without
# CUDA in the personal library, an RTX 3060 on the 580 driver, CUDA 12.4 from
# NVIDIA's repository; the build loads, has CUDA, and its GPU call gives R's
# product.
good_machine <- function() {
  lib <- machine_lib
  work <- machine_work
  staging <- taken_in(lib)$staging
  list(
    platform = list(os = "unix", system = "Linux", sudo = FALSE, root = FALSE, sudo_found = TRUE, wsl = FALSE, renv = NULL, loaded = FALSE,
                    loaded_cuda = FALSE, cran = machine_cran, repos = c(CRAN = "@CRAN@"), libraries = lib,
                    r_version = "4.5.2", elsewhere = FALSE, modules = NULL, loaded_modules = character(), slurm = FALSE,
                    nvcc = NULL, homes = c(CUDA_HOME = "", CUDA_PATH = ""), renviron = "~/.Renviron",
                    redist = listing$from, cuda_release = NULL, home = "/home/user",
                    data = "/home/user/.local/share/R/quellix", interactive = FALSE, download = FALSE,
                    jsonlite = TRUE, more = character()),
    before = session(lib, writable = TRUE, version = "0.1.0", cuda = FALSE),
    toolkits = list(toolkit("12.4")),
    gpus = on_driver("580.65.06", "NVIDIA GeForce RTX 3060"),
    # Where no nvidia-smi is found: the driver's library loads.
    driver = list(loads = TRUE, library = "libcuda.so.1"),
    system = system_of("ubuntu", "22.04", like = "debian"),
    # Where no toolkit installed fits: NVIDIA's, fetched whole.
    parser = function(folder, repos) list(lib = file.path(folder, "library"), folder = folder, reason = character()),
    manifest = manifest_of,
    space = function(folder) list(folder = folder, there = dirname(folder), writable = TRUE, free = 2e11),
    consent = list(yes = TRUE),
    turn = function(file, wait) list(held = TRUE, folder = "/tmp/quellix-guard-2", file = file),
    nvcc = list(outcome = "fetched"),
    listed = function(nvcc) fetched_toolkit(dirname(dirname(nvcc)))[c("nvcc", "home", "release", "late", "codes", "archs")],
    rest = list(outcome = "fetched"),
    whole = list(whole = TRUE, reason = character()),
    "let go" = list(released = TRUE),
    fetched = function(folder) fetched_toolkit(folder),
    make = list(program = "make", found = TRUE),
    compilers = list(programs = c(CC = "gcc", CXX = "g++", CXX17 = "g++", FC = "gfortran"),
                     found = c(CC = "/usr/bin/gcc", CXX = "/usr/bin/g++", CXX17 = "/usr/bin/g++",
                               FC = "/usr/bin/gfortran"),
                     version = "g++ (Ubuntu 11.4.0-1ubuntu1~22.04) 11.4.0", versioned = character()),
    cache = list(folder = dirname(work), exists = TRUE, blocking = NA, writable = TRUE, runs = TRUE),
    releases = listing,
    cran = list(url = machine_cran, reachable = TRUE, serves = TRUE, fits = TRUE, version = "0.1.0",
                depends = "R (>= 4.2.0)", needs = character()),
    library = list(writable = lib, personal = lib),
    seen = session(lib, writable = TRUE, cuda = FALSE),
    guard = list(held = TRUE, folder = "/tmp/quellix-guard-1"),
    lock = function(lib) lock_in(lib),
    runs = list(builds = character(), marked = character(), marked_state = character(), kept = NULL),
    cleared = function(folders, lib) list(folders = folders, restored = FALSE, lib = lib),
    locked = taken_in,
    released = list(released = TRUE),
    work = list(folder = work, log = file.path(work, "build.log")),
    dependencies = function(needed, ...) list(installed = needed, missing = character(), reason = character()),
    download = list(tarball = file.path(work, "quellix_0.1.0.tar.gz"), reason = character()),
    build = list(outcome = "built", lines = c("* installing *source* package 'quellix' ...", "* DONE (quellix)")),
    staged = session(staging, c(staging, lib), version = "0.1.0", cuda = TRUE, gpu = TRUE),
    kept = list(kept = TRUE),
    reused = list(reused = TRUE),
    placed = list(placed = TRUE, attached = FALSE),
    after = session(lib, version = "0.1.0", cuda = TRUE, gpu = TRUE)
  )
}

# The good machine with CHANGES: each element replaces the fact of its name
# (NULL: the machine cannot answer it).
machine <- function(...) {
  changed <- good_machine()
  changes <- list(...)
  for (i in seq_along(changes)) changed[names(changes)[i]] <- list(changes[[i]])
  changed
}
# The good machine's FACT with some of its elements changed.
fact_with <- function(fact, ...) modifyList(good_machine()[[fact]], list(...))

# MACHINE's answer to STEP. A step of a release's fetch ("manifest 13.0.2")
# is answered by the machine's answer for that release, else by its answer
# for any.
answer_of <- function(machine, step) {
  kind <- if (is.element(step$fact, names(machine))) step$fact else sub(" [0-9][0-9.]*$", "", step$fact)
  answer <- machine[[kind]]
  if (is.function(answer)) do.call(answer, step$args) else answer
}

# Drives decide() from nothing against MACHINE, answering each step from it,
# up to a verdict: the verdict, the notes, and the steps taken, in order
# (each its fact, call and arguments); or, where decide() asks for a fact
# that the machine cannot answer, reads one that it has not asked for, or
# never comes to a verdict, why not.
walk <- function(machine) {
  step_6 <- route_functions()
  facts <- structure(list(), class = "asked_facts")
  steps <- list()
  for (i in seq_len(100)) {
    step <- tryCatch(step_6$decide(facts), unasked_fact = function(e) e)
    if (inherits(step, "unasked_fact")) return(list(steps = steps, error = conditionMessage(step)))
    if (!is.null(step$verdict)) return(list(verdict = step$verdict, notes = step$notes, steps = steps))
    steps <- c(steps, list(step[c("fact", "call", "args")]))
    answer <- answer_of(machine, step)
    if (is.null(answer)) {
      return(list(steps = steps, error = sprintf("decide() asks for %s (%s), which the machine cannot answer",
                                                 step$fact, step$call)))
    }
    facts[[step$fact]] <- answer
  }
  list(steps = steps, error = "decide() comes to no verdict in 100 steps")
}

# What a walk did: its doing steps, in order (but the guard over R's lock,
# taken and let go around the lock's look, clearing and taking, which the
# test of a good run's order checks).
did <- function(walked) {
  calls <- vapply(walked$steps, `[[`, "", "call")
  calls[startsWith(calls, "do_") & !calls %in% c("do_guard", "do_release")]
}
# The arguments of the walk's step CALL.
args_of <- function(walked, call) {
  for (step in walked$steps) if (identical(step$call, call)) return(step$args)
  NULL
}

# A verdict's text: its paragraphs, commands and lines, one string.
said <- function(verdict) paste(unlist(lapply(verdict$parts, `[[`, "lines")), collapse = " ")

# The doing steps of the good machine, up to the build and to its place;
# and those of a fetch: the turn among runs, nvcc, the rest, the mark.
built <- c("do_lock", "do_prepare", "do_download", "do_build")
placed <- c(built, "do_place")
fetches <- c("do_hold", "do_fetch", "do_fetch", "do_whole")

# Walks each ROW's machine and expects what the row states: the verdict's
# identifier (id), words (says, and not) and commands (commands, where the
# row gives them), and, always, the doing steps taken (does). Where the row
# gives them, the toolkit that the build took (built_with, its release) and
# the library that the build went into (into), and the releases whose
# archives' manifest it read, in order (fetched). A way on ends with the line
# that runs step 6 again.
expect_machines <- function(rows) {
  step_6 <- route_functions()
  for (row in rows) {
    if (is.null(row$does)) stop(row$what, ": the row states no steps", call. = FALSE)
    walked <- walk(row$machine)
    if (!is.null(walked$error)) {
      fail(sprintf("%s: %s; its steps: %s", row$what, walked$error, paste(did(walked), collapse = ", ")))
      next
    }
    verdict <- walked$verdict
    label <- function(what) sprintf("%s: %s", row$what, what)
    expect_identical(verdict$id, row$id, label = label("the verdict"))
    expect_identical(did(walked), row$does, label = label("the doing steps"))
    text <- said(verdict)
    noted <- paste(unlist(lapply(walked$notes, said)), collapse = " ")
    expect_says(text, row$says, label("the verdict says"))
    if (!is.null(row$not)) expect_false(grepl(row$not, text), label = sprintf("%s \"%s\" in\n%s", label("not"), row$not, text))
    if (!is.null(row$notes)) {
      expect_says(noted, row$notes, label("the notes say"))
    }
    commands <- step_6$commands(verdict)
    # Under a module system, the software is the administrators': no way on is the user's sudo.
    if (!is.null(row$machine$platform$modules) && !row$machine$platform$sudo) {
      told <- paste(text, noted)
      expect_false(grepl("sudo", told, fixed = TRUE), label = sprintf("%s: sudo, under a module system, in\n%s", row$what, told))
    }
    if (!is.null(row$commands)) expect_identical(commands, row$commands, label = label("the verdict's commands"))
    if (!identical(row$commands, character()) && !isTRUE(row$report)) {
      expect_identical(utils::tail(commands, 1), step_6$this_line, label = label("the verdict's last command"))
    }
    if (!is.null(row$built_with)) {
      expect_identical(args_of(walked, "do_build")[[4]]$release, row$built_with, label = label("the toolkit built with"))
    }
    if (!is.null(row$fetched)) {
      looked <- Filter(function(step) identical(step$call, "look_manifest"), walked$steps)
      expect_identical(vapply(looked, function(step) step$args[[2]], ""), row$fetched, label = label("the releases fetched"))
    }
    if (!is.null(row$into)) {
      expect_identical(args_of(walked, "do_place")[[2]], row$into, label = label("the library placed into"))
    }
  }
}
