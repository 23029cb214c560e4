# Step 6 with a real CUDA toolkit, Debian's nvidia-cuda-toolkit, building a
# fixture that compiles a matrix product with nvcc and runs it through CUDA's
# runtime. No GPU is reachable where the tests run, so the product stops
# with CUDA's own error, as for a user whose driver is not loaded: step 6
# keeps the build back, and the line that it prints for machines with a GPU
# puts it in place.
# tools/gates/real-toolkit.sh runs this file in a Debian root that has the
# toolkit; elsewhere it is skipped, and no other test may see that nvcc.

skip_without_real_toolkit <- function() {
  skip_on_os(c("windows", "mac")) # step 6 builds only on Linux
  if (!file.exists("/usr/lib/nvidia-cuda-toolkit/bin/nvcc")) {
    skip("needs Debian's nvidia-cuda-toolkit, as in the root of tools/gates/real-toolkit.sh")
  }
}
no_device <- "The new build has CUDA and loads, but its GPU call stops here: +CUDA error: no CUDA-capable device is detected"

# Step 6 run again with the line that OUTPUT, its first run's, printed for
# machines with a GPU: what it says, after it puts the build kept back in
# LIBRARY without building again. UNCHECKED is how it names the GPU call
# that it could not check (a pattern): on a machine whose nvidia-smi names a
# GPU, it names that GPU.
with_printed_line <- function(output, folder, library, cran, ...,
                              unchecked = "Its GPU call was not checked here, where it stops") {
  line <- trimws(grep("^    options[(]quellix", attr(output, "lines"), value = TRUE))
  expect_length(line, 1L)
  again <- run_step_6(folder, library, cran, code = line, ...)
  expect_says(again, c("Reusing the build that an earlier run kept back",
                       sprintf("quellix in %s has CUDA: built with CUDA 12[.][0-9]+, it took the place of the quellix there", literal(library)),
                       paste0(unchecked, ": +CUDA error: no CUDA-capable device is detected")),
              "step 6 with the line that it printed says")
  again
}

test_that("with the distribution's toolkit as installed, step 6 builds with it and names the GPU call's error", {
  skip_without_real_toolkit()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, gpu = "real"))
  library <- new_library(folder)
  cache <- shared_cache(folder)
  output <- run_step_6(folder, library, cran, path_first = "/usr/bin", environment = cache)
  expect_says(output, c("Building quellix with /usr/bin/nvcc \\(CUDA 12\\.[0-9]+\\) into",
                        "For the build only, /usr/bin is first on the PATH, after R's own compilers, and CUDA_HOME is /usr\\.",
                        no_device, sprintf("So the quellix in %s is as it was", library),
                        "Where it says that no CUDA-capable device is detected, R reaches no GPU here"),
              "the distribution's toolkit: step 6 says")
  expect_false(grepl("You are done", output), label = sprintf("\"You are done\" in\n%s", output))
  expect_identical(list.files(library, all.files = TRUE, no.. = TRUE), character(), label = "the library after step 6")
  with_printed_line(output, folder, library, cran, path_first = "/usr/bin", environment = cache)
  expect_identical(nvcc_found(library), "/usr/bin/nvcc")
  expect_identical(nvcc_found(library, "cuda_home"), "/usr")
})

