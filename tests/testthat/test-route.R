test_that("every block of R code in the route parses, and so does the file that step 6 runs", {
  for (block in installed_route()) {
    expect_error(parse(text = block, keep.source = FALSE), NA, label = block)
  }
  file <- system.file(route_file(), package = "quellix")
  expect_true(nzchar(file), label = sprintf("the installed quellix holds %s", route_file()))
  expect_error(parse(file, keep.source = FALSE), NA, label = file)
  # Read alike in every locale.
  expect_identical(tools::showNonASCIIfile(file), character(0), label = sprintf("%s's lines with other than ASCII", file))
})

test_that("the fallback computes the product on the CPU", {
  session <- new.env()
  eval(parse(text = route_block("product <- if")), session)
  expect_identical(session$product, session$a %*% session$b)
})

test_that("the route's line for \"no file found\" puts back the quellix that R's lock holds, where the library has none whole", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  quellix_in <- function(path, version) {
    dir.create(path, recursive = TRUE)
    writeLines(c("Package: quellix", paste("Version:", version)), file.path(path, "DESCRIPTION"))
  }
  cases <- list(
    list(what = "a run killed between the swap's renames: none in the library", library = NULL, back = "0.1.0"),
    list(what = "R's installer killed: an empty folder in the library", library = "empty", back = "0.1.0"),
    list(what = "a quellix whole in the library", library = "0.2.0", back = "0.2.0")
  )
  for (case in cases) {
    lib <- tempfile("library-", tmpdir = folder)
    quellix_in(file.path(lib, "00LOCK-quellix", "quellix"), "0.1.0")
    if (identical(case$library, "empty")) dir.create(file.path(lib, "quellix"))
    if (!is.null(case$library) && case$library != "empty") quellix_in(file.path(lib, "quellix"), case$library)
    run_route(folder, lib, route_block("00LOCK-quellix"))
    expect_identical(unname(read.dcf(file.path(lib, "quellix", "DESCRIPTION"))[, "Version"]), case$back,
                     label = sprintf("%s: the quellix in the library after the line", case$what))
    expect_identical(file.exists(file.path(lib, "00LOCK-quellix", "quellix")), case$back != "0.1.0",
                     label = sprintf("%s: a quellix left in the lock", case$what))
  }
})

test_that("R's installer killed as it configures quellix: step 6 builds nothing, and the lines it prints put the old quellix back for the next run", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  # R CMD INSTALL of a quellix whose configure sleeps, in a session of its own, killed with its group as it configures.
  said <- file.path(folder, "install.txt")
  group <- file.path(folder, "install.pid")
  # (Its temporary folder in FOLDER, which its every process then names.)
  tmp <- file.path(folder, "tmp")
  dir.create(tmp)
  system2(require_tool("setsid"), c("sh", "-c", shQuote('echo $$ > "$1"; shift; exec "$@"'), "sh", shQuote(group),
                                    file.path(R.home("bin"), "R"), "CMD", "INSTALL", paste0("--library=", shQuote(library)),
                                    shQuote(quellix_fixture(folder, slow = 120))), stdout = said, stderr = said, wait = FALSE,
          env = paste0("TMPDIR=", shQuote(tmp)))
  configuring <- function() any(grepl("checking how long a slow build takes", readLines(said, warn = FALSE), fixed = TRUE))
  for (second in seq_len(120)) if (file.exists(said) && configuring()) break else Sys.sleep(1)
  expect_true(configuring(), label = "R CMD INSTALL configures quellix")
  system2("pkill", c("-KILL", "-g", readLines(group)))
  expect_identical(left_after(30, folder, readLines(group)), character(), label = "R CMD INSTALL's processes, once killed")
  expect_false(file.exists(file.path(library, "quellix", "DESCRIPTION")), label = "a whole quellix in the library, once R's installer was killed")

  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
  lock <- file.path(library, "00LOCK-quellix")
  expect_says(output, c(sprintf("R's lock on quellix in %s, %s, is held since .*, by an install of quellix", literal(library), literal(lock)),
                        "nothing was built here"), "step 6 after R's installer was killed")
  printed <- trimws(grep("^\\s*(unlink|file[.]rename)\\(", attr(output, "lines"), value = TRUE))
  expect_length(printed, 3)
  run_route(folder, library, printed)
  expect_identical(plain_r_loads(library), "FALSE", label = "the old quellix, put back by the lines that step 6 printed")
  expect_false(dir.exists(lock), label = "R's lock, after the lines that step 6 printed")
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
  expect_says(output, sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library)), "the next run")
})

test_that("in an renv project, step 6 compiles quellix into the project, past renv's cache", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  # Not skip_if_not_installed(), which would load renv into this session.
  if (!nzchar(system.file(package = "renv"))) skip("needs the package renv, which is not installed")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  renv <- renv_as_a_user_has_it(folder)
  dir.create(renv[["HOME"]])
  cran <- local_cran(folder, quellix_fixture(folder))
  # Quellix installed in some project before the toolkit was there: renv
  # compiled it and keeps the build, without CUDA, in its cache.
  renv_project(folder, cran)
  cached <- renv_cached_quellix(folder)
  expect_length(cached, 1L)
  expect_identical(nvcc_found(dirname(cached)), "none")
  # The project where the user works now, which links that build; and another, which copies it.
  project <- renv_project(folder, cran)
  other <- renv_project(folder, cran, links = FALSE)
  expect_match(attr(project, "output"), "linked from cache", all = FALSE)
  expect_match(attr(other, "output"), "copied from cache", all = FALSE)
  empty <- new_library(folder)

  # Step 6's line, with a toolkit, in R started in the project's folder.
  cache_before <- contents(cached)
  lockfile_before <- readLines(file.path(project, "renv.lock"))
  other_before <- contents(project_quellix(other))
  output <- run_step_6(folder, empty, cran, project = project, nvcc = nvcc_of_release("12.4"), environment = renv)
  expect_says(output, c(sprintf("A new R session here loads quellix from %s/renv/library/[^ ]+, which has no CUDA", project),
                        sprintf("into %s/renv/library/[^ ]+ \\(the renv project's library\\)", project),
                        sprintf("CUDA is on: a new R session here loads quellix from %s/renv/library/", project)),
              "step 6 in the project says")
  expect_match(nvcc_found(dirname(project_quellix(project))), "/bin/nvcc$", label = "the nvcc that the build found")
  expect_identical(Sys.readlink(project_quellix(project)), "", label = "the project's quellix is a link into renv's cache")
  expect_identical(contents(cached), cache_before, label = "renv's cache after step 6")
  expect_identical(readLines(file.path(project, "renv.lock")), lockfile_before, label = "the lockfile after step 6")
  expect_identical(contents(project_quellix(other)), other_before, label = "the other project's quellix after step 6")

  # Run again in a later session, it builds nothing; and renv::snapshot(),
  # as the user may run it, records quellix as before.
  built <- contents(project_quellix(project))
  output <- run_step_6(folder, empty, cran, project = project, environment = renv,
                       code = "renv::snapshot(prompt = FALSE)")
  expect_says(output, sprintf("CUDA is on already: a new R session here loads quellix from %s/renv/library/", project),
              "step 6 run again in the project says")
  expect_identical(contents(project_quellix(project)), built, label = "the project's quellix after step 6 run again")
  expect_identical(lockfile_record(readLines(file.path(project, "renv.lock")), "quellix"),
                   lockfile_record(lockfile_before, "quellix"), label = "quellix's record after renv::snapshot()")
})

