# Step 6 where no toolkit is installed: it fetches NVIDIA's archives of the
# release that fits, from a redistributable folder of the tests' own in
# NVIDIA's layout (helper-redist.R), served on 127.0.0.1, with stand-ins
# for nvcc, the runtime and cuBLAS; and builds the fixture with them.

# A library that holds this R's jsonlite, which reads NVIDIA's manifests,
# for sessions that see only the libraries given them.
parser_library <- function(folder) {
  lib <- file.path(folder, "parser")
  dir.create(lib)
  file.copy(find.package("jsonlite"), lib, recursive = TRUE)
  lib
}

# Step 6 in a home of its own, HOME, whose data folder keeps what it
# fetches, with NVIDIA's folder at REDIST, on a machine whose nvidia-smi
# reports an RTX 3060; options(quellix.download_cuda = TRUE) unless YES is
# FALSE.
fetch_run <- function(folder, home, libraries, cran, redist, yes = TRUE) {
  code <- c(sprintf("options(quellix.cuda_redist = %s)", deparse(redist)),
            if (yes) "options(quellix.download_cuda = TRUE)")
  run_step_6(folder, libraries, cran, code = code, nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"),
             environment = c(HOME = home, R_USER_DATA_DIR = file.path(home, "data")))
}

# The stand-in CUDA 12.4.1 (helper-redist.R) whose nvcc lists compute
# capabilities 5.0, 7.5 and 8.6, its trees in FOLDER; with SLOW, its cuBLAS
# two megabytes heavier, of bytes that do not compress, for a download that
# lasts.
stand_in_release <- function(folder, slow = FALSE) {
  components <- stand_in_components("12.4.1", c(50L, 75L, 86L), file.path(folder, "trees"))
  if (slow) {
    cublas <- Filter(function(component) component$name == "libcublas", components)[[1]]
    writeBin(as.raw(sample(0:255, 2e6, replace = TRUE)), file.path(cublas$tree, "lib", "libcublasLt.so.12"))
  }
  components
}
# NVIDIA's folder of the tests' own in FOLDER that holds COMPONENTS.
release_folder <- function(folder, components = stand_in_release(folder)) {
  redist_folder(file.path(folder, "redist"), list("12.4.1" = components))
}

test_that("with no toolkit, step 6 fetches NVIDIA's archives, checked, beside a library not the user's own, builds with them, and a later run fetches nothing", {
  skip_on_os(c("windows", "mac"))
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  redist <- release_folder(folder)
  server <- serve_folder(redist)
  on.exit(server$stop(), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, headers = "cuda_home"))
  parser <- parser_library(folder)
  home <- file.path(folder, "home")
  dir.create(home)
  # The libraries of these runs are in FOLDER, outside the home: the toolkit goes beside them, for every user of them.
  library <- new_library(folder)
  toolkit <- file.path(dirname(library), "quellix-cuda", "cuda-12.4.1-linux-x86_64")

  # No consent: nothing fetched, and the two lines that give it.
  output <- fetch_run(folder, home, c(library, parser), cran, server$url, yes = FALSE)
  expect_says(output, c("This step can bring NVIDIA's CUDA 12[.]4[.]1 for linux-x86_64 itself",
                        literal(toolkit), "This R cannot ask", "options[(]quellix[.]download_cuda = TRUE[)]"),
              "step 6 without consent says")
  expect_false(dir.exists(toolkit), label = "the toolkit's folder, without consent")

  # With it: fetched, checked, unpacked without static libraries, marked whole, built with.
  output <- fetch_run(folder, home, c(library, parser), cran, server$url)
  expect_says(output, c("Downloading cuda_nvcc", "Downloading libcublas", "CUDA is on: a new R session here loads quellix",
                        sprintf("The build links the CUDA toolkit that this step fetched from NVIDIA, in %s", literal(toolkit))),
              "step 6 with consent says")
  expect_identical(nvcc_found(library), file.path(toolkit, "bin", "nvcc"))
  expect_true(file.exists(file.path(toolkit, ".quellix-whole")), label = "the toolkit's mark")
  expect_identical(Sys.readlink(file.path(toolkit, "lib64")), "lib")
  expect_true(file.exists(file.path(toolkit, "include", "cuda_runtime.h")), label = "the runtime's header")
  expect_identical(list.files(toolkit, "[.]a$", recursive = TRUE), character(), label = "static libraries unpacked")
  expect_false(dir.exists(paste0(toolkit, ".archives")), label = "the archives, once the toolkit is whole")

  # A later run, for another library (a new R's): the toolkit reused, nothing fetched.
  again <- fetch_run(folder, home, c(new_library(folder), parser), cran, server$url)
  expect_says(again, "CUDA is on: a new R session here loads quellix", "a later run says")
  expect_false(grepl("Downloading", again), label = sprintf("a download in a later run:\n%s", again))
})