test_that("with the toolkit laid out as NVIDIA's packages lay it out, registered with no loader, a plain new R loads step 6's build", {
  skip_without_real_toolkit()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, gpu = "real"))
  # The same toolkit in /usr/local/cuda-12.4 (bin, include, lib64), its
  # runtime library there only, and the distribution's nvcc gone. Its bin
  # holds what NVIDIA's does, not the distribution's wrappers for gcc.
  toolkit <- "/usr/local/cuda-12.4"
  multiarch <- "/usr/lib/x86_64-linux-gnu"
  nvidia_layout <- c(
    overlaid(folder, "/usr/local", c(
      sprintf("mkdir -p %1$s/lib64 && cp -a /usr/lib/nvidia-cuda-toolkit/bin %1$s/bin && rm %1$s/bin/gcc %1$s/bin/g++ && ln -s /usr/include %1$s/include", toolkit),
      sprintf("cp -a %s/libcudart.so* %s/lib64", multiarch, toolkit))),
    overlaid(folder, "/usr/bin", "rm /usr/bin/nvcc"),
    overlaid(folder, multiarch, sprintf("rm %s/libcudart.so*", multiarch)))
  library <- new_library(folder)
  # /usr/bin stays on the PATH, which the rows' sessions drop where it holds an nvcc.
  cache <- shared_cache(folder)
  output <- run_step_6(folder, library, cran, runner = nvidia_layout, path_first = "/usr/bin",
                       environment = c(LD_LIBRARY_PATH = NA, cache))
  expect_says(output, c(sprintf("Building quellix with %s/bin/nvcc \\(CUDA 12\\.[0-9]+\\) into", toolkit),
                        sprintf("CUDA_HOME is %s; the build records where the toolkit's libraries are \\(%s/lib64\\)", toolkit, toolkit),
                        no_device),
              "NVIDIA's layout: step 6 says")
  expect_false(grepl("ld[.]so[.]conf|LD_LIBRARY_PATH", output), label = sprintf("a way on through the loader in\n%s", output))
  expect_identical(list.files(library, all.files = TRUE, no.. = TRUE), character(), label = "the library after step 6")
  with_printed_line(output, folder, library, cran, runner = nvidia_layout, path_first = "/usr/bin",
                    environment = c(LD_LIBRARY_PATH = NA, cache))
  expect_identical(nvcc_found(library), file.path(toolkit, "bin", "nvcc"))

  # A plain new R there, with no LD_LIBRARY_PATH and nothing registered
  # with the loader, loads the build, and its GPU call reaches CUDA.
  call <- "tryCatch(.Call(quellix:::C_gpuMatMult, diag(2), diag(2)), error = function(e) writeLines(conditionMessage(e)))"
  plain <- run_route(folder, library, block = call, runner = nvidia_layout, path_first = "/usr/bin",
                     environment = c(LD_LIBRARY_PATH = NA, LD_PRELOAD = NA))
  expect_says(plain, "^CUDA error: no CUDA-capable device is detected$", "a plain new R's GPU call says")
})

# The command that runs the command after it with none of Debian's toolkit
# that the fetched one was made of where Debian put it: each of FROM, the
# paths that repacked_toolkit() gives, and the distribution's nvcc, gone
# under overlays in FOLDER (overlaid()), so that a build finds a header, a
# library or a program only in the toolkit that step 6 fetched.
without_debian_toolkit <- function(folder, from) {
  from <- c(from, file.path(debian_cuda$bin, "nvcc"))
  targets <- unlist(debian_cuda[c("bin", "own", "include", "lib")])
  unlist(lapply(targets, function(target) {
    within <- from[startsWith(from, paste0(target, "/"))]
    overlaid(folder, target, paste("rm -r", paste(within, collapse = " ")))
  }), use.names = FALSE)
}