# Step 6's rows: each runs step 6's line, in a new session, and checks
# what it says, and either that the library is byte for byte as it was
# (nothing built) or which nvcc and CUDA_HOME the build itself had.
test_that("step 6 builds nothing where a new R session fails, a dependency cannot be installed, or quellix is older than its file", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  without_cuda <- install_fixture(new_library(folder), cran)
  qualifies <- nvcc_of_release("12.4")
  refusals <- list(
    list(what = "a startup file that fails, where a new R session reads it",
         code = 'broken <- tempfile(); writeLines("stop(\'a broken line\')", broken); Sys.setenv(R_PROFILE_USER = broken)',
         says = c("A new R session started here failed before it looked for quellix, and nothing was built",
                  "a broken line", "Mend what they name \\(a startup file: ~/\\.Rprofile")),
    list(what = "a startup file that keeps a new R session waiting", within = 60,
         # The block's waits, for its R sessions too, cut to 8 seconds for the row.
         code = c('slow <- tempfile(); writeLines("Sys.sleep(50)", slow); Sys.setenv(R_PROFILE_USER = slow)',
                  "system2 <- function(..., timeout = 0) base::system2(..., timeout = min(timeout, 8))"),
         says = c("A new R session started here did not answer within 120 seconds before it looked for quellix",
                  "Find what keeps it waiting")),
    list(what = "a dependency that this R's repositories do not serve",
         cran = local_cran(folder, quellix_fixture(folder, imports = "quellixdep")),
         says = c("quellix needs quellixdep, which this R lacks: installing it into [^ ]+, from https://example[.]invalid[.]",
                  "R could not install quellixdep, which quellix needs: nothing was built\\. R says: +.*quellixdep",
                  "Mend what it names, then run this line again")),
    list(what = "a dependency whose configure fails",
         cran = local_cran(folder, c(quellix_fixture(folder, imports = "quellixdep"),
                                     plain_package(folder, "quellixdep", configure = c('echo "configure: error: libquellixdep is missing"', "exit 1")))),
         code = 'options(repos = c(CRAN = "@CRAN@"))',
         says = "R could not install quellixdep, which quellix needs: nothing was built\\. R says: +configure: error: libquellixdep is missing"),
    list(what = "a dependency whose lock an install that stopped left", leftover = "00LOCK-quellixdep",
         cran = local_cran(folder, c(quellix_fixture(folder, imports = "quellixdep"), plain_package(folder, "quellixdep"))),
         code = 'options(repos = c(CRAN = "@CRAN@"))',
         says = c("R could not install quellixdep, which quellix needs: nothing was built\\. R says:",
                  "Try removing .*/00LOCK-quellixdep")),
    list(what = "an older quellix, which does not hold step 6's file", environment = c(LANGUAGE = "en"), r_error = TRUE,
         from = install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder, older = TRUE))),
         says = c("Error in system.file\\(.*no file found"))
  )
  for (case in refusals) {
    library <- new_library(folder, from = if (is.null(case$from)) without_cuda else case$from)
    if (!is.null(case$leftover)) dir.create(file.path(library, case$leftover))
    before <- contents(library)
    started <- Sys.time()
    output <- run_step_6(folder, library, if (is.null(case$cran)) cran else case$cran, nvcc = qualifies,
                         environment = case$environment, code = case$code, r_error = isTRUE(case$r_error))
    expect_says(output, case$says, sprintf("%s: step 6 says", case$what))
    # Where it says to run the line again, the line stands on a line of its own, to copy whole.
    if (grepl("run this line", output)) {
      expect_true(paste0("    ", step_6_line()) %in% attr(output, "lines"),
                  label = sprintf("%s: step 6's line, on a line of its own, in\n%s", case$what, output))
    }
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
    expect_within(started, case$within, case$what)
  }
})

test_that("step 6 builds nothing where quellix's cache is on a mount where no program runs", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  noexec <- file.path(folder, "noexec")
  dir.create(noexec)
  runner <- if_it_runs(c(private_mounts(), "sh", "-c",
                         shQuote(sprintf('mount -t tmpfs -o noexec,mode=1777 tmpfs %s && exec "$@"', noexec)), "sh"))
  if (is.null(runner)) skip("needs root on Linux, outside a chroot, for a mount of its own")
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  before <- contents(library)
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), runner = runner,
                       environment = c(R_USER_CACHE_DIR = noexec))
  expect_says(output, c(sprintf("quellix's cache folder, %s/R/quellix, where its builds run, lets no program run", noexec),
                        "nothing was built", "R_USER_CACHE_DIR=~/build-cache R"), "step 6 says")
  expect_identical(contents(library), before, label = "the library after step 6")
})