test_that("step 6 refuses an archive whose sha256 is not the manifest's, keeps nothing of it, and takes nothing for whole", {
  skip_on_os(c("windows", "mac"))
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  redist <- release_folder(folder)
  # The archive as NVIDIA's manifest says it is, kept, and the one served corrupted.
  good <- tempfile("archive-", tmpdir = folder)
  cublas <- file.path(redist, redist_archive_of(redist, "12.4.1", "libcublas"))
  file.copy(cublas, good)
  corrupt_archive(redist, "12.4.1", "libcublas")
  server <- serve_folder(redist)
  on.exit(server$stop(), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, headers = "cuda_home"))
  library <- new_library(folder)
  home <- file.path(folder, "home")
  dir.create(home)
  toolkit <- file.path(dirname(library), "quellix-cuda", "cuda-12.4.1-linux-x86_64")
  parser <- parser_library(folder)
  output <- fetch_run(folder, home, c(library, parser), cran, server$url)
  expect_says(output, c("The archive of libcublas of CUDA 12[.]4[.]1, .*libcublas-linux-x86_64-[0-9.]+-archive[.]tar[.]xz, was refused: its sha256 is [0-9a-f]{64}, and NVIDIA's manifest says [0-9a-f]{64}",
                        "Nothing of it was kept"),
              "step 6 with a corrupt archive says")
  expect_false(file.exists(file.path(toolkit, ".quellix-whole")), label = "a mark on a toolkit with a refused archive")
  expect_identical(list.files(paste0(toolkit, ".archives"), "libcublas"), character(), label = "what is kept of the refused archive")
  expect_identical(list.files(library, all.files = TRUE, no.. = TRUE), character(), label = "the library after step 6")

  # The archive mended: the next run takes nothing of the half toolkit for whole, fetches only what it lacks, and ends CUDA on.
  file.copy(good, cublas, overwrite = TRUE)
  output <- fetch_run(folder, home, c(library, parser), cran, server$url)
  expect_says(output, c("Downloading libcublas", "CUDA is on"), "the next run says")
  expect_false(grepl("Downloading cuda_nvcc", output), label = sprintf("nvcc, whole and checked already, fetched again in\n%s", output))
  expect_true(file.exists(file.path(toolkit, ".quellix-whole")), label = "the mark, after the next run")
})

test_that("step 6 killed as it downloads leaves nothing running, nothing taken for whole, and the next run goes on", {
  skip_on_os(c("windows", "mac"))
  require_tool("tmux")
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  # cuBLAS sent slowly.
  server <- serve_folder(release_folder(folder, stand_in_release(folder, slow = TRUE)), slow = "libcublas")
  on.exit(server$stop(), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, headers = "cuda_home"))
  library <- new_library(folder)
  parser <- parser_library(folder)
  toolkit <- file.path(dirname(library), "quellix-cuda", "cuda-12.4.1-linux-x86_64")
  session <- terminal_step_6(folder, paste(library, parser, sep = ":"), cran, nvcc = NULL,
                             nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"),
                             profile = c(sprintf(".libPaths(c(.libPaths(), %s))", deparse(error_library())),
                                         sprintf("options(quellix.cuda_redist = %s)", deparse(server$url)),
                                         "options(quellix.download_cuda = TRUE)"))
  on.exit(session$pane$end(), add = TRUE, after = FALSE)
  expect_match(session$wait_for("Downloading libcublas"), "Downloading libcublas", fixed = TRUE)
  group <- file.path(paste0(toolkit, ".archives"), ".libcublas", "pid")
  expect_true(holds_within(function() file.exists(group), 30), label = "the download's process group")
  group <- readLines(group)
  r <- Filter(function(process) grepl("/exec/R --no-save", process, fixed = TRUE), own_processes(file.path(folder, "home"), where = "environment"))
  expect_length(r, 1L)
  tools::pskill(as.integer(sub(" .*", "", r)), tools::SIGKILL)
  expect_identical(left_after(30, folder, group), character(), label = "the download's processes after its R was killed")
  expect_false(file.exists(file.path(toolkit, ".quellix-whole")), label = "a mark after a killed download")

  output <- fetch_run(folder, file.path(folder, "home"), c(library, parser), cran, server$url)
  expect_says(output, c("Downloading libcublas", "CUDA is on"), "the next run says")
  expect_false(grepl("Downloading cuda_nvcc", output), label = sprintf("nvcc, whole and checked already, fetched again in\n%s", output))
  expect_true(file.exists(file.path(toolkit, ".quellix-whole")), label = "the mark, after the next run")
})