test_that("with no toolkit on its paths, step 6 fetches Debian's real CUDA 12.4, repacked in NVIDIA's layout and served here, builds with its real nvcc, and names CUDA's own no-device error", {
  skip_without_real_toolkit()
  folder <- route_folder()
  on.exit(remove_route_folder(folder), add = TRUE)
  components <- repacked_toolkit(file.path(folder, "trees"))
  redist <- redist_folder(file.path(folder, "redist"), list("12.4.1" = components))
  unlink(file.path(folder, "trees"), recursive = TRUE) # in the archives now, and large
  server <- serve_folder(redist)
  on.exit(server$stop(), add = TRUE)
  cran <- local_cran(folder, quellix_fixture(folder, gpu = "real"))
  # jsonlite, which reads NVIDIA's manifest, in a library of the sessions' own.
  parser <- file.path(folder, "parser")
  dir.create(parser)
  file.copy(find.package("jsonlite"), parser, recursive = TRUE)
  home <- file.path(folder, "home")
  dir.create(home)
  library <- new_library(folder)
  toolkit <- file.path(dirname(library), "quellix-cuda", "cuda-12.4.1-linux-x86_64")
  nvcc <- file.path(toolkit, "bin", "nvcc")
  runner <- without_debian_toolkit(folder, unlist(lapply(components, `[[`, "from")))
  cache <- shared_cache(folder)
  # /usr/bin stays on the PATH, which the rows' sessions drop where it holds an nvcc.
  run <- function(code) {
    run_step_6(folder, c(library, parser), cran, code = code, runner = runner, path_first = "/usr/bin",
               nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"),
               environment = c(HOME = home, R_USER_DATA_DIR = file.path(home, "data"), cache))
  }
  fetch <- c(sprintf("options(quellix.cuda_redist = %s)", deparse(server$url)), "options(quellix.download_cuda = TRUE)")

  # The fetch, checked and unpacked; nvcc 12.4 rejects gcc 14, which R
  # builds with here, and step 6 names the older g++ installed beside it.
  output <- run(fetch)
  expect_says(output, c("Downloading cuda_nvcc", "Downloading libcublas",
                        sprintf("nvcc 12[.]4 [(]%s[)] does not support the compiler that R builds with", literal(nvcc)),
                        "Or give nvcc /usr/bin/g[+][+]-13, installed here"),
              "step 6 fetching Debian's toolkit says")
  expect_true(file.exists(file.path(toolkit, ".quellix-whole")), label = "the toolkit's mark")
  expect_identical(Sys.readlink(file.path(toolkit, "lib64")), "lib")
  expect_identical(list.files(toolkit, "[.]a$", recursive = TRUE), character(), label = "static libraries unpacked")
  expect_identical(list.files(library, all.files = TRUE, no.. = TRUE), character(), label = "the library after step 6")
  setting <- trimws(grep("^ *Sys[.]setenv[(]NVCC_PREPEND_FLAGS = ", attr(output, "lines"), value = TRUE))
  expect_identical(setting, 'Sys.setenv(NVCC_PREPEND_FLAGS = "-ccbin /usr/bin/g++-13")')

  # With the line that it gave: the fetched toolkit, fetched no more, builds
  # the fixture, whose GPU call reaches CUDA's runtime.
  output <- run(c(fetch, setting))
  expect_says(output, c(sprintf("Building quellix with %s \\(CUDA 12\\.4\\) into", literal(nvcc)),
                        sprintf("CUDA_HOME is %s", literal(toolkit)), no_device),
              "step 6 with the fetched toolkit says")
  expect_false(grepl("Downloading", output), label = sprintf("a download with the toolkit fetched:\n%s", output))
  expect_identical(list.files(library, all.files = TRUE, no.. = TRUE), character(), label = "the library after step 6")
  with_printed_line(output, folder, library, cran, runner = runner, path_first = "/usr/bin",
                    nvidia_smi = nvidia_smi_reporting("NVIDIA GeForce RTX 3060, 8.6"),
                    environment = c(HOME = home, R_USER_DATA_DIR = file.path(home, "data"), cache),
                    unchecked = "It does not run on this machine's GPU [(]NVIDIA GeForce RTX 3060[)], where its GPU call stops")
  expect_identical(nvcc_found(library), nvcc)
  expect_identical(nvcc_found(library, "cuda_home"), toolkit)

  # A new R, where the fetched toolkit holds the only CUDA runtime, loads
  # the build through the run path that it records, and its GPU call
  # reaches CUDA.
  call <- "tryCatch(.Call(quellix:::C_gpuMatMult, diag(2), diag(2)), error = function(e) writeLines(conditionMessage(e)))"
  plain <- run_route(folder, library, block = call, runner = runner, path_first = "/usr/bin",
                     environment = c(LD_PRELOAD = NA))
  expect_says(plain, "^CUDA error: no CUDA-capable device is detected$", "a plain new R's GPU call says")
})