test_that("step 6 builds into the library that it names, and checks the build in a new R session", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  account <- as_ordinary_account()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  qualifies <- nvcc_of_release("12.4")
  cuda_on <- function(library) {
    sprintf("CUDA is on: a new R session here loads quellix from %s, built with CUDA [0-9.]+, and its GPU call gave the right product\\. You are done",
            library)
  }
  # A home with no personal library yet, which an ordinary account may make.
  home <- file.path(folder, "home")
  dir.create(home, mode = "0777")
  Sys.chmod(home, "0777", use_umask = FALSE)
  personal <- file.path(home, "R", "library")
  personal_first <- new_library(folder)
  distribution <- as_distribution_package(install_fixture(new_library(folder), cran))

  cases <- list(
    list(what = "nvcc 12.4 on R's PATH (as root with no SUDO_USER, as in a container, where root runs the tests)",
         libraries = new_library(folder), nvcc = qualifies,
         says = c("A new R session here finds no quellix",
                  "Building quellix with [^ ]+/bin/nvcc \\(CUDA 12\\.4\\) into",
                  "This takes minutes\\. Its log: +[^ ]+/quellix/build-[0-9-]+/build[.]log")),
    list(what = "MAKE with flags, as for a parallel build", libraries = new_library(folder), nvcc = qualifies,
         environment = c(MAKE = "make -j2")),
    list(what = "nvcc 13.0 first on R's PATH and 12.4 after it, beside a GPU of compute capability 6.1",
         libraries = new_library(folder), nvcc = qualifies, path_first = nvcc_folder(folder, nvcc_of_release("13.0")),
         nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce GTX 1080, 6.1"), found = "/session-[^/]+/bin/nvcc$",
         says = "Building quellix with [^ ]+/session-[^/ ]+/bin/nvcc \\(CUDA 12\\.4\\)"),
    list(what = "nvcc 13.0, and an nvidia-smi that cannot tell", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_failing),
    list(what = "nvcc 13.0, and an nvidia-smi that never answers", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = never_answers, within = 45,
         says = "nvidia-smi did not answer within 10 seconds: the NVIDIA driver may be stuck"),
    list(what = "nvcc 13.0 beside a GPU of compute capability 8.6", libraries = new_library(folder),
         nvcc = nvcc_of_release("13.0"), nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6")),
    list(what = "a non-interactive session as an ordinary account, with a first library it cannot write and no personal library",
         ordinary = TRUE, libraries = as_installed_by_root(new_library(folder)), into = personal,
         nvcc = qualifies, environment = c(R_LIBS_USER = personal),
         says = sprintf("into %s \\(your personal library, made now\\)", personal)),
    list(what = "the distribution's quellix, and a personal library first that holds none", ordinary = TRUE,
         distribution = TRUE, libraries = c(personal_first, distribution_library), into = personal_first, nvcc = qualifies,
         says = "A new R session here loads quellix from /usr/lib/R/site-library, which has no CUDA"),
    list(what = "a toolkit's folder that holds a gcc and a g++ of its own", libraries = new_library(folder),
         # after the folders of R's compilers on R's PATH, where step 6 puts it first for the build
         environment = c(PATH = paste(path_without_nvcc(), with_compilers(nvcc_folder(folder, qualifies)), sep = ":")),
         found = "/bin-[^/]+/nvcc$"),
    list(what = "an nvcc that rejects R's compiler, given another by NVCC_PREPEND_FLAGS", libraries = new_library(folder),
         nvcc = nvcc_rejecting_compiler("12.4"), environment = c(NVCC_PREPEND_FLAGS = "-ccbin g++", NVCC_APPEND_FLAGS = "-O2"),
         log = "nvcc flags: prepend \\[-ccbin g\\+\\+\\] append \\[-O2\\]"),
    list(what = "a dependency missing, R's repository set to CRAN (@CRAN@)", libraries = new_library(folder), nvcc = qualifies,
         # Its configure runs only where the build runs, in quellix's cache: not in /tmp, which may be noexec.
         cran = local_cran(folder, c(quellix_fixture(folder, imports = "quellixdep"), plain_package(folder, "quellixdep", configure = c(
           'case "$(pwd)" in */R/quellix/build-*) ;; *) echo "configure: error: running in $(pwd)"; exit 1 ;; esac')))),
         code = 'options(repos = c(CRAN = "@CRAN@"))', installed = "quellixdep",
         says = "quellix needs quellixdep, which this R lacks: installing it into [^ ]+, from file://")
  )
  for (case in cases) {
    if (isTRUE(case$distribution) && is.null(distribution)) next # needs root, on Debian or Ubuntu, outside a chroot
    into <- if (is.null(case$into)) case$libraries[1] else case$into
    started <- Sys.time()
    output <- run_step_6(folder, case$libraries, if (is.null(case$cran)) cran else case$cran, nvcc = case$nvcc,
                         nvidia_smi = case$nvidia_smi, environment = case$environment, path_first = case$path_first,
                         runner = c(if (isTRUE(case$distribution)) distribution, if (isTRUE(case$ordinary)) account),
                         code = case$code)
    expect_says(output, c(case$says, cuda_on(into)), sprintf("%s: step 6 says", case$what))
    expect_match(nvcc_found(into), if (is.null(case$found)) "/bin/nvcc$" else case$found,
                 label = sprintf("%s: the nvcc that the build found", case$what))
    for (package in case$installed) {
      expect_true(dir.exists(file.path(into, package)), label = sprintf("%s: %s in %s after step 6", case$what, package, into))
    }
    if (!is.null(case$log)) {
      log <- trimws(grep("/build[.]log$", attr(output, "lines"), value = TRUE))
      expect_match(paste(readLines(log), collapse = " "), case$log, label = sprintf("%s: the build's log", case$what))
    }
    expect_within(started, case$within, case$what)
  }
})

test_that("step 6 builds nothing where no NVIDIA driver is seen, and names the driver, not a toolkit", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  skip_if_machine_driver()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- install_fixture(new_library(folder), cran)
  before <- contents(library)
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("13.0"), driver = FALSE)
  expect_says(output, c("No NVIDIA driver is seen here: no nvidia-smi is found, and the driver's library, libcuda[.]so[.]1, does not load[.] Nothing was built",
                        # this machine's way to the driver: a container's, or step 3
                        "(Install the NVIDIA driver for your GPU \\(step 3\\)|start it with --gpus all)"), "step 6 says")
  expect_false(grepl("Building quellix|Downloading|fits", output), label = sprintf("a build, a download, or a toolkit named, in\n%s", output))
  expect_identical(contents(library), before, label = "the library after step 6")
})

test_that("an image's build, with no GPU, puts the build in place for the GPU's machines and exits 0, by the README's line; with the GPU, CUDA is on already", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  readme <- test_path("..", "..", "README.md")
  if (!file.exists(readme)) skip("needs the repository's README.md, which the built package leaves out")
  skip_if_machine_driver()
  # The README's line for a Dockerfile, as its RUN runs it.
  run <- grep("^ *RUN Rscript -e 'options[(]quellix[.]gpu_elsewhere = TRUE[)]", readLines(readme), value = TRUE)
  expect_length(run, 1)
  form <- sub("^ *RUN Rscript -e '(.*)'$", "\\1", run)
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # A build whose GPU call gives the product only where a GPU is reached (in
  # the fixture, where SLURM_JOB_ID is set), and stops with CUDA's own error
  # elsewhere: in the image's build, which reaches no GPU and no driver.
  cran <- local_cran(folder, quellix_fixture(folder, gpu = "job"))
  library <- install_fixture(new_library(folder), cran)
  mirror <- sprintf("options(quellix.cran = %s)", deparse(cran))
  block <- c(sprintf("status <- system2(file.path(R.home('bin'), 'Rscript'), c('-e', shQuote(%s), '-e', shQuote(%s)))",
                     deparse(mirror), deparse(form)),
             "writeLines(sprintf('<the image build step exits with %d>', status))")
  output <- run_step_6(folder, library, cran, block = block, nvcc = nvcc_of_release("12.4"), driver = FALSE)
  expect_says(output, c("built with CUDA 12[.]4, it took the place of the quellix there, as options\\(quellix[.]gpu_elsewhere = TRUE\\) asks",
                        "<the image build step exits with 0>"), "the image's build")
  # The image run with the GPU: the same library, its GPU call reached.
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), environment = c(SLURM_JOB_ID = "1"))
  expect_says(output, sprintf("CUDA is on already: a new R session here loads quellix from %s, built with CUDA", literal(library)),
              "the image run with the GPU")
})