test_that("two runs that fetch one release take turns: one downloads, the other waits, then finds it whole", {
  skip_on_os(c("windows", "mac"))
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  server <- serve_folder(release_folder(folder, stand_in_release(folder, slow = TRUE)), slow = "libcublas")
  on.exit(server$stop(), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, headers = "cuda_home"))
  parser <- parser_library(folder)
  home <- file.path(folder, "home")
  dir.create(home)
  # Two libraries side by side, whose toolkits go into one folder beside them: the first run in a process of its own.
  first <- parallel::mcparallel(fetch_run(folder, home, c(new_library(folder), parser), cran, server$url))
  Sys.sleep(1)
  second <- fetch_run(folder, home, c(new_library(folder), parser), cran, server$url)
  first <- parallel::mccollect(first)[[1]]
  outputs <- list(first = first, second = second)
  for (run in names(outputs)) {
    expect_says(outputs[[run]], c("This step can bring NVIDIA's CUDA 12[.]4[.]1", "CUDA is on"), sprintf("the %s run says", run))
  }
  downloads <- vapply(outputs, function(output) grepl("Downloading cuda_nvcc", output), NA)
  expect_identical(sum(downloads), 1L, label = sprintf("the runs that downloaded nvcc, of\n%s\n\n%s", first, second))
})

test_that("step 6 refuses an archive with an entry that would land outside its own folder, and writes nothing of it", {
  skip_on_os(c("windows", "mac"))
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  step_6 <- step_6_functions()
  elsewhere <- file.path(folder, "elsewhere")
  dir.create(elsewhere)
  for (kind in c("parent", "symlink")) {
    redist <- redist_folder(file.path(folder, kind),
                            list("12.4.1" = stand_in_components("12.4.1", 86L, file.path(folder, paste0("trees-", kind)))))
    hostile <- hostile_archive(redist, "12.4.1", "cuda_cccl", kind = kind, entry = "../outside", target = elsewhere)
    archives <- step_6$look_manifest(redist, "12.4.1", "linux-x86_64", "cuda_cccl")$archives
    toolkit <- file.path(folder, paste0("toolkit-", kind), "cuda-12.4.1-linux-x86_64")
    utils::capture.output(got <- step_6$do_fetch(archives, toolkit))
    expect_identical(got$outcome, "refused", label = sprintf("%s: the fetch's outcome", kind))
    expect_match(got$why, "would land outside its own folder", label = sprintf("%s: why", kind))
    expect_identical(list.files(toolkit, all.files = TRUE, no.. = TRUE), character(), label = sprintf("%s: the toolkit's folder", kind))
    expect_false(file.exists(file.path(dirname(toolkit), "outside")), label = sprintf("%s: the entry outside", kind))
    expect_identical(list.files(elsewhere), character(), label = sprintf("%s: what was written through the link", kind))
  }
  # Links as tar lists them with names quoted: within the folder, or out of it, one link through another among them.
  listed <- function(...) step_6$outside_entries(c(...), "top")
  expect_identical(listed('drwxr-xr-x 0/0 0 2026-01-01 00:00 "top/"', 'lrwxrwxrwx 0/0 0 2026-01-01 00:00 "top/lib/libcudart.so" -> "libcudart.so.12"',
                          'hrw-r--r-- 0/0 0 2026-01-01 00:00 "top/bin/nvcc2" link to "top/bin/nvcc"'), character())
  expect_identical(listed('lrwxrwxrwx 0/0 0 2026-01-01 00:00 "top/l" -> "."', 'lrwxrwxrwx 0/0 0 2026-01-01 00:00 "top/x" -> "l/.."',
                          'lrwxrwxrwx 0/0 0 2026-01-01 00:00 "top/a -> b" -> "/etc"', 'hrw-r--r-- 0/0 0 2026-01-01 00:00 "top/h" link to "other/f"',
                          '-rw-r--r-- 0/0 0 2026-01-01 00:00 "top/../f"'),
                   c("top/x", "top/a -> b", "top/h", "top/../f"))
})