test_that("in a conda environment, step 6 builds with its toolkit, whose headers are in targets/<platform>, and pins it for no other R", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # conda-forge's layout: nvcc in the environment's bin, the headers and
  # libraries in targets/<platform>, none in its own include.
  env <- file.path(folder, "miniforge3", "envs", "r")
  nvcc <- file.path(env, "bin", "nvcc")
  dir.create(dirname(nvcc), recursive = TRUE)
  writeLines(nvcc_of_release("12.4"), nvcc)
  Sys.chmod(nvcc, "0755", use_umask = FALSE)
  targets <- file.path(env, "targets", paste0(Sys.info()[["machine"]], "-linux"))
  dir.create(file.path(targets, "include"), recursive = TRUE)
  file.create(file.path(targets, "include", "cuda_runtime.h"))
  shared_library(file.path(targets, "lib"), "libcudart.so.12")
  Sys.chmod(list.dirs(env), "0755", use_umask = FALSE)
  cran <- local_cran(folder, quellix_fixture(folder, headers = "cuda_home"))
  library <- install_fixture(new_library(folder), cran)
  output <- run_step_6(folder, library, cran, path_first = dirname(nvcc), environment = c(CONDA_PREFIX = env))
  expect_says(output, c(sprintf("CUDA_HOME is %s", literal(targets)),
                        sprintf("CUDA is on: a new R session here loads quellix from %s, built with CUDA 12[.]4", literal(library)),
                        sprintf("The toolkit came from the conda environment %s: activate it", literal(env)),
                        sprintf("conda activate %s", literal(env)), "conda-forge's r-quellix"), "step 6 says")
  expect_false(grepl("local({file <-", output, fixed = TRUE), label = sprintf("a line that pins the toolkit in an environment file, in\n%s", output))
  expect_identical(nvcc_found(library, "cuda_home"), targets, label = "the build's CUDA_HOME")
})

test_that("step 6 keeps the installed quellix where the build is not better, and the line that it prints puts one whose GPU call stops in place", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  without_cuda <- install_fixture(new_library(folder), cran)
  no_gpu <- local_cran(folder, quellix_fixture(folder, gpu = "absent"))
  # One cache and one toolkit, as a user's runs have them: what a kept build must match.
  cache <- shared_cache(folder)
  toolkit <- nvcc_folder(folder, nvcc_of_release("12.4"))
  cases <- list(
    list(what = "a build that finds nvcc but not the toolkit's headers", cran = local_cran(folder, quellix_fixture(folder, headers = FALSE)),
         says = c("The new build has no CUDA, so the quellix in %s is as it was[.] What its log says of the CUDA toolkit:",
                  "checking for cuda_runtime[.]h[.][.][.] no", "CUDA headers not found",
                  "the toolkit is not whole[.] Make it whole the way it was installed .*this step fetches NVIDIA's own[.] +Then run this line again:")),
    list(what = "CRAN's quellix older than the one installed", cran = cran,
         from = install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder, version = "0.2.0"))),
         says = "CRAN's quellix 0[.]1[.]0 is older than the quellix 0[.]2[.]0 that a new R session here loads from %s: nothing took its place",
         builds = FALSE),
    list(what = "a build whose GPU call finds no GPU", cran = no_gpu,
         says = c("The new build has CUDA and loads, but its GPU call stops here: +CUDA error: no CUDA-capable device is detected",
                  "So the quellix in %s is as it was[.] The build is kept"))
  )
  for (case in cases) {
    library <- new_library(folder, from = if (is.null(case$from)) without_cuda else case$from)
    before <- contents(library)
    output <- run_step_6(folder, library, case$cran, path_first = toolkit, environment = cache)
    expect_says(output, sprintf(case$says, literal(library)), sprintf("%s: step 6 says", case$what))
    expect_false(grepl("You are done", output), label = sprintf("%s: \"You are done\" in\n%s", case$what, output))
    if (identical(case$builds, FALSE)) expect_false(grepl("Building quellix", output), label = sprintf("%s: a build in\n%s", case$what, output))
    expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
  }

  # The line that the last row printed, then step 6's: the build kept back takes the place, with no build.
  line <- trimws(grep("^    options[(]quellix", attr(output, "lines"), value = TRUE))
  expect_identical(line, "options(quellix.gpu_elsewhere = TRUE)")
  output <- run_step_6(folder, library, no_gpu, path_first = toolkit, code = line, environment = cache)
  expect_says(output, c("Reusing the build that an earlier run kept back",
                        sprintf("quellix in %s has CUDA: built with CUDA 12[.]4, it took the place of the quellix there, as options\\(quellix[.]gpu_elsewhere = TRUE\\) asks",
                                literal(library)),
                        "Its GPU call was not checked here, where it stops: +CUDA error: no CUDA-capable device"),
              "step 6 after the printed line says")
  expect_false(grepl("Building quellix", output), label = sprintf("a build in\n%s", output))
  expect_identical(plain_r_loads(library), "TRUE", label = "what a plain new R loads after the printed line")
})

test_that("a signal at the swap leaves a quellix that loads: Ctrl-C cuts the wait short, and the swap, R's death too, goes on whole for the next run to finish", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  installed <- install_fixture(new_library(folder), cran)
  # mv, as the swap runs it, which signals step 6's R and its process group, as a terminal's Ctrl-C or hang-up
  # does, once it has moved the installed quellix aside (then waits a second), or once the build is in place.
  bin <- swap_mv(folder, c(sprintf('%s "$@"; status=$?', Sys.which("mv")),
                           'group=$(ps -o pgid= -p "$QX_R_PID" | tr -d " ")',
                           'case "$2" in */00LOCK-quellix/quellix) [ "$QX_WHEN" = aside ] && kill -"$QX_SIGNAL" -"$group" && sleep 1;; esac',
                           'case "$1" in */00LOCK-quellix/00new/quellix) [ "$QX_WHEN" = placed ] && kill -"$QX_SIGNAL" -"$group";; esac',
                           'exit $status'))
  cases <- list(
    list(what = "Ctrl-C once the installed quellix is moved aside", signal = "INT", when = "aside", killed = FALSE,
         says = "(Stopped: the new build took the place of the quellix in %1$s|CUDA is on: a new R session here loads quellix from %1$s|Stopped: the swap that puts the new build in place goes on by itself)"),
    # R may hold SIGTERM until the swap's process is done, and end then, or not at all.
    list(what = "SIGTERM once the installed quellix is moved aside", signal = "TERM", when = "aside", killed = NA),
    list(what = "kill -9 once the build is in place", signal = "KILL", when = "placed", killed = TRUE)
  )
  for (case in cases) {
    library <- new_library(folder, from = installed)
    code <- c(sprintf("options(quellix.cran = %s)", deparse(cran)), sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())),
              "Sys.setenv(QX_R_PID = Sys.getpid())")
    output <- run_route(folder, library, c(step_6_line(), ended_line), code = code, nvcc = nvcc_of_release("12.4"), path_first = bin,
                        environment = c(QX_SIGNAL = case$signal, QX_WHEN = case$when, LD_PRELOAD = NA))
    if (!is.na(case$killed)) {
      expect_identical(ended_without_r_error(output), !isTRUE(case$killed), label = sprintf("%s: step 6 ended, in\n%s", case$what, output))
    }
    if (!is.null(case$says)) expect_says(output, sprintf(case$says, literal(library)), sprintf("%s: step 6 says", case$what))
    # The swap's own process, which outlives R, and whose command line names the library.
    expect_identical(left_after(30, library, where = "command"), character(), label = sprintf("%s: the swap, at its end", case$what))
    # A quellix that loads: the new build, or, where R ended the run before the swap began, the one as it was.
    loads <- plain_r_loads(library)
    expect_true(loads %in% c("TRUE", if (case$signal == "TERM") "FALSE"), label = sprintf("%s: a plain new R loads quellix, not %s", case$what, loads))
    if (dir.exists(file.path(library, "00LOCK-quellix"))) {
      # R's lock stays, with the old quellix in it, until the next run, which clears it: where R died, and where
      # its wait for the swap was cut short.
      output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
      expect_says(output, sprintf("Cleared %s, which a run of this step left", literal(file.path(library, "00LOCK-quellix"))),
                  sprintf("%s: the next run says", case$what))
    }
    if (case$signal == "KILL") expect_identical(loads, "TRUE", label = sprintf("%s: the new build in place", case$what))
    expect_false(dir.exists(file.path(library, "00LOCK-quellix")), label = sprintf("%s: the lock, at the end", case$what))
  }

  # While step 6 holds its lock, R's own installer of quellix stops rather than races.
  taken <- step_6_functions()$do_lock(library)
  expect_true(taken$locked)
  before <- contents(library)
  installing <- suppressWarnings(system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", paste0("--library=", shQuote(library)),
                                                                          shQuote(quellix_fixture(folder))), stdout = TRUE, stderr = TRUE))
  expect_match(paste(installing, collapse = " "), "failed to lock directory", label = "R CMD INSTALL beside step 6's lock")
  expect_identical(contents(library), before, label = "the library after R CMD INSTALL beside step 6's lock")
})

test_that("step 6 builds nothing that a quellix searched first would hide, and its commands put the library first", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  account <- as_ordinary_account()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  # R_LIBS names first a library that the user cannot write, which holds a
  # quellix (an administrator's, a module's), then one of the user's own,
  # whose path has a space.
  shared <- as_installed_by_root(install_fixture(new_library(folder), cran))
  mine <- file.path(folder, "my library")
  dir.create(mine)
  Sys.chmod(mine, "0777", use_umask = FALSE)
  output <- run_step_6(folder, c(shared, mine), cran, nvcc = nvcc_of_release("12.4"), runner = account)
  expect_says(output, c(sprintf("A build into %s would stay unseen: a new R session here loads the quellix in %s, which it searches first and which you cannot write",
                                literal(mine), literal(shared)), "Nothing was built"), "step 6 says")
  expect_identical(list.files(mine, all.files = TRUE, no.. = TRUE), character(), label = "the user's library after step 6")

  # Each command, copied as printed, starts R with that library first: the
  # shell's line, with a stand-in for R that prints its libraries, and the
  # line for ~/.Renviron, read by a new R.
  lines <- attr(output, "lines")
  shell_line <- trimws(grep("^    R_LIBS=.* R$", lines, value = TRUE))
  renviron_line <- trimws(grep('^    R_LIBS=".*"$', lines, value = TRUE))
  expect_length(shell_line, 1L)
  expect_length(renviron_line, 1L)
  rscript <- file.path(R.home("bin"), "Rscript")
  stand_in <- file.path(tempfile("bin-", tmpdir = folder), "R")
  dir.create(dirname(stand_in))
  writeLines(c("#!/bin/sh", sprintf("exec %s -e 'writeLines(.libPaths()[1])'", shQuote(rscript))), stand_in)
  Sys.chmod(stand_in, "0755", use_umask = FALSE)
  restore <- set_env(c(R_LIBS = shared, PATH = paste(dirname(stand_in), Sys.getenv("PATH"), sep = ":")))
  on.exit(restore(), add = TRUE)
  expect_identical(system2("sh", c("-c", shQuote(shell_line)), stdout = TRUE), normalizePath(mine),
                   label = sprintf("the first library of R started by %s", shell_line))
  renviron <- file.path(folder, "Renviron")
  writeLines(renviron_line, renviron)
  expect_identical(system2(rscript, c("-e", shQuote("writeLines(.libPaths()[1])")), stdout = TRUE,
                           env = paste0("R_ENVIRON_USER=", renviron)),
                   normalizePath(mine), label = sprintf("the first library of R whose ~/.Renviron holds %s", renviron_line))
})

test_that("in the session that loaded quellix, step 6 says to restart R, leaves nothing in the workspace, and run again builds nothing", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- install_fixture(new_library(folder), cran)
  step_6 <- step_6_line()
  session <- c("writeLines(paste('<this session has CUDA>', .Call(quellix:::C_quellixBuildInfo)$cuda))",
               "cat('<workspace>', ls(globalenv(), all.names = TRUE), '</workspace>\\n')")
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"),
                       code = 'invisible(loadNamespace("quellix"))', block = c(step_6, session, "'<again>'", step_6))
  first <- sub("<again>.*", "", output)
  again <- sub(".*<again>", "", output)
  restart <- paste("This R session still runs the quellix that it loaded, without CUDA: restart R before you use",
                   "quellix at all \\(in RStudio, Session > Restart R; in Jupyter, restart the kernel; in a console,",
                   "quit R and start it again\\)")
  expect_says(first, c(sprintf("CUDA is on: a new R session here loads quellix from %s", library), restart,
                       "<this session has CUDA> FALSE", "<workspace> +</workspace>"),
              "step 6 in the session that loaded quellix says")
  expect_says(again, c(sprintf("CUDA is on already: a new R session here loads quellix from %s", library),
                       "Nothing was built", restart), "step 6 run again there says")
  expect_false(grepl("Building quellix", again), label = "step 6 run again builds")

  # In a new session, where CUDA is on already: nothing built, the installed files untouched, no restart.
  before <- contents(library)
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"))
  expect_says(output, "CUDA is on already", "step 6 where CUDA is on says")
  expect_false(grepl("restart R", output), label = "step 6 where this session loaded no quellix names a restart")
  expect_identical(contents(library), before, label = "the library after step 6 where CUDA is on")
})

test_that("a build that fails says why in R's own output, with only base R attached", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  without_cuda <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  library <- new_library(folder, from = without_cuda)
  before <- contents(library)
  failing <- local_cran(folder, quellix_fixture(folder, failing = TRUE))
  says <- c("The build failed, and the quellix in [^ ]+ is as it was\\. From its log:",
            "configure: error: cuda_runtime.h, of the CUDA toolkit, is not where nvcc is",
            "Mend what these lines name, then run this line again")
  # Where nothing of the build's own reaches the user: R's output sunk to a
  # file, as a notebook kernel captures it.
  output <- run_step_6(folder, library, failing, nvcc = nvcc_of_release("12.4"), children = FALSE)
  expect_says(output, says, "step 6 in a notebook says")
  # With only base R attached, as Rscript --default-packages=base starts it.
  output <- run_step_6(folder, library, failing, nvcc = nvcc_of_release("12.4"),
                       environment = c(R_DEFAULT_PACKAGES = "NULL"))
  expect_says(output, says, "step 6 with only base R attached says")
  expect_false(grepl("could not find function", output), label = output)
  expect_identical(contents(library), before, label = "the library after a build that failed")
})

test_that("in a terminal, step 6's line pasted into R builds quellix", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  session <- terminal_step_6(folder, library, cran, way = "paste")
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  # Then a line that prints a mark once step 6 has run: R reads it only then.
  session$pane$type('cat("<end", "ed>", "\\n", sep = "")')
  shown <- session$wait_for("<ended>")
  verdict <- sprintf("CUDA is on: a new R session here loads quellix from %s", library)
  expect_says(shown, c(literal(verdict), "You are done"), sprintf("R %s in a terminal: the pane shows", getRversion()))
  expect_false(grepl("Error in", shown, fixed = TRUE), label = sprintf("an R error in the pane:\n%s", shown))
  expect_match(nvcc_found(library), "/bin/nvcc$", label = "the nvcc that the build found")
})

test_that("in a terminal, Ctrl-C stops the build, leaves nothing of it running, and the library as it was", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  session <- slow_build_in_terminal(folder, 60)
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  library <- session$library
  # What it waits for are lines that step 6 prints, with what its code
  # cannot hold.
  session$wait_for("Still building, 0 min 30 s")
  session$pane$interrupt()
  shown <- session$wait_for(paste("The build was stopped, and the quellix in", library))
  expect_says(shown, sprintf("The build was stopped, and the quellix in %s is as it was[.]", literal(library)),
              sprintf("R %s in a terminal, after Ctrl-C: the pane shows", getRversion()))
  pid <- build_group(session$home)
  expect_identical(left_after(30, folder, pid), character(), label = "the processes of the build's group after Ctrl-C")
  expect_identical(contents(library), session$before, label = "the library after Ctrl-C")
  expect_false(grepl("Error in", shown, fixed = TRUE), label = sprintf("an R error in the pane:\n%s", shown))
})

test_that("in a terminal, Ctrl-C while a new R session hangs is \"Stopped\", and leaves nothing of that session running", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  # A user profile that keeps R sessions that are not interactive waiting (as a slow renv can), in R's own
  # temporary folders under FOLDER, where whatever is left of them shows.
  profile <- file.path(folder, "profile.R")
  writeLines(c(sprintf("options(quellix.cran = %s)", deparse(cran)), "if (!interactive()) Sys.sleep(90)"), profile)
  tmp <- file.path(folder, "tmp")
  dir.create(tmp)
  session <- terminal_step_6(folder, library, cran, environment = c(R_PROFILE_USER = profile, TMPDIR = tmp))
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  # The new session, whose answer's file, in its temporary folder, its command line names.
  expect_true(holds_within(function() length(own_processes(tmp, where = "command")) > 0, 120),
              label = "a new R session started, in the terminal")
  session$pane$interrupt()
  shown <- session$wait_for("Stopped")
  expect_says(shown, "Stopped: nothing was built[.]", "Ctrl-C while a new session hangs: the pane shows")
  expect_false(grepl("A new R session started here failed", shown, fixed = TRUE), label = sprintf("a session blamed in\n%s", shown))
  expect_identical(left_after(30, tmp, where = "command"), character(),
                   label = "the processes of the new session, and its watcher, after Ctrl-C")
})

test_that("step 6 puts a build in place only where a new R started without this session's LD_LIBRARY_PATH loads it", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  without_cuda <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  # A toolkit in a folder of its own, as NVIDIA's runfile lays one out, its
  # runtime library in its lib64, where the system's loader does not look;
  # and a driver's library in a folder where it does not look either.
  toolkit <- file.path(folder, "cuda-12.4")
  nvcc <- file.path(toolkit, "bin", "nvcc")
  dir.create(dirname(nvcc), recursive = TRUE)
  writeLines(nvcc_of_release("12.4"), nvcc)
  Sys.chmod(c(toolkit, dirname(nvcc), nvcc), "0755", use_umask = FALSE)
  shared_library(file.path(toolkit, "lib64"), "libcudart.so.12")
  driver <- shared_library(file.path(folder, "driver"), "libcuda.so.1")
  needs_runtime <- local_cran(folder, quellix_fixture(folder, libs = "-Wl,--no-as-needed -L${CUDA_HOME}/lib64 -lcudart"))
  needs_driver <- local_cran(folder, quellix_fixture(folder, libs = sprintf("-Wl,--no-as-needed -L%s -lcuda", driver)))
  # A library of the toolkit's that the toolkit in use does not hold.
  elsewhere <- shared_library(file.path(folder, "elsewhere"), "libcublas.so.12")
  needs_cublas <- local_cran(folder, quellix_fixture(folder, libs = sprintf("-Wl,--no-as-needed -L%s -lcublas", elsewhere)))
  # The user's own Makevars, whose flag shows in the build's compile lines.
  makevars <- file.path(folder, "Makevars")
  writeLines("CFLAGS += -DUSER_MAKEVARS_READ", makevars)
  # A quellix built with CUDA that needs the driver's library, installed
  # where the shell had it on LD_LIBRARY_PATH.
  restore <- set_env(c(LD_LIBRARY_PATH = driver))
  cannot_load <- install_fixture(new_library(folder), needs_driver, nvcc = nvcc_of_release("12.4"))
  restore()
  cuda_on <- function(library) sprintf("CUDA is on: a new R session here loads quellix from %s, built with CUDA 12\\.4", library)
  # What step 6 says, for the library (as a regular expression) that it builds into.

  cases <- list(
    list(what = "the toolkit's runtime library in its own folder, and the user's Makevars", cran = needs_runtime,
         path_first = dirname(nvcc), environment = c(R_MAKEVARS_USER = makevars), placed = TRUE,
         says = function(library) c(sprintf("the build records where the toolkit's libraries are \\(%s/lib64\\), so that any R loads it", toolkit),
                  cuda_on(library), "into ~/\\.Renviron, which R reads as it starts: +local\\(\\{file <- \"~/\\.Renviron\"; lines <- c\\(\"PATH=[^\"]+/cuda-12\\.4/bin:[$][{]PATH[}]\", \"CUDA_HOME=[^\"]+/cuda-12\\.4\"\\)",
                  "from a repository of binaries", "After such an install, run this line again"),
         log = "-DUSER_MAKEVARS_READ"),
    list(what = "a quellix that cannot load, then a build that loads", from = cannot_load, cran = needs_runtime,
         path_first = dirname(nvcc), placed = TRUE,
         says = function(library) c("A new R session here finds quellix in [^ ]+ but cannot load it: +.*libcuda[.]so[.]1: ",
                  cuda_on(library))),
    list(what = "the driver's library missing", cran = needs_driver, nvcc = nvcc_of_release("12.4"),
         says = function(library) c(sprintf("A new R session cannot load the new build, so the quellix in %s is as it was\\. R says:", library),
                  "R says: +.*libcuda[.]so[.]1: ",
                  "libcuda[.]so[.]1 is the NVIDIA driver's, and the system's loader does not find it",
                  "Install the NVIDIA driver for your GPU")),
    list(what = "the driver's library missing, in WSL", cran = needs_driver, nvcc = nvcc_of_release("12.4"),
         # WSL, as the file tells it: by the folder where WSL puts the Windows driver's libraries.
         code = 'dir.exists <- function(paths) paths == "/usr/lib/wsl/lib" | base::dir.exists(paths)',
         says = function(library) c("libcuda[.]so[.]1 is the NVIDIA driver's, which WSL takes from the Windows driver \\(in /usr/lib/wsl/lib\\)",
                                    "Install or update the NVIDIA driver in Windows \\(step 1\\)")),
    list(what = "a library of the toolkit's that the toolkit does not hold", cran = needs_cublas, path_first = dirname(nvcc),
         says = function(library) c(sprintf("libcublas[.]so[.]12 is the CUDA toolkit's, and the toolkit in %s does not hold it", toolkit),
                                    "Make it whole the way it was installed")),
    list(what = "the driver's library found only through this session's LD_LIBRARY_PATH", cran = needs_driver,
         nvcc = nvcc_of_release("12.4"), environment = c(LD_LIBRARY_PATH = driver),
         says = function(library) c(sprintf("The new build loads only in an R started with this session's LD_LIBRARY_PATH: an R started without it, from a menu say, could not load it\\. So the quellix in %s is as it was", library),
                  "libcuda[.]so[.]1 is the NVIDIA driver's"))
  )
  for (case in cases) {
    library <- new_library(folder, from = if (is.null(case$from)) without_cuda else case$from)
    before <- contents(library)
    loaded_before <- plain_r_loads(library)
    # A driver that nvidia-smi shows, whose library is where the cases put it, not where the loader looks.
    output <- run_step_6(folder, library, case$cran, nvcc = case$nvcc, path_first = case$path_first,
                         environment = case$environment, code = case$code, driver = FALSE,
                         nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"))
    expect_says(output, case$says(literal(library)), sprintf("%s: step 6 says", case$what))
    expect_false(grepl("LD_LIBRARY_PATH=", output), label = sprintf("%s: a way on with LD_LIBRARY_PATH in\n%s", case$what, output))
    expect_false(dir.exists(file.path(library, "00LOCK-quellix")), label = sprintf("%s: the lock left", case$what))
    if (isTRUE(case$placed)) {
      expect_identical(plain_r_loads(library), "TRUE", label = sprintf("%s: what a plain new R loads after step 6", case$what))
    } else {
      expect_identical(contents(library), before, label = sprintf("%s: the library after step 6", case$what))
      expect_identical(plain_r_loads(library), loaded_before, label = sprintf("%s: what a plain new R loads after step 6", case$what))
    }
    if (!is.null(case$log)) {
      log <- trimws(grep("/build[.]log$", attr(output, "lines"), value = TRUE))
      expect_match(paste(readLines(log), collapse = " "), case$log, label = sprintf("%s: the build's log", case$what))
    }
  }
})

test_that("a second run a second after one leaves it be, and a run after one whose R was killed clears what it left", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  session <- slow_build_in_terminal(folder, 120)
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  library <- session$library
  cran <- session$cran
  lock <- taken_lock(library)
  cache <- file.path(session$home, ".cache") # the terminal's R's, in its home

  # A second run on the same library, as the first has taken R's lock, before its dependencies and its build.
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), environment = c(R_USER_CACHE_DIR = cache))
  expect_says(output, sprintf("Another run of this step is building quellix into %s now, in R process %s since [0-9-]+ [0-9:]+",
                              literal(library), lock$holder[["pid"]]), "a second run says")
  expect_false(grepl("Building quellix", output), label = sprintf("a build in\n%s", output))
  session$wait_for("This takes minutes")
  expect_true(dir.exists(lock$path), label = "the first run's lock, after the second run")
  expect_identical(contents(file.path(library, "quellix")), session$before[startsWith(names(session$before), file.path(library, "quellix/"))],
                   label = "the installed quellix, after the second run")
  work <- Sys.glob(file.path(cache, "R", "quellix", "build-*"))
  expect_length(work, 1L)

  # The first run's R killed, as a kernel restart kills it: its build ends with it.
  build <- readLines(file.path(work, "pid"))
  tools::pskill(as.integer(lock$holder[["pid"]]), tools::SIGKILL)
  expect_identical(left_after(30, folder, build), character(), label = "the processes of the build's group after its R was killed")

  # The next run clears what it left, and builds.
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), environment = c(R_USER_CACHE_DIR = cache))
  expect_says(output, c(sprintf("Cleared %s, which a run of this step left when its R session ended", literal(lock$path)),
                        sprintf("Cleared %s, which a run", literal(work)),
                        sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library))), "the next run says")
  expect_false(dir.exists(lock$path), label = "the lock after the next run")
  expect_false(dir.exists(work), label = "the killed run's folder after the next run")
})

test_that("a lock that an ended run left, and three runs at once: one clears it and builds, the others leave its new lock be", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, slow = 10))
  installed <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  step_6 <- step_6_functions()
  code <- c(sprintf("options(quellix.cran = %s)", deparse(cran)), sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())))
  for (round in 1:2) {
    library <- new_library(folder, from = installed)
    lock <- file.path(library, "00LOCK-quellix")
    dir.create(lock)
    step_6$write_record(replace(step_6$run_record(), c("pid", "start"), c("999999999", "1")), file.path(lock, "holder"))
    # Three forks of this R, each running step 6 at once (mcparallel(), which R CMD check's limit on cores, made for
    # mclapply(), leaves be).
    runs <- lapply(1:3, function(i) {
      parallel::mcparallel(run_route(folder, library, c(step_6_line(), ended_line), code = code, nvcc = nvcc_of_release("12.4")))
    })
    outputs <- unlist(parallel::mccollect(runs))
    what <- sprintf("round %d: the three runs said\n%s", round, paste(outputs, collapse = "\n\n"))
    expect_identical(sum(grepl("CUDA is on: a new R session here loads quellix", outputs, fixed = TRUE)), 1L, label = what)
    expect_identical(sum(grepl("Another run of this step is building quellix", outputs, fixed = TRUE)), 2L, label = what)
    expect_true(all(vapply(outputs, ended_without_r_error, NA)), label = what)
    expect_identical(plain_r_loads(library), "TRUE", label = sprintf("round %d: what a plain new R loads", round))
    expect_false(dir.exists(lock), label = sprintf("round %d: the lock at the end", round))
  }
})

test_that("a terminal closed while R installs a dependency leaves nothing running, and the next run builds", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # A dependency whose configure takes a minute, the first time.
  once <- file.path(folder, "slow once")
  file.create(once)
  dependency <- plain_package(folder, "quellixdep", configure = sprintf("[ -e %1$s ] && rm %1$s && sleep 60; exit 0", shQuote(once)))
  cran <- local_cran(folder, c(quellix_fixture(folder, imports = "quellixdep"), dependency))
  library <- new_library(folder, from = install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder))))
  # The dependency from that repository, whatever repositories this machine's R names.
  profile <- file.path(folder, "profile.R")
  writeLines(sprintf("options(quellix.cran = %1$s, repos = c(CRAN = %1$s))", deparse(cran)), profile)
  session <- terminal_step_6(folder, library, cran, environment = c(R_PROFILE_USER = profile))
  session$wait_for("installing it into")
  for (i in seq_len(120)) if (file.exists(once)) Sys.sleep(0.5) # until the dependency's configure runs
  expect_false(file.exists(once), label = "the dependency's configure, started")
  session$pane$end() # the terminal closed: R's hangup
  # Whatever ran in that terminal (R, the dependency's install) names its home, in FOLDER.
  expect_identical(left_after(30, folder), character(), label = "the terminal's processes, the dependency's install among them, after it closed")
  output <- run_step_6(folder, library, cran, nvcc = nvcc_of_release("12.4"), code = 'options(repos = c(CRAN = "@CRAN@"))',
                       environment = c(R_USER_CACHE_DIR = file.path(session$home, ".cache")))
  expect_says(output, sprintf("CUDA is on: a new R session here loads quellix from %s", literal(library)), "the next run says")
  expect_false(grepl("failed to lock", output), label = sprintf("a lock in the way of the next run:\n%s", output))
  expect_identical(list.files(library, "^00LOCK"), character(), label = "R's locks in the library at the end")
})

test_that("a run in another PID namespace keeps its lock, and a build whose processes are killed ends the wait within a minute", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # In its own PID namespace, as in a container, or on another node that shares the library.
  namespace <- if_it_runs(c(require_tool("unshare"), "--pid", "--fork", "--mount-proc"))
  if (!is.null(namespace)) {
    other <- file.path(folder, "other")
    dir.create(other)
    session <- slow_build_in_terminal(other, 120, runner = namespace)
    lock <- taken_lock(session$library)
    session$wait_for("This takes minutes")
    output <- run_step_6(folder, session$library, session$cran, nvcc = nvcc_of_release("12.4"),
                         environment = c(R_USER_CACHE_DIR = file.path(session$home, ".cache")))
    expect_says(output, c(sprintf("R's lock on quellix in %s, %s, is held by a run of this step in R process %s on %s, since",
                                  literal(session$library), literal(lock$path), lock$holder[["pid"]], literal(Sys.info()[["nodename"]])),
                          "this R cannot tell whether it still runs: nothing was built here, and that lock is left as it is",
                          sprintf("unlink\\(\"%s\", recursive = TRUE\\)", literal(lock$path))), "a run outside that namespace says")
    expect_true(file.exists(file.path(lock$path, "holder")), label = "the other run's lock, after a run outside its namespace")
    expect_length(Sys.glob(file.path(session$home, ".cache", "R", "quellix", "build-*", "pid")), 1L)
    session$pane$end()
  }

  # The build's whole process group killed from outside, as the system's out-of-memory killer or a job's end does.
  session <- slow_build_in_terminal(folder, 120)
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  session$wait_for("This takes minutes")
  group <- build_group(session$home)
  killed <- Sys.time()
  system2("kill", c("-KILL", paste0("-", group)))
  shown <- session$wait_for("Mend that, then run this line again")
  expect_says(shown, c(sprintf("The build's processes ended without saying how it went, and the quellix in %s is as it was", literal(session$library)),
                       "/build[.]log"), "step 6 after its build was killed says")
  expect_within(killed, 60, "the build's group killed")
  expect_identical(contents(session$library), session$before, label = "the library after the build was killed")
})

test_that("step 6's R killed while a new session loads a hanging build leaves nothing running", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder))
  library <- new_library(folder, from = install_fixture(new_library(folder), cran))
  loading <- file.path(folder, "loading")
  session <- terminal_step_6(folder, library, local_cran(folder, quellix_fixture(folder, hangs = TRUE)),
                             environment = c(QUELLIX_FIXTURE_LOADING = loading))
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  lock <- taken_lock(library)
  for (second in seq_len(120)) if (file.exists(loading)) break else Sys.sleep(1)
  expect_true(file.exists(loading), label = "a new session loading the build")
  checking <- readLines(loading)
  tools::pskill(as.integer(lock$holder[["pid"]]), tools::SIGKILL)
  # The session, a process of the terminal's, which names its home, in FOLDER.
  checking_left <- function() grep(paste0("^", checking, " "), own_processes(folder), value = TRUE)
  expect_true(holds_within(function() !length(checking_left()), 30),
              label = sprintf("the session that loads the build, after step 6's R was killed: %s", paste(checking_left(), collapse = "")))
})

test_that("a build whose GPU call gives another product than R's is never put in place", {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  library <- install_fixture(new_library(folder), local_cran(folder, quellix_fixture(folder)))
  before <- contents(library)
  output <- run_step_6(folder, library, local_cran(folder, quellix_fixture(folder, gpu = "wrong")), nvcc = nvcc_of_release("12.4"))
  expect_says(output, sprintf("The new build has CUDA, but its GPU call gave another product than R's %%\\*%%: the quellix in %s is as it was",
                              literal(library)), "step 6 says")
  expect_false(grepl("CUDA is on", output, fixed = TRUE), label = sprintf("CUDA claimed on in\n%s", output))
  expect_identical(contents(library), before, label = "the library after step 6")
  expect_identical(plain_r_loads(library), "FALSE", label = "what a plain new R loads after step 6")
})
